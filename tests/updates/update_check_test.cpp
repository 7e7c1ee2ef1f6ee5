/*
 * Tests the check_for_updates command against a local host whose status, body and broken-body flag
 * can be changed per test and which records every requested path. The manifest is fetched from
 * base/username/version.json, parsed, and its version compared with the agent's own, 3.0.1
 * according to the expected log lines. Tests check the JSON reply or the rejection text, the paths
 * asked for, and the exact log lines. Separate cases cover version ordering, the reply's shape,
 * joining the address, non-200 and unparseable answers, unreachable hosts, an https-to-http
 * redirect, a silent host and bad arguments.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>

#include "command_call.hpp"
#include "local_server.hpp"
#include "test_support.hpp"
#include "test_tls.hpp"

#include "updates/update_check.hpp"

namespace kp {
namespace {

using json = nlohmann::json;
using test::call_command;
using test::LocalServer;
using test::logged_messages;

std::string manifest_for(const std::string& version, bool with_windows = true) {
    // The Windows entry carries a mirror field that the expected download_info leaves out, so
    // unknown fields are dropped.
    const std::string windows =
        R"({"filename":"KorvanaSetup.exe","size":"84 MB","sizeBytes":88080384,)"
        R"("url":"https://dl.example/KorvanaSetup.exe","platform":"Windows",)"
        R"("architecture":"x64","version":")" +
        version + R"(","app":"korvana-printer","mirror":"m"})";
    // With with_windows false the windows entry is JSON null. The notes field is also left out of
    // the expected update_info.
    return R"({"app":"korvana-printer","version":")" + version +
           R"(","releaseDate":"2026-12-01","notes":"new","downloads":{"windows":)" +
           (with_windows ? windows : "null") + R"(},"checksums":{"windows":"c"}})";
}

// A download host whose answer is set per test; it records the paths asked for.
class UpdateHost {
  public:
    UpdateHost()
        : server_([this](httplib::Server& s) {
              // Every path is answered, so a wrongly joined address still reaches the handler and
              // shows up in paths().
              s.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mutex_);
                  paths_.push_back(req.path);
                  res.status = status_;
                  if (broken_)
                      test::respond_with_broken_body(res, status_);
                  else
                      res.set_content(body_, "application/json");
              });
          }) {}
    // Changes take effect for the next request; the handler reads these fields under the same
    // mutex.
    void answer(int status, std::string body, bool broken = false) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
        broken_ = broken;
    }
    std::vector<std::string> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    std::string base() const { return server_.url(""); }

  private:
    std::mutex mutex_;
    int status_ = 200;
    std::string body_;
    bool broken_ = false;
    std::vector<std::string> paths_;
    // Declared last, so it is destroyed first: the server stops before the mutex and fields its
    // handler uses are destroyed.
    LocalServer server_;
};

json check_args(const std::string& base) {
    return json{{"username", "alice"}, {"baseUrl", base}};
}

TEST(UpdateCheck, ComparesTheManifestVersionWithOurs) {
    UpdateHost host;
    struct Case {
        const char* latest;
        bool has_update;
    } cases[] = {
        {"3.0.2", true},      {"3.1.0", true},   {"4.0.0", true},  {"3.0.2-beta.1", true},
        {"4.0.0-rc.1", true}, {"3.0.1+7", true}, {"3.0.1", false}, {"3.0.1-rc.1", false},
        {"3.0.0", false},     {"2.9.9", false},
    };
    // One host is reused for every case; only its answer changes. Expected results: a newer patch,
    // minor or major is an update; a prerelease of a higher version counts as newer; 3.0.1-rc.1
    // ranks below 3.0.1; and 3.0.1+7 is reported as an update.
    for (const auto& c : cases) {
        host.answer(200, manifest_for(c.latest));
        clear_log_for_tests();
        auto reply = call_command("check_for_updates", check_args(host.base()));
        ASSERT_TRUE(reply) << c.latest << ": " << reply.error();
        EXPECT_EQ(reply->value["has_update"], c.has_update) << c.latest;
        EXPECT_EQ(reply->value["latest_version"], c.latest);
        // back() is used because the log also holds the address and status lines before this one.
        EXPECT_EQ(logged_messages().back(),
                  std::string("Current version: 3.0.1, Latest version: ") + c.latest +
                      ", Update available: " + (c.has_update ? "true" : "false"));
    }
}

TEST(UpdateCheck, ReplyCarriesTheWindowsDownloadAndTheWholeManifest) {
    UpdateHost host;
    host.answer(200, manifest_for("3.1.0"));
    clear_log_for_tests();
    auto reply = call_command("check_for_updates", check_args(host.base()));
    ASSERT_TRUE(reply) << reply.error();
    const json windows = {{"app", "korvana-printer"},
                          {"architecture", "x64"},
                          {"filename", "KorvanaSetup.exe"},
                          {"platform", "Windows"},
                          {"size", "84 MB"},
                          {"sizeBytes", 88080384},
                          {"url", "https://dl.example/KorvanaSetup.exe"},
                          {"version", "3.1.0"}};
    // download_info is the manifest's Windows entry without unknown fields. update_info
    // re-serialises the manifest with only the known fields, adding a null macos entry to
    // downloads and checksums.
    EXPECT_EQ(reply->text(), json({{"success", true},
                                   {"has_update", true},
                                   {"current_version", "3.0.1"},
                                   {"latest_version", "3.1.0"},
                                   {"release_date", "2026-12-01"},
                                   {"download_info", windows},
                                   {"update_info",
                                    {{"app", "korvana-printer"},
                                     {"version", "3.1.0"},
                                     {"releaseDate", "2026-12-01"},
                                     {"downloads", {{"macos", nullptr}, {"windows", windows}}},
                                     {"checksums", {{"macos", nullptr}, {"windows", "c"}}}}}})
                                 .dump());
    // The request path is "/" + username + "/version.json" appended to the base.
    EXPECT_EQ(host.paths(), std::vector<std::string>{"/alice/version.json"});
    EXPECT_EQ(logged_messages(),
              (std::vector<std::string>{
                  "Checking for updates from: " + host.base() + "/alice/version.json",
                  "Update check response status: 200 OK",
                  "Current version: 3.0.1, Latest version: 3.1.0, Update available: true"}));

    // A manifest with no Windows download still reports the update, with null download_info.
    host.answer(200, manifest_for("3.1.0", false));
    reply = call_command("check_for_updates", check_args(host.base()));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->value["has_update"]);
    EXPECT_TRUE(reply->value["download_info"].is_null());
    EXPECT_TRUE(reply->value["update_info"]["downloads"]["windows"].is_null());
}

TEST(UpdateCheck, AddressIsJoinedAsGiven) {
    UpdateHost host;
    host.answer(200, manifest_for("3.0.1"));
    // The base is not normalised: a trailing slash makes a double slash, and an empty username
    // leaves "//version.json".
    ASSERT_TRUE(call_command("check_for_updates", check_args(host.base() + "/")));
    ASSERT_TRUE(
        call_command("check_for_updates", json{{"username", ""}, {"baseUrl", host.base()}}));
    EXPECT_EQ(host.paths(), (std::vector<std::string>{"//alice/version.json", "//version.json"}));

    // Without a base, the build's update host, which the page's settings file names too.
    std::ifstream shared(std::string(KP_SOURCE_DIR) + "/ui/app.config.json");
    const json app_config = json::parse(shared);
    EXPECT_EQ(default_update_base_url(), app_config["updateBaseUrl"].get<std::string>());
    EXPECT_EQ(update_manifest_url(default_update_base_url(), "alice"),
              app_config["updateBaseUrl"].get<std::string>() + "/alice/version.json");
}

TEST(UpdateCheck, EndingsOtherThanAReply) {
    UpdateHost host;
    const std::string status_line = "Update check response status: ";
    struct Case {
        const char* what;
        int status;
        std::string body;
        bool broken;
        // A resolved failure reply when `rejected` is false.
        bool rejected;
        std::string text;
        std::vector<std::string> log_after_address;
    } cases[] = {
        {"not found",
         404,
         "gone",
         false,
         false,
         "HTTP 404 Not Found: Not Found",
         {status_line + "404 Not Found", "HTTP 404 Not Found: Not Found"}},
        {"status without a phrase",
         599,
         "",
         false,
         false,
         "HTTP 599 <unknown status code>: Unknown",
         {status_line + "599 <unknown status code>", "HTTP 599 <unknown status code>: Unknown"}},
        {"empty object",
         200,
         "{}",
         false,
         true,
         "Failed to parse update info: missing field `app` at line 1 column 2",
         {status_line + "200 OK",
          "Failed to parse update info: missing field `app` at line 1 column 2"}},
        {"no content",
         204,
         "",
         false,
         true,
         "Failed to parse update info: EOF while parsing a value at line 1 column 0",
         {status_line + "204 No Content",
          "Failed to parse update info: EOF while parsing a value at line 1 column 0"}},
        {"wrong type",
         200,
         manifest_for("3.1.0").replace(7, 17, "5"),
         false,
         true,
         "Failed to parse update info: invalid type: integer `5`, expected a string at line 1 "
         "column 8",
         {status_line + "200 OK",
          "Failed to parse update info: invalid type: integer `5`, expected a string at line 1 "
          "column 8"}},
        {"v prefix",
         200,
         manifest_for("v3.1.0"),
         false,
         true,
         "Invalid latest version: unexpected character 'v' while parsing major version number",
         {status_line + "200 OK"}},
        {"two numbers",
         200,
         manifest_for("3.1"),
         false,
         true,
         "Invalid latest version: unexpected end of input after minor version number",
         {status_line + "200 OK"}},
    };
    for (const auto& c : cases) {
        host.answer(c.status, c.body, c.broken);
        clear_log_for_tests();
        auto reply = call_command("check_for_updates", check_args(host.base()));
        if (c.rejected) {
            ASSERT_FALSE(reply) << c.what;
            EXPECT_EQ(reply.error(), c.text) << c.what;
        } else {
            ASSERT_TRUE(reply) << c.what << ": " << reply.error();
            EXPECT_EQ(reply->text(), json({{"error", c.text}, {"success", false}}).dump())
                << c.what;
        }
        auto log = logged_messages();
        ASSERT_FALSE(log.empty());
        // The address line always comes first; it is removed so each case compares only what
        // follows it.
        EXPECT_EQ(log.front(), "Checking for updates from: " + host.base() + "/alice/version.json");
        log.erase(log.begin());
        EXPECT_EQ(log, c.log_after_address) << c.what;
    }
}

TEST(UpdateCheck, NoAnswerOrABrokenBodyRejects) {
    UpdateHost host;
    // A 200 status with a broken-off body: the status line is logged, then the parse error, which
    // is also the rejection text.
    host.answer(200, "", true);
    clear_log_for_tests();
    auto broken = call_command("check_for_updates", check_args(host.base()));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Failed to parse update info: ")) << broken.error();
    EXPECT_EQ(logged_messages().at(1), "Update check response status: 200 OK");
    EXPECT_EQ(logged_messages().back(), broken.error());

    // A secure host may not send the check on to a plain one.
    test::TrustTestAuthority trust;
    test::LocalTlsServer secure([&host](httplib::Server& s) {
        s.Get(R"(/.*)", [&host](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect(host.base() + req.path);
        });
    });
    // A valid manifest, so that in the secure case only the refused redirect can cause the
    // failure.
    host.answer(200, manifest_for("3.1.0"));
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_local_port());
    // Three ways to get no answer: a closed port, an empty base that leaves a URL with no host,
    // and a TLS host that redirects to plain http.
    for (const std::string& base : {closed, std::string(), secure.url("")}) {
        clear_log_for_tests();
        auto none = call_command("check_for_updates", check_args(base));
        ASSERT_FALSE(none) << base;
        EXPECT_TRUE(none.error().starts_with("Failed to fetch update info: ")) << none.error();
        if (base == secure.url("")) {
            EXPECT_EQ(none.error(),
                      "Failed to fetch update info: redirect from https to http refused: " +
                          host.base() + "/alice/version.json");
        }
        // Exactly two log lines: the address, then the same text as the rejection.
        EXPECT_EQ(logged_messages(),
                  (std::vector<std::string>{
                      "Checking for updates from: " + base + "/alice/version.json", none.error()}));
    }
}

// A host that takes the connection and never answers: the check ends at its own limit.
TEST(UpdateCheck, AHostThatNeverAnswersRunsOutOfTime) {
    // A raw socket stands in for the host, because the server helpers always answer.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Value-initialised, so sin_port is 0 and bind picks a free port, which getsockname then reads
    // back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With no accept, the client's connect still succeeds through the backlog, so only the
    // request's own read timeout can end the call.
    ASSERT_EQ(::listen(fd, 4), 0);  // connections wait in the backlog, never accepted
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    auto reply = call_command("check_for_updates", check_args(base));
    ::close(fd);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Failed to fetch update info: ")) << reply.error();
    EXPECT_NE(reply.error().find("timed out"), std::string::npos) << reply.error();
}

// Argument errors name the key that failed and the reason, and nothing is logged, so validation
// happens before the address line is written.
TEST(UpdateCheck, BadArgumentsRejectBeforeAnything) {
    struct Case {
        json args;
        const char* error;
    } cases[] = {
        {json::object(),
         "invalid args `username` for command `check_for_updates`: command check_for_updates "
         "missing required key username"},
        {json{{"username", 7}},
         "invalid args `username` for command `check_for_updates`: invalid type: integer `7`, "
         "expected a string"},
        {json{{"username", "alice"}, {"baseUrl", false}},
         "invalid args `baseUrl` for command `check_for_updates`: invalid type: boolean "
         "`false`, expected a string"},
    };
    for (const auto& c : cases) {
        clear_log_for_tests();
        auto reply = call_command("check_for_updates", c.args);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.error);
        EXPECT_TRUE(logged_messages().empty());
    }
}

}  // namespace
}  // namespace kp

// The connection test and the usage report it sends, against a job service on 127.0.0.1 and
// an HTTPS usage service signed by the test authority.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "command_call.hpp"
#include "core/config_store.hpp"
#include "core/env_files.hpp"
#include "core/log.hpp"
#include "discovery/connection_test.hpp"
#include "job_service/job_service.hpp"
#include "local_server.hpp"
#include "test_support.hpp"
#include "test_tls.hpp"
#include "usage/usage_report.hpp"

namespace kp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::call_command;
using test::LocalServer;
using test::ScopedEnv;
using test::StdoutCapture;
using test::TempDir;

// Matches a lowercase version-4 UUID: the third group starts with 4 and the fourth with one of 8,
// 9, a or b.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(NormalizeDomain, TrimsThenDropsTrailingSlashes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://pos.example", "https://pos.example"},
        {"https://pos.example///", "https://pos.example"},
        {"  https://pos.example  ", "https://pos.example"},
        {"https://pos.example/ \t", "https://pos.example"},
        {"https://pos.example/ /", "https://pos.example/ "},
        {"\xe2\x80\x83https://pos.example/\xc2\xa0", "https://pos.example"},
        {"   ", ""},
        {"///", ""},
    };
    // White space is trimmed first and trailing slashes are dropped afterwards. So in "/ /" only
    // the last slash goes and the inner space stays, and text of only white space or only slashes
    // becomes empty.
    for (const auto& c : cases) EXPECT_EQ(normalize_domain(c.in), c.out) << c.in;
}

// Settings, environment and both services of one test; the usage service answers with
// `usage_status_` and records every report.
class UsageReporting : public ::testing::Test {
  protected:
    // Each test runs in a fresh working directory under the temp dir and starts with an empty
    // environment overlay and log, so no earlier test's state carries over.
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::create_directories(tmp_.path() / "cwd");
        fs::current_path(tmp_.path() / "cwd");  // no .env file around
        fs::create_directories(fs::path(path()).parent_path());
        clear_env_overlay_for_tests();
        clear_log_for_tests();
    }
    void TearDown() override {
        {
            // Releasing held reports first lets a usage handler still waiting under hold_ return
            // before the servers are torn down, instead of sitting out its 30-second wait.
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        cv_.notify_all();
        fs::current_path(old_cwd_);
        clear_env_overlay_for_tests();
    }

    // One request as seen by the usage service, together with the settings file as it stood on
    // disk when the request arrived.
    struct Report {
        std::string body;
        httplib::Headers headers;
        std::string file_meanwhile;  // config.json while the report travelled
    };

    std::string path() const { return (tmp_.path() / "cfg" / "korvana-printer" / "config.json"); }
    // The job service's base URL with no path; tests append suffixes such as "/moved" or "/loop"
    // to pick a route.
    std::string domain() const { return jobs_.url(""); }

    // Runs the test_connection command as the settings page would. A rejection comes back as a
    // failed Result, while any HTTP reply, 2xx or not, comes back as its JSON value.
    Result<json> test(const std::string& domain, const std::string& key) {
        auto r = call_command("test_connection",
                              json{{"domainUrl", domain}, {"key", key}, {"configPath", path()}});
        if (!r) return fail(r.error());
        return r->value;
    }

    std::vector<Report> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    Config stored() {
        auto c = load_config_file(path());
        EXPECT_TRUE(c) << c.error();
        return c ? *c : Config{};
    }

    // The report is compared as exact text, so field order matters. The domain is the normalized
    // one, locale "de" and the timezone come from LANG and TZ set below, and app_build "301" is
    // what is sent while APP_BUILD is unset.
    std::string expected_body(const std::string& domain, const std::string& device_id) {
        return R"({"domain":")" + domain +
               R"(","app":"korvana_desktop_printing","platform":"desktop","app_version":"3.0.1",)"
               R"("app_build":"301","os_name":"linux","os_version":")" +
               detect_os_version() + R"(","locale":"de","timezone":"Europe/Berlin","device_id":")" +
               device_id + R"(","is_debug":false})";
    }

    // Declared first because the members below build their values from tmp_.path(), and members
    // are constructed in declaration order.
    TempDir tmp_;
    fs::path old_cwd_;
    ScopedEnv config_home_{"XDG_CONFIG_HOME", (tmp_.path() / "cfg").string()};
    ScopedEnv data_home_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
    // Variables that would change the report are unset, and LANG and TZ are pinned, so the
    // expected body has known locale and timezone fields.
    ScopedEnv domain_url_{"DOMAIN_URL", std::nullopt};
    ScopedEnv lc_all_{"LC_ALL", std::nullopt};
    ScopedEnv lang_{"LANG", "de_DE.UTF-8"};
    ScopedEnv tz_{"TZ", "Europe/Berlin"};
    ScopedEnv app_build_{"APP_BUILD", std::nullopt};
    ScopedEnv slug_{"PARTNER_APP_SLUG", std::nullopt};
    ScopedEnv purchase_{"PURCHASE_CODE", std::nullopt};
    test::TrustTestAuthority trust_;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Report> reports_;
    // The status the usage service answers with; a 3xx value turns the answer into a redirect to
    // /elsewhere instead.
    std::atomic<int> usage_status_{200};
    // Counts requests reaching /elsewhere, which happens only if a client follows a usage
    // redirect.
    std::atomic<int> redirected_hits_{0};
    bool hold_ = false;  // reports wait for release_ when set
    // Set by TearDown or by a test to wake held handlers; once set it stays set for the rest of
    // the test.
    bool release_ = false;
    test::LocalTlsServer usage_{[this](httplib::Server& s) {
        s.Post("/api/partner-client-app/usage",
               [this](const httplib::Request& req, httplib::Response& res) {
                   std::unique_lock lock(mutex_);
                   // Reading the settings file here captures what the client had written before it
                   // sent the report.
                   reports_.push_back({req.body, req.headers, test::read_file(path())});
                   cv_.notify_all();
                   // cv_.wait_for releases mutex_ while waiting, so the test can take the lock and
                   // watch reports_ grow while handlers are held.
                   if (hold_)
                       cv_.wait_for(lock, std::chrono::seconds(30), [&] { return release_; });
                   const int status = usage_status_;
                   if (status >= 300 && status < 400)
                       res.set_redirect("/elsewhere", status);
                   else
                       res.status = status;
                   res.set_content(R"({"ok":true})", "application/json");
               });
        auto elsewhere = [this](const httplib::Request&, httplib::Response&) {
            ++redirected_hits_;
        };
        s.Post("/elsewhere", elsewhere);
        s.Get("/elsewhere", elsewhere);
    }};
    // Declared after usage_ because it needs that server's port; the client reads this variable to
    // find where to report.
    ScopedEnv usage_url_{"DRAVIK_USAGE_API_URL", usage_.url("/api/partner-client-app/usage")};

    std::atomic<int> job_status_{200};
    // Key header values the job service received, in order; guarded by mutex_.
    std::vector<std::string> job_keys_;
    LocalServer jobs_{[this](httplib::Server& s) {
        s.Get("/api/test-connection", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                job_keys_.push_back(req.get_header_value("X-KORVANA-KEY"));
            }
            // Replies with job_status_ and no body; only a 2xx here leads the client on to a usage
            // report.
            res.status = job_status_;
        });
        // Redirects once to the real route, to check that the connection test follows redirects.
        s.Get("/moved/api/test-connection", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/api/test-connection", 302);
        });
        // Redirects to itself forever, so only the client's redirect limit ends the exchange.
        s.Get("/loop/api/test-connection", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/loop/api/test-connection", 302);
        });
    }};
};

TEST_F(UsageReporting, FirstSuccessfulTestReportsWithTheExactBody) {
    StdoutCapture out;
    // Trailing slashes are dropped from the request address and the report's domain, but the
    // stored marker keeps the domain as typed.
    auto reply = test(domain() + "//", "k1");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (json{{"status", 200}, {"success", true}}));

    Config cfg = stored();
    ASSERT_TRUE(cfg.deviceId);
    EXPECT_TRUE(std::regex_match(*cfg.deviceId, kUuidV4)) << *cfg.deviceId;
    // The marker is the domain and key joined by "|", with no slash removal: here it ends in
    // "//|k1".
    EXPECT_EQ(cfg.clientSyncKey, domain() + "//|k1");
    // The missing file was made from the default settings.
    EXPECT_EQ(cfg.printerName, "POS80");

    auto sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, expected_body(domain(), *cfg.deviceId));
    auto header = [&](const char* name) {
        auto it = sent[0].headers.find(name);
        return it == sent[0].headers.end() ? std::string("<none>") : it->second;
    };
    // The report carries only the JSON headers: neither the key header nor a User-Agent is sent.
    EXPECT_EQ(header("Accept"), "application/json");
    EXPECT_EQ(header("Content-Type"), "application/json");
    EXPECT_EQ(header("X-KORVANA-KEY"), "<none>");
    EXPECT_EQ(header("User-Agent"), "<none>");
    // The device id was stored before the report left; the marker only after it was taken.
    auto meanwhile = parse_config_json(sent[0].file_meanwhile);
    ASSERT_TRUE(meanwhile) << meanwhile.error();
    EXPECT_EQ(meanwhile->deviceId, cfg.deviceId);
    EXPECT_FALSE(meanwhile->clientSyncKey);

    // Only the test's own two lines are written; nothing of the report is.
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{"Testing connection: " + domain() + "/api/test-connection",
                                        "Test connection status: 200 OK"}));
    EXPECT_TRUE(latest_log_lines().empty());
}

TEST_F(UsageReporting, TheMarkerDecidesWhetherToReport) {
    const std::string d = domain();
    struct Step {
        const char* what;
        std::string domain;
        std::string key;
        int usage_status;
        bool reports;
        std::string marker_after;
    } steps[] = {
        {"first test reports", d, "k1", 200, true, d + "|k1"},
        {"second test skips", d, "k1", 200, false, d + "|k1"},
        {"white space around both is trimmed", "  " + d + " ", " k1\t", 200, false, d + "|k1"},
        {"a trailing slash is a new pair", d + "/", "k1", 200, true, d + "/|k1"},
        {"changed key, refused report stores nothing", d, "k2", 500, true, d + "/|k1"},
        {"a redirect is not followed and stores nothing", d, "k2", 301, true, d + "/|k1"},
        {"changed key reports again", d, "k2", 200, true, d + "|k2"},
        {"going back reports the first pair again", d, "k1", 200, true, d + "|k1"},
    };
    // The first stored device id is captured and must stay the same through every step, refused
    // reports included.
    std::optional<std::string> device_id;
    std::size_t before = 0;
    for (const auto& s : steps) {
        usage_status_ = s.usage_status;
        auto reply = test(s.domain, s.key);
        ASSERT_TRUE(reply) << s.what << ": " << reply.error();
        EXPECT_EQ((*reply)["success"], true) << s.what;
        auto sent = reports();
        ASSERT_EQ(sent.size(), before + (s.reports ? 1 : 0)) << s.what;
        Config cfg = stored();
        if (!device_id) device_id = cfg.deviceId;
        EXPECT_EQ(cfg.deviceId, device_id) << s.what;
        // The marker changes only after a 2xx from the usage service. A 500 or a redirect leaves
        // the previous pair, so the next test with the new pair reports again.
        EXPECT_EQ(cfg.clientSyncKey, s.marker_after) << s.what;
        if (s.reports) {
            // The body's domain has no trailing slash even in the d + "/" step, where the marker
            // keeps one.
            EXPECT_EQ(sent.back().body, expected_body(d, *device_id)) << s.what;
        }
        before = sent.size();
    }
    // No step followed the 301 to /elsewhere.
    EXPECT_EQ(redirected_hits_, 0);
}

TEST_F(UsageReporting, TheOlderMarkerNameIsReadAndWrittenBackUnderTheNewOne) {
    // The settings hold the marker under the older name usageReportedFor.
    const std::string marker = domain() + "|k1";
    const std::string text = R"({"domainUrl":"x","key":"k1","printerName":"POS80",)"
                             R"("printerMappings":{"Bar":{"printer":"P1"}},"deviceId":"dev-1",)"
                             R"("usageReportedFor":")" +
                             marker + R"("})";
    test::write_file(path(), text);
    // A matching pair under the older name suppresses the report and leaves the file byte for byte
    // as written.
    ASSERT_TRUE(test(domain(), "k1"));
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(test::read_file(path()), text);  // nothing written

    // A new key reports, and the rewritten file holds the marker only under clientSyncKey, keeping
    // the device id and printer mappings.
    ASSERT_TRUE(test(domain(), "k2"));
    ASSERT_EQ(reports().size(), 1u);
    const std::string file = test::read_file(path());
    EXPECT_EQ(file.find("usageReportedFor"), std::string::npos);
    EXPECT_NE(file.find("\"clientSyncKey\""), std::string::npos);
    Config cfg = stored();
    EXPECT_EQ(cfg.clientSyncKey, domain() + "|k2");
    EXPECT_EQ(cfg.deviceId, "dev-1");
    EXPECT_EQ(cfg.printerMappings, (json{{"Bar", {{"printer", "P1"}}}}));
}

TEST_F(UsageReporting, DeviceIdIsKeptUnlessBlank) {
    struct Case {
        std::optional<std::string> stored;
        bool replaced;
    } cases[] = {{std::nullopt, true}, {"", true}, {"   ", true}, {" dev 7 ", false}};
    // Missing, empty and white-space ids are replaced by a new UUID; any other id is kept exactly,
    // spaces included.
    for (const auto& c : cases) {
        // Each case writes a file with no marker, so every case reports; before counts the reports
        // from earlier cases.
        Config cfg = default_config();
        cfg.key = "k";
        cfg.deviceId = c.stored;
        ASSERT_TRUE(write_config_file(path(), cfg));
        const std::size_t before = reports().size();
        ASSERT_TRUE(test(domain(), "k"));
        Config after = stored();
        ASSERT_TRUE(after.deviceId);
        if (c.replaced) {
            EXPECT_TRUE(std::regex_match(*after.deviceId, kUuidV4)) << *after.deviceId;
        } else {
            EXPECT_EQ(after.deviceId, c.stored);
        }
        ASSERT_EQ(reports().size(), before + 1);
        EXPECT_NE(reports().back().body.find(R"("device_id":")" + *after.deviceId + "\""),
                  std::string::npos);
    }
}

TEST_F(UsageReporting, UnreadableSettingsSendNothingAndWriteNothing) {
    // Unparsable settings do not fail the connection test; the report is skipped and the file
    // keeps its bad text, on the second try as well.
    test::write_file(path(), "{not json");
    for (int i = 0; i < 2; ++i) {
        auto reply = test(domain(), "k");
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, (json{{"status", 200}, {"success", true}}));
    }
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(test::read_file(path()), "{not json");
}

TEST_F(UsageReporting, OnlyHttpsAddressesAreReportedTo) {
    // A plain-HTTP server that also records into reports_, so a report wrongly sent there would
    // raise the count.
    LocalServer plain([this](httplib::Server& s) {
        s.Post(".*", [this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(mutex_);
            reports_.push_back({req.body, req.headers, {}});
        });
    });
    // tls reaches the HTTPS usage server; other reaches the plain one.
    const std::string tls = "127.0.0.1:" + std::to_string(usage_.port());
    const std::string other = "127.0.0.1:" + std::to_string(plain.port());
    struct Case {
        const char* what;
        std::string url;
        bool reaches_tls_server;
        std::string refusal;  // the line logged once for a refused address
    } cases[] = {
        {"lower-case http is upgraded", "http://" + tls + "/api/partner-client-app/usage", true,
         ""},
        {"https in capitals is https", "HTTPS://" + tls + "/api/partner-client-app/usage", true,
         ""},
        {"upper-case HTTP is not https", "HTTP://" + other + "/u", false,
         R"(Usage report not sent: DRAVIK_USAGE_API_URL is not an https address (its scheme is "HTTP"))"},
        {"mixed-case Http is not https", "Http://" + other + "/u", false,
         R"(Usage report not sent: DRAVIK_USAGE_API_URL is not an https address (its scheme is "Http"))"},
        {"other schemes send nothing", "ftp://" + other + "/u", false,
         R"(Usage report not sent: DRAVIK_USAGE_API_URL is not an https address (its scheme is "ftp"))"},
        {"no scheme sends nothing", other + "/u", false,
         "Usage report not sent: DRAVIK_USAGE_API_URL is not an https address (it has no scheme)"},
    };
    // Each case uses a fresh key so an earlier case's marker can't suppress the report.
    int key = 0;
    for (const auto& c : cases) {
        test::StdoutCapture capture;
        // The value is padded with spaces to show it is trimmed before its scheme is judged. Only
        // lowercase "http" is rewritten to https, and "HTTPS" in capitals counts as https. "HTTP"
        // or "Http" is refused.
        ScopedEnv url("DRAVIK_USAGE_API_URL", "  " + c.url + " ");
        const std::size_t before = reports().size();
        const std::string k = "key" + std::to_string(++key);
        ASSERT_TRUE(test(domain(), k)) << c.what;
        EXPECT_EQ(reports().size(), before + (c.reaches_tls_server ? 1 : 0)) << c.what;
        Config cfg = stored();
        EXPECT_TRUE(cfg.deviceId) << c.what;
        // A refusal still stores the device id, but the marker is stored only when the report
        // reached the server.
        EXPECT_EQ(cfg.clientSyncKey == domain() + "|" + k, c.reaches_tls_server) << c.what;
        // A second test with the same address tries again and says nothing more.
        ASSERT_TRUE(test(domain(), k + "again")) << c.what;
        const auto lines = capture.lines();
        const auto refusals = std::count_if(lines.begin(), lines.end(), [](const auto& line) {
            return line.find("DRAVIK_USAGE_API_URL") != std::string::npos;
        });
        // Exactly one refusal line across both tests of a case: the second test tries again
        // without logging again.
        EXPECT_EQ(refusals, c.refusal.empty() ? 0 : 1) << c.what;
        if (!c.refusal.empty()) {
            EXPECT_TRUE(capture.contains(c.refusal)) << c.what;
        }
        // No printed line contains the refused address's host and port.
        for (const auto& line : lines) EXPECT_EQ(line.find(other), std::string::npos) << line;
    }
}

TEST_F(UsageReporting, ConnectionTestReplies) {
    // A loopback port with nobody listening, for the unreachable case.
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_local_port());
    struct Case {
        const char* what;
        std::string domain;
        std::string key;
        int job_status;
        std::optional<json> reply;  // none: rejected
        bool reports;
    } cases[] = {
        {"401 is a reply, not a rejection", domain(), "ka", 401,
         json{{"status", 401}, {"success", false}}, false},
        {"500 sends no report", domain(), "kb", 500, json{{"status", 500}, {"success", false}},
         false},
        {"204 is success and reports", domain(), "kc", 204,
         json{{"status", 204}, {"success", true}}, true},
        {"a followed redirect gives the final status", domain() + "/moved", "kd", 200,
         json{{"status", 200}, {"success", true}}, true},
        {"more than ten redirects reject", domain() + "/loop", "ke", 200, std::nullopt, false},
        {"nobody listens", closed, "kf", 200, std::nullopt, false},
        {"bare host name", "pos.invalid", "kg", 200, std::nullopt, false},
        {"empty domain", "  ", "kh", 200, std::nullopt, false},
        {"key that cannot be a header", domain(), "k\ni", 200, std::nullopt, false},
    };
    // Non-2xx answers are replies with success false and no report. No listener, more than ten
    // redirects, a domain with no scheme, a blank domain and a key with a control character are
    // each rejections with a non-empty error.
    for (const auto& c : cases) {
        job_status_ = c.job_status;
        const std::size_t before = reports().size();
        auto reply = test(c.domain, c.key);
        if (c.reply) {
            ASSERT_TRUE(reply) << c.what << ": " << reply.error();
            EXPECT_EQ(*reply, *c.reply) << c.what;
        } else {
            ASSERT_FALSE(reply) << c.what;
            EXPECT_FALSE(reply.error().empty()) << c.what;
        }
        EXPECT_EQ(reports().size(), before + (c.reports ? 1 : 0)) << c.what;
    }
    // The control character stopped the key before anything was sent.
    EXPECT_EQ(std::count(job_keys_.begin(), job_keys_.end(), "k\ni"), 0);
}

// Reads one request's head from a loopback socket and answers 401, so the test sees the bytes
// as sent (an HTTP server drops the spaces around a header value).
class RawHeadCapture {
  public:
    RawHeadCapture() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Port 0 lets the system pick a free port, which getsockname reads back below.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Serves one connection only: it reads until the blank line that ends the request head,
        // answers 401 and closes.
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            // recv may return partial data, so the loop keeps appending until "\r\n\r\n" is in
            // head_ or the peer stops sending.
            while (head_.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head_.append(buf, static_cast<std::size_t>(n));
            }
            // The send below uses sizeof reply - 1 to leave out the array's terminating NUL.
            const char reply[] =
                "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n";
            ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
            ::close(c);
        });
    }
    // Shutting the listening socket down before joining lets a thread still blocked in accept
    // return with c < 0 if no request came.
    ~RawHeadCapture() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Valid once the exchange is over.
    const std::string& head() const { return head_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::string head_;
    std::thread thread_;
};

TEST_F(UsageReporting, KeyIsSentAsReceivedAndStatusLinesArePrinted) {
    RawHeadCapture raw;
    StdoutCapture out;
    // The domain is trimmed and its slash dropped for the request, but the key goes out as given.
    // In the raw head it follows the header's separator space with its own two leading spaces and
    // trailing space.
    auto reply = test(" " + raw.url() + "/ ", "  spaced key ");
    ASSERT_TRUE(reply) << reply.error();
    // 401 is a reply with success false, so no report follows.
    EXPECT_EQ(*reply, (json{{"status", 401}, {"success", false}}));
    EXPECT_NE(raw.head().find("GET /api/test-connection HTTP/1.1\r\n"), std::string::npos)
        << raw.head();
    EXPECT_NE(raw.head().find("\r\nX-KORVANA-KEY:   spaced key \r\n"), std::string::npos)
        << raw.head();
    // Two lines are printed: the full test address, then the status code with its reason phrase.
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{"Testing connection: " + raw.url() + "/api/test-connection",
                                        "Test connection status: 401 Unauthorized"}));
    EXPECT_TRUE(reports().empty());
}

// Both tests start from the same saved settings with no marker, so both report.
TEST_F(UsageReporting, TwoTestsTogetherKeepOneDeviceIdAndThePageSettings) {
    Config page = default_config();
    page.domainUrl = domain();
    page.key = "k";
    page.printerMappings = json{{"Bar", {{"printer", "P1"}}}};
    page.openDrawerAfterPrint = true;
    ASSERT_TRUE(call_command(
        "save_config", json{{"configPath", path()},
                            {"config", json::parse(*config_to_json(page, JsonLayout::Compact))}}));
    {
        std::lock_guard lock(mutex_);
        // With hold_ set, both usage requests park in the handler, leaving both tests in the
        // middle of reporting.
        hold_ = true;
    }
    auto first = std::async(std::launch::async, [&] { return test(domain(), "k"); });
    auto second = std::async(std::launch::async, [&] { return test(domain(), "k"); });
    {
        // Both reports are in flight: both device-id writes are done.
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(
            cv_.wait_for(lock, std::chrono::seconds(30), [&] { return reports_.size() == 2; }));
    }
    // The page saves while the reports travel; the page never sends the usage fields.
    page.printerMappings = json{{"Bar", {{"printer", "P2"}}}};
    ASSERT_TRUE(call_command(
        "save_config", json{{"configPath", path()},
                            {"config", json::parse(*config_to_json(page, JsonLayout::Compact))}}));
    {
        std::lock_guard lock(mutex_);
        // Releasing lets both reports finish, and each then records its marker.
        release_ = true;
    }
    cv_.notify_all();
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());

    Config cfg = stored();
    ASSERT_TRUE(cfg.deviceId);
    // Both reports carry the one stored device id, so the two tests did not each keep a different
    // id.
    for (const auto& r : reports())
        EXPECT_NE(r.body.find(R"("device_id":")" + *cfg.deviceId + "\""), std::string::npos);
    EXPECT_EQ(cfg.clientSyncKey, domain() + "|k");
    // The marker writes kept the mapping the page saved during the hold, so they merged into the
    // current file rather than writing back an older copy.
    EXPECT_EQ(cfg.printerMappings, (json{{"Bar", {{"printer", "P2"}}}}));
    EXPECT_EQ(cfg.openDrawerAfterPrint, true);
    EXPECT_EQ(cfg.key, "k");
}

TEST_F(UsageReporting, FieldSourcesFromTheEnvironment) {
    // The slug falls back only when unset or blank, and is otherwise kept untrimmed. The build
    // falls back only when unset, so empty stays empty. The locale takes LC_ALL before LANG, even
    // an empty LC_ALL, keeping the text before "_" or ".", and is "en" with neither set. TZ drops
    // a leading ':' and empty means UTC.
    struct EnvCase {
        const char* what;
        std::vector<std::pair<const char*, std::optional<std::string>>> env;
        std::function<std::string()> source;
        std::string expected;
    } cases[] = {
        {"slug unset",
         {{"PARTNER_APP_SLUG", std::nullopt}},
         partner_app_slug,
         "korvana_desktop_printing"},
        {"slug blank", {{"PARTNER_APP_SLUG", "  "}}, partner_app_slug, "korvana_desktop_printing"},
        {"slug kept untrimmed", {{"PARTNER_APP_SLUG", " shop "}}, partner_app_slug, " shop "},
        {"build unset", {{"APP_BUILD", std::nullopt}}, app_build_number, "301"},
        {"build empty", {{"APP_BUILD", ""}}, app_build_number, ""},
        {"build set", {{"APP_BUILD", " 42"}}, app_build_number, " 42"},
        {"locale from LANG",
         {{"LC_ALL", std::nullopt}, {"LANG", "pt_BR.UTF-8"}},
         detect_locale,
         "pt"},
        {"LC_ALL first", {{"LC_ALL", "fr_FR"}, {"LANG", "pt_BR.UTF-8"}}, detect_locale, "fr"},
        {"empty LC_ALL", {{"LC_ALL", ""}, {"LANG", "pt_BR.UTF-8"}}, detect_locale, ""},
        {"neither", {{"LC_ALL", std::nullopt}, {"LANG", std::nullopt}}, detect_locale, "en"},
        {"C.UTF-8", {{"LC_ALL", "C.UTF-8"}}, detect_locale, "C"},
        {"usage address upgraded",
         {{"DRAVIK_USAGE_API_URL", " http://u.example/p "}},
         usage_api_url,
         "https://u.example/p"},
        {"capital scheme kept",
         {{"DRAVIK_USAGE_API_URL", "HTTP://u.example/p"}},
         usage_api_url,
         "HTTP://u.example/p"},
        {"time zone from TZ", {{"TZ", ":America/New_York"}}, detect_time_zone, "America/New_York"},
        {"empty TZ is UTC", {{"TZ", ""}}, detect_time_zone, "UTC"},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : c.env)
            env.push_back(std::make_unique<ScopedEnv>(name, value));
        // env holds this case's ScopedEnv objects and lives for one iteration only.
        EXPECT_EQ(c.source(), c.expected) << c.what;
    }
    {
        // A blank usage address falls back to the built-in https address.
        ScopedEnv blank("DRAVIK_USAGE_API_URL", " \t ");
        const std::string builtin = usage_api_url();
        EXPECT_TRUE(builtin.starts_with("https://")) << builtin;
        EXPECT_TRUE(builtin.ends_with("/api/partner-client-app/usage")) << builtin;
    }
    // A variable that is not valid UTF-8 counts as unset.
    ScopedEnv bad("PARTNER_APP_SLUG", "\xff");
    EXPECT_EQ(partner_app_slug(), "korvana_desktop_printing");
    // Only checked to be non-empty, since its value depends on the host.
    EXPECT_FALSE(detect_os_version().empty());
}

TEST_F(UsageReporting, PurchaseCodeFromTheEnvironmentOrAKeyOfItsShape) {
    const std::string uuid_key = "12345678-1234-1234-1234-123456789abc";
    struct Case {
        const char* what;
        std::optional<std::string> env;
        std::string key;
        std::optional<std::string> code;
    } cases[] = {
        {"variable trimmed", " PC-1 ", "k", "PC-1"},
        {"blank variable falls back to the key", "  ", uuid_key, uuid_key},
        {"key of five groups, trimmed", std::nullopt, " " + uuid_key + " ", uuid_key},
        {"empty groups count", std::nullopt, "----" + std::string(32, 'a'),
         "----" + std::string(32, 'a')},
        {"three dashes", std::nullopt, "123456789-1234-1234-1234123456789abc", std::nullopt},
        {"35 bytes", std::nullopt, uuid_key.substr(1), std::nullopt},
    };
    // The variable, trimmed, wins unless blank. Otherwise the trimmed key is used if it is 36
    // bytes with four dashes, which may sit anywhere, as the empty-groups case shows. Anything
    // else gives no code.
    for (const auto& c : cases) {
        ScopedEnv env("PURCHASE_CODE", c.env);
        EXPECT_EQ(resolve_purchase_code(c.key), c.code) << c.what;
    }
    // In the report: present with the key's shape, left out entirely otherwise.
    ASSERT_TRUE(test(domain(), uuid_key));
    ASSERT_TRUE(test(domain(), "123456789-1234-1234-1234123456789abc"));
    auto sent = reports();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].body.find(R"(,"purchase_code":")" + uuid_key + R"(","is_debug":false})"),
              std::string::npos)
        << sent[0].body;
    EXPECT_EQ(sent[1].body.find("purchase_code"), std::string::npos) << sent[1].body;
}

}  // namespace
}  // namespace kp

// Printer discovery against job services on 127.0.0.1: every reply shape, the request, the
// local matches.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>
#include <mutex>

#include "command_call.hpp"
#include "core/log.hpp"
#include "discovery/printer_discovery.hpp"
#include "job_service/job_service.hpp"
#include "local_server.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"
#include "test_tls.hpp"

namespace kp {
namespace {

using json = nlohmann::json;
using test::call_command;
using test::LocalServer;
using test::StdoutCapture;

// Shared with the status-error tests below, which build their expected messages from them.
const char* kExplain401 = "Unauthorized - Invalid API key or authentication failed";
const char* kExplain500 = "Internal Server Error - The API server encountered an error";

// The result echoes the printer as apiPrinter and the local list as allLocalOptions, with a null
// suggestion and "none" when nothing matches. Names compare case-insensitively; an exact or
// share-name match beats an earlier partial one, and among equals the earliest local printer wins.
TEST(SuggestLocalPrinter, PassesInOrderAndEarliestPrinterWins) {
    struct Case {
        const char* what;
        json printer;
        std::vector<std::string> local;
        json suggestion;
        const char* match;
    } cases[] = {
        {"exact beats an earlier partial",
         {{"name", "POS80"}},
         {"POS80Kitchen", "pos80"},
         "pos80",
         "exact"},
        {"local name contains the service name",
         {{"name", "kitchen"}},
         {"Bar", "Kitchen2"},
         "Kitchen2",
         "partial"},
        {"service name contains the local name",
         {{"name", "Kitchen22"}},
         {"Kitchen2"},
         "Kitchen2",
         "partial"},
        {"share name beats a partial",
         {{"name", "Kitchen"}, {"share_name", "shared"}},
         {"KitchenMain", "SHARED"},
         "SHARED",
         "share_name"},
        {"first exact in list order", {{"name", "bar"}}, {"BAR", "Bar"}, "BAR", "exact"},
        {"full Unicode lower-casing", {{"name", "ÇAFÉ"}}, {"çafé"}, "çafé", "exact"},
        {"no name and no share name",
         {{"printing_choice", "directPrint"}},
         {"Bar"},
         nullptr,
         "none"},
        {"empty name matches no partial", {{"name", ""}}, {"Bar"}, nullptr, "none"},
        {"name that is not text", {{"name", 7}, {"share_name", "x"}}, {"Bar"}, nullptr, "none"},
        {"no local printers", {{"name", "Bar"}}, {}, nullptr, "none"},
    };
    for (const auto& c : cases) {
        json m = suggest_local_printer(c.printer, c.local);
        EXPECT_EQ(m["suggestedLocalPrinter"], c.suggestion) << c.what;
        EXPECT_EQ(m["matchType"], c.match) << c.what;
        EXPECT_EQ(m["apiPrinter"], c.printer) << c.what;
        EXPECT_EQ(m["allLocalOptions"], json(c.local)) << c.what;
    }
}

// Only objects whose printing_choice is exactly the string directPrint are kept: another case, a
// trailing space, a missing field, a non-string value and elements that are not objects are all
// dropped. Kept elements are returned whole, nested fields included.
TEST(KeepDirectPrintPrinters, OnlyTheExactStringDirectPrint) {
    json answer = json::array({
        {{"name", "A"}, {"printing_choice", "directPrint"}},
        {{"name", "B"}, {"printing_choice", "directprint"}},
        {{"name", "C"}, {"printing_choice", "directPrint "}},
        {{"name", "D"}},
        {{"name", "E"}, {"printing_choice", true}},
        "directPrint",
        nullptr,
        {{"name", "F"}, {"printing_choice", "directPrint"}, {"kot_details", {1, 2}}},
    });
    auto kept = keep_direct_print_printers(answer);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0]["name"], "A");
    EXPECT_EQ(kept[1], answer[7]);
}

// Only the listed codes have their own text; every other code, other 4xx and 5xx ones included,
// gets the generic one.
TEST(StatusExplanation, KnownCodesAndTheRest) {
    struct Case {
        int status;
        const char* text;
    } cases[] = {
        {400, "Bad Request - The API request was malformed or invalid"},
        {401, kExplain401},
        {403, "Forbidden - Access denied to this resource"},
        {404, "Not Found - The API endpoint does not exist"},
        {418,
         "I'm a Teapot - This is a non-standard status code. The API may be rejecting the "
         "request or the endpoint may not be available."},
        {429, "Too Many Requests - Rate limit exceeded"},
        {500, kExplain500},
        {502, "Bad Gateway - The API server is down or unreachable"},
        {503, "Service Unavailable - The API service is temporarily unavailable"},
        {402, "Unknown error status"},
        {405, "Unknown error status"},
        {504, "Unknown error status"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_explanation(c.status), c.text) << c.status;
}

// Per header name the last value that can be stored wins. A value with a byte at or above 0x80, or
// a control byte other than tab, is skipped, so x-late keeps its earlier ok, x-high and x-control
// are absent, and an empty value is kept.
TEST(ResponseHeaderObject, LastStorableValueOfEachName) {
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"set-cookie", "a=1"},     {"x-tab", "a\tb"},      {"set-cookie", "b=2"},
        {"x-high", "caf\xc3\xa9"}, {"x-late", "ok"},       {"x-late", "caf\xe9"},
        {"x-empty", ""},           {"x-control", "a\x01"},
    };
    EXPECT_EQ(response_header_object(headers),
              (json{{"set-cookie", "b=2"}, {"x-tab", "a\tb"}, {"x-late", "ok"}, {"x-empty", ""}}));
}

// Job-service bodies, error bodies of the printer list included, are read in their charset.
TEST(BodyText, CharsetOfTheContentType) {
    struct Case {
        std::string body;
        const char* content_type;
        std::string text;
    } cases[] = {
        {"caf\xc3\xa9", "", "caf\xc3\xa9"},
        {"caf\xe9", "text/plain; charset=ISO-8859-1", "caf\xc3\xa9"},
        {"caf\xe9", "text/plain; charset=\"latin1\"", "caf\xc3\xa9"},
        {"caf\xe9!", "text/plain", "caf\xef\xbf\xbd!"},
        {"a\xe2\x82z", "application/json; charset=utf-8", "a\xef\xbf\xbdz"},
        // Once read as UTF-8 by the printer list, as the poll never did.
        {"\x93q\x94", "text/plain; charset=windows-1252", "\xe2\x80\x9cq\xe2\x80\x9d"},
        {"\x82\xa0", "text/plain;charset=Shift_JIS", "\xe3\x81\x82"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.content_type;
}

// A job service whose /api/printer-details answer the test sets, recording what it was sent.
class JobService : public ::testing::Test {
  protected:
    // Each test starts with an empty log, since several tests check that nothing was logged.
    void SetUp() override { clear_log_for_tests(); }

    // Goes through the fetch_printers command, which succeeds even when the service fails; service
    // failures come back inside the value with success false.
    json fetch(const std::string& domain, const std::string& key = "k-1") {
        auto reply = call_command("fetch_printers",
                                  json{{"domainUrl", domain}, {"key", key}, {"configPath", "x"}});
        EXPECT_TRUE(reply) << reply.error();
        return reply ? reply->value : json();
    }

    // What the handler saw for each request, appended under mutex_ because the server answers on
    // its own thread.
    struct Seen {
        std::string path;
        httplib::Headers headers;
    };
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::function<void(httplib::Response&)> answer_;
    // Declared last so it is constructed after, and destroyed before, the mutex, the record and
    // the answer function its handler uses.
    LocalServer server_{[this](httplib::Server& s) {
        s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                seen_.push_back({req.path, req.headers});
            }
            answer_(res);
        });
    }};
};

// A base ending in slashes is trimmed before /api/printer-details is added, and the key goes out
// unchanged, double space included. A successful fetch prints four lines and logs nothing.
TEST_F(JobService, RequestCarriesKeyAndUserAgentToTheTrimmedBase) {
    answer_ = [](httplib::Response& res) { res.set_content("[]", "application/json"); };
    StdoutCapture out;
    json reply = fetch(server_.url("//"), "key with  spaces");
    EXPECT_EQ(reply["success"], true);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].path, "/api/printer-details");
    auto header = [&](const char* name) {
        auto it = seen_[0].headers.find(name);
        return it == seen_[0].headers.end() ? std::string("<none>") : it->second;
    };
    EXPECT_EQ(header("X-KORVANA-KEY"), "key with  spaces");
    EXPECT_EQ(header("User-Agent"), kJobServiceUserAgent);
    const std::string url = server_.url("/api/printer-details");
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{"fetch_printers command called!", "Calling API: " + url,
                                        "API response status: 200 OK", "API printers: []"}));
    EXPECT_TRUE(latest_log_lines().empty());
}

// Of the two Kitchen entries only the directPrint one is kept. Bar matches the local bar exactly,
// ignoring case; Kitchen is only contained in Kitchen 2, so that match is partial.
TEST_F(JobService, SuccessKeepsDirectPrintPrintersAndMatchesLocalOnes) {
    answer_ = [](httplib::Response& res) {
        res.set_content(R"([{"share_name":"bar","printing_choice":"directPrint","name":"Bar",)"
                        R"("kot_details":{"z":1,"a":2}},)"
                        R"({"name":"Kitchen","printing_choice":"network"},)"
                        R"({"name":"Kitchen","printing_choice":"directPrint"}])",
                        "application/json");
    };
    const std::vector<std::string> local{"Kitchen 2", "bar"};
    json reply = fetch_printers(server_.url(""), "k",
                                [&] { return Result<std::vector<std::string>>(local); });
    const json bar = {{"share_name", "bar"},
                      {"printing_choice", "directPrint"},
                      {"name", "Bar"},
                      {"kot_details", {{"z", 1}, {"a", 2}}}};
    const json kitchen = {{"name", "Kitchen"}, {"printing_choice", "directPrint"}};
    const json expected = {{"success", true},
                           {"printers", {bar, kitchen}},
                           {"localPrinters", local},
                           {"mappedPrinters",
                            {{{"apiPrinter", bar},
                              {"suggestedLocalPrinter", "bar"},
                              {"matchType", "exact"},
                              {"allLocalOptions", local}},
                             {{"apiPrinter", kitchen},
                              {"suggestedLocalPrinter", "Kitchen 2"},
                              {"matchType", "partial"},
                              {"allLocalOptions", local}}}}};
    EXPECT_EQ(reply, expected);
    // Every object of the reply goes out with its members in byte order.
    EXPECT_NE(reply.dump().find(R"({"kot_details":{"a":2,"z":1},"name":"Bar")"), std::string::npos);
}

// A failing local list does not fail the fetch: localPrinters is empty, and every match is none
// with no options.
TEST_F(JobService, FailingLocalListGivesMatchesWithoutOptions) {
    answer_ = [](httplib::Response& res) {
        res.set_content(R"([{"name":"Bar","printing_choice":"directPrint"}])", "application/json");
    };
    json reply = fetch_printers(server_.url(""), "k", [] {
        return Result<std::vector<std::string>>(fail("spooler gone"));
    });
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["localPrinters"], json::array());
    EXPECT_EQ(reply["mappedPrinters"][0]["matchType"], "none");
    EXPECT_EQ(reply["mappedPrinters"][0]["allLocalOptions"], json::array());
}

// A status outside the success range gives an api_error whose message is the status, its
// explanation and the body; a body that is empty or only spaces gets the empty-body wording
// instead, while responseBody keeps the raw body. Header names come back lower-cased.
TEST_F(JobService, StatusOutsideSuccessIsAnApiError) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    } cases[] = {
        {401, "bad key\n", fmt::format("API returned status 401 ({}): bad key\n", kExplain401)},
        {500, "   ",
         fmt::format("API returned status 500 ({}). Response body is empty.", kExplain500)},
        {500, "",
         fmt::format("API returned status 500 ({}). Response body is empty.", kExplain500)},
        {504, "late", "API returned status 504 (Unknown error status): late"},
    };
    for (const auto& c : cases) {
        // Captures the case by reference; this is fine because fetch finishes within the same
        // pass.
        answer_ = [&](httplib::Response& res) {
            res.status = c.status;
            res.set_header("X-Plain", "one");
            res.set_header("Set-Cookie", "a=1");
            res.set_header("Set-Cookie", "b=2");
            res.set_header("X-Accented", "caf\xc3\xa9");
            res.set_header("X-Empty", "");
            res.set_content(c.body, "text/plain");
        };
        StdoutCapture out;
        json reply = fetch(server_.url(""));
        EXPECT_EQ(reply["success"], false) << c.status;
        EXPECT_EQ(reply["errorType"], "api_error");
        EXPECT_EQ(reply["error"], c.error);
        EXPECT_EQ(reply["statusCode"], c.status);
        EXPECT_EQ(reply["statusExplanation"], status_explanation(c.status));
        EXPECT_EQ(reply["responseBody"], c.body);
        const json& headers = reply["responseHeaders"];
        EXPECT_EQ(headers["x-plain"], "one");
        EXPECT_EQ(headers["set-cookie"], "b=2");
        EXPECT_FALSE(headers.contains("x-accented"));
        EXPECT_EQ(headers.value("x-empty", "<none>"), "");
        EXPECT_TRUE(out.contains(c.error));
        EXPECT_TRUE(out.contains("Response headers: " + headers.dump())) << c.status;
    }
}

// A success status with a body that is not JSON gives a reply of exactly three members, with the
// parser's message and position; a 204 with no body fails the same way as an empty 200.
TEST_F(JobService, SuccessStatusWithoutJsonIsAParseError) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    } cases[] = {
        {200, "<html>", "Failed to parse JSON response: expected value at line 1 column 1"},
        {200, "", "Failed to parse JSON response: EOF while parsing a value at line 1 column 0"},
        {204, "", "Failed to parse JSON response: EOF while parsing a value at line 1 column 0"},
        {200, "[] x", "Failed to parse JSON response: trailing characters at line 1 column 4"},
    };
    for (const auto& c : cases) {
        answer_ = [&](httplib::Response& res) {
            res.status = c.status;
            // Empty cases set no content at all, so no content type is sent.
            if (!c.body.empty()) res.set_content(c.body, "application/json");
        };
        json reply = fetch(server_.url(""));
        EXPECT_EQ(reply,
                  (json{{"success", false}, {"error", c.error}, {"errorType", "json_parse_error"}}))
            << c.body;
    }
}

// Valid JSON that is not an array yields no printers and no matches, yet success stays true and
// the local list is still reported.
TEST_F(JobService, JsonThatIsNotAnArrayListsNothing) {
    answer_ = [](httplib::Response& res) {
        res.set_content(R"({"printers":[{"name":"A","printing_choice":"directPrint"}]})",
                        "application/json");
    };
    json reply = fetch_printers(server_.url(""), "k", [] {
        return Result<std::vector<std::string>>(std::vector<std::string>{"A"});
    });
    EXPECT_EQ(reply, (json{{"success", true},
                           {"printers", json::array()},
                           {"localPrinters", {"A"}},
                           {"mappedPrinters", json::array()}}));
}

// The head arrives whole and then the body breaks off: under 200 this is a parse error; under 502
// it is an api_error whose body part says the error response could not be read.
TEST_F(JobService, BodyBreakingOffAfterTheHead) {
    struct Case {
        int status;
        const char* error_type;
        const char* starts;
    } cases[] = {
        {200, "json_parse_error", "Failed to parse JSON response: "},
        {502, "api_error",
         "API returned status 502 (Bad Gateway - The API server is down or "
         "unreachable): Unable to read error response: "},
    };
    for (const auto& c : cases) {
        answer_ = [&](httplib::Response& res) {
            res.set_header("X-Plain", "one");
            test::respond_with_broken_body(res, c.status);
        };
        json reply = fetch(server_.url(""));
        EXPECT_EQ(reply["errorType"], c.error_type);
        EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.starts)) << reply.dump();
        // The headers came with the head, before the body broke off.
        if (c.status != 200) {
            EXPECT_EQ(reply["responseHeaders"].value("x-plain", ""), "one");
        }
    }
}

// The printer list reads its answers as the poll does: the declared charset for error bodies,
// and one byte-order mark in front of the JSON skipped.
TEST_F(JobService, AnswersAreReadAsThePollReadsThem) {
    answer_ = [](httplib::Response& res) {
        res.status = 500;
        res.set_content("caf\xe9 \x93q\x94", "text/plain; charset=windows-1252");
    };
    // Captured only to keep the failure's printed lines out of the test output.
    StdoutCapture quiet;
    json reply = fetch(server_.url(""));
    EXPECT_EQ(reply["responseBody"], "caf\xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d");

    answer_ = [](httplib::Response& res) {
        res.set_content("\xEF\xBB\xBF[{\"name\":\"Bar\",\"printing_choice\":\"directPrint\"}]",
                        "application/json");
    };
    reply = fetch_printers(server_.url(""), "k", [] {
        return Result<std::vector<std::string>>(std::vector<std::string>{});
    });
    EXPECT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["printers"].size(), 1u);
}

TEST(FetchPrinters, NoAnswerIsANetworkError) {
    // Every case fails before any answer arrives: a port nobody listens on, an empty or
    // space-ended domain, a host with no scheme, and a key that cannot go into a header.
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_local_port());
    struct Case {
        const char* what;
        std::string domain;
        std::string key;
    } cases[] = {
        {"nobody listens", closed, "k"},
        {"empty domain", "", "k"},
        {"domain with a trailing space", closed + " ", "k"},
        {"bare host name", "pos.invalid", "k"},
        {"key that cannot be a header", closed, "k\r\nX: y"},
    };
    for (const auto& c : cases) {
        StdoutCapture out;
        auto reply = call_command("fetch_printers", json{{"domainUrl", c.domain}, {"key", c.key}});
        // The command itself succeeds; the failure lives in the value, which holds exactly
        // success, errorType and error.
        ASSERT_TRUE(reply) << c.what;
        const json& r = reply->value;
        EXPECT_EQ(r["success"], false) << c.what;
        EXPECT_EQ(r["errorType"], "network_error") << c.what;
        EXPECT_EQ(r.size(), 3u) << r.dump();
        const std::string error = r["error"];
        // The prefix is 15 characters long, so the size check requires some detail after it.
        EXPECT_TRUE(error.starts_with("Network error: ") && error.size() > 15) << error;
        EXPECT_TRUE(out.contains(error)) << c.what;
    }
}

// A missing key or a domain that is not text rejects the command itself rather than giving an
// error value.
TEST(FetchPrinters, ArgumentsAreRequiredText) {
    EXPECT_FALSE(call_command("fetch_printers", json{{"domainUrl", "http://x"}}));
    EXPECT_FALSE(call_command("fetch_printers", json{{"domainUrl", 1}, {"key", "k"}}));
}

// The local server's certificate is signed by the test authority, which TrustTestAuthority makes
// trusted for this test's scope.
TEST(FetchPrinters, OverHttpsWithTheTestAuthority) {
    test::TrustTestAuthority trust;
    test::LocalTlsServer server([](httplib::Server& s) {
        s.Get("/api/printer-details", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"([{"name":"Bar","printing_choice":"directPrint"}])",
                            "application/json");
        });
    });
    json reply = fetch_printers(server.url("/"), "k", [] {
        return Result<std::vector<std::string>>(std::vector<std::string>{});
    });
    EXPECT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["printers"].size(), 1u);
}

// Uses the real spooler: a capture queue is created and its name is served back, so the local list
// and the match come from the system.
TEST(FetchPrinters, LocalPrintersComeFromTheSpooler) {
    KP_REQUIRE_SPOOLER();
    test::CaptureQueue queue("kp_discovery");
    ASSERT_TRUE(queue.ok());
    const std::string name = queue.name();
    LocalServer server([&](httplib::Server& s) {
        s.Get("/api/printer-details", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(
                json::array({{{"name", name}, {"printing_choice", "directPrint"}}}).dump(),
                "application/json");
        });
    });
    auto reply = call_command("fetch_printers", json{{"domainUrl", server.url("")}, {"key", "k"}});
    ASSERT_TRUE(reply) << reply.error();
    const json& r = reply->value;
    EXPECT_EQ(r["success"], true);
    const auto& local = r["localPrinters"];
    // Other queues may exist, so the test only searches the list for its own name.
    EXPECT_NE(std::find(local.begin(), local.end(), json(name)), local.end()) << local.dump();
    EXPECT_EQ(r["mappedPrinters"][0]["matchType"], "exact");
    EXPECT_EQ(r["mappedPrinters"][0]["suggestedLocalPrinter"], name);
}

}  // namespace
}  // namespace kp

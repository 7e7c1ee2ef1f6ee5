// Page permissions, the link opener's scope, the origin check and the bridge messages.
#include <gtest/gtest.h>

#include "context/permissions.hpp"
#include "platform/bridge_protocol.hpp"

namespace kp::context {
namespace {

// Checks the rules the shell applies to its embedded page. It covers which link targets the opener
// may pass on, which service commands a window's pages may call, which URIs count as the page's
// own origin and how its request paths are read, and the star matcher glob_match. It also covers
// how bridge messages are parsed or refused, and how replies and events are turned into script
// text for the page. Each test builds what it needs from default_permission_table or from free
// functions in this namespace and in platform.
TEST(LinkOpenerScope, AllowsWebMailAndPhoneAddressesOnly) {
    // The scope comes from a fresh default table, so only its built-in patterns are exercised.
    const auto scope = default_permission_table().opener_scope;
    // Each pair is a target and whether it may be opened. Web addresses (including a loopback
    // address with a port), mailto and tel pass. File URLs, script URLs, bare paths, ftp, data and
    // the empty string are refused.
    const std::pair<const char*, bool> cases[] = {
        {"https://korvana.example/item/42", true},
        {"http://127.0.0.1:8080/", true},
        {"mailto:kitchen@example.com", true},
        {"tel:+15551234", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"/home/user/report.pdf", false},
        {"ftp://example.com/", false},
        {"data:text/html,<b>x</b>", false},
        {"", false},
    };
    // The URL is streamed into the failure message so a failing case names itself.
    for (const auto& [url, allowed] : cases) EXPECT_EQ(scope.allows(url), allowed) << url;
}

TEST(PermissionTable, GrantsServiceCallsToTheMainWindowsOwnPagesOnly) {
    const auto table = default_permission_table();
    // check takes the command, the window label and a flag. A grant needs the main window and a
    // true flag; changing either one refuses the same command.
    EXPECT_TRUE(table.check("plugin:opener|open_url", "main", true));
    EXPECT_TRUE(table.check("plugin:notification|notify", "main", true));
    EXPECT_FALSE(table.check("plugin:opener|open_url", "main", false));
    EXPECT_FALSE(table.check("plugin:opener|open_url", "other", true));
    // File access is registered but granted to nobody.
    auto refused = table.check("plugin:fs|read_text_file", "main", true);
    // A refusal tests false but still carries an error text, and that text must name the refused
    // command.
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("plugin:fs|read_text_file"), std::string::npos);
    // The default table has no explicit denials, so the fs refusal comes only from the missing
    // grant.
    EXPECT_TRUE(table.denied.empty());

    // is_service_command accepts the plugin:name|command form and rejects a plain command name
    // such as poll_print_jobs.
    EXPECT_TRUE(is_service_command("plugin:opener|open_url"));
    EXPECT_FALSE(is_service_command("poll_print_jobs"));
}

TEST(PageOrigin, OnlyTheEmbeddedPagesOriginCounts) {
    const std::pair<const char*, bool> cases[] = {
        {"korvana://localhost/index.html", true},
        {"korvana://localhost", true},
        {"KORVANA://LOCALHOST/settings?x=1", true},
        {"korvana://localhost.evil.example/", false},
        {"korvana://user@localhost/", false},
        {"korvana://localhost:8080/", false},
        {"korvana:/localhost/index.html", false},
        {"http://localhost/", false},
        {"http://127.0.0.1:1420/index.html", false},
        {"data:text/html,hello", false},
        {"about:blank", false},
        {"", false},
    };
    // The host must match exactly, with letter case ignored. A longer host, user info, a port, a
    // single slash after the scheme, another scheme and opaque URIs are all refused.
    for (const auto& [uri, own] : cases) EXPECT_EQ(is_page_origin(uri), own) << uri;
    // uri_origin keeps the scheme, host and port and drops the path, query and fragment. An opaque
    // URI such as about:blank gets the text null.
    EXPECT_EQ(uri_origin("http://127.0.0.1:4321/page?q#f"), "http://127.0.0.1:4321");
    EXPECT_EQ(uri_origin("about:blank"), "null");
}

TEST(PageOrigin, RequestPathsOfTheOwnOriginOnly) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"korvana://localhost/index.html", "/index.html"},
        {"korvana://localhost/assets/a%2Ejs?v=2#top", "/assets/a%2Ejs"},
        {"korvana://localhost/", "/"},
        {"korvana://localhost", ""},
        {"korvana://localhost?x=/y", ""},
        {"korvana://other/index.html", std::nullopt},
        {"http://localhost/index.html", std::nullopt},
    };
    // The path comes back without query or fragment, and percent escapes stay undecoded (a%2Ejs).
    // With no path written it is empty even when the query holds a slash, and any other origin
    // gives nullopt.
    for (const auto& [uri, path] : cases) EXPECT_EQ(page_request_path(uri), path) << uri;
}

TEST(GlobMatch, StarMatchesAnyRun) {
    // A star matches any run of characters, including none. Both ends are anchored: a*b*c fails
    // when the text does not end in c, and mailto:* fails on a leading x.
    EXPECT_TRUE(glob_match("https://*", "https://"));
    EXPECT_TRUE(glob_match("a*b*c", "aXXbYYc"));
    EXPECT_FALSE(glob_match("a*b*c", "aXXbYY"));
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_FALSE(glob_match("mailto:*", "xmailto:a"));
}

TEST(BridgeMessage, NeedsTheTokenAndAWellFormedCall) {
    const std::string token = "0123abcd";
    // A valid message has a numeric id, the expected token, a string command and args. args comes
    // back as an optional JSON value that can be indexed by key.
    auto ok = platform::parse_bridge_message(
        R"({"id":7,"token":"0123abcd","command":"get_config","args":{"configPath":"/x"}})", token);
    ASSERT_TRUE(ok) << ok.error().reason;
    EXPECT_EQ(ok->id, 7u);
    EXPECT_EQ(ok->command, "get_config");
    EXPECT_EQ((*ok->args)["configPath"], "/x");

    auto no_args = platform::parse_bridge_message(
        R"({"id":1,"token":"0123abcd","command":"greet","args":null})", token);
    // args given as null yields an empty optional, not a JSON null.
    ASSERT_TRUE(no_args);
    EXPECT_FALSE(no_args->args);

    // Refused: a wrong or missing token, a negative id, a non-string command, a top-level array
    // and text that is not JSON.
    for (const char* bad : {
             R"({"id":1,"token":"guess","command":"get_app_version","args":{}})",
             R"({"id":1,"command":"get_app_version","args":{}})",
             R"({"id":-1,"token":"0123abcd","command":"x"})",
             R"({"id":1,"token":"0123abcd","command":5})",
             R"(["get_app_version"])",
             "not json",
         })
        EXPECT_FALSE(platform::parse_bridge_message(bad, token)) << bad;

    // Arguments nested beyond the reader's limit are refused before anything copies them.
    const std::string deep = R"({"id":1,"token":"0123abcd","command":"save_printer_mappings",)"
                             R"("args":{"printerMappings":)" +
                             std::string(100000, '[') + std::string(100000, ']') + "}}";
    // 100000 opening brackets are far past the nesting limit, so the message is refused even
    // though its id and token are valid.
    EXPECT_FALSE(platform::parse_bridge_message(deep, token));
}

// A refused message that carries the page's token and a call number names that call, so the
// shell can answer it; without the token nothing may be answered.
TEST(BridgeMessage, RefusalsNameTheCallWhenTheTokenIsThere) {
    const std::string token = "0123abcd";
    // 200 levels of nested arrays are enough to trip the reader's recursion limit, whose message
    // ends in a line and column.
    const std::string deep_args = std::string(200, '[') + std::string(200, ']');
    // A lone high-surrogate escape makes the text fail to parse; the cases built on it show when
    // the id and token are still recovered.
    const std::string lone = R"("args":{"name":"\ud800"}})";
    // call is the id the refusal must name, or nullopt when nothing may be answered. reason_start
    // is only a prefix, because positions and parser detail follow it.
    struct Case {
        std::string text;
        std::optional<std::uint64_t> call;
        std::string reason_start;
    };
    // A call is named only when the id comes first, is a plain unsigned 64-bit number and is
    // followed by the exact token. The largest 64-bit id still counts. A token with an extra
    // character, an id placed after the token, a leading zero, an id one past the range, or a
    // negative or string id leaves the call unnamed. A parseable message with the wrong token gets
    // its own reason.
    const Case cases[] = {
        {R"({"id":4,"token":"0123abcd","command":5,"args":{}})", 4,
         "malformed bridge message: the command name is not a string"},
        {R"({"id":5,"token":"0123abcd","args":{}})", 5,
         "malformed bridge message: the command name is not a string"},
        {R"({"id":6,"token":"0123abcd","command":"greet","args":)" + deep_args + "}", 6,
         "malformed bridge message: recursion limit exceeded at line 1 column "},
        {R"({"id":7,"token":"0123abcd","command":"greet",)" + lone, 7,
         "malformed bridge message: "},
        {R"({"id":18446744073709551615,"token":"0123abcd","command":"greet",)" + lone,
         18446744073709551615u, "malformed bridge message: "},
        // Without the page's token, or without a readable call number, nothing is answered.
        {R"({"id":8,"token":"guess","command":5})", std::nullopt,
         "bridge message without the page's token"},
        {R"({"id":9,"token":"0123abcdX","command":"greet",)" + lone, std::nullopt,
         "malformed bridge message: "},
        {R"({"id":9,"token":"guess","command":"greet",)" + lone, std::nullopt,
         "malformed bridge message: "},
        {R"({"token":"0123abcd","id":9,"command":"greet",)" + lone, std::nullopt,
         "malformed bridge message: "},
        {R"({"id":09,"token":"0123abcd","command":"greet",)" + lone, std::nullopt,
         "malformed bridge message: "},
        {R"({"id":18446744073709551616,"token":"0123abcd","command":"greet",)" + lone, std::nullopt,
         "malformed bridge message: "},
        {R"({"id":-1,"token":"0123abcd","command":"greet"})", std::nullopt,
         "malformed bridge message"},
        {R"({"id":"3","token":"0123abcd","command":"greet"})", std::nullopt,
         "malformed bridge message"},
        {R"(["get_app_version"])", std::nullopt, "malformed bridge message"},
    };
    for (const auto& c : cases) {
        auto refused = platform::parse_bridge_message(c.text, token);
        ASSERT_FALSE(refused) << c.text;
        // The call is compared exactly, so naming the wrong id fails as well.
        EXPECT_EQ(refused.error().call, c.call) << c.text;
        EXPECT_TRUE(refused.error().reason.starts_with(c.reason_start)) << c.text << "\n"
                                                                        << refused.error().reason;
    }
}

TEST(BridgeScripts, RepliesAndEventsTravelAsQuotedJsonText) {
    // The reply JSON is quoted a second time into a string literal, so </script> stays inside that
    // string. Each script first checks that the page's handler exists.
    EXPECT_EQ(
        platform::resolve_call_script(3, true, R"({"a":"</script>"})"),
        R"(window.__korvanaResolve && window.__korvanaResolve(3, true, "{\"a\":\"</script>\"}");)");
    // A failure passes false with a JSON string as its payload.
    EXPECT_EQ(
        platform::resolve_call_script(4, false, R"("Command x not found")"),
        R"(window.__korvanaResolve && window.__korvanaResolve(4, false, "\"Command x not found\"");)");
    // A null payload becomes the quoted text null.
    EXPECT_EQ(platform::emit_event_script("check-for-updates", nullptr),
              R"(window.__korvanaEmit && window.__korvanaEmit("check-for-updates", "null");)");
    // Line separators and broken UTF-8 cannot end the script early.
    const std::string odd = platform::script_safe_json(nlohmann::json("a\u2028b\xff"));
    // Every output byte is below 0x80, so both U+2028 and the stray 0xff byte must have been
    // escaped.
    for (unsigned char c : odd) EXPECT_LT(c, 0x80);
    // The page script embeds the given token as a string constant.
    EXPECT_NE(platform::bridge_page_script("tok").find("const token = \"tok\";"),
              std::string::npos);
}

}  // namespace
}  // namespace kp::context

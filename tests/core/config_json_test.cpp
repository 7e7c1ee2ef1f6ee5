/*
 * Fixes how a Config settings record is read from JSON text or from a parsed value, and how it is
 * written back in compact or indented layout. The text reader must report each failure with an
 * exact message including line and column. It accepts the object form and a nine-element array
 * form, skips unknown members of any depth and refuses nesting past its limit. The value reader
 * follows the same rules without positions. The writer uses a fixed member order. The indented
 * file form stores key and clientSyncKey protected for the current user as base64, which needs the
 * per-user key folder each fixture points XDG_DATA_HOME at.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"
#include "core/config.hpp"
#include "platform/data_protection.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using nlohmann::json;

// Every test gets its own protection key folder.
class ConfigJson : public ::testing::Test {
  protected:
    test::TempDir data_;
    // Declared after data_, because members are initialised in declaration order and data_.str()
    // must already be valid; for the fixture's lifetime, protection keys land in this test's own
    // folder.
    test::ScopedEnv xdg_{"XDG_DATA_HOME", data_.str()};
};

// Builds a minimal valid record with domainUrl a and key b, with the extra members spliced in
// before the closing brace. record("") is 27 characters long, so anything appended to it starts at
// column 28.
std::string record(std::string_view extra_members) {
    return "{\"domainUrl\":\"a\",\"key\":\"b\"" + std::string(extra_members) + "}";
}

TEST_F(ConfigJson, TextReaderErrorsAndTheirPositions) {
    const std::string rows = ",\"additionalPrinterMappings\":";
    // Each text is paired with its exact error, positions included. Columns count bytes from 1, so
    // "{}" fails at column 2 on the closing brace, and an empty text reports column 0. A leading
    // byte-order mark is refused at column 1. Because usageReportedFor and clientSyncKey are the
    // same field, either order counts as a duplicate. An array form needs exactly nine elements:
    // eight is too short and ten gives trailing characters.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF" + record(""), "expected value at line 1 column 1"},
        {record("") + "{}", "trailing characters at line 1 column 28"},
        {record(","), "trailing comma at line 1 column 28"},
        {R"({"domainUrl":"a"})", "missing field `key` at line 1 column 17"},
        {R"({"key":"b"})", "missing field `domainUrl` at line 1 column 11"},
        {"{}", "missing field `domainUrl` at line 1 column 2"},
        {R"({"domainUrl":"a","domainUrl":"b"})", "duplicate field `domainUrl` at line 1 column 28"},
        // Decided before the colon: the whitespace after the name is already behind the reader.
        {R"({"domainUrl":"a","domainUrl" : 5})", "duplicate field `domainUrl` at line 1 column 29"},
        {record(R"(,"usageReportedFor":"x","clientSyncKey":"y")"),
         "duplicate field `clientSyncKey` at line 1 column 65"},
        {record(R"(,"clientSyncKey":"x","usageReportedFor":"y")"),
         "duplicate field `clientSyncKey` at line 1 column 65"},
        {record(R"(,"openDrawerAfterPrint":"true")"),
         "invalid type: string \"true\", expected a boolean at line 1 column 56"},
        {record(R"(,"openDrawerAfterPrint":1)"),
         "invalid type: integer `1`, expected a boolean at line 1 column 51"},
        {record(R"(,"drawerPin":0.5)"),
         "invalid type: floating point `0.5`, expected a boolean at line 1 column 42"},
        {record(R"(,"printerName":5)"),
         "invalid type: integer `5`, expected a string at line 1 column 42"},
        {record(R"(,"deviceId":[])"),
         "invalid type: sequence, expected a string at line 1 column 38"},
        {R"({"domainUrl":null,"key":"b"})",
         "invalid type: null, expected a string at line 1 column 17"},
        {R"({"domainUrl":"a","key":"b","printerName":tru})", "expected ident at line 1 column 45"},
        {"5", "invalid type: integer `5`, expected struct Config at line 1 column 1"},
        {R"("x")", "invalid type: string \"x\", expected struct Config at line 1 column 3"},
        {"null", "invalid type: null, expected struct Config at line 1 column 4"},
        {R"(["a","b",null,null,null,null,null,null])",
         "invalid length 8, expected struct Config with 9 elements at line 1 column 39"},
        {R"(["a","b",null,null,null,null,null,null,null,null])",
         "trailing characters at line 1 column 45"},
        {R"(["a","b",null,null,null,null,null,null,null,])", "trailing comma at line 1 column 45"},
        {R"([1])", "invalid type: integer `1`, expected a string at line 1 column 2"},
        {record(rows + "{}"), "invalid type: map, expected a sequence at line 1 column 55"},
        {record(rows + R"([{"kitchenAlias":"K"}])"),
         "missing field `printerName` at line 1 column 76"},
        {record(rows + R"([{"printerName":"P"}])"),
         "missing field `kitchenAlias` at line 1 column 75"},
        {record(rows + R"([{"printerName":"P","printerName":"Q"}])"),
         "duplicate field `printerName` at line 1 column 88"},
        {record(rows + R"([["K"]])"),
         "invalid length 1, expected struct AdditionalPrinterMapping with 2 elements at line 1 "
         "column 61"},
        {record(rows + R"([["K","P","X"]])"), "trailing characters at line 1 column 66"},
        {record(rows + "[null]"),
         "invalid type: null, expected struct AdditionalPrinterMapping at line 1 column 60"},
        {record(rows + "[\"K\"]"),
         "invalid type: string \"K\", expected struct AdditionalPrinterMapping at line 1 column "
         "59"},
        {"{\n  \"domainUrl\": \"a\",\n  \"key\": 7\n}",
         "invalid type: integer `7`, expected a string at line 3 column 10"},
        {record(R"(,"other":[1,])"), "expected value at line 1 column 39"},
    };
    for (const auto& c : cases) {
        auto config = parse_config_json(c.text);
        // ASSERT stops at the first text that unexpectedly parses; otherwise the error must match
        // byte for byte.
        ASSERT_FALSE(config.has_value()) << c.text;
        EXPECT_EQ(config.error(), c.error) << c.text;
    }
}

TEST_F(ConfigJson, NestingLimitCountsTheRecordButNotUnknownMembers) {
    // The prefix is 45 characters, so the first bracket is at column 46.
    const std::string prefix = R"({"domainUrl":"a","key":"b","printerMappings":)";
    auto nested = [&](std::size_t levels) {
        return prefix + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    auto at_limit = parse_config_json(nested(126));  // 127 levels with the record
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
    // With 127 brackets, the record makes 128 levels. The 127th bracket sits at column 45 + 127 =
    // 172, which is where the limit is reported.
    EXPECT_EQ(parse_config_json(nested(127)).error(),
              "recursion limit exceeded at line 1 column 172");

    const std::size_t million = 1'000'000;
    // The unknown member comes first, so all million levels must be skipped before the required
    // fields are even seen.
    const std::string skipped = "{\"x\":" + std::string(million, '[') + std::string(million, ']') +
                                R"(,"domainUrl":"a","key":"b"})";
    auto with_huge_unknown = parse_config_json(skipped);
    ASSERT_TRUE(with_huge_unknown.has_value()) << with_huge_unknown.error();
    EXPECT_EQ(with_huge_unknown->domainUrl, "a");

    auto unclosed = parse_config_json("{\"x\":" + std::string(million, '['));
    // The opening {"x": is 5 characters and a million brackets follow, so EOF is reported at
    // column 1000005.
    EXPECT_EQ(unclosed.error(), "EOF while parsing a list at line 1 column 1000005");
}

TEST_F(ConfigJson, TextReaderAcceptsBothForms) {
    // The array form lists the nine fields in declaration order, and null leaves an optional
    // empty.
    auto array_form = parse_config_json(R"(["d","k",null,null,null,null,null,null,null])");
    ASSERT_TRUE(array_form.has_value()) << array_form.error();
    EXPECT_EQ(*array_form, (Config{.domainUrl = "d", .key = "k"}));

    auto full = parse_config_json(R"( {
        "extra": {"deep": [1, {"x": null}]},
        "domainUrl": "d\u00e9", "key": "k",
        "printerName": null,
        "printerMappings": {"B": "Bar", "A": {"printerName": "P", "isThermal": true}, "B": "Last"},
        "additionalPrinterMappings": [["K", "P1"], {"printerName": "P2", "kitchenAlias": "K", "n": 1}],
        "openDrawerAfterPrint": true, "drawerPin": false,
        "deviceId": "", "usageReportedFor": "d|k"
    } )");
    ASSERT_TRUE(full.has_value()) << full.error();
    // A duplicate key inside the free-form printerMappings object is not an error, and the later B
    // wins. deviceId is an empty string, which is not the same as absent.
    Config expected{
        .domainUrl = "d\xC3\xA9",
        .key = "k",
        .printerName = std::nullopt,
        .printerMappings = json{{"A", {{"isThermal", true}, {"printerName", "P"}}}, {"B", "Last"}},
        .additionalPrinterMappings =
            std::vector<AdditionalPrinterMapping>{{"K", "P1"}, {"K", "P2"}},
        .openDrawerAfterPrint = true,
        .drawerPin = false,
        .deviceId = "",
        .clientSyncKey = "d|k",
    };
    EXPECT_EQ(*full, expected);
}

TEST_F(ConfigJson, ReadThenWriteNormalisesTheDocument) {
    // Unknown members are dropped, the older name comes back under its own, null rows vanish.
    struct Case {
        std::string text;
        std::string compact;
    } cases[] = {
        {record(R"(,"extra":{"a":[1]},"usageReportedFor":"a|b","additionalPrinterMappings":null)"),
         R"({"domainUrl":"a","key":"b","printerName":null,"printerMappings":null,)"
         R"("openDrawerAfterPrint":null,"drawerPin":null,"clientSyncKey":"a|b"})"},
        {record(R"(,"additionalPrinterMappings":[],"printerMappings":[1.0,-0,"x"])"),
         R"({"domainUrl":"a","key":"b","printerName":null,"printerMappings":[1.0,-0.0,"x"],)"
         R"("additionalPrinterMappings":[],"openDrawerAfterPrint":null,"drawerPin":null})"},
    };
    // Absent optionals printerName through drawerPin are written as null, a null
    // additionalPrinterMappings vanishes, and an empty list stays as []. In the mappings, 1.0
    // keeps its fraction and -0 comes back as -0.0.
    for (const auto& c : cases) {
        auto config = parse_config_json(c.text);
        ASSERT_TRUE(config.has_value()) << config.error();
        EXPECT_EQ(config_to_json(*config, JsonLayout::Compact).value(), c.compact) << c.text;
    }
}

TEST_F(ConfigJson, ValueReaderFollowsTheSameRulesWithoutPositions) {
    // The input is already parsed, so duplicate keys in text collapse before the reader sees them,
    // and only the alias pair can still clash. Ten array elements give a different message here
    // than the text reader's trailing characters.
    struct Case {
        const char* value;
        const char* error;
    } cases[] = {
        {R"({"key":"b"})", "missing field `domainUrl`"},
        {R"({"domainUrl":"a"})", "missing field `key`"},
        {R"({"domainUrl":null,"key":"b"})", "invalid type: null, expected a string"},
        // Members come in name order: domainUrl's error wins over key's.
        {R"({"key":1,"domainUrl":2})", "invalid type: integer `2`, expected a string"},
        {R"({"domainUrl":"a","key":"b","usageReportedFor":"y","clientSyncKey":"x"})",
         "duplicate field `clientSyncKey`"},
        {R"({"domainUrl":"a","key":"b","openDrawerAfterPrint":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"domainUrl":"a","key":"b","drawerPin":1.5})",
         "invalid type: floating point `1.5`, expected a boolean"},
        {R"({"domainUrl":"a","key":"b","additionalPrinterMappings":"x"})",
         "invalid type: string \"x\", expected a sequence"},
        {R"({"domainUrl":"a","key":"b","additionalPrinterMappings":[["K","P","X"]]})",
         "invalid length 3, expected fewer elements in array"},
        {R"({"domainUrl":"a","key":"b","additionalPrinterMappings":[["K"]]})",
         "invalid length 1, expected struct AdditionalPrinterMapping with 2 elements"},
        {R"({"domainUrl":"a","key":"b","additionalPrinterMappings":[{"kitchenAlias":"K"}]})",
         "missing field `printerName`"},
        {R"(["a","b",null,null,null,null,null,null])",
         "invalid length 8, expected struct Config with 9 elements"},
        {R"(["a","b",null,null,null,null,null,null,null,null])",
         "invalid length 10, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct Config"},
        {"true", "invalid type: boolean `true`, expected struct Config"},
    };
    // json::parse runs first, so every value here is valid JSON and only the Config rules can
    // fail.
    for (const auto& c : cases) {
        auto config = config_from_json_value(json::parse(c.value));
        ASSERT_FALSE(config.has_value()) << c.value;
        EXPECT_EQ(config.error(), c.error) << c.value;
    }

    auto alias = config_from_json_value(
        json::parse(R"({"domainUrl":"a","key":"b","usageReportedFor":"a|b","x":1})"));
    ASSERT_TRUE(alias.has_value()) << alias.error();
    EXPECT_EQ(alias->clientSyncKey, "a|b");
    auto array_form =
        config_from_json_value(json::parse(R"(["a","b","P",[1],[["K","P"]],true,null,"id",null])"));
    ASSERT_TRUE(array_form.has_value()) << array_form.error();
    EXPECT_EQ(*array_form, (Config{.domainUrl = "a",
                                   .key = "b",
                                   .printerName = "P",
                                   .printerMappings = json::array({1}),
                                   .additionalPrinterMappings =
                                       std::vector<AdditionalPrinterMapping>{{"K", "P"}},
                                   .openDrawerAfterPrint = true,
                                   .deviceId = "id"}));
}

TEST_F(ConfigJson, CompactGoldens) {
    const Config defaults{.domainUrl = "",
                          .key = "",
                          .printerName = "POS80",
                          .printerMappings = json::object(),
                          .openDrawerAfterPrint = false,
                          .drawerPin = false};
    // The member order is fixed. printerName, printerMappings and both drawer flags are always
    // written, as null when absent. additionalPrinterMappings, deviceId and clientSyncKey are left
    // out when absent.
    EXPECT_EQ(config_to_json(defaults, JsonLayout::Compact).value(),
              R"({"domainUrl":"","key":"","printerName":"POS80","printerMappings":{},)"
              R"("openDrawerAfterPrint":false,"drawerPin":false})");

    const Config absent{.domainUrl = "d", .key = "k"};
    EXPECT_EQ(config_to_json(absent, JsonLayout::Compact).value(),
              R"({"domainUrl":"d","key":"k","printerName":null,"printerMappings":null,)"
              R"("openDrawerAfterPrint":null,"drawerPin":null})");

    Config escapes{.domainUrl = std::string("q\"\\/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9\0", 15),
                   .key = "k",
                   .additionalPrinterMappings = std::vector<AdditionalPrinterMapping>{},
                   .deviceId = "",
                   .clientSyncKey = "d|k"};
    EXPECT_EQ(config_to_json(escapes, JsonLayout::Compact).value(),
              "{\"domainUrl\":\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\\u0000\","
              "\"key\":\"k\",\"printerName\":null,\"printerMappings\":null,"
              "\"additionalPrinterMappings\":[],\"openDrawerAfterPrint\":null,\"drawerPin\":null,"
              "\"deviceId\":\"\",\"clientSyncKey\":\"d|k\"}");
}

TEST_F(ConfigJson, IndentedGolden) {
    const Config config{
        .domainUrl = "https://pos.test",
        .key = "",
        .printerName = "POS80",
        .printerMappings = json{{"Kitchen", {{"printerName", "EPSON TM-T20"}, {"isThermal", true}}},
                                {"Bar", "Bar Printer"},
                                {"Empty", json::object()},
                                {"List", json::array({1, -2, 2.5})}},
        .additionalPrinterMappings =
            std::vector<AdditionalPrinterMapping>{{"Kitchen", "Backup"}, {"Bar", "Bar 2"}},
        .openDrawerAfterPrint = true,
        .drawerPin = false,
        .deviceId = "",
    };
    // Two spaces per level and a space after each colon. Keys inside printerMappings come out
    // sorted (Bar, Empty, Kitchen, List) while the record keeps its fixed order, and rows are
    // written as objects. The empty key needs no protection, so the text is plain.
    const std::string expected = R"({
  "domainUrl": "https://pos.test",
  "key": "",
  "printerName": "POS80",
  "printerMappings": {
    "Bar": "Bar Printer",
    "Empty": {},
    "Kitchen": {
      "isThermal": true,
      "printerName": "EPSON TM-T20"
    },
    "List": [
      1,
      -2,
      2.5
    ]
  },
  "additionalPrinterMappings": [
    {
      "kitchenAlias": "Kitchen",
      "printerName": "Backup"
    },
    {
      "kitchenAlias": "Bar",
      "printerName": "Bar 2"
    }
  ],
  "openDrawerAfterPrint": true,
  "drawerPin": false,
  "deviceId": ""
})";
    auto text = config_to_json(config, JsonLayout::Indented);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, expected);
    // Reading the indented text back yields the same Config.
    EXPECT_EQ(parse_config_json(*text).value(), config);

    const Config absent{.domainUrl = "d", .key = ""};
    // The last member has no trailing comma, and the closing brace ends the text with no final
    // newline.
    EXPECT_EQ(config_to_json(absent, JsonLayout::Indented).value(),
              "{\n  \"domainUrl\": \"d\",\n  \"key\": \"\",\n  \"printerName\": null,\n"
              "  \"printerMappings\": null,\n  \"openDrawerAfterPrint\": null,\n"
              "  \"drawerPin\": null\n}");
}

TEST_F(ConfigJson, RoundTripsKeepTextsAndValues) {
    // Newline, quotes, a backslash and two-, three- and four-byte UTF-8 sequences are placed in
    // every string field, including the two that the indented layout protects.
    const std::string tricky =
        "line\nfeed \"quoted\" back\\slash \xC3\xA9\xE2\x82\xAC\xF0\x9F\x8D\x95";
    // printerMappings is free JSON. A string, an integer, the largest unsigned 64-bit value, a
    // negative float, a mixed array and an empty object must all come back equal.
    const json mappings[] = {json("Kitchen"),
                             json(42),
                             json(-1.5),
                             json(18446744073709551615u),
                             json::array({1, "a", nullptr, true}),
                             json::object()};
    for (const auto& m : mappings) {
        const Config config{
            .domainUrl = tricky,
            .key = tricky,
            .printerName = tricky,
            .printerMappings = m,
            .additionalPrinterMappings = std::vector<AdditionalPrinterMapping>{{tricky, tricky}},
            .deviceId = tricky,
            .clientSyncKey = tricky};
        for (auto layout : {JsonLayout::Compact, JsonLayout::Indented}) {
            auto text = config_to_json(config, layout);
            ASSERT_TRUE(text.has_value()) << text.error();
            auto back = parse_config_json(*text);
            ASSERT_TRUE(back.has_value()) << back.error() << "\n" << *text;
            EXPECT_EQ(*back, config) << *text;
        }
    }
}

TEST_F(ConfigJson, FileFormProtectsKeyAndClientSyncKey) {
    const Config config{.domainUrl = "d", .key = "secret-key", .clientSyncKey = "d|secret-key"};
    auto text = config_to_json(config, JsonLayout::Indented);
    ASSERT_TRUE(text.has_value()) << text.error();
    // Neither secret appears in plain text anywhere in the file form.
    EXPECT_EQ(text->find("secret"), std::string::npos) << *text;

    auto stored = json::parse(*text);
    // Each protected member is base64 text. Decoding it and unprotecting it with the current
    // user's key must give the plain value back.
    auto unprotected = [&](const char* member) {
        auto bytes = base64_decode(stored[member].get<std::string>());
        EXPECT_TRUE(bytes.has_value()) << member;
        return platform::unprotect_for_current_user(bytes.value_or(""));
    };
    EXPECT_EQ(unprotected("key"), "secret-key");
    EXPECT_EQ(unprotected("clientSyncKey"), "d|secret-key");
    // The reader undoes the protection, so the round trip still yields the plain Config.
    EXPECT_EQ(parse_config_json(*text).value(), config);
    // The reply form carries the plain texts.
    EXPECT_NE(config_to_json(config, JsonLayout::Compact)->find(R"("key":"secret-key")"),
              std::string::npos);
}

TEST_F(ConfigJson, PlainAndForeignKeysAreReadUnchanged) {
    std::string foreign;
    {
        test::TempDir other;
        // Inside this block XDG_DATA_HOME points at another folder, so the key is sealed with a
        // key that is not this fixture's; both scope objects end at the brace.
        test::ScopedEnv env("XDG_DATA_HOME", other.str());
        foreign =
            json::parse(config_to_json({.domainUrl = "d", .key = "secret"}, JsonLayout::Indented)
                            .value())["key"];
    }
    // Stores the given text as key, reads it back and returns what the reader made of it.
    auto read_key = [](const std::string& key) {
        return parse_config_json(json{{"domainUrl", "d"}, {"key", key}}.dump()).value().key;
    };
    // Before and after this user has a key of its own.
    EXPECT_EQ(read_key(foreign), foreign);
    // This call makes the fixture's own key exist before the second round.
    ASSERT_TRUE(platform::protect_for_current_user("x").has_value());
    // A plain key, a short text that is also valid base64, and the foreign sealed text all come
    // back unchanged.
    for (const std::string& key : {std::string("plain-key"), std::string("abcd"), foreign})
        EXPECT_EQ(read_key(key), key);

    // A plain key is stored protected by the next write.
    auto rewritten = config_to_json({.domainUrl = "d", .key = "plain-key"}, JsonLayout::Indented);
    ASSERT_TRUE(rewritten.has_value()) << rewritten.error();
    EXPECT_EQ(rewritten->find("plain-key"), std::string::npos);
    EXPECT_EQ(parse_config_json(*rewritten)->key, "plain-key");
}

TEST_F(ConfigJson, FailedProtectionFailsTheFileFormOnly) {
    test::TempDir dir;
    test::write_file(dir.path() / "file", "x");
    // XDG_DATA_HOME names a path below a regular file, so the key folder can never be created.
    test::ScopedEnv env("XDG_DATA_HOME", (dir.path() / "file" / "sub").string());

    auto key = config_to_json({.domainUrl = "d", .key = "secret"}, JsonLayout::Indented);
    ASSERT_FALSE(key.has_value());
    // rfind(prefix, 0) == 0 tests that the error starts with the prefix; the folder name follows
    // it.
    EXPECT_EQ(key.error().rfind("Could not protect key: Could not create the data protection "
                                "folder ",
                                0),
              0u)
        << key.error();
    // With key empty, only clientSyncKey needs protection, and the error names that member.
    auto sync =
        config_to_json({.domainUrl = "d", .key = "", .clientSyncKey = "d|k"}, JsonLayout::Indented);
    ASSERT_FALSE(sync.has_value());
    EXPECT_EQ(sync.error().rfind("Could not protect clientSyncKey: ", 0), 0u) << sync.error();

    // The compact layout protects nothing, so it succeeds with the same unusable folder.
    EXPECT_TRUE(config_to_json({.domainUrl = "d", .key = "secret"}, JsonLayout::Compact));
    // Empty texts need no protection.
    EXPECT_TRUE(
        config_to_json({.domainUrl = "d", .key = "", .clientSyncKey = ""}, JsonLayout::Indented));
}

}  // namespace
}  // namespace kp

/*
 * Checks the JSON text reader and writer. parse_json_text turns text into an nlohmann::json value,
 * or into an error string of the form "<fault> at line L column C". JsonTextReader::skip_value
 * walks over a value without building it and reports its errors as objects with text(). On the
 * writing side, append_json_value, append_json_string and json_float_text are checked for key
 * order, the two layouts, escapes, float spelling and very deep nesting. describe_json_value is
 * checked for the wording used to quote a value found where another type was wanted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/json_describe.hpp"
#include "base/json_text.hpp"

namespace kp {
namespace {

using nlohmann::json;

// Builds depth opening brackets, then the inner text, then depth closing brackets: deep(3, "1") is
// "[[[1]]]".
std::string deep(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonTextReader, SyntaxErrorsNameTheByteWhereTheyWereFound) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 , ]", "trailing comma at line 1 column 6"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"True", "expected value at line 1 column 1"},
        {"// no comments", "expected value at line 1 column 1"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12G4")", "invalid escape at line 1 column 6"},
        {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1.5e999", "number out of range at line 1 column 8"},
        {"1e99999999999", "number out of range at line 1 column 12"},
        {"[1,\n  2,\n  x]", "expected value at line 3 column 3"},
        {"[1,\r\n2 3]", "expected `,` or `]` at line 2 column 3"},
        {deep(128), "recursion limit exceeded at line 1 column 128"},
    };
    // Every case must fail, and the whole error text, position included, must match.
    for (const auto& c : cases) {
        auto v = parse_json_text(c.text);
        ASSERT_FALSE(v.has_value()) << c.text;
        EXPECT_EQ(v.error(), c.error) << c.text;
    }
}

TEST(JsonTextReader, NumbersKeepTheirKind) {
    struct Case {
        const char* text;
        json::value_t type;
        json value;
    } cases[] = {
        {"0", json::value_t::number_unsigned, json(0u)},
        {"18446744073709551615", json::value_t::number_unsigned, json(UINT64_MAX)},
        {"18446744073709551616", json::value_t::number_float, json(18446744073709551616.0)},
        {"-1", json::value_t::number_integer, json(-1)},
        {"-9223372036854775808", json::value_t::number_integer, json(INT64_MIN)},
        {"-9223372036854775809", json::value_t::number_float, json(-9223372036854775809.0)},
        {"1.5", json::value_t::number_float, json(1.5)},
        {"2E3", json::value_t::number_float, json(2000.0)},
        {"1e-400", json::value_t::number_float, json(0.0)},
        {"0e99999999999", json::value_t::number_float, json(0.0)},
        {"1e-99999999999", json::value_t::number_float, json(0.0)},
    };
    // The type is checked separately because nlohmann::json equality compares numbers of different
    // kinds by value, so 0u and 0 would look alike. A whole number just past UINT64_MAX or just
    // below INT64_MIN becomes a float instead of failing. Exponents too small to represent read as
    // 0.0, while too-large ones like 1e400 are errors in the table above.
    for (const auto& c : cases) {
        auto v = parse_json_text(c.text);
        ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
        EXPECT_EQ(v->type(), c.type) << c.text;
        EXPECT_EQ(*v, c.value) << c.text;
    }
    // "-0" reads as the double -0.0, as the reader's account of a wrong type shows.
    auto negative_zero = parse_json_text("-0");
    ASSERT_TRUE(negative_zero.has_value());
    ASSERT_TRUE(negative_zero->is_number_float());
    // signbit is needed because -0.0 compares equal to 0.0.
    EXPECT_TRUE(std::signbit(negative_zero->get<double>()));
}

TEST(JsonTextReader, StringsDecodeEscapesAndLastDuplicateWins) {
    auto v = parse_json_text(
        R"({"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000","d":1,"d":2,"e":{},"f":[]})");
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ((*v)["s"], std::string("a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\0", 16));
    // With two "d" keys, the later value 2 replaces the earlier 1.
    EXPECT_EQ((*v)["d"], 2);
    EXPECT_EQ((*v)["e"], json::object());
    EXPECT_EQ((*v)["f"], json::array());
}

// 127 arrays around a scalar parse. 127 arrays around an object make 128 levels, so objects count
// toward the same limit, and the error lands at column 128, on the object's opening brace.
TEST(JsonTextReader, NestingLimitCountsEveryLevel) {
    EXPECT_TRUE(parse_json_text(deep(127, "1")).has_value());
    EXPECT_EQ(parse_json_text(std::string(127, '[') + "{\"a\":1}" + std::string(127, ']')).error(),
              "recursion limit exceeded at line 1 column 128");
}

TEST(JsonTextReader, SkipValueHasNoDepthLimit) {
    const std::string huge = deep(1'000'000, R"({"a":[1,-2.5e3,"\uDC00",true,null]})");
    JsonTextReader reader(huge);
    ASSERT_TRUE(reader.skip_value().has_value());
    // end_of_text confirms that the skip consumed the whole input.
    EXPECT_TRUE(reader.end_of_text().has_value());

    const std::string unclosed(1'000'000, '[');
    JsonTextReader broken(unclosed);
    auto skipped = broken.skip_value();
    ASSERT_FALSE(skipped.has_value());
    // The error sits at column 1000000, after the last of the million bytes on the single line.
    EXPECT_EQ(skipped.error().text(), "EOF while parsing a list at line 1 column 1000000");
}

TEST(JsonTextReader, SkipValueChecksWellFormedness) {
    // Skipped values meet the same grammar, with the skipper's own view of some faults.
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    } cases[] = {
        {R"({"a":[1,{"b":"c"}],"d":1e999})", ""},
        {"[1,]", "expected value at line 1 column 4"},
        {R"({"a":1,})", "key must be a string at line 1 column 8"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {R"("\q")", "invalid escape at line 1 column 3"},
        {"-", "invalid number at line 1 column 1"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        JsonTextReader reader(c.text);
        auto skipped = reader.skip_value();
        if (c.error.empty()) {
            EXPECT_TRUE(skipped.has_value()) << c.text << ": " << skipped.error().text();
        } else {
            ASSERT_FALSE(skipped.has_value()) << c.text;
            EXPECT_EQ(skipped.error().text(), c.error) << c.text;
        }
    }
}

TEST(JsonTextWriter, LayoutsAndStringEscapes) {
    json v = json::parse(R"({"b":[1,{"c":null},[]],"a":{},"s":"q\"\\/\u0001\u001f\u007f\u00e9"})");
    std::string compact;
    append_json_value(compact, v, JsonLayout::Compact);
    EXPECT_EQ(
        compact,
        "{\"a\":{},\"b\":[1,{\"c\":null},[]],\"s\":\"q\\\"\\\\/\\u0001\\u001f\x7f\xC3\xA9\"}");
    std::string indented;
    // The indented layout uses two spaces per level and ": " after keys, and it keeps empty
    // containers as "{}" and "[]" on one line.
    append_json_value(indented, v, JsonLayout::Indented);
    EXPECT_EQ(indented,
              "{\n"
              "  \"a\": {},\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {\n"
              "      \"c\": null\n"
              "    },\n"
              "    []\n"
              "  ],\n"
              "  \"s\": \"q\\\"\\\\/\\u0001\\u001f\x7f\xC3\xA9\"\n"
              "}");
    std::string controls;
    append_json_string(controls, std::string_view("\b\f\n\r\t\0", 6));
    EXPECT_EQ(controls, "\"\\b\\f\\n\\r\\t\\u0000\"");
}

// 200,000 wraps around an empty array give 200,001 levels, and their compact text equals
// deep(200'001).
TEST(JsonTextWriter, DeepValuesAreWrittenWithoutRecursion) {
    json v = json::array();
    for (int i = 0; i < 200'000; ++i) v = json::array({std::move(v)});
    std::string out;
    append_json_value(out, v, JsonLayout::Compact);
    EXPECT_EQ(out, deep(200'001));
}

// Floats always carry a fraction or an exponent. In these cases the plain form reaches from
// 0.00001 up to 1e15, while 1e16 and 1e-6 switch to exponent form with no "+" sign and no padded
// digits.
TEST(JsonTextWriter, FloatsAreShortestWithAFractionOrExponent) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e17, "1.5e17"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-2.5, "-2.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_float_text(c.value), c.text) << c.text;
}

TEST(JsonDescribe, FoundValuesAreDescribedAsReadersQuoteThem) {
    struct Case {
        json value;
        const char* text;
    } cases[] = {
        {json(nullptr), "null"},
        {json(true), "boolean `true`"},
        {json(-5), "integer `-5`"},
        {json(5u), "integer `5`"},
        {json(1.5), "floating point `1.5`"},
        {json(2.0), "floating point `2.0`"},
        {json(-0.0), "floating point `-0.0`"},
        {json(1e20), "floating point `100000000000000000000.0`"},
        {json(1e-7), "floating point `0.0000001`"},
        {json(std::string("a\"b\\c\n\t\r\0\x01\x7f\xC2\x85\xC3\xA9", 15)),
         "string \"a\\\"b\\\\c\\n\\t\\r\\0\\u{1}\\u{7f}\\u{85}\xC3\xA9\""},
        {json::array(), "sequence"},
        {json::object(), "map"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_json_value(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace kp

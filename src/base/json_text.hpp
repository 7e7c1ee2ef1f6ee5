#pragma once
// The project's strict JSON text reader (pull style, exact messages and positions) and the two
// written layouts. Records are decoded member by member on top of the reader.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kp {

enum class JsonLayout { Indented, Compact };

// A reader error. Errors of a record's own rules (missing field, invalid type, ...) start
// without a position; `JsonTextReader::placed` gives them the reader's position when they
// leave the value they belong to.
struct JsonTextError {
    std::string message;
    std::size_t line = 0;  // 0 while not placed
    std::size_t column = 0;
    // "{message} at line {} column {}" once placed.
    std::string text() const;
};

template <class T>
using JsonTextResult = std::expected<T, JsonTextError>;
using JsonTextStatus = std::expected<void, JsonTextError>;

inline std::unexpected<JsonTextError> unplaced(std::string message) {
    return std::unexpected(JsonTextError{std::move(message), 0, 0});
}

namespace json_messages {
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace json_messages

// Cursor of one object or array being read.
struct JsonMemberCursor {
    bool first = true;
};

class JsonTextReader {
  public:
    // Objects and arrays nest at most this deep; values skipped with skip_value do not count.
    static constexpr int kMaxDepth = 127;

    explicit JsonTextReader(std::string_view text) : text_(text) {}

    // Skips space, tab, line feed and carriage return; the next byte, not consumed.
    std::optional<unsigned char> peek_value_start();
    std::optional<unsigned char> peek() const;
    void eat() { ++index_; }

    // Positioned at the last consumed byte, or at the next byte (the end when there is none).
    JsonTextError error(std::string_view message) const;
    JsonTextError peek_error(std::string_view message) const;
    // Gives an unplaced error the position of the last consumed byte.
    JsonTextError placed(JsonTextError e) const;

    // Object members, after the opening brace: the decoded name of the next member, or none
    // at the closing brace (left for end_object). The value follows expect_colon.
    JsonTextResult<std::optional<std::string>> next_member_name(JsonMemberCursor& cursor);
    JsonTextStatus expect_colon();
    // Array elements, after the opening bracket: true when an element starts at the next byte.
    JsonTextResult<bool> next_element(JsonMemberCursor& cursor);
    JsonTextStatus end_object();
    JsonTextStatus end_array();
    // Only whitespace may follow the document.
    JsonTextStatus end_of_text();

    // Typed values. `expected` names the wanted type in "invalid type" messages.
    JsonTextResult<std::string> read_string(std::string_view expected);
    JsonTextResult<bool> read_bool(std::string_view expected);
    // True (and consumed) when the next value is null; otherwise nothing is consumed.
    JsonTextResult<bool> read_null();
    // Any value; numbers become int64, uint64 or double; a repeated member name keeps the last
    // value.
    JsonTextResult<nlohmann::json> read_any();
    // A well-formed value of any depth, without building it.
    JsonTextStatus skip_value();
    // "invalid type: {found}, expected {expected}" for the next value (read to describe it).
    JsonTextError invalid_type(std::string_view expected);

    // A value that must be an array; `body` reads its elements (after the opening bracket).
    template <class T, class Body>
    JsonTextResult<T> read_array(std::string_view expected, Body&& body);
    // A record: given either as an array (`on_array`) or as an object (`on_object`).
    template <class T, class OnArray, class OnObject>
    JsonTextResult<T> read_struct(std::string_view expected, OnArray&& on_array,
                                  OnObject&& on_object);

  private:
    struct Position {
        std::size_t line;
        std::size_t column;
    };
    Position position_of(std::size_t index) const;
    JsonTextError error_at(std::size_t index, std::string_view message) const;

    JsonTextStatus enter_nested();
    void leave_nested() { ++remaining_depth_; }
    template <class T, class Body>
    JsonTextResult<T> nested(bool array, Body& body);

    JsonTextStatus parse_ident(std::string_view rest);
    JsonTextResult<nlohmann::json> parse_number(bool positive);
    JsonTextStatus skip_number();
    JsonTextStatus parse_string_body(std::string& out);
    JsonTextStatus skip_string_body();
    JsonTextStatus parse_escape(std::string& out);
    JsonTextResult<std::uint16_t> decode_hex_escape();

    std::string_view text_;
    std::size_t index_ = 0;
    int remaining_depth_ = kMaxDepth + 1;
};

template <class T, class Body>
JsonTextResult<T> JsonTextReader::nested(bool array, Body& body) {
    if (auto entered = enter_nested(); !entered) return std::unexpected(entered.error());
    eat();
    JsonTextResult<T> ret = body();
    leave_nested();
    // The closing bracket is examined even after an error: it moves the position that an
    // unplaced error takes.
    JsonTextStatus end = array ? end_array() : end_object();
    if (!ret) return ret;
    if (!end) return std::unexpected(end.error());
    return ret;
}

template <class T, class Body>
JsonTextResult<T> JsonTextReader::read_array(std::string_view expected, Body&& body) {
    auto peek = peek_value_start();
    if (!peek) return std::unexpected(peek_error(json_messages::kEofValue));
    JsonTextResult<T> value = *peek == '['
                                  ? nested<T>(true, body)
                                  : JsonTextResult<T>(std::unexpected(invalid_type(expected)));
    if (!value) return std::unexpected(placed(std::move(value.error())));
    return value;
}

template <class T, class OnArray, class OnObject>
JsonTextResult<T> JsonTextReader::read_struct(std::string_view expected, OnArray&& on_array,
                                              OnObject&& on_object) {
    auto peek = peek_value_start();
    if (!peek) return std::unexpected(peek_error(json_messages::kEofValue));
    JsonTextResult<T> value = std::unexpected(JsonTextError{});
    if (*peek == '[')
        value = nested<T>(true, on_array);
    else if (*peek == '{')
        value = nested<T>(false, on_object);
    else
        value = std::unexpected(invalid_type(expected));
    if (!value) return std::unexpected(placed(std::move(value.error())));
    return value;
}

// One whole JSON document as a generic value; errors carry their position.
Result<nlohmann::json> parse_json_text(std::string_view text);

// A JSON string: quotation mark and backslash escaped, \b \f \n \r \t, other control
// characters as \u00xx; every other byte (UTF-8 included, and the solidus) unchanged.
void append_json_string(std::string& out, std::string_view text);

// Shortest round-trip form of a finite double, always with a fraction or an exponent
// ("1.0", "0.001", "1e20", "-0.0").
std::string json_float_text(double value);

// A value in the given layout, as a member at nesting `level` (0 for a document). Objects
// come out in the value's own member order; non-finite numbers as null. Deep values are
// written without recursion.
template <class Json>
void append_json_value(std::string& out, const Json& value, JsonLayout layout, int level = 0);

// The value's compact text (as an id in a path segment, a log line or a stored record).
template <class Json>
std::string compact_json_text(const Json& value) {
    std::string out;
    append_json_value(out, value, JsonLayout::Compact);
    return out;
}

template <class Json>
void append_json_value(std::string& out, const Json& value, JsonLayout layout, int level) {
    const bool indented = layout == JsonLayout::Indented;
    struct Frame {
        const Json* value;
        typename Json::const_iterator next;
        bool first;
    };
    std::vector<Frame> stack;
    auto line_at = [&](std::size_t depth) {
        out += '\n';
        out.append(2 * depth, ' ');
    };
    auto open = [&](const Json& v) {
        switch (v.type()) {
            case nlohmann::json::value_t::object:
            case nlohmann::json::value_t::array: {
                const bool is_object = v.is_object();
                if (v.empty()) {
                    out += is_object ? "{}" : "[]";
                } else {
                    out += is_object ? '{' : '[';
                    stack.push_back(Frame{&v, v.cbegin(), true});
                }
                break;
            }
            case nlohmann::json::value_t::string:
                append_json_string(out, v.template get_ref<const std::string&>());
                break;
            case nlohmann::json::value_t::boolean:
                out += v.template get<bool>() ? "true" : "false";
                break;
            case nlohmann::json::value_t::number_integer:
                out += std::to_string(v.template get<std::int64_t>());
                break;
            case nlohmann::json::value_t::number_unsigned:
                out += std::to_string(v.template get<std::uint64_t>());
                break;
            case nlohmann::json::value_t::number_float: {
                const double d = v.template get<double>();
                out += (d - d == 0) ? json_float_text(d) : "null";
                break;
            }
            default:
                out += "null";
                break;
        }
    };
    open(value);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const std::size_t depth = static_cast<std::size_t>(level) + stack.size();
        if (frame.next == frame.value->cend()) {
            if (indented) line_at(depth - 1);
            out += frame.value->is_object() ? '}' : ']';
            stack.pop_back();
            continue;
        }
        if (!frame.first) out += ',';
        frame.first = false;
        if (indented) line_at(depth);
        if (frame.value->is_object()) {
            append_json_string(out, frame.next.key());
            out += indented ? ": " : ":";
        }
        const Json& child = *frame.next;
        ++frame.next;
        open(child);  // may grow the stack; `frame` is not used after this
    }
}

}  // namespace kp

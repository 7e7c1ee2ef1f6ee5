/*
 * Walks a JSON value along a path of object keys and reads what it finds as text, a non-negative
 * integer, a boolean, an array or an object. Every typed read goes through find, and a wrong type
 * anywhere gives nullopt, false, a fallback or nullptr, never an error.
 */
#include "render/payload_reader.hpp"

namespace kp {

const nlohmann::json* PayloadReader::find(JsonPath path) const {
    const nlohmann::json* at = &root_;
    for (std::string_view step : path) {
        // Stepping into an array, string or null stops the walk; an empty path returns the root
        // itself.
        if (!at->is_object()) return nullptr;
        auto it = at->find(step);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

std::optional<std::string> payload_text(const nlohmann::json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::uint64_t> payload_unsigned_integer(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    // A signed integer counts only when it is zero or more, so -3 reads as missing, as does the
    // float 1.0.
    if (value->is_number_integer()) {
        auto v = value->get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

std::optional<std::string> PayloadReader::text(JsonPath path) const {
    return payload_text(find(path));
}

std::string PayloadReader::text_or(JsonPath path, std::string_view fallback) const {
    auto v = text(path);
    // The fallback also replaces a value that is present but not a string, such as the number 5.
    return v ? std::move(*v) : std::string(fallback);
}

std::optional<std::uint64_t> PayloadReader::unsigned_integer(JsonPath path) const {
    return payload_unsigned_integer(find(path));
}

bool PayloadReader::is_integer_one(JsonPath path) const {
    auto v = unsigned_integer(path);
    // Only the integer 1 passes; true, 1.0 and "1" do not.
    return v && *v == 1;
}

bool PayloadReader::is_true(JsonPath path) const {
    const auto* v = find(path);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

const nlohmann::json* PayloadReader::array(JsonPath path) const {
    const auto* v = find(path);
    return v != nullptr && v->is_array() ? v : nullptr;
}

const nlohmann::json* PayloadReader::object(JsonPath path) const {
    const auto* v = find(path);
    return v != nullptr && v->is_object() ? v : nullptr;
}

}  // namespace kp

#pragma once
// Typed reads of a JSON payload by path. A step that is missing or not an object, or a value of
// another type, counts as missing, so rendering never fails on payload content.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kp {

using JsonPath = std::initializer_list<std::string_view>;

class PayloadReader {
  public:
    explicit PayloadReader(const nlohmann::json& root) : root_(root) {}

    // The value at the path of any type, or nullptr.
    const nlohmann::json* find(JsonPath path) const;

    std::optional<std::string> text(JsonPath path) const;
    std::string text_or(JsonPath path, std::string_view fallback) const;
    // A non-negative integer of at most 64 bits (no fraction or exponent part).
    std::optional<std::uint64_t> unsigned_integer(JsonPath path) const;
    // Exactly the JSON integer 1.
    bool is_integer_one(JsonPath path) const;
    // Exactly the JSON value true.
    bool is_true(JsonPath path) const;
    const nlohmann::json* array(JsonPath path) const;
    const nlohmann::json* object(JsonPath path) const;

  private:
    const nlohmann::json& root_;
};

// The same rules applied to one value.
std::optional<std::string> payload_text(const nlohmann::json* value);
std::optional<std::uint64_t> payload_unsigned_integer(const nlohmann::json* value);

}  // namespace kp

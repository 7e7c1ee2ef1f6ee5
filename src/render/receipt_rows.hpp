#pragma once
// Texts of the order receipt: labels from the payload's translations, the item and payment
// rows, and address lines.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kp {

// The translation when `translations` is an object whose member `key` is a string.
std::string translate_label(const nlohmann::json* translations, std::string_view key,
                            std::string_view default_label);

std::string format_item_row(std::size_t width, std::string_view quantity, std::string_view name,
                            std::string_view price, std::string_view amount);

std::string format_payment_row(std::size_t width, std::string_view first, std::string_view second,
                               std::string_view third);

// Lines split at LF and CR, trimmed of Unicode white space, empty ones dropped.
std::vector<std::string> split_address_lines(std::string_view address);

}  // namespace kp

#pragma once
// How HTTP statuses are written in log lines and failure texts.
#include <optional>
#include <string>
#include <string_view>

namespace kp {

// The standard reason phrase, none for a code without one.
std::optional<std::string_view> reason_phrase(int status);

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string http_status_text(int status);

// The phrase alone, "Unknown" for a code without one.
std::string_view reason_phrase_or_unknown(int status);

}  // namespace kp

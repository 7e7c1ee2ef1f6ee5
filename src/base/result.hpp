#pragma once
// Failures travel as texts: a value or the error text that explains it.
#include <expected>
#include <string>

namespace kp {

template <class T>
using Result = std::expected<T, std::string>;

// Success without a value.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

}  // namespace kp

#pragma once
// The renderers' fuzz input: the first byte picks the paper format, the rest is the job's
// JSON payload. Rendering runs with a capturing transport and the console silenced.
#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "core/log.hpp"
#include "fuzz_check.hpp"
#include "render/raw_transport_seam.hpp"

namespace kp::fuzz {

struct PayloadInput {
    std::string print_format;
    nlohmann::json payload;
};

inline std::optional<PayloadInput> payload_input(const std::uint8_t* data, std::size_t size) {
    static const std::array<const char*, 4> kFormats = {"thermal80mm", "thermal56mm",
                                                        "thermal112mm", ""};
    if (size == 0) return std::nullopt;
    auto payload = parse_json_text(as_text(data + 1, size - 1));
    if (!payload) return std::nullopt;
    return PayloadInput{kFormats[data[0] % kFormats.size()], std::move(*payload)};
}

inline void silence_console() {
    set_stdout_sink_for_tests([](std::string_view) {});
}

// Keeps what one render sends.
struct Capture {
    int sends = 0;
    std::string bytes;
    RawTransport transport() {
        return [this](const std::string&, std::string_view b) -> Status {
            ++sends;
            bytes.assign(b);
            return {};
        };
    }
};

}  // namespace kp::fuzz

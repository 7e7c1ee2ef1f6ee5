#pragma once
// The page <-> native bridge: the scripts the shell puts into the page and the messages that
// travel between them. Pure text handling; the web view itself lives in the GTK shell
// (src/shell/gtk/).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kp::platform {

struct BridgeMessage {
    std::uint64_t id = 0;
    std::string command;
    std::optional<nlohmann::json> args;  // none when the page sent null
};

// Why a posted message was not taken as a call. `call` names the page's pending call when the
// message carries this run's token and a call number: that call is answered with `reason`,
// so the page's promise settles.
struct BridgeRefusal {
    std::string reason;
    std::optional<std::uint64_t> call;
};

// Reads one posted message (a JSON text {id, token, command, args}, in that order as the
// bridge script writes it). A message without this run's token did not come from the bridge
// script of the page's main frame.
std::expected<BridgeMessage, BridgeRefusal> parse_bridge_message(std::string_view text,
                                                                 std::string_view token);

// The script that settles the page's pending call `id` with a reply's JSON text.
std::string resolve_call_script(std::uint64_t id, bool ok, std::string_view value_json);
// The script that hands an application event to the page's listeners.
std::string emit_event_script(std::string_view event, const nlohmann::json& payload);

// window.korvana {invoke, listen}; the token is kept inside the script's closure.
std::string bridge_page_script(std::string_view token);
// Hands clicks on outside links to the link opener.
std::string opener_page_script();
// Replaces window.Notification so notifications go to the shell.
std::string notification_page_script();

// JSON text that is safe inside a script: ASCII only, invalid UTF-8 replaced.
std::string script_safe_json(const nlohmann::json& value);

}  // namespace kp::platform

// A message posted by the page. Whatever it holds, the scripts built from it stay ASCII
// JSON, so nothing in a message can leave its string literal.
#include <string>

#include "fuzz_check.hpp"
#include "platform/bridge_protocol.hpp"

namespace {
bool ascii_without_line_breaks(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80 || c == '\n' || c == '\r') return false;
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kp;
    auto message = platform::parse_bridge_message(fuzz::as_text(data, size), "t0k3n");
    if (!message) {
        const auto& refusal = message.error();
        fuzz::check(!refusal.reason.empty(), "a refusal without a reason");
        // A refusal the page hears about is answered with a script like any reply.
        if (refusal.call)
            fuzz::check(ascii_without_line_breaks(platform::resolve_call_script(
                            *refusal.call, false, platform::script_safe_json(refusal.reason))),
                        "a refusal script that is not plain ASCII");
        return 0;
    }
    const nlohmann::json args = message->args.value_or(nlohmann::json());
    const std::string safe = platform::script_safe_json(args);
    fuzz::check(ascii_without_line_breaks(safe), "script-safe JSON that is not plain ASCII");
    fuzz::check(ascii_without_line_breaks(
                    platform::resolve_call_script(message->id, true, message->command)),
                "a reply script that is not plain ASCII");
    fuzz::check(ascii_without_line_breaks(platform::emit_event_script(message->command, args)),
                "an event script that is not plain ASCII");
    return 0;
}

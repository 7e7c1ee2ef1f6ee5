/*
 * Renders a tray icon event as one diagnostic line for the unhandled-event log. An example is:
 * Click { id: "tray", position: (10, 20.5), button: Left, button_state: Up }. Each event kind
 * shows only its own fields: button for clicks, button state for single clicks only.
 */
#include "platform/shell.hpp"

#include <fmt/format.h>

namespace kp::platform {

namespace {
std::string_view button_name(MouseButton b) {
    switch (b) {
        case MouseButton::Left:
            return "Left";
        case MouseButton::Right:
            return "Right";
        case MouseButton::Middle:
            return "Middle";
    }
    // This is reached only for a value outside the three enumerators, such as one cast from an
    // integer.
    return "Unknown";
}
}  // namespace

std::string describe_tray_icon_event(const TrayIconEvent& e) {
    // Dumping as JSON quotes and escapes the id, so an id with spaces or quotes stays unambiguous.
    const std::string id = nlohmann::json(e.icon_id).dump();
    // {:g} drops trailing zeros: x=10.0 and y=20.5 give "(10, 20.5)".
    const std::string position = fmt::format("({:g}, {:g})", e.x, e.y);
    switch (e.kind) {
        case TrayIconEvent::Kind::Click:
            // The doubled braces are fmt escapes that print literal '{' and '}'.
            return fmt::format("Click {{ id: {}, position: {}, button: {}, button_state: {} }}", id,
                               position, button_name(e.button),
                               e.state == MouseButtonState::Up ? "Up" : "Down");
        case TrayIconEvent::Kind::DoubleClick:
            return fmt::format("DoubleClick {{ id: {}, position: {}, button: {} }}", id, position,
                               button_name(e.button));
        case TrayIconEvent::Kind::Enter:
            return fmt::format("Enter {{ id: {}, position: {} }}", id, position);
        case TrayIconEvent::Kind::Move:
            return fmt::format("Move {{ id: {}, position: {} }}", id, position);
        case TrayIconEvent::Kind::Leave:
            return fmt::format("Leave {{ id: {}, position: {} }}", id, position);
    }
    return "Unknown";
}

}  // namespace kp::platform

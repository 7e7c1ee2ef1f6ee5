/*
 * Turns the text the page posts into a checked call, and builds the scripts the shell puts into
 * the page or runs in it. parse_bridge_message reads with the strict JSON reader and checks the
 * token, id and command in that order. When strict reading fails, call_of_unreadable still takes
 * the call number from the fixed start of the message, so that call can be refused. Replies and
 * events go back as script text whose JSON is made ASCII-only by script_safe_json. They call the
 * functions bridge_page_script defines, and each does nothing while those functions are absent.
 */
#include "platform/bridge_protocol.hpp"

#include <fmt/format.h>
#include <charconv>

#include "base/json_text.hpp"

namespace kp::platform {

std::string script_safe_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

namespace {

constexpr std::string_view kMalformed = "malformed bridge message";

// The call number of a message that the strict reader refused (arguments nested too deep, a
// lone surrogate in a text), read from the start that the bridge script always writes:
// {"id":<number>,"token":"<token>",... Without this run's token there is no call to answer.
std::optional<std::uint64_t> call_of_unreadable(std::string_view text, std::string_view token) {
    // Example: with token abc, {"id":42,"token":"abc","command":... loses its start, from_chars
    // reads 42, the rest begins with ,"token":"abc" and then a comma, so 42 is returned.
    constexpr std::string_view kStart = R"({"id":)";
    if (token.empty() || !text.starts_with(kStart)) return std::nullopt;
    text.remove_prefix(kStart.size());
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // A failed ec covers a missing digit, a minus sign and a number too large for 64 bits; a
    // leading zero such as 012 is refused because JSON never writes one.
    if (ec != std::errc() || end == text.data() || (text[0] == '0' && end - text.data() > 1))
        return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    // The token is matched exactly as written between the quotes, with no escaping.
    const std::string tail = fmt::format(R"(,"token":"{}")", token);
    if (!text.starts_with(tail)) return std::nullopt;
    text.remove_prefix(tail.size());
    // The token field must be followed by another field or the object's end.
    if (text.empty() || (text[0] != ',' && text[0] != '}')) return std::nullopt;
    return id;
}

// Without a call number the refusal answers no pending call.
std::unexpected<BridgeRefusal> refuse(std::string reason,
                                      std::optional<std::uint64_t> call = std::nullopt) {
    return std::unexpected(BridgeRefusal{std::move(reason), call});
}

}  // namespace

std::expected<BridgeMessage, BridgeRefusal> parse_bridge_message(std::string_view text,
                                                                 std::string_view token) {
    // The strict reader bounds nesting, so a deep argument cannot exhaust the stack later.
    auto parsed = parse_json_text(text);
    // The reader's own text is kept in the reason, and the call number comes from the raw text's
    // start when it carries this run's token.
    if (!parsed)
        return refuse(fmt::format("{}: {}", kMalformed, parsed.error()),
                      call_of_unreadable(text, token));
    // An array or plain value has no id to answer, so it is refused without a call.
    if (!parsed->is_object()) return refuse(std::string(kMalformed));
    nlohmann::json& message = *parsed;
    auto tok = message.find("token");
    // The token is checked before the id, so a message without it never names a call to answer.
    if (tok == message.end() || !tok->is_string() || tok->get<std::string>() != token)
        return refuse("bridge message without the page's token");
    auto id = message.find("id");
    // nlohmann stores non-negative integers as unsigned, so a negative or fractional id is refused
    // here without a call.
    if (id == message.end() || !id->is_number_unsigned()) return refuse(std::string(kMalformed));
    auto command = message.find("command");
    if (command == message.end() || !command->is_string())
        return refuse(fmt::format("{}: the command name is not a string", kMalformed),
                      id->get<std::uint64_t>());
    BridgeMessage out;
    out.id = id->get<std::uint64_t>();
    out.command = command->get<std::string>();
    // A missing or null args leaves out.args empty; any other value, an array or number included,
    // is kept.
    if (auto args = message.find("args"); args != message.end() && !args->is_null())
        out.args = *args;
    return out;
}

// fmt writes ok as true or false. Example: id 7, ok true, value {"a":1} gives
// window.__korvanaResolve(7, true, "{\"a\":1}"), which settle parses with JSON.parse.
std::string resolve_call_script(std::uint64_t id, bool ok, std::string_view value_json) {
    // The reply travels as a JSON text inside a string literal and is parsed by the page.
    return fmt::format("window.__korvanaResolve && window.__korvanaResolve({}, {}, {});", id, ok,
                       script_safe_json(nlohmann::json(std::string(value_json))));
}

// The payload is turned into JSON text and that text into a string literal, matching emit's
// JSON.parse; the event name becomes a string literal.
std::string emit_event_script(std::string_view event, const nlohmann::json& payload) {
    return fmt::format("window.__korvanaEmit && window.__korvanaEmit({}, {});",
                       script_safe_json(nlohmann::json(std::string(event))),
                       script_safe_json(nlohmann::json(script_safe_json(payload))));
}

// The script returns at once when window.korvana exists, so a second injection changes nothing;
// the three properties get defineProperty's defaults, neither writable nor configurable.
std::string bridge_page_script(std::string_view token) {
    static constexpr std::string_view kTemplate = R"JS((() => {
  if (window.korvana) return;
  const token = @TOKEN@;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.korvana;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  const invoke = (command, args = {}) =>
    new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify({ id, token, command: String(command), args: args ?? {} }));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  const settle = (id, ok, valueJson) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let value;
    try {
      value = JSON.parse(valueJson);
    } catch (error) {
      call.reject(String(error));
      return;
    }
    (ok ? call.resolve : call.reject)(value);
  };
  const emit = (event, payloadJson) => {
    let payload = null;
    try {
      payload = JSON.parse(payloadJson);
    } catch (error) {
      payload = null;
    }
    const group = listeners.get(event);
    if (!group) return;
    for (const handler of [...group.values()]) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };
  const listen = (event, handler) => {
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => {
      const group = listeners.get(event);
      if (group) group.delete(id);
    });
  };
  Object.defineProperty(window, "__korvanaResolve", { value: settle });
  Object.defineProperty(window, "__korvanaEmit", { value: emit });
  Object.defineProperty(window, "korvana", { value: Object.freeze({ invoke, listen }) });
})();
)JS";
    std::string out(kTemplate);
    const std::string quoted = script_safe_json(nlohmann::json(std::string(token)));
    // 7 is the length of "@TOKEN@", which the template holds once.
    out.replace(out.find("@TOKEN@"), 7, quoted);
    return out;
}

// A capture-phase listener takes only plain left clicks on links opening a new window (target
// _blank, ctrl or shift) to another origin with an http, https, mailto or tel scheme; others
// navigate as usual.
std::string opener_page_script() {
    return R"JS((() => {
  const schemes = ["http:", "https:", "mailto:", "tel:"];
  document.addEventListener(
    "click",
    (event) => {
      if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
      const link = event.target instanceof Element ? event.target.closest("a") : null;
      if (!link || !link.href) return;
      if (!(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
      let url;
      try {
        url = new URL(link.href, window.location.href);
      } catch (error) {
        return;
      }
      if (url.origin === window.location.origin || !schemes.includes(url.protocol)) return;
      event.preventDefault();
      window.korvana
        .invoke("plugin:opener|open_url", { url: url.href })
        .catch((error) => console.error(error));
    },
    true,
  );
})();
)JS";
}

// The class always reports permission granted and sends title and body on construction; it stays
// writable and configurable so the page can replace it.
std::string notification_page_script() {
    return R"JS((() => {
  class ShellNotification {
    static get permission() {
      return "granted";
    }
    static requestPermission() {
      return Promise.resolve("granted");
    }
    constructor(title, options = {}) {
      this.title = String(title);
      this.body = options && options.body != null ? String(options.body) : "";
      this.onerror = null;
      // A notification that cannot be raised says so, as the browser's own does.
      window.korvana
        .invoke("plugin:notification|notify", { title: this.title, body: this.body })
        .catch((error) => {
          console.error(error);
          if (typeof this.onerror === "function") this.onerror(new Event("error"));
        });
    }
    close() {}
  }
  Object.defineProperty(window, "Notification", {
    value: ShellNotification,
    writable: true,
    configurable: true,
  });
})();
)JS";
}

}  // namespace kp::platform

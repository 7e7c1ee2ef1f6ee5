#pragma once
// Which shell service calls the page may make, and from where.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kp::context {

// The page's own origin (the custom scheme the shell serves the embedded page on).
inline constexpr std::string_view kPageOrigin = "korvana://localhost";
inline constexpr std::string_view kPageIndexUrl = "korvana://localhost/index.html";

// Shell service commands carry this prefix; every other name is one of the agent's commands.
inline constexpr std::string_view kServiceCommandPrefix = "plugin:";
inline constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";
inline constexpr std::string_view kNotifyCommand = "plugin:notification|notify";

struct PermissionGrant {
    std::string command;
    std::vector<std::string> windows;  // window labels
    bool own_pages_only = true;        // never for an outside address
};

// Allow entries are whole-address patterns where "*" stands for any run of characters.
struct LinkOpenerUrlScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    bool allows(std::string_view url) const;
};

struct CommandPermissionTable {
    std::vector<PermissionGrant> granted;
    std::vector<std::string> denied;
    LinkOpenerUrlScope opener_scope;

    // Success when the table grants the service command to the window for this kind of page;
    // otherwise the refusal text naming the command.
    Status check(std::string_view command, std::string_view window_label, bool from_own_page) const;
};

CommandPermissionTable default_permission_table();

bool is_service_command(std::string_view command);

// "*" matches any run of characters (none included); everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// "scheme://authority" of an absolute address (scheme and host lower-cased); "null" when the
// address has none (data:, about:blank, ...).
std::string uri_origin(std::string_view uri);

// True for addresses of the page's own origin.
bool is_page_origin(std::string_view uri);

// The path of a request to the page's own origin, query and fragment dropped ("" for the bare
// origin); none for any other address.
std::optional<std::string> page_request_path(std::string_view uri);

}  // namespace kp::context

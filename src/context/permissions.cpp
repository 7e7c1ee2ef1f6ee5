/*
 * Decides what the page may do. glob_match compares URLs with '*' patterns for the link-opener
 * scope. CommandPermissionTable::check applies deny entries before grants, and
 * default_permission_table holds the built-in grants. uri_origin, is_page_origin and
 * page_request_path recognise requests from the page's own origin and take out their path.
 */
#include "context/permissions.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cctype>

namespace kp::context {

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point: linear enough for addresses.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    // '*' matches any run of characters, including none. On a later mismatch the last star takes
    // one more text character and matching resumes after it.
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool LinkOpenerUrlScope::allows(std::string_view url) const {
    // Deny patterns win over allow patterns, and an empty allow list allows nothing.
    for (const auto& d : deny)
        if (glob_match(d, url)) return false;
    return std::any_of(allow.begin(), allow.end(),
                       [&](const std::string& a) { return glob_match(a, url); });
}

Status CommandPermissionTable::check(std::string_view command, std::string_view window_label,
                                     bool from_own_page) const {
    auto refused = [&] {
        return fail(
            fmt::format("{} not allowed on window \"{}\": the page permissions do not grant it",
                        command, window_label));
    };
    // A denied command is refused even when a grant names it.
    if (std::find(denied.begin(), denied.end(), command) != denied.end()) return refused();
    for (const auto& grant : granted) {
        if (grant.command != command) continue;
        // A grant limited to own pages is skipped for requests from elsewhere, and other grants
        // for the same command are still tried.
        if (grant.own_pages_only && !from_own_page) continue;
        if (std::find(grant.windows.begin(), grant.windows.end(), window_label) !=
            grant.windows.end())
            return {};
    }
    return refused();
}

CommandPermissionTable default_permission_table() {
    CommandPermissionTable table;
    // The shell's own services that the page uses; file access is registered and granted
    // to nobody.
    for (auto command : {kOpenUrlCommand, kNotifyCommand})
        table.granted.push_back({std::string(command), {"main"}, true});
    table.opener_scope.allow = {"mailto:*", "tel:*", "http://*", "https://*"};
    return table;
}

bool is_service_command(std::string_view command) {
    return command.starts_with(kServiceCommandPrefix);
}

std::string uri_origin(std::string_view uri) {
    auto colon = uri.find(':');
    // Any text without a scheme, a colon and a "//" authority gives the string "null"; so does a
    // scheme with other characters.
    if (colon == std::string_view::npos || colon == 0) return "null";
    std::string scheme(uri.substr(0, colon));
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return "null";
    std::string_view rest = uri.substr(colon + 1);
    if (!rest.starts_with("//")) return "null";
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty()) return "null";
    std::string out = scheme + "://" + std::string(authority);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_page_origin(std::string_view uri) {
    return uri_origin(uri) == kPageOrigin;
}

std::optional<std::string> page_request_path(std::string_view uri) {
    if (!is_page_origin(uri)) return std::nullopt;
    std::string_view rest = uri.substr(uri.find("//") + 2);
    auto start = rest.find_first_of("/?#");
    // With no path, or with a query or fragment before any slash, the request path is empty.
    if (start == std::string_view::npos || rest[start] != '/') return std::string();
    rest = rest.substr(start);
    // The query and fragment are cut off: ".../a/b?x#y" gives "/a/b".
    return std::string(rest.substr(0, rest.find_first_of("?#")));
}

}  // namespace kp::context

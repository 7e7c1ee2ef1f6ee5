/*
 * Assembles the AppContext from built-in constants. parse_semver checks the version text with
 * parse_semantic_version and narrows it to SemVer. create_app_context fills in the shell settings,
 * the embedded page table, the window icon, the permission table and the package data.
 * app_context_thread_body turns any exception from that into an error result.
 */
#include "context/app_context.hpp"

#include <fmt/format.h>
#include <limits>
#include <stdexcept>

#include "base/semver.hpp"
#include "context/app_info.hpp"

namespace kp::context {

namespace generated {
// Written at build time from icons/16x16.png.
extern const std::uint8_t kDefaultWindowIconRgba[1024];
}  // namespace generated

Result<SemVer> parse_semver(std::string_view text) {
    auto parsed = parse_semantic_version(text);
    // The parsed fields are 64-bit; values above unsigned's maximum are refused rather than cut
    // down by the casts below.
    constexpr std::uint64_t kMax = std::numeric_limits<unsigned>::max();
    if (!parsed || parsed->major > kMax || parsed->minor > kMax || parsed->patch > kMax)
        return fail(fmt::format("invalid version: {}", text));
    // Rejoins identifiers with dots: {"rc", "1"} becomes "rc.1", and an empty list gives "".
    auto joined = [](const std::vector<std::string>& ids) {
        std::string out;
        for (const auto& id : ids) out += (out.empty() ? "" : ".") + id;
        return out;
    };
    SemVer v;
    v.major = static_cast<unsigned>(parsed->major);
    v.minor = static_cast<unsigned>(parsed->minor);
    v.patch = static_cast<unsigned>(parsed->patch);
    v.pre = joined(parsed->pre);
    v.build = joined(parsed->build);
    return v;
}

AppContext create_app_context() {
    auto version = parse_semver(kAppVersion);
    // kAppVersion is a constant, so this throws only if that constant is not a valid version.
    if (!version) throw std::runtime_error(version.error());

    AppContext ctx;
    ctx.config.product_name = std::string(kProductName);
    ctx.config.version = std::string(kAppVersion);
    ctx.config.identifier = std::string(kAppIdentifier);
    MainWindowConfig window;
    window.title = std::string(kProductName);
    ctx.config.windows.push_back(window);
    ctx.config.content_security_policy = std::string(kPageContentSecurityPolicy);
    ctx.config.dev_url = "http://localhost:1420";
    ctx.config.frontend_dist = "../dist";
    ctx.config.bundle_icons = {"icons/icon.png"};

    // Points to the function-local static table, which lives for the whole program.
    ctx.assets = &embedded_page();
    ctx.default_window_icon.rgba = std::span<const std::uint8_t>(
        generated::kDefaultWindowIconRgba, sizeof generated::kDefaultWindowIconRgba);
    ctx.permissions = default_permission_table();

    ctx.package.name = std::string(kProductName);
    ctx.package.version = *version;
    ctx.package.authors = "you";
    ctx.package.description = std::string(kProductName);
    ctx.package.crate_name = "korvana-printer";
    return ctx;
}

Result<AppContext> app_context_thread_body() {
    try {
        return create_app_context();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace kp::context

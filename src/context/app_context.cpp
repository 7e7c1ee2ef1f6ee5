#include "context/app_context.hpp"

#include <charconv>
#include <stdexcept>

#include "base/text_format.hpp"
#include "context/app_info.hpp"

namespace kp::context {

namespace generated {
// Written at build time from icons/16x16.png.
extern const std::uint8_t kDefaultWindowIconRgba[1024];
}  // namespace generated

Result<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
    }
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = i < 2 ? core.find('.') : core.size();
        if (dot == std::string_view::npos) return fail(fmt("invalid version: {}", text));
        std::string_view num = core.substr(0, dot);
        if (num.empty() || (num.size() > 1 && num[0] == '0'))
            return fail(fmt("invalid version: {}", text));
        auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), *parts[i]);
        if (ec != std::errc() || ptr != num.data() + num.size())
            return fail(fmt("invalid version: {}", text));
        core = i < 2 ? core.substr(dot + 1) : std::string_view();
    }
    return v;
}

AppContext create_app_context() {
    auto version = parse_semver(kAppVersion);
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

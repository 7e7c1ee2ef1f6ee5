#pragma once
// The page's own origin: the korvana:// scheme served from the embedded table (or, in test
// builds, from a folder of the test's own), with the content-security policy on every answer.
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "context/embedded_assets.hpp"

namespace kp::shell::gtk {

inline constexpr const char* kScheme = "korvana";

struct PageSource {
    const context::EmbeddedAssetTable* assets = nullptr;
    std::optional<context::AssetLookup> test_page;
    std::optional<std::string> content_security_policy;
};

// Registers the scheme as secure and CORS-enabled; the source lives for the whole run.
void register_page_scheme(WebKitWebContext* context, const PageSource* source);

}  // namespace kp::shell::gtk

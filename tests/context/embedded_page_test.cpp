// The embedded page table, the serving rule and the application context.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "context/app_context.hpp"
#include "context/embedded_assets.hpp"
#include "test_support.hpp"

namespace kp::context {
namespace {

namespace fs = std::filesystem;

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The script the built index.html loads, e.g. "/assets/index-4f2a.js".
std::string script_key() {
    const std::string index = test::read_file(fs::path(KP_PAGE_DIST_DIR) / "index.html");
    std::smatch m;
    // The regex takes the first src attribute naming a .js file under /assets/. If none matches,
    // the failed expectation is recorded and an empty key is returned.
    EXPECT_TRUE(std::regex_search(index, m, std::regex(R"(src="(/assets/[^"]+\.js)\")")));
    return m.size() > 1 ? m[1].str() : std::string();
}

TEST(EmbeddedPage, EveryBuiltFileIsStoredUnderItsPathWithItsBytes) {
    const auto& table = embedded_page();
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(KP_PAGE_DIST_DIR)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // Each key is "/" plus the path relative to the build folder in generic form, so a nested
        // file reads like "/assets/x.js".
        const std::string key = "/" + fs::relative(entry.path(), KP_PAGE_DIST_DIR).generic_string();
        auto bytes = table.get(key);
        ASSERT_TRUE(bytes) << key;
        EXPECT_EQ(as_text(*bytes), test::read_file(entry.path())) << key;
        // Stored compressed.
        EXPECT_EQ(table.find(key)->plain_size, bytes->size());
    }
    // The counts must match, so the table holds no entries beyond the built files.
    EXPECT_EQ(table.size(), files);
    EXPECT_FALSE(table.get("/missing.js"));
    EXPECT_FALSE(table.get("index.html"));  // keys begin with "/"
}

TEST(EmbeddedPage, TheScriptKeyIsTheNameIndexHtmlLoads) {
    const std::string key = script_key();
    auto served = serve_page_path(embedded_page(), key);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(served->key, key);
    EXPECT_EQ(served->content_type, "text/javascript");
    EXPECT_EQ(as_text(served->bytes), test::read_file(fs::path(KP_PAGE_DIST_DIR) / key.substr(1)));
}

TEST(EmbeddedPage, ServingRuleFallsBackToThePage) {
    const std::string script = script_key();
    std::string escaped = script;
    // rfind replaces the extension's dot, so the request names the script only after
    // percent-decoding.
    escaped.replace(escaped.rfind('.'), 1, "%2E");  // "index-x%2Ejs"
    struct Case {
        std::string path, key, type;
    };
    // A path that names no stored file, including one with a malformed escape like %zz, falls back
    // to "/index.html" rather than failing. One trailing slash is dropped before lookup, and a
    // name without an extension is also tried with ".html".
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},     // through the ".html" rule
        {"/index/", "/index.html", "text/html"},    // one trailing slash dropped
        {"/settings", "/index.html", "text/html"},  // no such file
        {"/assets/", "/index.html", "text/html"},
        {"/assets/%zz.js", "/index.html", "text/html"},
        {escaped, script, "text/javascript"},
        {script + "/", script, "text/javascript"},
    };
    for (const auto& c : cases) {
        auto served = serve_page_path(embedded_page(), c.path);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->key, c.key) << c.path;
        EXPECT_EQ(served->content_type, c.type) << c.path;
    }
}

TEST(EmbeddedPage, ContentTypesAndPercentDecoding) {
    const std::pair<std::string, std::string> types[] = {
        {"/index.html", "text/html"},
        {"/assets/a.js", "text/javascript"},
        {"/assets/a.css", "text/css"},
        {"/vite.svg", "image/svg+xml"},
        {"/assets/inter.woff2", "font/woff2"},
        {"/assets/icons.woff", "font/woff"},
        {"/logo.png", "image/png"},
        {"/blob", "application/octet-stream"},
    };
    // The type is picked by extension alone. A name with no known extension gets
    // application/octet-stream.
    for (const auto& [name, type] : types) EXPECT_EQ(content_type_for(name), type) << name;

    // An escaped "/" decodes into a real slash, and a "%" not followed by two hex digits is kept
    // as it is.
    EXPECT_EQ(percent_decode("/a%20b%2Fc"), "/a b/c");
    EXPECT_EQ(percent_decode("%e2%9c%85"), "\xe2\x9c\x85");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%zz"), "%zz");
}

// With an empty table even the index fallback is missing, so the error names the requested path.
TEST(EmbeddedPage, AMissingIndexIsTheOnlyFailure) {
    const EmbeddedAssetTable empty(PackedAssetIndex{});
    auto served = serve_page_path(empty, "/settings");
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error(), "asset not found: /settings");
}

TEST(AppContext, HoldsTheBuiltInSettings) {
    const AppContext ctx = create_app_context();
    EXPECT_EQ(ctx.config.product_name, "Korvana Printer");
    EXPECT_EQ(ctx.config.version, "3.0.1");
    EXPECT_EQ(ctx.config.identifier, "com.korvana.printer");
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    const auto& w = ctx.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Korvana Printer");
    EXPECT_EQ(w.width, 1200);
    EXPECT_EQ(w.height, 900);
    EXPECT_TRUE(w.center && w.visible && w.focus && w.decorations && w.resizable);
    EXPECT_EQ(ctx.config.content_security_policy,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "font-src 'self'; img-src 'self' data:");
    EXPECT_EQ(ctx.assets, &embedded_page());
    EXPECT_EQ(ctx.default_window_icon.rgba.size(), 16u * 16u * 4u);
    EXPECT_EQ(ctx.package.crate_name, "korvana-printer");
    EXPECT_EQ(ctx.package.version.major, 3u);
    EXPECT_EQ(ctx.package.version.patch, 1u);
}

TEST(AppContext, IconBytesAreThoseOfTheCommittedImage) {
    // Pixels of the 16x16 PNG, checked at two known points: transparent corner, dark body.
    const AppContext ctx = create_app_context();
    // Pixel (x, y) starts at (y*16 + x)*4 in the row-major RGBA buffer. For (7, 10) that is (160 +
    // 7)*4 = 668, so [0] is red and [3] is alpha.
    const auto px = [&](int x, int y) {
        return ctx.default_window_icon.rgba.subspan((y * 16 + x) * 4, 4);
    };
    EXPECT_EQ(px(0, 0)[3], 0);
    EXPECT_EQ(px(7, 10)[3], 255);
    EXPECT_EQ(px(7, 10)[0], 0x33);
}

TEST(SemVer, ParsesTheVersionForm) {
    // parse_semver keeps pre-release and build as single strings, where parse_semantic_version
    // splits them into identifier lists.
    auto v = parse_semver("3.0.1-beta.2+build7");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 3u);
    EXPECT_EQ(v->pre, "beta.2");
    EXPECT_EQ(v->build, "build7");
    for (const char* bad : {"3.0", "03.0.1", "3.0.x", "", "3..1", "3.0.1.4"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace kp::context

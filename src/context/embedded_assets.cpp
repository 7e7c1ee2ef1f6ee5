/*
 * Serves the page files packed into the program. find locates an entry through a two-step perfect
 * hash, and get decompresses it with Brotli. serve_page_path turns a request path into candidate
 * keys, tries them in order through an AssetLookup, and tags the first hit with a content type
 * taken from its ending.
 */
#include "context/embedded_assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include "context/asset_hash.hpp"

namespace kp::context {

namespace generated {
// Written by the page packer into the build tree.
PackedAssetIndex packed_page_index();
}  // namespace generated

const PackedAsset* EmbeddedAssetTable::find(std::string_view key) const {
    const auto n = index_.slots.size();
    if (n == 0 || index_.displacements.empty()) return nullptr;
    const std::uint64_t h = asset_hash(key, index_.bucket_seed);
    const auto bucket = h % index_.displacements.size();
    // The seeded hash picks a bucket, and that bucket's displacement remixes the same hash into a
    // slot, so the key is hashed only once.
    const auto slot = asset_slot_hash(h, index_.displacements[bucket]) % n;
    const PackedAsset& entry = index_.slots[slot];
    // Every key lands on some slot, so an unknown key is told apart only by this comparison.
    return entry.key == key ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get(std::string_view key) const {
    const PackedAsset* entry = find(key);
    if (entry == nullptr) return std::nullopt;
    std::vector<std::uint8_t> out(entry->plain_size);
    std::size_t decoded = out.size();
    // A failed stream, or an output length other than plain_size, yields none rather than partial
    // bytes.
    if (BrotliDecoderDecompress(entry->size, entry->data, &decoded, out.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != entry->plain_size)
        return std::nullopt;
    return out;
}

std::vector<std::string_view> EmbeddedAssetTable::keys() const {
    std::vector<std::string_view> out;
    for (const auto& e : index_.slots) out.push_back(e.key);
    return out;
}

const EmbeddedAssetTable& embedded_page() {
    static const EmbeddedAssetTable table(generated::packed_page_index());
    return table;
}

std::string_view content_type_for(std::string_view name) {
    struct Row {
        std::string_view ending, type;
    };
    static constexpr Row rows[] = {
        {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},     {".svg", "image/svg+xml"},     {".png", "image/png"},
        {".ico", "image/x-icon"}, {".json", "application/json"}, {".woff2", "font/woff2"},
        {".woff", "font/woff"},   {".ttf", "font/ttf"},          {".otf", "font/otf"},
        {".txt", "text/plain"},
    };
    // Endings are matched case-sensitively and in table order, so "logo.PNG" falls through to the
    // default.
    for (const auto& row : rows)
        if (name.ends_with(row.ending)) return row.type;
    return "application/octet-stream";
}

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs two characters after the '%': "%4" at the end, or "%g1", is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

Result<ServedAsset> serve_page_path(const EmbeddedAssetTable& table, std::string_view path) {
    return serve_page_path([&table](std::string_view key) { return table.get(key); }, path);
}

Result<ServedAsset> serve_page_path(const AssetLookup& lookup, std::string_view path) {
    std::string_view trimmed = path;
    // Only one trailing slash is dropped, and before decoding, so an encoded "%2F" at the end
    // stays.
    if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    std::string decoded = percent_decode(trimmed);
    std::string name;
    if (decoded.empty())
        name = "index.html";
    else
        name = decoded.front() == '/' ? decoded.substr(1) : decoded;

    // "/docs/" tries "/docs", "/docs.html", "/docs/index.html", then "/index.html"; an empty path
    // tries "/index.html" first.
    for (const std::string& candidate :
         {name, name + ".html", name + "/index.html", std::string("index.html")}) {
        std::string key = "/" + candidate;
        if (auto bytes = lookup(key)) {
            auto type = content_type_for(key);
            return ServedAsset{std::move(key), std::move(*bytes), std::string(type)};
        }
    }
    // The message carries the request path as received, not the decoded name.
    return fail(fmt::format("asset not found: {}", path));
}

}  // namespace kp::context

#pragma once
// The page files compiled into the program, Brotli-compressed, behind a perfect hash, and
// the rule that maps a request path of the page's origin to one of them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kp::context {

struct PackedAsset {
    std::string_view key;  // "/index.html", "/assets/index-1a2b.js", ...
    const unsigned char* data;
    std::size_t size;        // stored (compressed) bytes
    std::size_t plain_size;  // bytes after decompression
};

// What the packer generates: the slots in perfect-hash order and one displacement per bucket.
struct PackedAssetIndex {
    std::span<const PackedAsset> slots;
    std::span<const std::uint32_t> displacements;
    std::uint64_t bucket_seed;
};

class EmbeddedAssetTable {
  public:
    explicit EmbeddedAssetTable(PackedAssetIndex index) : index_(index) {}

    // The stored entry for an exact key; one hash and one comparison.
    const PackedAsset* find(std::string_view key) const;
    // The file's plain bytes in a new buffer; none when the key is not in the table (or the
    // stored stream is damaged).
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
    std::vector<std::string_view> keys() const;
    std::size_t size() const { return index_.slots.size(); }

  private:
    PackedAssetIndex index_;
};

// The table built from the page of this program.
const EmbeddedAssetTable& embedded_page();

struct ServedAsset {
    std::string key;
    std::vector<std::uint8_t> bytes;
    std::string content_type;
};

// Content type from the file name's ending.
std::string_view content_type_for(std::string_view file_name);

// Decodes %XX escapes; a '%' that starts no valid escape stays as it is.
std::string percent_decode(std::string_view text);

// A file's plain bytes by key ("/index.html"), or none.
using AssetLookup = std::function<std::optional<std::vector<std::uint8_t>>(std::string_view key)>;

// The serving rule for a request path of the page's own origin: the path, then path.html,
// then path/index.html, then index.html. Fails only when even index.html is missing.
Result<ServedAsset> serve_page_path(const AssetLookup& lookup, std::string_view path);
Result<ServedAsset> serve_page_path(const EmbeddedAssetTable& table, std::string_view path);

}  // namespace kp::context

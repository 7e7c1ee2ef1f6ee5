// Build-time packer: compresses every file of a built page folder with Brotli and writes a C++
// source with the files under a perfect hash (hash and displace), keyed by "/" + path.
//   pack_page <page folder> <output .cpp>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "context/asset_hash.hpp"

namespace fs = std::filesystem;
using kp::context::asset_hash;
using kp::context::asset_slot_hash;

namespace {

struct Entry {
    std::string key;
    std::vector<std::uint8_t> packed;
    std::size_t plain_size = 0;
};

std::vector<std::uint8_t> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool compress(const std::vector<std::uint8_t>& plain, std::vector<std::uint8_t>& out) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    if (size == 0) size = plain.size() + 1024;
    out.resize(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               plain.size(), plain.data(), &size, out.data()))
        return false;
    out.resize(size);
    return true;
}

// Finds a bucket seed and one displacement per bucket so that every key lands in its own slot.
bool build_hash(const std::vector<Entry>& entries, std::uint64_t& seed,
                std::vector<std::uint32_t>& displacements, std::vector<int>& slot_of) {
    const std::size_t n = entries.size();
    for (seed = 1; seed < 1000; ++seed) {
        std::vector<std::vector<std::size_t>> buckets(n);
        std::vector<std::uint64_t> hashes(n);
        for (std::size_t i = 0; i < n; ++i) {
            hashes[i] = asset_hash(entries[i].key, seed);
            buckets[hashes[i] % n].push_back(i);
        }
        std::vector<std::size_t> order(n);
        for (std::size_t b = 0; b < n; ++b) order[b] = b;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return buckets[a].size() > buckets[b].size();
        });
        displacements.assign(n, 0);
        slot_of.assign(n, -1);
        std::vector<bool> taken(n, false);
        bool ok = true;
        for (std::size_t b : order) {
            if (buckets[b].empty()) break;
            bool placed = false;
            for (std::uint32_t d = 1; d < 100000 && !placed; ++d) {
                std::vector<std::size_t> slots;
                bool clash = false;
                for (std::size_t i : buckets[b]) {
                    std::size_t s = asset_slot_hash(hashes[i], d) % n;
                    if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
                        clash = true;
                        break;
                    }
                    slots.push_back(s);
                }
                if (clash) continue;
                for (std::size_t k = 0; k < slots.size(); ++k) {
                    taken[slots[k]] = true;
                    slot_of[buckets[b][k]] = static_cast<int>(slots[k]);
                }
                displacements[b] = d;
                placed = true;
            }
            if (!placed) {
                ok = false;
                break;
            }
        }
        if (ok) return true;
    }
    return false;
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pack_page <page folder> <output.cpp>\n");
        return 2;
    }
    const fs::path root = argv[1];
    std::vector<Entry> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        Entry e;
        e.key = "/" + fs::relative(it->path(), root).generic_string();
        auto plain = read_all(it->path());
        e.plain_size = plain.size();
        if (!compress(plain, e.packed)) {
            std::fprintf(stderr, "pack_page: cannot compress %s\n", e.key.c_str());
            return 1;
        }
        entries.push_back(std::move(e));
    }
    if (ec) {
        std::fprintf(stderr, "pack_page: cannot read %s: %s\n", root.c_str(), ec.message().c_str());
        return 1;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    if (std::none_of(entries.begin(), entries.end(),
                     [](const Entry& e) { return e.key == "/index.html"; })) {
        std::fprintf(stderr, "pack_page: %s has no index.html\n", root.c_str());
        return 1;
    }

    std::uint64_t seed = 0;
    std::vector<std::uint32_t> displacements;
    std::vector<int> slot_of;
    if (!build_hash(entries, seed, displacements, slot_of)) {
        std::fprintf(stderr, "pack_page: no perfect hash found\n");
        return 1;
    }

    std::ostringstream out;
    out << "// Generated by tools/pack_page from " << root.generic_string()
        << "; do not edit.\n#include \"context/embedded_assets.hpp\"\n\n"
        << "namespace kp::context::generated {\nnamespace {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "// " << entries[i].key << "\nconst unsigned char kData" << i << "[] = {";
        for (std::size_t k = 0; k < entries[i].packed.size(); ++k) {
            if (k % 24 == 0) out << "\n";
            out << static_cast<unsigned>(entries[i].packed[k]) << ",";
        }
        out << "0};\n";
    }
    std::vector<std::size_t> by_slot(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) by_slot[slot_of[i]] = i;
    out << "const PackedAsset kSlots[] = {\n";
    for (std::size_t s = 0; s < entries.size(); ++s) {
        const Entry& e = entries[by_slot[s]];
        out << "    {" << cpp_string(e.key) << ", kData" << by_slot[s] << ", " << e.packed.size()
            << ", " << e.plain_size << "},\n";
    }
    out << "};\nconst std::uint32_t kDisplacements[] = {";
    for (auto d : displacements) out << d << ",";
    out << "};\n}  // namespace\n\nPackedAssetIndex packed_page_index() {\n"
        << "    return {kSlots, kDisplacements, " << seed << "ULL};\n}\n\n"
        << "}  // namespace kp::context::generated\n";

    const fs::path target = argv[2];
    const fs::path tmp = target.string() + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary);
        f << out.str();
        if (!f) {
            std::fprintf(stderr, "pack_page: cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    fs::rename(tmp, target, ec);
    if (ec) {
        std::fprintf(stderr, "pack_page: cannot write %s\n", target.c_str());
        return 1;
    }
    return 0;
}

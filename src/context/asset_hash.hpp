#pragma once
// The hash shared by the page packer (build time) and the asset lookup (run time).
#include <cstdint>
#include <string_view>

namespace kp::context {

// FNV-1a over the key, started from the seed, with a final avalanche so that small seeds
// already give independent functions.
constexpr std::uint64_t asset_hash(std::string_view key, std::uint64_t seed) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
    for (char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// The slot of a key from its hash and its bucket's displacement: a cheap remix, so that a
// lookup walks the key only once.
constexpr std::uint64_t asset_slot_hash(std::uint64_t key_hash, std::uint32_t displacement) {
    std::uint64_t h = key_hash ^ (static_cast<std::uint64_t>(displacement) * 0x9e3779b97f4a7c15ULL);
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 29;
    return h;
}

}  // namespace kp::context

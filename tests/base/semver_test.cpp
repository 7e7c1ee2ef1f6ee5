/*
 * Tests parse_semantic_version and compare_versions. Parsing yields major, minor and patch as
 * unsigned 64-bit numbers, plus the dot-separated pre-release and build identifiers as lists of
 * strings. Any text outside the strict form yields an error naming the part being read. The
 * ranking test compares every pair in a list held in ascending order. The last test uses the
 * comparison to decide whether a published version is newer than 3.0.1.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/semver.hpp"

namespace kp {
namespace {

TEST(SemanticVersion, ReadsNumbersAndIdentifierLists) {
    // The major value is UINT64_MAX, the largest accepted. The build identifier "007" keeps its
    // leading zeros, which a numeric pre-release identifier may not have.
    auto v = parse_semantic_version("18446744073709551615.0.10-rc.1.x-y+build.007");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->major, 18446744073709551615u);
    EXPECT_EQ(v->minor, 0u);
    EXPECT_EQ(v->patch, 10u);
    EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1", "x-y"}));
    EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));

    auto only_build = parse_semantic_version("1.2.3+0");
    ASSERT_TRUE(only_build);
    EXPECT_TRUE(only_build->pre.empty());
    EXPECT_EQ(only_build->build, (std::vector<std::string>{"0"}));
}

TEST(SemanticVersion, RefusesAnythingOutsideTheStrictForm) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "unexpected end of input while parsing major version number"},
        {"v3.1.0", "unexpected character 'v' while parsing major version number"},
        {"3.1", "unexpected end of input after minor version number"},
        {"3", "unexpected end of input after major version number"},
        {"3..1", "unexpected character '.' while parsing minor version number"},
        {"03.0.1", "invalid leading zero in major version number"},
        {"3.00.1", "invalid leading zero in minor version number"},
        {"3.0.1.4", "unexpected character '.' after patch version number"},
        {" 3.0.1", "unexpected character ' ' while parsing major version number"},
        {"3.0.1 ", "unexpected character ' ' after patch version number"},
        {"3.0.1\n", "unexpected byte 0x0a after patch version number"},
        {"18446744073709551616.0.0", "value of major version number exceeds 18446744073709551615"},
        {"3.0.1-", "empty identifier in pre-release"},
        {"3.0.1-rc..1", "empty identifier in pre-release"},
        {"3.0.1-rc.01", "invalid leading zero in pre-release identifier 01"},
        {"3.0.1-rc_1", "unexpected character '_' after pre-release"},
        {"3.0.1+", "empty identifier in build metadata"},
        {"3.0.1+a.", "empty identifier in build metadata"},
        {"3.0.1+a+b", "unexpected character '+' after build metadata"},
        {"3.0.1-\xc3\xa9", "unexpected byte 0xc3 in pre-release"},
    };
    for (const auto& c : cases) {
        auto v = parse_semantic_version(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error(), c.error) << c.text;
    }
}

// Each row ranks strictly below the next.
TEST(SemanticVersion, RanksInPrecedenceOrder) {
    // Numeric pre-release identifiers rank by value and below alphanumeric ones. A shorter
    // identifier list ranks below a longer one with the same start, and a release ranks above its
    // pre-releases. Build metadata also ranks: "1.0.0" is below "1.0.0+0", and "+1" is below
    // "+01", which is below "+001", which is below "+2".
    const char* ascending[] = {
        "1.0.0-0",
        "1.0.0-1",
        "1.0.0-2",
        "1.0.0-10",
        "1.0.0-alpha",
        "1.0.0-alpha.1",
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0",
        "1.0.0+0",
        "1.0.0+1",
        "1.0.0+01",
        "1.0.0+001",
        "1.0.0+2",
        "1.0.0+10",
        "1.0.0+10.a",
        "1.0.0+A",
        "1.0.0+a",
        "1.0.0+a.0",
        "1.0.1-0",
        "1.0.1",
        "1.1.0",
        "1.10.0",
        "2.0.0",
        "18446744073709551615.0.0",
    };
    // Every ordered pair is checked, including each row against itself for equality, so the
    // expected result is simply i <=> j on the positions. A row placed out of order fails many
    // pairs at once.
    const std::size_t n = std::size(ascending);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            auto a = parse_semantic_version(ascending[i]);
            auto b = parse_semantic_version(ascending[j]);
            ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
            EXPECT_EQ(compare_versions(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
        }
    }
}

TEST(SemanticVersion, AgainstTheCurrentRelease) {
    struct Case {
        const char* latest;
        bool newer;
    } cases[] = {
        {"3.0.2", true},      {"3.1.0", true},   {"4.0.0", true},     {"3.0.2-beta.1", true},
        {"4.0.0-rc.1", true}, {"3.0.1+7", true}, {"3.0.1", false},    {"3.0.1-rc.1", false},
        {"3.0.0", false},     {"2.9.9", false},  {"3.0.0+99", false},
    };
    auto current = parse_semantic_version("3.0.1");
    ASSERT_TRUE(current);
    for (const auto& c : cases) {
        auto latest = parse_semantic_version(c.latest);
        ASSERT_TRUE(latest) << c.latest;
        // A version counts as newer only when it ranks strictly above 3.0.1. "3.0.1+7" is newer
        // because build metadata ranks, while "3.0.0+99" is not because its patch is lower.
        EXPECT_EQ(compare_versions(*latest, *current) > 0, c.newer) << c.latest;
    }
}

}  // namespace
}  // namespace kp

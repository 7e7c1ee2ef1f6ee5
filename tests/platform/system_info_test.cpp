// What the usage report learns about the machine: the readings of the system's texts and the
// Linux answers themselves.
#include <gtest/gtest.h>

#include "platform/linux/system_info_text.hpp"
#include "platform/system_info.hpp"
#include "test_support.hpp"

namespace kp::platform {
namespace {

using Zone = std::optional<std::string>;

// Expected readings of TZ: a leading colon is dropped, an empty value or a bare colon means UTC,
// and a path into zoneinfo (its posix folder included) gives the name after it; other paths, rule
// texts, relative paths, doubled slashes and trailing spaces give no zone.
TEST(ZoneTexts, TzValues) {
    struct Case {
        const char* tz;
        Zone zone;
    } cases[] = {
        {"Europe/Berlin", "Europe/Berlin"},
        {":America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
        {"Etc/GMT+5", "Etc/GMT+5"},
        {"UTC", "UTC"},
        {"", "UTC"},
        {":", "UTC"},
        {":/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
        {"/usr/share/zoneinfo/posix/Asia/Tokyo", "Asia/Tokyo"},
        {"/etc/mytime", std::nullopt},
        {"CET-1CEST,M3.5.0,M10.5.0/3", std::nullopt},
        {"<+03>-3", std::nullopt},
        {"../etc/passwd", std::nullopt},
        {"Europe//Berlin", std::nullopt},
        {"Europe/Berlin ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(zone_from_tz_value(c.tz), c.zone) << c.tz;
}

TEST(ZoneTexts, TimezoneFileAndLocaltimeLink) {
    struct FileCase {
        const char* content;
        Zone zone;
    } files[] = {
        {"Europe/Lisbon\n", "Europe/Lisbon"},
        {"  Europe/Lisbon \r\nignored\n", "Europe/Lisbon"},
        {"", std::nullopt},
        {"\nEurope/Lisbon\n", std::nullopt},
        {"not a zone\n", std::nullopt},
    };
    // Only the first line counts, trimmed of spaces and the carriage return; a blank first line
    // gives nothing even when a zone follows.
    for (const auto& c : files) EXPECT_EQ(zone_from_timezone_file(c.content), c.zone) << c.content;

    struct LinkCase {
        const char* target;
        Zone zone;
    } links[] = {
        {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
        {"../usr/share/zoneinfo/Pacific/Auckland", "Pacific/Auckland"},
        {"/usr/share/zoneinfo/right/UTC", "UTC"},
        {"/usr/share/zoneinfo/", std::nullopt},
        {"/usr/share/myzoneinfo/Europe/Berlin", std::nullopt},
        {"/etc/localtime.bak", std::nullopt},
    };
    // A relative target and a right/ folder are accepted; a target that ends at the zoneinfo
    // folder, or lies in a folder of another name, gives no zone.
    for (const auto& c : links) EXPECT_EQ(zone_from_localtime_target(c.target), c.zone) << c.target;
}

TEST(VersionText, SystemNameAndRelease) {
    // With an empty release the joining space is left out, and with both parts empty the text is
    // empty.
    EXPECT_EQ(version_text_from_uname("Linux", "6.1.0-18-amd64"), "Linux 6.1.0-18-amd64");
    EXPECT_EQ(version_text_from_uname("Linux", ""), "Linux");
    EXPECT_EQ(version_text_from_uname("", ""), "");
}

TEST(SystemInfo, LinuxAnswers) {
    EXPECT_EQ(platform_name(), "linux");
    auto version = system_version_text();
    ASSERT_TRUE(version);
    EXPECT_TRUE(version->starts_with("Linux ")) << *version;
    {
        // Each ScopedEnv block puts TZ back when it ends, so the second block sees only its own
        // value.
        test::ScopedEnv tz("TZ", ":Australia/Perth");
        EXPECT_EQ(system_time_zone_name(), "Australia/Perth");
    }
    {
        // A rule text names no zone: the system's files decide, and what they give is a name.
        test::ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
        // The answer is optional here: where the files name no zone, nothing is checked.
        if (auto zone = system_time_zone_name()) {
            EXPECT_TRUE(is_zone_name(*zone)) << *zone;
        }
    }
}

TEST(SystemInfo, RandomBytesDiffer) {
    unsigned char a[16] = {}, b[16] = {};
    ASSERT_TRUE(fill_random_bytes(a, sizeof a));
    ASSERT_TRUE(fill_random_bytes(b, sizeof b));
    // Sixteen random bytes each: two equal draws come with odds of 1 in 2^128, so a match points
    // at a fixed fill.
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), 16),
              std::string(reinterpret_cast<char*>(b), 16));
}

}  // namespace
}  // namespace kp::platform

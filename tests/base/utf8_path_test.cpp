// Paths come from UTF-8 text and go back to it through one helper, with non-ASCII names (a
// user called "Jürgen Ørsted") on the real file system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/utf8_path.hpp"
#include "core/config_store.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

namespace fs = std::filesystem;

TEST(Utf8Path, NamesSurviveTheRoundTrip) {
    const char* names[] = {
        "Jürgen Ørsted",
        "C:/Users/Jürgen Ørsted/AppData/Roaming/korvana-printer/config.json",
        "設定/レシート.bin",
        "emoji 🧾 and a combining e\xCC\x81",
        "",
    };
    for (const char* name : names) EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name) << name;
    // Composed paths keep every component as it was written.
    const fs::path joined = path_from_utf8("Jürgen Ørsted") / path_from_utf8("thermal_print_1.bin");
    EXPECT_EQ(path_to_utf8(joined.filename()), "thermal_print_1.bin");
    EXPECT_EQ(path_to_utf8(joined.parent_path()), "Jürgen Ørsted");
    // Linux names may be any bytes: those that are no UTF-8 are kept as they are.
    EXPECT_EQ(path_to_utf8(path_from_utf8("caf\xE9")), "caf\xE9");
}

TEST(Utf8Path, FilesWithNonAsciiNamesAreMadeFoundAndRemoved) {
    test::TempDir tmp;
    const std::string folder = path_to_utf8(tmp.path()) + "/Jürgen Ørsted";
    const std::string file = folder + "/🧾 Küche.bin";
    ASSERT_TRUE(fs::create_directories(path_from_utf8(folder)));
    std::ofstream(path_from_utf8(file)) << "x";
    EXPECT_TRUE(fs::exists(path_from_utf8(file)));
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(path_from_utf8(folder)))
        listed.push_back(path_to_utf8(entry.path().filename()));
    EXPECT_EQ(listed, std::vector<std::string>{"🧾 Küche.bin"});
    EXPECT_TRUE(fs::remove(path_from_utf8(file)));
    EXPECT_FALSE(fs::exists(path_from_utf8(file)));
}

// The settings folder of a user with a non-ASCII name is made once, under that very name.
TEST(Utf8Path, SettingsFolderUnderANonAsciiHome) {
    test::TempDir tmp;
    const std::string roaming = path_to_utf8(tmp.path()) + "/Jürgen Ørsted/.config";
    test::ScopedEnv config_home("XDG_CONFIG_HOME", roaming);
    auto path = config_file_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, roaming + "/korvana-printer/config.json");
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(tmp.path()))
        listed.push_back(path_to_utf8(entry.path().filename()));
    EXPECT_EQ(listed, std::vector<std::string>{"Jürgen Ørsted"});
    EXPECT_TRUE(fs::is_directory(path_from_utf8(roaming + "/korvana-printer")));
}

}  // namespace
}  // namespace kp

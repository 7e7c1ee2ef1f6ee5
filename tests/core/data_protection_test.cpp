/*
 * Checks the per-user protect and unprotect pair against a temporary XDG_DATA_HOME: round trips,
 * refusal of altered, short, plain or foreign bytes, strict handling of bad key files, how the key
 * folder is chosen, and one key surviving concurrent first use. Each test starts with
 * XDG_DATA_HOME pointing at a fresh empty folder, so the first protect call is the one that
 * creates the key file. The tests then look at that file's size, mode and neighbours directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "platform/data_protection.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

namespace fs = std::filesystem;
using platform::protect_for_current_user;
using platform::unprotect_for_current_user;

// data_ must be declared before xdg_ because members are built in declaration order and xdg_ reads
// data_.str().
class DataProtection : public ::testing::Test {
  protected:
    test::TempDir data_;
    test::ScopedEnv xdg_{"XDG_DATA_HOME", data_.str()};
    fs::path folder() const { return data_.path() / "korvana-printer"; }
    fs::path key_file() const { return folder() / "protection.key"; }
};

// Returns the permission bits plus setuid, setgid and sticky; a failed stat is recorded as a test
// failure and yields 0 from the zeroed struct.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST_F(DataProtection, RoundTripWithAPrivateKeyFile) {
    const std::string plain = "secret \xC3\xA9 key";
    auto first = protect_for_current_user(plain);
    ASSERT_TRUE(first.has_value()) << first.error();
    // The protected bytes must not show the plain text in the clear.
    EXPECT_EQ(first->find("secret"), std::string::npos);
    EXPECT_EQ(unprotect_for_current_user(*first), plain);
    // A fresh nonce every time.
    auto second = protect_for_current_user(plain);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*first, *second);
    EXPECT_EQ(unprotect_for_current_user(*second), plain);
    // An empty input is valid and round-trips to empty; value() throws if protecting fails.
    EXPECT_EQ(unprotect_for_current_user(protect_for_current_user("").value()), "");

    // The first call creates a 32-byte key that only the owner can read and write, in a folder
    // only the owner can enter.
    EXPECT_EQ(fs::file_size(key_file()), 32u);
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(mode_of(folder()), 0700u);
    // Nothing but the key is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(DataProtection, ForeignTamperedAndShortBytesDoNotUnprotect) {
    auto mine = protect_for_current_user("secret");
    ASSERT_TRUE(mine.has_value());
    std::string tampered = *mine;
    // Flipping a single bit must make unprotect refuse the bytes rather than return altered text.
    tampered.back() = static_cast<char>(tampered.back() ^ 1);
    EXPECT_EQ(unprotect_for_current_user(tampered), std::nullopt);
    EXPECT_EQ(unprotect_for_current_user(mine->substr(0, 20)), std::nullopt);
    EXPECT_EQ(unprotect_for_current_user("plain text that is long enough to hold a nonce and tag"),
              std::nullopt);

    test::TempDir other;
    test::ScopedEnv env("XDG_DATA_HOME", other.str());
    // No key yet: nothing unprotects, and reading does not create one.
    EXPECT_EQ(unprotect_for_current_user(*mine), std::nullopt);
    EXPECT_FALSE(fs::exists(other.path() / "korvana-printer" / "protection.key"));
    // Once this folder has its own key, the old value still fails because it was made under the
    // first key.
    ASSERT_TRUE(protect_for_current_user("x").has_value());
    EXPECT_EQ(unprotect_for_current_user(*mine), std::nullopt);
}

TEST_F(DataProtection, BadKeyFilesAreErrorsAndAreNeverReplaced) {
    fs::create_directories(folder());
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {{"short", std::string(31, 'k')}, {"long", std::string(33, 'k')}, {"empty", ""}};
    for (const auto& c : cases) {
        test::write_file(key_file(), c.content);
        auto result = protect_for_current_user("secret");
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_NE(result.error().find("protection.key has "), std::string::npos) << result.error();
        EXPECT_EQ(test::read_file(key_file()), c.content) << c.name;
    }
    fs::remove(key_file());
    // A directory in the key's place is reported, not removed or replaced.
    fs::create_directory(key_file());
    auto unreadable = protect_for_current_user("secret");
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_NE(unreadable.error().find("is not a regular file"), std::string::npos)
        << unreadable.error();
}

// XDG_DATA_HOME names a regular file, so its subfolder cannot be made; the exact text, including
// the system's message, is checked.
TEST_F(DataProtection, FolderThatCannotBeMadeIsAnError) {
    test::write_file(data_.path() / "file", "x");
    test::ScopedEnv env("XDG_DATA_HOME", (data_.path() / "file").string());
    auto result = protect_for_current_user("secret");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Could not create the data protection folder " +
                                  (data_.path() / "file" / "korvana-printer").string() +
                                  ": Not a directory (os error 20)");
}

// An unset, empty or relative XDG_DATA_HOME is ignored and the key goes under HOME/.local/share;
// each iteration overrides the fixture's folder, so that folder must stay empty.
TEST_F(DataProtection, KeyFolderFollowsXdgDataHomeElseHome) {
    test::TempDir home;
    test::ScopedEnv home_env("HOME", home.str());
    for (std::optional<std::string> xdg :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative/dir")}) {
        test::ScopedEnv env("XDG_DATA_HOME", xdg);
        ASSERT_TRUE(protect_for_current_user("x").has_value());
    }
    EXPECT_TRUE(fs::is_regular_file(home.path() / ".local/share/korvana-printer/protection.key"));
    EXPECT_FALSE(fs::exists(key_file()));
}

// Sixteen threads protect at once with no key present; every value must then decrypt with the
// single key left, so no thread may end up holding a key that another replaced.
TEST_F(DataProtection, ConcurrentFirstUseEndsWithOneKey) {
    constexpr int kThreads = 16;
    std::vector<std::string> results(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            auto r = protect_for_current_user("secret " + std::to_string(i));
            if (r)
                results[i] = *r;
            else
                errors[i] = r.error();
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(errors[i], "") << i;
        EXPECT_EQ(unprotect_for_current_user(results[i]), "secret " + std::to_string(i)) << i;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kp

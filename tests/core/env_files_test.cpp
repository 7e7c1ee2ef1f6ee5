/*
 * Tests how .env files are found, trusted, parsed and merged into what env_get returns. The tests
 * expect real environment variables to win, and values loaded from files to fill an overlay;
 * clear_env_overlay_for_tests empties that overlay so each load starts fresh. Candidates are tried
 * in a fixed order. A file that loads completely ends the search, while a file with a bad line
 * gives the lines before it and lets the next candidate be read, with earlier values kept. A
 * separate table drives parse_env_text directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "core/env_files.hpp"
#include "core/env_parse.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Runs in a fresh working folder T/w/x/y with the variables under test unset.
class EnvFiles : public ::testing::Test {
  protected:
    // The old directory is saved so TearDown can return to it before tmp_ is destroyed; the
    // overlay is cleared on both sides so no test sees another's loaded values.
    void SetUp() override {
        old_cwd_ = fs::current_path();
        cwd_ = tmp_.path() / "w" / "x" / "y";
        fs::create_directories(cwd_);
        fs::current_path(cwd_);
        clear_env_overlay_for_tests();
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        clear_env_overlay_for_tests();
    }
    TempDir tmp_;
    fs::path cwd_, old_cwd_;
    // Starting each variable unset means any value seen came from a file or from the test's own
    // override.
    ScopedEnv domain_{"DOMAIN_URL", std::nullopt};
    ScopedEnv a_{"KP_TEST_A", std::nullopt};
    ScopedEnv b_{"KP_TEST_B", std::nullopt};
};

TEST_F(EnvFiles, CandidatesComeInTheirFixedOrder) {
    // The list holds the working folder, its parent, a subfolder named like the native project
    // folder, that project folder and its parent; the upward walk is not part of it.
    const fs::path native(KP_NATIVE_PROJECT_DIR);
    std::vector<fs::path> expected = {cwd_ / ".env", cwd_ / ".." / ".env",
                                      cwd_ / native.filename() / ".env", native / ".env",
                                      native / ".." / ".env"};
    EXPECT_EQ(env_file_candidates(), expected);
}

// The file still fills variables the environment lacks, but never overrides one that is set.
TEST_F(EnvFiles, TheUsersEnvironmentWinsOverAFile) {
    ScopedEnv set("DOMAIN_URL", "https://from-env.example");
    write_file(cwd_ / ".env", "DOMAIN_URL=https://from-file.example\nKP_TEST_A=1\n");
    auto url = environment_domain_url();
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "https://from-env.example");
    EXPECT_EQ(env_get("KP_TEST_A"), "1");
}

// The first file stops at the bad line: its DOMAIN_URL is kept and KP_TEST_A=no is never read. The
// parent then supplies KP_TEST_A, and its own DOMAIN_URL loses to the value already loaded.
TEST_F(EnvFiles, ABadLineKeepsEarlierLinesAndTriesTheNextCandidate) {
    write_file(cwd_ / ".env",
               "DOMAIN_URL=https://first.example\nthis line is wrong\nKP_TEST_A=no\n");
    write_file(cwd_ / ".." / ".env", "KP_TEST_A=from-parent\nDOMAIN_URL=https://second.example\n");
    auto url = environment_domain_url();
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "https://first.example");
    EXPECT_EQ(env_get("KP_TEST_A"), "from-parent");
}

// The parent is a fixed candidate and loads completely, so the search ends before the walk could
// reach the grandparent.
TEST_F(EnvFiles, AParentFileStopsTheSearchBeforeTheUpwardWalk) {
    write_file(cwd_ / ".." / ".env", "KP_TEST_A=parent\n");
    write_file(cwd_ / ".." / ".." / ".env", "KP_TEST_B=grandparent\n");
    load_env_files();
    EXPECT_EQ(env_get("KP_TEST_A"), "parent");
    EXPECT_FALSE(env_get("KP_TEST_B"));
}

// No fixed candidate exists here, so only the walk up from the working folder can find T/w/.env.
TEST_F(EnvFiles, TheUpwardWalkFindsAFileTwoFoldersUp) {
    write_file(tmp_.path() / "w" / ".env", "KP_TEST_B=two-up\n");
    load_env_files();
    EXPECT_EQ(env_get("KP_TEST_B"), "two-up");
}

// A directory at a candidate path is passed over like a missing file.
TEST_F(EnvFiles, AFolderNamedDotEnvIsSkipped) {
    fs::create_directory(cwd_ / ".env");
    write_file(cwd_ / ".." / ".env", "KP_TEST_A=next\n");
    load_env_files();
    EXPECT_EQ(env_get("KP_TEST_A"), "next");
}

// Unset gives an error saying where to put the file; set but empty counts as present and returns
// an empty string.
TEST_F(EnvFiles, MissingAndEmptyDomainUrl) {
    auto missing = environment_domain_url();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "DOMAIN_URL environment variable is required. Please create a .env file in the "
              "project root or " +
                  native_project_dir_name() + " directory.");
    write_file(cwd_ / ".env", "DOMAIN_URL=\n");
    auto empty = environment_domain_url();
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
}

TEST_F(EnvFiles, AValueThatIsNotUnicodeCountsAsUnset) {
    {
        // A real environment value holding a lone byte that is not UTF-8 counts as unset, so a
        // file may supply DOMAIN_URL even though the variable is set.
        ScopedEnv bad("DOMAIN_URL", "https://caf\xE9.example");
        auto url = environment_domain_url();
        ASSERT_FALSE(url);
        EXPECT_TRUE(url.error().starts_with("DOMAIN_URL environment variable is required."));
        write_file(cwd_ / ".env", "DOMAIN_URL=https://from-file.example\n");
        url = environment_domain_url();
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(*url, "https://from-file.example");
    }
    // A file that is not UTF-8 is not complete: the next candidate is read too.
    clear_env_overlay_for_tests();
    // The bad byte makes the first file incomplete: DOMAIN_URL before it stays, and KP_TEST_A
    // comes from the parent.
    write_file(cwd_ / ".env", "DOMAIN_URL=https://first.example\nKP_TEST_A=caf\xE9\n");
    write_file(cwd_ / ".." / ".env", "KP_TEST_A=next\n");
    load_env_files();
    EXPECT_EQ(env_get("DOMAIN_URL"), "https://first.example");
    EXPECT_EQ(env_get("KP_TEST_A"), "next");
}

// A file someone else could have written is not read, and is named in the log once; the search
// goes on as if it were not there.
TEST_F(EnvFiles, OnlyFilesNoOneElseCanChangeAreRead) {
    // Giving a file to another user takes root over that user: real root, or a user namespace
    // that maps other users too (scripts/offline maps the user's subordinate ids). Root in name
    // only, as under a bare `unshare -r`, is refused.
    constexpr uid_t kOther = 12345;
    // chown on a throwaway file tests whether files can be given to another user; if not, the
    // whole table is skipped instead of failing.
    const fs::path probe = tmp_.path() / "probe";
    write_file(probe, "");
    if (::chown(probe.c_str(), kOther, 0) != 0) {
        const int err = errno;
        GTEST_SKIP() << "needs root over another user to give it files (chown to uid " << kOther
                     << ": " << std::strerror(err) << ")";
    }
    // A world-writable folder, used as the target of the linked case.
    const fs::path shared = tmp_.path() / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 0777);
    struct Case {
        const char* what;
        mode_t file_mode, folder_mode;
        uid_t file_owner, folder_owner;
        bool linked;         // .env is a link to a file in a folder anyone can write to
        const char* reason;  // none when the file is read
    } cases[] = {
        {"0644 in 0755", 0644, 0755, 0, 0, false, nullptr},
        {"0600 in 0700", 0600, 0700, 0, 0, false, nullptr},
        {"file group-writable", 0664, 0755, 0, 0, false, "others can write to it"},
        {"file writable by all", 0646, 0755, 0, 0, false, "others can write to it"},
        {"file of another user", 0644, 0755, kOther, 0, false, "it belongs to another user"},
        {"folder group-writable", 0644, 0775, 0, 0, false, "others can write to its folder"},
        {"folder writable by all", 0644, 0777, 0, 0, false, "others can write to its folder"},
        {"sticky folder writable by all", 0644, 01777, 0, 0, false,
         "others can write to its folder"},
        {"folder of another user", 0644, 0755, 0, kOther, false,
         "its folder belongs to another user"},
        {"link into a folder anyone can write to", 0644, 0755, 0, 0, true,
         "others can write to its folder"},
    };
    // Each case gets its own subfolder c1, c2 and so on, so the modes and owners set for one case
    // cannot affect the next.
    int n = 0;
    for (const auto& c : cases) {
        clear_env_overlay_for_tests();
        const fs::path dir = cwd_ / ("c" + std::to_string(++n));
        fs::create_directory(dir);
        // In the linked case dir/.env is a symlink into shared, while dir itself is 0755; the
        // expected refusal shows the folder check applies to the target's folder.
        const fs::path real = c.linked ? shared / ("env" + std::to_string(n)) : dir / ".env";
        write_file(real, "KP_TEST_A=read\n");
        if (c.linked) fs::create_symlink(real, dir / ".env");
        // real is the file itself, not the link, so chmod and chown change the target.
        ASSERT_EQ(::chmod(real.c_str(), c.file_mode), 0) << c.what;
        ASSERT_EQ(::chown(real.c_str(), c.file_owner, 0), 0) << c.what;
        ASSERT_EQ(::chmod(dir.c_str(), c.folder_mode), 0) << c.what;
        ASSERT_EQ(::chown(dir.c_str(), c.folder_owner, 0), 0) << c.what;
        fs::current_path(dir);

        // Loading twice under capture checks that a refused file is named once, not once per load.
        test::StdoutCapture capture;
        load_env_files();
        load_env_files();
        fs::current_path(cwd_);
        const auto lines = capture.lines();
        const auto named = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("Skipped ");
        });
        if (c.reason == nullptr) {
            EXPECT_EQ(env_get("KP_TEST_A"), "read") << c.what;
            EXPECT_EQ(named, 0) << c.what;
        } else {
            EXPECT_FALSE(env_get("KP_TEST_A")) << c.what;
            EXPECT_EQ(named, 1) << c.what;
            EXPECT_TRUE(capture.contains("Skipped " + (dir / ".env").string() + ": " + c.reason))
                << c.what;
        }
    }
}

// Each case gives the text, the variables expected, and whether parsing reached the end.
// Incomplete cases keep the lines before the error and stop there: A=1 is kept, but C=3 after
// 1BAD=2 is not.
TEST(EnvParse, LineSyntax) {
    struct Case {
        const char* text;
        std::map<std::string, std::string> vars;
        bool complete;
    } cases[] = {
        {"A=1\n\n# comment\n  B = two words  \n", {{"A", "1"}, {"B", "two words"}}, true},
        {"export A=x\nexport\tB=y", {{"A", "x"}, {"B", "y"}}, true},
        {"A='single $HOME #kept' # note", {{"A", "single $HOME #kept"}}, true},
        {"A=\"line\\nbreak \\\"q\\\"\"", {{"A", "line\nbreak \"q\""}}, true},
        {"A=base\nB=${A}/x\nC=$A-y", {{"A", "base"}, {"B", "base/x"}, {"C", "base-y"}}, true},
        {"A=value # trailing comment", {{"A", "value"}}, true},
        {"A=val#ue", {{"A", "val#ue"}}, true},
        {"A.b_c=1\r\n", {{"A.b_c", "1"}}, true},
        {"A=1\n1BAD=2\nC=3", {{"A", "1"}}, false},
        {"A=1\nB=caf\xE9\nC=3", {{"A", "1"}}, false},
        {"A=\"unterminated", {}, false},
        {"NAME only", {}, false},
        {"=value", {}, false},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> got;
        // Lets ${A} and $A expand from values parsed earlier in the same text, as the B and C case
        // needs.
        auto lookup = [&](std::string_view n) -> std::optional<std::string> {
            auto it = got.find(std::string(n));
            if (it == got.end()) return std::nullopt;
            return it->second;
        };
        // try_emplace keeps the first value given for a name.
        bool complete = parse_env_text(c.text, lookup, [&](std::string n, std::string v) {
            got.try_emplace(std::move(n), std::move(v));
        });
        EXPECT_EQ(complete, c.complete) << c.text;
        EXPECT_EQ(got, c.vars) << c.text;
    }
}

}  // namespace
}  // namespace kp

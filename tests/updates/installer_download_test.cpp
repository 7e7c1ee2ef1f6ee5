/*
 * Tests the download_update command, mostly through call_command, against a plain local HTTP
 * server and, for redirect cases, a TLS server. Each test gets its own temporary home whose
 * Downloads folder comes from XDG_DOWNLOAD_DIR. Tests check the JSON reply, the files left in that
 * folder, their bytes and the log lines. Other tests cover how a requested name becomes one saved
 * file, how failures leave an earlier file untouched, a size cap, concurrent downloads of the same
 * name, and the open_downloads_folder command with an xdg-open replaced by a script found through
 * PATH.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "command_call.hpp"
#include "local_server.hpp"
#include "test_support.hpp"
#include "test_tls.hpp"

#include "updates/installer_download.hpp"

namespace kp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::call_command;
using test::LocalServer;
using test::logged_messages;

// The explicit length 19 keeps the embedded NUL byte and everything after it; without it the
// string would end at the NUL.
const std::string kInstaller = std::string("MZ\0\x90installer bytes", 19);

// A Downloads folder of its own for each test.
class InstallerDownload : public ::testing::Test {
  protected:
    // Members are built in declaration order: the temp home, then the path inside it, then the
    // environment override that uses that path, then the server.
    test::TempDir home;
    fs::path downloads = home.path() / "Downloads";
    // The Downloads folder itself is not created here; tests that need an earlier file create it,
    // and the others leave it to the download.
    test::ScopedEnv download_dir{"XDG_DOWNLOAD_DIR", downloads.string()};
    LocalServer server{[](httplib::Server& s) {
        s.Get("/setup.exe", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kInstaller, "application/octet-stream");
        });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/setup.exe");
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("no such file", "text/plain");
        });
        s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
            test::respond_with_broken_body(res);
        });
        // A 4096-byte body, used for the size-cap test and as the second, different body in the
        // concurrent test.
        s.Get("/large", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(4096, 'x'), "application/octet-stream");
        });
    }};

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        // Returns an empty list when the folder does not exist, so tests that expect nothing saved
        // pass whether or not the download created the folder.
        if (!fs::exists(downloads)) return names;
        for (const auto& e : fs::directory_iterator(downloads))
            names.push_back(e.path().filename().string());
        // Sorted so that comparisons do not depend on the order of directory iteration.
        std::sort(names.begin(), names.end());
        return names;
    }
    CommandResult download(const std::string& url, const std::string& filename) {
        return call_command("download_update", json{{"downloadUrl", url}, {"filename", filename}});
    }
};

TEST_F(InstallerDownload, SavesOnlyTheLastNameComponentInDownloads) {
    struct Case {
        const char* filename;
        const char* saved_as;
    } cases[] = {
        {"KorvanaSetup.exe", "KorvanaSetup.exe"},
        {"installers/3.1/KorvanaSetup.exe", "KorvanaSetup.exe"},
        {"../../KorvanaSetup.exe", "KorvanaSetup.exe"},
        {"/etc/KorvanaSetup.exe", "KorvanaSetup.exe"},
        {"C:\\Users\\ana\\KorvanaSetup.exe", "KorvanaSetup.exe"},
        {"..\\..\\Korvana Setup (1).exe", "Korvana Setup (1).exe"},
        {".hidden", ".hidden"},
    };
    // Both forward slashes and backslashes count as separators, and only the final component is
    // kept, even after .. or an absolute or drive-letter prefix.
    for (const auto& c : cases) {
        // Deletes the folder between cases so files() shows only this case's file.
        fs::remove_all(downloads);
        clear_log_for_tests();
        auto reply = download(server.url("/setup.exe"), c.filename);
        ASSERT_TRUE(reply) << c.filename << ": " << reply.error();
        const std::string target = (downloads / c.saved_as).string();
        // The reply echoes the filename exactly as given, while file_path is the folder joined
        // with the cleaned name.
        EXPECT_EQ(
            reply->text(),
            json({{"file_path", target}, {"filename", c.filename}, {"success", true}}).dump());
        EXPECT_EQ(files(), std::vector<std::string>{c.saved_as}) << c.filename;
        EXPECT_EQ(test::read_file(target), kInstaller);
        EXPECT_EQ(logged_messages(),
                  (std::vector<std::string>{"Downloading update from: " + server.url("/setup.exe"),
                                            "Update downloaded to: " + target}));
    }
}

TEST_F(InstallerDownload, NamesWithoutAFinalComponentSaveNothing) {
    const char* names[] = {"",
                           ".",
                           "..",
                           "installers/",
                           "a/..",
                           "a\\.",
                           "bad\x01name.exe",
                           "tab\tname",
                           "del\x7f",
                           "next\xc2\x85line"};
    // Each name either has no usable final component (empty, dot, dot-dot, a trailing separator, a
    // path ending in a dot component) or contains control characters; all of them are refused at
    // save time.
    for (const char* name : names) {
        clear_log_for_tests();
        auto reply = download(server.url("/setup.exe"), name);
        ASSERT_FALSE(reply) << name;
        EXPECT_TRUE(reply.error().starts_with("Failed to save update file: ")) << reply.error();
        EXPECT_TRUE(files().empty()) << name;
        // Only the start line is logged, so the refusal itself is not logged.
        EXPECT_EQ(logged_messages().size(), 1u) << name;
    }
}

TEST_F(InstallerDownload, AFolderPathThatIsNotUtf8IsShownWithReplacementCharacters) {
    // The 0xff byte makes the folder name invalid UTF-8; the file must still be written at exactly
    // this byte path.
    const fs::path odd = home.path() / "D\xffwn";
    // This override is destroyed before the fixture's, so the fixture's value comes back after the
    // test.
    test::ScopedEnv dir("XDG_DOWNLOAD_DIR", odd.string());
    auto reply = download(server.url("/setup.exe"), "KorvanaSetup.exe");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(test::read_file(odd / "KorvanaSetup.exe"), kInstaller);
    const json shown = json::parse(reply->text());
    // Only the displayed path is converted lossily: the bad byte shows up as the
    // replacement-character sequence, while the file on disk keeps the raw name.
    EXPECT_EQ(shown["file_path"], (home.path() / "D\xef\xbf\xbdwn" / "KorvanaSetup.exe").string());
}

TEST_F(InstallerDownload, ReplacesAnEarlierFileAndFollowsRedirects) {
    fs::create_directories(downloads);
    test::write_file(downloads / "KorvanaSetup.exe", "old installer");
    // /moved redirects to /setup.exe, so this checks both that the redirect is followed and that
    // an existing file is overwritten.
    auto reply = download(server.url("/moved"), "KorvanaSetup.exe");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(test::read_file(downloads / "KorvanaSetup.exe"), kInstaller);
    // Exactly one file remains afterwards, so nothing else is left beside the installer.
    EXPECT_EQ(files(), std::vector<std::string>{"KorvanaSetup.exe"});
}

TEST_F(InstallerDownload, FailuresLeaveTheFolderAsItWas) {
    fs::create_directories(downloads);
    test::write_file(downloads / "KorvanaSetup.exe", "old installer");
    // Without this, the client would reject the TLS server's certificate before any redirect could
    // be checked.
    test::TrustTestAuthority trust;
    test::LocalTlsServer secure([this](httplib::Server& s) {
        s.Get("/setup.exe", [this](const httplib::Request&, httplib::Response& res) {
            // Sends the client from https to the plain http server, a downgrade the download must
            // refuse.
            res.set_redirect(server.url("/setup.exe"));
        });
    });
    const std::string closed =
        "http://127.0.0.1:" + std::to_string(test::closed_local_port()) + "/setup.exe";
    struct Case {
        const char* what;
        std::string url;
        // A 404 is not an error: the command resolves with success false. The other cases reject
        // with an error that starts with the given prefix.
        std::string rejection;  // empty: the resolved failure reply below
    } cases[] = {
        {"not found", server.url("/missing"), ""},
        {"broken-off body", server.url("/broken"), "Failed to read response bytes: "},
        {"no answer", closed, "Failed to download update: "},
        {"https to http", secure.url("/setup.exe"),
         "Failed to download update: redirect from https to http refused: " +
             server.url("/setup.exe")},
        {"not http", "ftp://127.0.0.1/setup.exe", "Failed to download update: "},
    };
    for (const auto& c : cases) {
        clear_log_for_tests();
        auto reply = download(c.url, "KorvanaSetup.exe");
        // Failures are not logged: only the start line is.
        EXPECT_EQ(logged_messages(), std::vector<std::string>{"Downloading update from: " + c.url})
            << c.what;
        if (c.rejection.empty()) {
            ASSERT_TRUE(reply) << c.what << ": " << reply.error();
            EXPECT_EQ(reply->text(),
                      R"({"error":"HTTP 404 Not Found: Not Found","success":false})");
        } else {
            ASSERT_FALSE(reply) << c.what;
            EXPECT_TRUE(reply.error().starts_with(c.rejection)) << reply.error();
        }
        // Checked for every case, so no failure may truncate or replace the earlier file before
        // the body is fully received.
        EXPECT_EQ(files(), std::vector<std::string>{"KorvanaSetup.exe"}) << c.what;
        EXPECT_EQ(test::read_file(downloads / "KorvanaSetup.exe"), "old installer") << c.what;
    }
}

TEST_F(InstallerDownload, TwoDownloadsOfOneNameLeaveOneWholeFile) {
    // These call download_update directly, not the command, and run on two threads at once, with
    // bodies of different sizes for the same name.
    auto first = std::async(std::launch::async, [&] {
        return download_update(server.url("/setup.exe"), "KorvanaSetup.exe");
    });
    auto second = std::async(std::launch::async, [&] {
        return download_update(server.url("/large"), "KorvanaSetup.exe");
    });
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    EXPECT_EQ(files(), std::vector<std::string>{"KorvanaSetup.exe"});
    const std::string saved = test::read_file(downloads / "KorvanaSetup.exe");
    // Either whole body may win, but the file must never mix the two or be cut short.
    EXPECT_TRUE(saved == kInstaller || saved == std::string(4096, 'x'));
}

TEST_F(InstallerDownload, ABodyOverTheCapSavesNothing) {
    fs::create_directories(downloads);
    test::write_file(downloads / "KorvanaSetup.exe", "old installer");
    // The third argument is a byte cap; 4096 bytes against a cap of 1024 is refused before
    // anything is written.
    auto reply = download_update(server.url("/large"), "KorvanaSetup.exe", 1024);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(),
              "Failed to read response bytes: response body exceeds the limit of 1024 bytes");
    EXPECT_EQ(files(), std::vector<std::string>{"KorvanaSetup.exe"});
    EXPECT_EQ(test::read_file(downloads / "KorvanaSetup.exe"), "old installer");
    // At the cap exactly, the file is saved.
    ASSERT_TRUE(download_update(server.url("/large"), "KorvanaSetup.exe", 4096));
    EXPECT_EQ(test::read_file(downloads / "KorvanaSetup.exe"), std::string(4096, 'x'));
}

TEST_F(InstallerDownload, NoDownloadsFolder) {
    // With XDG_DOWNLOAD_DIR and HOME both unset, no downloads folder can be worked out.
    test::ScopedEnv no_dir("XDG_DOWNLOAD_DIR", std::nullopt);
    test::ScopedEnv no_home("HOME", std::nullopt);
    auto saved = download(server.url("/setup.exe"), "KorvanaSetup.exe");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Could not find downloads directory");
    // open_downloads_folder gives the same error when no folder can be found.
    auto opened = call_command("open_downloads_folder", json::object());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Could not find downloads directory");
}

// A stand-in for xdg-open that writes each argument it gets on its own line.
class RecordingOpener {
  public:
    // Writes a shell script named xdg-open that prints each argument in brackets on its own line
    // into record_, then exits with the given code. chmod 0755 makes it executable so PATH lookup
    // can run it.
    explicit RecordingOpener(int exit_code) {
        fs::create_directories(bin_.path());
        const fs::path script = bin_.path() / "xdg-open";
        test::write_file(script,
                         "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" +
                             record_.string() + "'\nexit " + std::to_string(exit_code) + "\n");
        ::chmod(script.c_str(), 0755);
    }
    std::string bin() const { return bin_.str(); }
    std::string recorded() const {
        // "(not run)" sets "never called" apart from "called with no arguments", which would leave
        // an empty file.
        return fs::exists(record_) ? test::read_file(record_) : std::string("(not run)");
    }

  private:
    test::TempDir bin_;
    // Declared after bin_ because it is built from bin_.path(); members are built in declaration
    // order.
    fs::path record_ = bin_.path() / "args.txt";
};

TEST_F(InstallerDownload, OpensTheFolderWithTheFolderAsOneArgument) {
    // The space and the semicolon would split the path into several words, or end the command, if
    // it went through a shell.
    const fs::path spaced = home.path() / "My Downloads; and more";
    test::ScopedEnv dir("XDG_DOWNLOAD_DIR", spaced.string());
    // A nonzero exit code of 4 still gives a success reply, so the opener's exit status does not
    // turn into an error.
    for (int exit_code : {0, 4}) {
        RecordingOpener opener(exit_code);
        // The recording folder comes first in PATH, so its script is found before any real
        // xdg-open.
        test::ScopedEnv path("PATH", opener.bin() + ":/usr/bin:/bin");
        auto reply = call_command("open_downloads_folder", json::object());
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->text(), R"({"message":"Downloads folder opened","success":true})");
        // Waited for: the record is complete when the reply comes.
        EXPECT_EQ(opener.recorded(), "[" + spaced.string() + "]\n");
    }

    // A PATH holding only an empty folder means no xdg-open can be found, so the spawn fails with
    // the operating system's not-found error.
    test::TempDir empty_bin;
    test::ScopedEnv path("PATH", empty_bin.str());
    auto missing = call_command("open_downloads_folder", json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "Failed to open downloads folder: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kp

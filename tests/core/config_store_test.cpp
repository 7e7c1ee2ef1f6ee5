/*
 * Drives the settings store through the command dispatcher as the page does, and also through
 * load_config_file and write_config_file directly. Each test runs in a temporary working directory
 * with its own XDG config and data folders and DOMAIN_URL cleared, and the env overlay is cleared
 * before and after. The default record, the config path and protection keys therefore depend only
 * on the test. The cases cover first-start defaults, folder creation, usage fields kept across a
 * save, unreadable files refused or set aside, a key that never appears in the clear, a key that
 * cannot be unsealed, and a writer killed mid-write.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/dispatcher.hpp"
#include "base/clock.hpp"
#include "command_call.hpp"
#include "core/config_store.hpp"
#include "core/env_files.hpp"
#include "core/log.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Runs one named command. respond writes into the local out by reference, so the reply must arrive
// before dispatch_command returns. If it never does, the result is the "no reply" failure, and the
// EXPECT checks that the dispatcher knew the name.
CommandResult call(const std::string& name, json args) {
    CommandResult out = fail("no reply");
    CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.respond = [&out](CommandResult r) { out = std::move(r); };
    EXPECT_TRUE(test::dispatch_command(std::move(c), CommandContext{})) << name;
    return out;
}

class SettingsStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // The working directory is process-wide, so it is saved here and restored in TearDown.
        old_cwd_ = fs::current_path();
        fs::create_directories(tmp_.path() / "cwd");
        fs::current_path(tmp_.path() / "cwd");
        clear_env_overlay_for_tests();
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        clear_env_overlay_for_tests();
    }
    // The path the store is expected to use below XDG_CONFIG_HOME.
    std::string path() const { return (tmp_.path() / "cfg" / "korvana-printer" / "config.json"); }

    TempDir tmp_;
    fs::path old_cwd_;
    // Declared after tmp_, so the temporary folder exists when these values are built.
    ScopedEnv config_home_{"XDG_CONFIG_HOME", (tmp_.path() / "cfg").string()};
    ScopedEnv data_home_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
    ScopedEnv domain_{"DOMAIN_URL", std::nullopt};
};

TEST_F(SettingsStore, FirstStartCreatesTheFolderAndRepliesTheDefaults) {
    // The value of DOMAIN_URL fills the default record's domainUrl.
    ScopedEnv domain("DOMAIN_URL", "https://pos.example");
    auto p = call("get_config_path_command", json::object());
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->value, json(path()));
    // Asking for the path creates its folder.
    EXPECT_TRUE(fs::is_directory(fs::path(path()).parent_path()));
    auto c = call("get_config", json{{"configPath", path()}});
    ASSERT_TRUE(c) << c.error();
    // The defaults are an empty key, POS80, an empty mappings object and both drawer flags false,
    // replied in compact form.
    EXPECT_EQ(c->text(), R"({"domainUrl":"https://pos.example","key":"","printerName":"POS80",)"
                         R"("printerMappings":{},"openDrawerAfterPrint":false,"drawerPin":false})");
    // Reading the defaults writes no file.
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(SettingsStore, AFileOfThatNameBlocksTheFolder) {
    fs::create_directories(tmp_.path() / "cfg");
    // A regular file named like the store's folder makes folder creation fail with a fixed
    // message.
    write_file(tmp_.path() / "cfg" / "korvana-printer", "x");
    auto p = call("get_config_path_command", json::object());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "Could not create config directory");
}

TEST_F(SettingsStore, SaveKeepsTheStoredUsageFields) {
    const json page = {{"domainUrl", "https://pos.example"},
                       {"key", "k1"},
                       {"printerName", "POS80"},
                       {"printerMappings", json::object()},
                       {"openDrawerAfterPrint", true},
                       {"drawerPin", false}};
    // stored is what the file holds before the save (nullopt for no file); device and sync are
    // what it must hold afterwards.
    struct Case {
        std::optional<Config> stored;
        json incoming;
        std::optional<std::string> device, sync;
    } cases[] = {
        // Stored has both, page sends neither: both kept.
        {Config{"d", "k", {}, {}, {}, {}, {}, "dev-1", "d|k"}, page, "dev-1", "d|k"},
        // Stored has neither: neither written.
        {Config{"d", "k", {}, {}, {}, {}, {}, {}, {}}, page, {}, {}},
        // The incoming record's own values win.
        {Config{"d", "k", {}, {}, {}, {}, {}, "dev-1", "d|k"},
         [&] {
             json j = page;
             j["deviceId"] = "dev-2";
             return j;
         }(),
         "dev-2", "d|k"},
        // No file at all.
        {std::nullopt, page, {}, {}},
    };
    for (const auto& c : cases) {
        // Each case starts without the config folder, which save_config creates.
        fs::remove_all(tmp_.path() / "cfg");
        if (c.stored) {
            ASSERT_TRUE(write_config_file(path(), *c.stored));
        }
        auto saved = call("save_config", json{{"configPath", path()}, {"config", c.incoming}});
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->value, json({{"success", true}}));
        auto back = load_config_file(path());
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->deviceId, c.device);
        EXPECT_EQ(back->clientSyncKey, c.sync);
        // The remaining members come from the page's record, not from the stored file.
        EXPECT_EQ(back->key, "k1");
        EXPECT_EQ(back->openDrawerAfterPrint, true);
    }
}

TEST_F(SettingsStore, SaveCreatesTheFolderButSavingMappingsDoesNot) {
    const std::string deep = (tmp_.path() / "new" / "dir" / "config.json").string();
    // save_printer_mappings refuses a path whose folder is missing and creates nothing, whereas
    // save_config creates the whole chain.
    auto mapped = call("save_printer_mappings", json{{"configPath", deep}, {"printerMappings", 1}});
    ASSERT_FALSE(mapped);
    EXPECT_FALSE(fs::exists(fs::path(deep).parent_path()));
    auto saved = call("save_config",
                      json{{"configPath", deep}, {"config", {{"domainUrl", ""}, {"key", ""}}}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(fs::exists(deep));
}

TEST_F(SettingsStore, SavingMappingsWithoutAFileStartsFromAnEmptyRecord) {
    ScopedEnv domain("DOMAIN_URL", "https://pos.example");
    // Only the folder exists; there is no file yet.
    fs::create_directories(fs::path(path()).parent_path());
    json mappings = {{"Kitchen", {{"printerName", "EPSON"}, {"isThermal", true}}}};
    auto r =
        call("save_printer_mappings", json{{"configPath", path()}, {"printerMappings", mappings}});
    ASSERT_TRUE(r) << r.error();
    // save_printer_mappings replies null on success.
    EXPECT_TRUE(r->value.is_null());
    auto back = load_config_file(path());
    ASSERT_TRUE(back) << back.error();
    // The new record does not take DOMAIN_URL: printerName stays absent while openDrawerAfterPrint
    // is written as false.
    EXPECT_EQ(back->domainUrl, "");
    EXPECT_EQ(back->key, "");
    EXPECT_FALSE(back->printerName);
    EXPECT_EQ(back->printerMappings, mappings);
    EXPECT_EQ(back->openDrawerAfterPrint, false);

    auto nulled =
        call("save_printer_mappings", json{{"configPath", path()}, {"printerMappings", nullptr}});
    ASSERT_TRUE(nulled);
    // A null mappings value is stored as null in the indented file rather than dropped.
    EXPECT_NE(read_file(path()).find("\"printerMappings\": null"), std::string::npos);
}

TEST_F(SettingsStore, UnreadableFilesAreRejectedAndNotOverwrittenByMappings) {
    fs::create_directories(fs::path(path()).parent_path());
    write_file(path(), "{\"domainUrl\": \"x\"");
    auto got = call("get_config", json{{"configPath", path()}});
    ASSERT_FALSE(got);
    // The text reader's line and column pass through into the command's error.
    EXPECT_NE(got.error().find(" at line 1 column "), std::string::npos) << got.error();
    auto mapped = call("save_printer_mappings",
                       json{{"configPath", path()}, {"printerMappings", json::object()}});
    ASSERT_FALSE(mapped);
    // The unreadable file is left exactly as it was.
    EXPECT_EQ(read_file(path()), "{\"domainUrl\": \"x\"");

    write_file(path(), "{\"domainUrl\": \"\xff\", \"key\": \"\"}");
    got = call("get_config", json{{"configPath", path()}});
    ASSERT_FALSE(got);
    // Invalid UTF-8 is refused with a message that has no position.
    EXPECT_EQ(got.error(), "stream did not contain valid UTF-8");
}

// Saving over a file that cannot be read keeps that file beside the new one, so whatever it
// held (the usage report's fields, settings typed by hand) can still be recovered.
TEST_F(SettingsStore, SavingOverAnUnreadableFileKeepsItBeside) {
    // A fixed clock makes the time stamp in the kept copy's name predictable.
    set_clock_for_tests([] { return SystemTime(std::chrono::seconds(1797336723)); });
    const std::string stamp = "20261215T121203Z";
    const json page = {{"domainUrl", "https://pos.example"}, {"key", "k1"}};
    // Truncated text, invalid UTF-8, valid JSON of the wrong shape and an empty file all count as
    // unreadable.
    struct Case {
        const char* what;
        std::string stored;
    } cases[] = {
        {"truncated", "{\"domainUrl\": \"x\", \"deviceId\": \"dev-1\""},
        {"not UTF-8", "{\"domainUrl\": \"\xff\", \"key\": \"\"}"},
        {"not a record", "[1, 2]"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tmp_.path() / "cfg");
        fs::create_directories(fs::path(path()).parent_path());
        write_file(path(), c.stored);
        // The log is cleared so that exactly one line from this save is counted.
        clear_log_for_tests();
        auto saved = call("save_config", json{{"configPath", path()}, {"config", page}});
        ASSERT_TRUE(saved) << saved.error();
        // The kept copy is named after the config path plus .unreadable- and the stamp.
        const std::string aside = path() + ".unreadable-" + stamp;
        ASSERT_TRUE(fs::exists(aside));
        EXPECT_EQ(read_file(aside), c.stored);
        auto back = load_config_file(path());
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->key, "k1");
        auto lines = latest_log_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("Settings file " + path() + " could not be read ("),
                  std::string::npos)
            << lines[0];
        EXPECT_TRUE(lines[0].ends_with("; kept it as " + aside)) << lines[0];
    }

    // A second unreadable file within the same second does not replace the first one kept.
    write_file(path(), "second");
    ASSERT_TRUE(call("save_config", json{{"configPath", path()}, {"config", page}}));
    EXPECT_EQ(read_file(path() + ".unreadable-" + stamp), "");
    EXPECT_EQ(read_file(path() + ".unreadable-" + stamp + "-2"), "second");

    // A readable file is simply replaced; nothing is kept or logged.
    clear_log_for_tests();
    // The previous save left a readable file, so this save just replaces it.
    ASSERT_TRUE(call("save_config", json{{"configPath", path()}, {"config", page}}));
    EXPECT_FALSE(fs::exists(path() + ".unreadable-" + stamp + "-3"));
    EXPECT_TRUE(latest_log_lines().empty());
    // Restores the real clock for later tests.
    set_clock_for_tests(nullptr);
}

TEST_F(SettingsStore, TheFileNeverHoldsTheKeyInTheClear) {
    // Positional fields in declaration order: domain, key, printer, mappings, rows, the two drawer
    // flags, deviceId and clientSyncKey.
    Config c{"https://pos.example",
             "secret-key",
             "POS80",
             json::object(),
             {},
             false,
             false,
             "dev",
             "https://pos.example|secret-key"};
    ASSERT_TRUE(write_config_file(path(), c));
    const std::string text = read_file(path());
    // Both key and clientSyncKey contain secret-key, so neither may appear in the clear.
    EXPECT_EQ(text.find("secret-key"), std::string::npos);
    auto back = load_config_file(path());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c);
}

// A stored key whose key file went (or is another one) cannot be unsealed: the log says so once
// for each change, the sealed text is read and saved back as it was (the key file, restored,
// opens it again), and no new key file is made for it.
TEST_F(SettingsStore, AKeyThatCannotBeUnsealedIsToldOnceAndKeptForItsKeyFile) {
    const Config c{.domainUrl = "https://pos.example",
                   .key = "secret-key-1",
                   .printerMappings = json::object(),
                   .clientSyncKey = "https://pos.example|secret-key-1"};
    ASSERT_TRUE(write_config_file(path(), c));
    const std::string sealed = json::parse(read_file(path()))["key"];
    // The per-user protection key under XDG_DATA_HOME; its bytes are saved so they can be restored
    // later.
    const fs::path key_file = tmp_.path() / "data" / "korvana-printer" / "protection.key";
    const std::string key_bytes = read_file(key_file);
    fs::remove(key_file);

    // The message about the key is looked for on stdout.
    test::StdoutCapture out;
    // The lines that say so, each naming why and what to do.
    auto told = [&] {
        std::vector<std::string> lines;
        for (const auto& line : out.lines())
            if (line.find("The stored API key cannot be unsealed") != std::string::npos) {
                EXPECT_NE(line.find("it must be entered again on the settings page"),
                          std::string::npos)
                    << line;
                lines.push_back(line);
            }
        return lines;
    };
    // Three reads produce one message, because the report is made once per state of the key file.
    for (int read = 0; read < 3; ++read) {
        auto back = load_config_file(path());
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->key, sealed);  // plain texts are read as they are
    }
    ASSERT_EQ(told().size(), 1u);
    // The first message names the key file's path as missing.
    EXPECT_NE(told()[0].find(key_file.string() + " is missing"), std::string::npos) << told()[0];

    // The page saves what it was given: the file keeps the sealed text, no key file is made.
    auto loaded = call("get_config", json{{"configPath", path()}});
    ASSERT_TRUE(loaded) << loaded.error();
    auto saved =
        call("save_config", json{{"configPath", path()}, {"config", json::parse(loaded->text())}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(json::parse(read_file(path()))["key"], sealed);
    EXPECT_FALSE(fs::exists(key_file));
    // The save added no message.
    EXPECT_EQ(told().size(), 1u);

    // Another key file is a change, told once more.
    write_file(key_file, std::string(32, 'x'));
    ASSERT_TRUE(load_config_file(path()));
    ASSERT_TRUE(load_config_file(path()));
    // Two more reads add exactly one message for the new key file.
    ASSERT_EQ(told().size(), 2u);
    EXPECT_NE(told()[1].find("is not the one it was sealed with"), std::string::npos) << told()[1];

    // The key file that sealed it opens it again.
    write_file(key_file, key_bytes);
    auto opened = load_config_file(path());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->key, "secret-key-1");
    EXPECT_EQ(opened->clientSyncKey, c.clientSyncKey);
}

// A writer killed at any moment leaves either the old or the new file, never a broken one.
TEST_F(SettingsStore, AKilledWriterLeavesAWholeFile) {
    Config old_record{
        "https://old.example", "old", "POS80", json::object(), {}, false, false, "dev", {}};
    ASSERT_TRUE(write_config_file(path(), old_record));
    Config new_record = old_record;
    new_record.domainUrl = "https://new.example";
    new_record.printerMappings = json::object();
    // Two hundred entries with 200-character names make each write large, widening the span in
    // which a kill lands mid-write.
    for (int i = 0; i < 200; ++i)
        (*new_record.printerMappings)["printer " + std::to_string(i)] = {
            {"printerName", std::string(200, 'p')}, {"isThermal", true}};

    for (int round = 0; round < 20; ++round) {
        // The child rewrites the file endlessly and is killed after a delay that grows by 997
        // microseconds each round, so kills land at varying points.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Odd rounds write the new record and even rounds the old one, so a partial write
            // would match neither.
            for (;;) write_config_file(path(), (round % 2) ? new_record : old_record);
        }
        usleep(1000 + 997 * round);
        kill(child, SIGKILL);
        int status = 0;
        // Reaping the child makes sure it has stopped before the file is read.
        waitpid(child, &status, 0);
        auto back = load_config_file(path());
        ASSERT_TRUE(back) << "round " << round << ": " << back.error();
        EXPECT_TRUE(*back == old_record || *back == new_record);
    }
}

}  // namespace
}  // namespace kp

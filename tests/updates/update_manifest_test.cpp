/*
 * Tests the update manifest reader and writer: read_update_manifest turns JSON text into a record
 * or an error string, and update_manifest_to_json turns a record back into JSON. Test bodies are
 * built from kWindows and manifest(), then checked field by field. Writing keeps only the declared
 * fields, sorts keys at every level and writes absent entries as null. Faults are checked by their
 * exact message plus a line and column, taken from where a marker sat in each body.
 */
#include <gtest/gtest.h>

#include <string>

#include "updates/update_manifest.hpp"

namespace kp {
namespace {

using json = nlohmann::json;

// One download entry in object form with all eight declared fields. Later cases splice other text
// into its sizeBytes number, or drop its closing brace to add keys.
const std::string kWindows =
    R"({"filename":"KorvanaSetup.exe","size":"84 MB","sizeBytes":88080384,)"
    R"("url":"https://dl.example/KorvanaSetup.exe","platform":"Windows","architecture":"x64",)"
    R"("version":"3.1.0","app":"korvana-printer"})";

// Wraps downloads and checksums in the five top-level fields. The checksums default is an empty
// object, which the reader accepts as both checksums absent.
std::string manifest(const std::string& downloads, const std::string& checksums = "{}") {
    return R"({"app":"korvana-printer","version":"3.1.0","releaseDate":"2026-12-01",)"
           R"("downloads":)" +
           downloads + R"(,"checksums":)" + checksums + "}";
}

TEST(UpdateManifest, ReadsEveryFieldAndWritesThemBackSorted) {
    // White space and newlines around the document are accepted.
    const std::string body =
        "\n  " +
        manifest(R"({"windows":)" + kWindows + "}", R"({"windows":"sha256:ab","macos":null})") +
        "\n";
    auto info = read_update_manifest(body);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->app, "korvana-printer");
    EXPECT_EQ(info->version, "3.1.0");
    EXPECT_EQ(info->releaseDate, "2026-12-01");
    // macos is left out of downloads and set to null in checksums; both read as an empty optional.
    EXPECT_FALSE(info->downloads.macos);
    ASSERT_TRUE(info->downloads.windows);
    EXPECT_EQ(info->downloads.windows->sizeBytes, 88080384u);
    EXPECT_EQ(info->checksums.windows, "sha256:ab");
    EXPECT_FALSE(info->checksums.macos);

    // Keys come out in alphabetical order at every level, and each absent download or checksum is
    // written as an explicit null rather than left out.
    EXPECT_EQ(update_manifest_to_json(*info).dump(),
              R"({"app":"korvana-printer","checksums":{"macos":null,"windows":"sha256:ab"},)"
              R"("downloads":{"macos":null,"windows":{"app":"korvana-printer",)"
              R"("architecture":"x64","filename":"KorvanaSetup.exe","platform":"Windows",)"
              R"("size":"84 MB","sizeBytes":88080384,)"
              R"("url":"https://dl.example/KorvanaSetup.exe","version":"3.1.0"}},)"
              R"("releaseDate":"2026-12-01","version":"3.1.0"})");

    // What is written reads back as the same record.
    auto again = read_update_manifest(update_manifest_to_json(*info).dump());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *info);
}

TEST(UpdateManifest, AcceptedShapes) {
    // A download in array form gives its fields by position: filename, size, sizeBytes, url,
    // platform, architecture, version, app.
    const std::string windows_as_array =
        R"(["KorvanaSetup.exe","84 MB",88080384,"https://dl.example/KorvanaSetup.exe",)"
        R"("Windows","x64","3.1.0","korvana-printer"])";
    // Array forms are positional. A downloads array lists macos first, then windows, so "[null,
    // kWindows]" yields windows only. A whole-manifest array lists app, version, releaseDate,
    // downloads, checksums.
    struct Case {
        const char* what;
        std::string body;
        bool has_windows;
        bool has_macos;
    } cases[] = {
        {"no downloads at all", manifest("{}"), false, false},
        {"windows null", manifest(R"({"windows":null,"macos":null})"), false, false},
        {"downloads as an array", manifest("[null," + kWindows + "]"), true, false},
        {"download as an array", manifest(R"({"macos":)" + windows_as_array + "}"), false, true},
        {"undeclared keys at every level",
         R"({"notes":{"en":[1,{"x":null}]},"app":"korvana-printer","version":"3.1.0",)"
         R"("releaseDate":"2026-12-01","downloads":{"linux":{"url":5},"windows":)" +
             kWindows.substr(0, kWindows.size() - 1) + R"(,"signature":"x"}},"checksums":{}})",
         true, false},
        {"whole manifest as an array",
         R"(["korvana-printer","3.1.0","2026-12-01",{"windows":)" + kWindows + R"(},[null,"c"]])",
         true, false},
        {"size zero",
         manifest(R"({"windows":)" +
                  std::string(kWindows).replace(kWindows.find("88080384"), 8, "0") + "}"),
         true, false},
        {"largest size",
         manifest(
             R"({"windows":)" +
             std::string(kWindows).replace(kWindows.find("88080384"), 8, "18446744073709551615") +
             "}"),
         true, false},
    };
    for (const auto& c : cases) {
        auto info = read_update_manifest(c.body);
        ASSERT_TRUE(info) << c.what << ": " << info.error();
        EXPECT_EQ(info->downloads.windows.has_value(), c.has_windows) << c.what;
        EXPECT_EQ(info->downloads.macos.has_value(), c.has_macos) << c.what;
        EXPECT_EQ(info->app, "korvana-printer") << c.what;
        // Undeclared keys never reach the written form.
        const json written = update_manifest_to_json(*info);
        // Five top-level keys, two download slots and eight download fields, so the extra keys
        // notes, linux and signature from the undeclared-keys case are dropped.
        EXPECT_EQ(written.size(), 5u) << c.what;
        EXPECT_EQ(written["downloads"].size(), 2u) << c.what;
        // A download absent on reading is still written, as null.
        EXPECT_TRUE(written["downloads"]["macos"].is_null() || c.has_macos) << c.what;
        if (c.has_windows) {
            EXPECT_EQ(written["downloads"]["windows"].size(), 8u) << c.what;
        }
    }
    // Index 7 is the largest-size case. The u64 maximum survives reading and writing as an exact
    // integer, not as a floating-point number.
    auto largest = read_update_manifest(cases[7].body);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->downloads.windows->sizeBytes, 18446744073709551615u);
    EXPECT_EQ(update_manifest_to_json(*largest)["downloads"]["windows"]["sizeBytes"].dump(),
              "18446744073709551615");
}

// "@@" marks where the fault is reported: the column is the character before it.
TEST(UpdateManifest, FaultsCarryTheReadersMessageAndPosition) {
    // Builds a valid manifest with only the windows sizeBytes text replaced, so each size case
    // tests the u64 check alone.
    auto with_size = [](const std::string& size) {
        return manifest(R"({"windows":)" +
                        std::string(kWindows).replace(kWindows.find("88080384"), 8, size) + "}");
    };
    // The cases show the reader's rules. Key names are case-sensitive, so "Version" leaves version
    // missing, and a repeated key fails at the repeat. A missing field is reported at the closing
    // brace of its object, naming the first absent field in declared order. A type fault is
    // reported just after the bad value. Numbers with a fraction or exponent, and integers past
    // the u64 range, read as floating point and are refused.
    struct Case {
        std::string body;
        const char* message;
    } cases[] = {
        {"@@", "EOF while parsing a value"},
        {"   @@", "EOF while parsing a value"},
        {"\xEF@@\xBB\xBF{}", "expected value"},
        {"{}@@", "missing field `app`"},
        {R"({"releaseDate":"2026"}@@)", "missing field `app`"},
        {R"({"app":"a","Version":"3.1.0","releaseDate":"d","downloads":{},"checksums":{}}@@)",
         "missing field `version`"},
        {R"({"app":"a","version":"3.1.0","releaseDate":"d","downloads":{}}@@)",
         "missing field `checksums`"},
        {R"({"app":"a","version":"3.1.0","version"@@:"3.1.0"})", "duplicate field `version`"},
        {manifest("{}", R"({"macos":null,"macos"@@:null})"), "duplicate field `macos`"},
        {R"({"app":5@@})", "invalid type: integer `5`, expected a string"},
        {R"({"app":null@@})", "invalid type: null, expected a string"},
        {R"({"app":"a","version":@@["3"]})", "invalid type: sequence, expected a string"},
        {R"({"app":"a","version":"3","releaseDate":"d","downloads":"x"@@})",
         "invalid type: string \"x\", expected struct UpdateDownloads"},
        {R"({"app":"a","version":"3","releaseDate":"d","downloads":null@@})",
         "invalid type: null, expected struct UpdateDownloads"},
        {R"({"app":"a","version":"3","releaseDate":"d","downloads":{"windows":true@@}})",
         "invalid type: boolean `true`, expected struct UpdateDownload"},
        {R"({"app":"a","version":"3","releaseDate":"d","downloads":{},"checksums":{"macos":1@@}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"app":"a","version":"3","releaseDate":"d","downloads":{"windows":{"filename":"f"}@@}})",
         "missing field `size`"},
        {R"({"app":"a","version":"3","releaseDate":"d","downloads":[null]@@})",
         "invalid length 1, expected struct UpdateDownloads with 2 elements"},
        {R"(["a","3","d",{}]@@)", "invalid length 4, expected struct UpdateInfo with 5 elements"},
        {R"(["a","3","d",{},{},"@@x"])", "trailing characters"},
        {manifest("{}") + " {@@}", "trailing characters"},
        {R"({"app":"a" "@@version":"3"})", "expected `,` or `}`"},
        {R"({"app":"a\q@@"})", "invalid escape"},
        {R"({"app":"a)"
         "@@",
         "EOF while parsing a string"},
        {with_size("1.0@@"), "invalid type: floating point `1.0`, expected u64"},
        {with_size("1e3@@"), "invalid type: floating point `1000.0`, expected u64"},
        {with_size("-1@@"), "invalid value: integer `-1`, expected u64"},
        {with_size("\"1\"@@"), "invalid type: string \"1\", expected u64"},
        {with_size("null@@"), "invalid type: null, expected u64"},
        {with_size("18446744073709551616@@"),
         "invalid type: floating point `18446744073709552000.0`, expected u64"},
    };
    for (const auto& c : cases) {
        std::string body = c.body;
        // The marker's index is the count of characters before it, which as a 1-based column names
        // the last character before the marker. For "{}@@" the index is 2, the closing brace,
        // where the missing field is found. Every body is one line, so the line is always 1.
        const auto at = body.find("@@");
        ASSERT_NE(at, std::string::npos) << c.body;
        body.erase(at, 2);
        auto info = read_update_manifest(body);
        ASSERT_FALSE(info) << c.body;
        EXPECT_EQ(info.error(), std::string(c.message) + " at line 1 column " + std::to_string(at))
            << c.body;
    }
}

TEST(UpdateManifest, PositionsCountLines) {
    auto info = read_update_manifest("{\n  \"app\": \"a\",\n  \"version\": 3\n}");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "invalid type: integer `3`, expected a string at line 3 column 14");
}

}  // namespace
}  // namespace kp

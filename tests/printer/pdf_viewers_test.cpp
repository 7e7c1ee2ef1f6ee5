// The order in which a Windows build tries its PDF viewers.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "printer/pdf_print.hpp"

namespace kp {
namespace {

// One run of the viewer search: which positions in pdf_viewers() are installed, the exit code each
// started viewer gives, the positions expected to start in order, and the position expected to
// print, if any.
struct Scenario {
    const char* what;
    std::set<std::size_t> installed;
    std::map<std::size_t, std::optional<int>> exit_codes;  // none: the start fails
    std::vector<std::size_t> started;
    std::optional<std::size_t> printed;
};

// The scenarios show how try_pdf_viewers picks a viewer: it skips uninstalled viewers and moves on
// after a failed start or a nonzero exit. It stops at the first exit 0. For "Sumatra exits 1,
// Acrobat prints", 0 starts and exits 1, 1 is absent, 2 starts and exits 0, so it returns 2 and
// never tries 3.
TEST(PdfViewers, TryOrder) {
    const Scenario scenarios[] = {
        {"nothing installed", {}, {}, {}, std::nullopt},
        {"first Sumatra prints", {0, 1, 2, 3}, {{0, 0}}, {0}, 0},
        {"only Reader installed", {3}, {{3, 0}}, {3}, 3},
        {"Sumatra exits 1, Acrobat prints", {0, 2}, {{0, 1}, {2, 0}}, {0, 2}, 2},
        {"every viewer fails",
         {0, 1, 2, 3},
         {{0, 1}, {1, std::nullopt}, {2, 2}, {3, 1}},
         {0, 1, 2, 3},
         std::nullopt},
    };
    const auto& viewers = pdf_viewers();
    for (const auto& s : scenarios) {
        // Fresh for each scenario, so starts from one run cannot count toward the next.
        std::vector<std::size_t> started;
        // Maps an executable path back to its table position. An unknown path records a test
        // failure and returns 99, which no scenario installs or expects.
        auto index_of = [&](std::string_view exe) {
            for (std::size_t i = 0; i < viewers.size(); ++i)
                if (viewers[i].executable == exe) return i;
            ADD_FAILURE() << "unknown executable " << exe;
            return std::size_t{99};
        };
        auto printed = try_pdf_viewers(
            "Office", "C:/t/temp_print_1.pdf",
            [&](std::string_view exe) { return s.installed.count(index_of(exe)) > 0; },
            [&](std::string_view exe, const std::vector<std::string>&) -> std::optional<int> {
                auto i = index_of(exe);
                started.push_back(i);
                auto it = s.exit_codes.find(i);
                // An installed viewer with no listed exit code exits 1, so it fails instead of
                // silently printing.
                return it == s.exit_codes.end() ? std::optional<int>(1) : it->second;
            });
        EXPECT_EQ(started, s.started) << s.what;
        EXPECT_EQ(printed, s.printed) << s.what;
    }
}

// Pins the table order: both Sumatra locations come first, then Acrobat, then Reader.
TEST(PdfViewers, TableAndArguments) {
    const auto& v = pdf_viewers();
    EXPECT_EQ(v[0].executable, "C:\\Program Files\\SumatraPDF\\SumatraPDF.exe");
    EXPECT_EQ(v[1].executable, "C:\\Program Files (x86)\\SumatraPDF\\SumatraPDF.exe");
    EXPECT_EQ(v[2].executable, "C:\\Program Files\\Adobe\\Acrobat DC\\Acrobat\\Acrobat.exe");
    EXPECT_EQ(v[3].executable,
              "C:\\Program Files (x86)\\Adobe\\Acrobat Reader DC\\Reader\\AcroRd32.exe");
    // Sumatra takes the printer after -print-to and the file last. Adobe takes /t, then the file,
    // then the printer.
    EXPECT_EQ(pdf_viewer_arguments(PdfViewerKind::Sumatra, "Bar 1", "p.pdf"),
              (std::vector<std::string>{"-print-to", "Bar 1", "-print-settings", "fit", "p.pdf"}));
    EXPECT_EQ(pdf_viewer_arguments(PdfViewerKind::Adobe, "Bar 1", "p.pdf"),
              (std::vector<std::string>{"/t", "p.pdf", "Bar 1"}));
}

}  // namespace
}  // namespace kp

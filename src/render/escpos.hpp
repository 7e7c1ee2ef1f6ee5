#pragma once
// ESC/POS command bytes, the text width of tickets and receipts, and the small text layout
// builders every document shares.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kp {

namespace escpos {
inline constexpr std::string_view kLineFeed = "\x0A";
inline constexpr std::string_view kInit = "\x1B\x40";
inline constexpr std::string_view kModeNormal = std::string_view("\x1B\x21\x00", 3);
inline constexpr std::string_view kModeDoubleHeight = "\x1B\x21\x10";
inline constexpr std::string_view kBoldOff = std::string_view("\x1B\x45\x00", 3);
inline constexpr std::string_view kBoldOn = "\x1B\x45\x01";
inline constexpr std::string_view kFeedZeroDots = std::string_view("\x1B\x4A\x00", 3);
inline constexpr std::string_view kRightMarginZero = std::string_view("\x1B\x51\x00", 3);
inline constexpr std::string_view kAlignLeft = std::string_view("\x1B\x61\x00", 3);
inline constexpr std::string_view kAlignCentre = "\x1B\x61\x01";
inline constexpr std::string_view kFeedThreeLines = "\x1B\x64\x03";
inline constexpr std::string_view kPartialCut = "\x1B\x69";
inline constexpr std::string_view kLeftMarginZero = std::string_view("\x1B\x6C\x00", 3);
inline constexpr std::string_view kFullCut = std::string_view("\x1D\x56\x00", 3);
inline constexpr std::string_view kCutTwo = "\x1D\x56\x02";
}  // namespace escpos

// Columns of a ticket or receipt line: "thermal56mm" 30, "thermal112mm" 60, anything else 44.
std::size_t text_width_for_format(std::string_view print_format);

// left, spaces, right to `width` columns (Unicode scalar values); no minimum gap, nothing cut.
std::string two_column_line(std::size_t width, std::string_view left, std::string_view right);
// The same with columns counted in UTF-8 bytes.
std::string two_column_line_bytes(std::string_view left, std::string_view right, std::size_t width);

struct BatchTestJob {
    std::string content;
    std::string job;  // the job as compact JSON text
    std::string content_type;
};

// The document of the batched print test, jobs in the given order.
std::string build_batch_text(const std::vector<BatchTestJob>& jobs);

}  // namespace kp

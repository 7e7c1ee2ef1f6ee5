#pragma once
// The fixed test pages and diagnostic tables of the printer test commands.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"

namespace kp {

// "=== TEST PRINT ===\nPOS80 Thermal Printer\n<UTC time>\n==================\n".
std::string test_print_text(SystemTime now);

// The 378-byte sample kitchen ticket (32 columns, ends with a partial cut).
std::string sample_kot_ticket();

struct UnicodeSample {
    std::string_view language;
    std::string_view text;
    std::string_view description;
};
const std::vector<UnicodeSample>& unicode_samples();
nlohmann::json unicode_sample_to_json(const UnicodeSample& sample);

// The 419-byte Unicode test sheet.
std::string unicode_test_document();

struct CodePageEntry {
    std::int32_t code;
    std::string_view description;
};
const std::vector<CodePageEntry>& code_pages();
nlohmann::json code_page_entry_to_json(const CodePageEntry& entry);

nlohmann::json encoding_info_reply(std::string_view printer);

}  // namespace kp

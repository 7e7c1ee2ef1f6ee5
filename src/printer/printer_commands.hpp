#pragma once
// The printer commands' work, callable without the bridge (tests inject the drawer body).
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/command_table.hpp"

namespace kp {

// The printer access commands' rows.
std::vector<CommandSpec> printer_commands();

// A blocking body of the drawer and cut commands: printer name and pin flag in.
using PrinterPinBody = std::function<Status(const std::string& printer, bool pin)>;

nlohmann::json cut_paper_command(const std::string& printer, bool pin, const PrinterPinBody& body);
nlohmann::json open_drawer_command(const std::string& printer, bool pin,
                                   const PrinterPinBody& body);

nlohmann::json test_print_command(const std::string& printer);
nlohmann::json test_print_kot_command(const std::string& printer);
CommandResult test_batched_print_command(const std::string& printer, const nlohmann::json& jobs);
nlohmann::json test_printer_unicode_support_command(const std::string& printer);
nlohmann::json get_printer_encoding_info_command(const std::string& printer);
nlohmann::json clear_printer_jobs_command(const std::string& printer);

// Cancels the queue's jobs that have not completed.
Status clear_printer_jobs_body(std::string_view printer);

}  // namespace kp

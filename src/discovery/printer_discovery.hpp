#pragma once
// Which of the job service's printers print directly to this agent, and which local printer
// could serve each of them.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kp {

// The elements whose "printing_choice" is exactly the string "directPrint", in order.
std::vector<nlohmann::json> keep_direct_print_printers(const nlohmann::json& elements);

// {apiPrinter, suggestedLocalPrinter, matchType, allLocalOptions}: the first of exact name,
// share name and partial name (either contains the other) that finds a local printer,
// compared case-insensitively; within a pass the earliest local printer wins.
nlohmann::json suggest_local_printer(const nlohmann::json& api_printer,
                                     const std::vector<std::string>& local_printers);

// What a status outside 200-299 most likely means, for the page to show.
std::string_view status_explanation(int status);

// Header name to value; values with bytes outside visible ASCII and tab are skipped, and a
// repeated header keeps its last storable value.
nlohmann::json response_header_object(
    const std::vector<std::pair<std::string, std::string>>& headers);

using LocalPrinterSource = std::function<Result<std::vector<std::string>>()>;

// The command's reply: success with the kept printers, the local list and the suggestions,
// or one of the failure shapes ("network_error", "api_error", "json_parse_error"). Local
// printers come from the printer layer unless a source is given.
nlohmann::json fetch_printers(std::string_view domain_url, std::string_view key,
                              const LocalPrinterSource& local_printers = {});

}  // namespace kp

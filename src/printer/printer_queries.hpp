#pragma once
// Printer list, availability, sharing and the troubleshooting report.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kp {

Result<std::vector<std::string>> list_printers();
Result<bool> check_printer_availability(std::string_view printer);
Result<nlohmann::json> check_printer_sharing(std::string_view printer);
Result<nlohmann::json> get_printer_troubleshooting_info(std::string_view printer);

// The availability rule: the query succeeded and its output, lower-cased, holds the
// lower-cased name anywhere.
bool availability_from_query(bool query_succeeded, std::string_view output,
                             std::string_view printer);

// The queue of the list whose name, fully lower-cased, equals the lower-cased printer name.
// The spooler folds only ASCII letters when it looks a name up, so "küche" misses "KÜCHE".
std::optional<std::string> queue_named_without_case(const std::vector<std::string>& queues,
                                                    std::string_view printer);

enum class SharingFacts { QueryFailed, Undetermined, NotFound, NotShared, Shared };

nlohmann::json sharing_status_json(std::string_view printer, SharingFacts facts);
nlohmann::json troubleshooting_report(std::string_view printer, bool available,
                                      const nlohmann::json& sharing);

}  // namespace kp

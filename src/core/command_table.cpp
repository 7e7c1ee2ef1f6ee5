/*
 * Builds the two standard JSON reply objects commands return, one carrying a success message, the
 * other an error text.
 */
#include "core/command_table.hpp"

namespace kp {

nlohmann::json reply_success(std::string_view message) {
    return {{"message", std::string(message)}, {"success", true}};
}

nlohmann::json reply_failure(std::string_view error) {
    return {{"error", std::string(error)}, {"success", false}};
}

}  // namespace kp

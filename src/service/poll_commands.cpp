#include "service/service_rows.hpp"

namespace kp {

std::vector<CommandSpec> poll_command_rows() {
    return {};
}

}  // namespace kp

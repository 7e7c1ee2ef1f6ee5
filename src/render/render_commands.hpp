#pragma once
// The image print commands' rows. Their images go to the printer through `send`.
#include <vector>

#include "core/command_table.hpp"
#include "render/raw_transport_seam.hpp"

namespace kp {

std::vector<CommandSpec> render_commands(const RawTransport& send);

}  // namespace kp

#pragma once

namespace kp {

// Starts the agent: the shell, its window, the tray; returns the process exit code.
int run(int argc, char** argv);

}  // namespace kp

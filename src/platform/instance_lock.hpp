#pragma once
// One agent per user, across desktop sessions: an exclusive lock on a file in the agent's data
// folder, held until the process ends. The system lets go of it when the process ends in any
// way, a kill included, so a stale lock never keeps the agent from starting.
#include <string>

#include "base/result.hpp"

namespace kp::platform {

enum class InstanceLock { Taken, HeldElsewhere };

// Takes the lock in `folder` (created, private to the user, when missing) for the rest of the
// process. HeldElsewhere: another process of this user holds it. An error: the lock cannot be
// taken at all (the folder cannot be made, the file cannot be opened).
Result<InstanceLock> take_instance_lock(const std::string& folder);

}  // namespace kp::platform

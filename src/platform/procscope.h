// A systemd scope for a process, when the user's systemd offers one: a cgroup v2 group that
// every process started inside stays in, whatever session or parent it takes later.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace vesk {

// Moves pid into a new transient scope `unit` (a name ending in ".scope") of the user's systemd
// and answers the scope's cgroup folder once pid is in it. An error when there is no user bus,
// no systemd on it or no cgroup v2; after the first such answer no further attempt is made.
Result<std::string> moveIntoScope(pid_t pid, const std::string& unit);

// The processes in a cgroup folder; empty when it is gone.
std::vector<pid_t> cgroupMembers(const std::string& dir);
// Kills every process in a cgroup folder (cgroup.kill, else each member); nothing when it is gone.
void killCgroup(const std::string& dir);

} // namespace vesk

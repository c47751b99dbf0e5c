// The one runner of child processes: argv (no shell unless the caller runs a shell on purpose),
// its own process group, output captured together or apart, a timeout or a stop request that
// kills the whole group, and no inherited descriptors.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk {

struct ProcessSpec {
    std::vector<std::string> argv;               // argv[0] is looked up on PATH when it has no '/'
    std::optional<std::vector<std::string>> env; // "KEY=value" entries; empty optional inherits ours
    std::string dir;                             // working folder; empty keeps ours
    std::optional<std::string> input;            // standard input; empty optional gives /dev/null
    bool combineOutput = false;                  // stderr into the same pipe as stdout
    // The child shares our stdin/stdout/stderr and stays in our process group, so that it can
    // read the terminal and gets the keyboard's signals (^C) like we do.
    bool inheritStdio = false;
    std::chrono::milliseconds timeout{0};        // 0: none
    std::stop_token stop;                        // a stop request kills the group
    // When set, output arrives here as it is read (stdout, or both when combined; the flag
    // tells stderr apart) instead of being kept in the result.
    std::function<void(std::string_view data, bool isStderr)> onOutput;
    // How long to keep reading after the child exits while its descendants hold the pipe.
    std::chrono::milliseconds drainAfterExit{250};
    // Called with the child's pid once it runs, before waiting (in our process, after the fork).
    std::function<void(int pid)> onStart;
};

struct ProcessResult {
    int exitCode = 0;     // the exit status, or 128 + N for a child killed by signal N
    int signal = 0;       // N when killed by a signal
    bool timedOut = false;
    bool stopped = false; // killed because of a stop request
    std::string out;      // stdout, or both when combined
    std::string err;
};

// Runs the child to completion. Fails only when it could not start.
Result<ProcessResult> runProcess(const ProcessSpec& spec);

// Starts a program that outlives us: a session of its own, standard streams on /dev/null, no
// inherited descriptors, and nobody waits for it. Returns its pid.
Result<int> spawnDetached(const std::vector<std::string>& argv);

// The path of an executable `name` on PATH (a name with a '/' is taken as it is), or nullopt.
std::optional<std::string> lookPath(std::string_view name, const char* path = nullptr);

// Our environment with entries set (KEY=value) and removed (KEY), in that order.
std::vector<std::string> environWith(const std::vector<std::pair<std::string, std::string>>& set,
                                     const std::vector<std::string>& remove = {});
// A value of our environment, or nullopt.
std::optional<std::string> getEnv(const char* name);

} // namespace vesk

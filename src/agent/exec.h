// Runs a shell command with secrets in its environment and their values scrubbed from what it
// prints, as the output arrives.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

struct ExecRequest {
    std::string command;                        // the text handed to the shell after "-c"
    std::map<std::string, std::string> secrets; // key -> value, added to our environment
    std::string dir;                            // working folder; empty keeps ours
    std::string shell;                          // empty: execShell()
    // Standard output and error together, scrubbed, in the order written.
    std::function<void(std::string_view)> onOutput;
    std::chrono::milliseconds timeout{0};       // 0: none
    std::stop_token stop;
    // Ctrl-C, SIGTERM and SIGHUP sent to us end the child's whole process group too.
    bool forwardSignals = false;
};

struct ExecResult {
    int exitCode = -1; // the child's code, 128 + N when killed by signal N, -1 when it did not start
    int signal = 0;    // N when the child was killed by signal N
    std::chrono::nanoseconds duration{0};
    bool timedOut = false;
    bool stopped = false;
    std::optional<Error> startError;
};

// $SHELL, or /bin/sh when it is empty or unset.
std::string execShell();

ExecResult runWithSecrets(const ExecRequest& req);

// What starting the shell with this command takes of the room for a program's arguments and
// environment (its file name and its arguments); the rest is for the environment.
size_t execCommandLineBytes(const std::string& command, const std::string& shell = "");

} // namespace vesk

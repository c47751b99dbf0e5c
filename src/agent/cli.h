// The command line agents run: `vesk <command> …`.
#pragma once

#include <string>
#include <vector>

namespace vesk {

// Runs one command; args has the program path first. Returns the process's exit code.
int runCLI(const std::vector<std::string>& args);

} // namespace vesk

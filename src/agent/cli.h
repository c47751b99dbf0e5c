// The command line agents run: `vesk <command> …`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Runs one command; args has the program path first. Returns the process's exit code.
int runCLI(const std::vector<std::string>& args);

// The usage text, with the program's base name in every line.
std::string usageText(std::string_view program);

} // namespace vesk

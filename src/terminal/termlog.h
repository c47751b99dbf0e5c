// terminal.log: the terminal subsystem's own diagnostics, halved when it passes 512 KiB.
#pragma once

#include <string>

namespace vesk {

std::string termLogPath();
// Appends one time-stamped line; never fails loudly.
void termLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace vesk

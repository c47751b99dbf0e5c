// Shared modules installed beside the executable, opened only by the modes that need them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

// The folder of the running executable.
std::string executableDir();
// Opens "libvesk-<name>.so" beside the executable (once per process) and returns a symbol.
Result<void*> moduleSymbol(std::string_view module, const char* symbol);

} // namespace vesk

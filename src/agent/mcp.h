// The MCP server on standard input/output.
#pragma once

#include "base/error.h"

namespace vesk {

// Serves until standard input ends.
Result<void> runMCP();

} // namespace vesk

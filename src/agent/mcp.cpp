#include "agent/mcp.h"

namespace vesk {

Result<void> runMCP() { return fail("the MCP server is not built yet"); }

} // namespace vesk

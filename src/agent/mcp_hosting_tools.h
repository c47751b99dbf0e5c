// The hosting tools of the MCP server and the hosting paragraph of its instructions.
#pragma once

#include <string>

#include "agent/mcp_server.h"

namespace vesk {

std::string hostingInstructions();
// Adds the hosting tools in their fixed order (after every other tool).
void registerHostingTools(mcp::Endpoint& ep, mcpServer* srv);

} // namespace vesk

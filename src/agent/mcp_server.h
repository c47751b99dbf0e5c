// The MCP server object: what every tool handler works with, the server's identity,
// instructions and tool registry, and the project resolution the handlers share.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent/mcp_protocol.h"
#include "agent/mcp_records.h"
#include "base/error.h"

namespace vesk {

inline constexpr const char* kMcpServerName = "vesk";
inline constexpr const char* kMcpServerVersion = "0.2.0";

// The instructions sent at initialisation.
std::string mcpInstructions(bool hosting);

struct mcpServer {
    bool hosting = false; // hosting tools are available

    // The configured MCP server: identity, instructions and every tool in registry order.
    mcp::Endpoint server();

    // The user's keep-awake grace period (5 minutes when the configuration cannot be read).
    std::chrono::seconds awakeGrace();

    // Tool handlers.
    Result<progressOut> progress(mcp::CallContext&, const progressIn&);
    Result<keepAwakeOut> keepAwake(mcp::CallContext&, const keepAwakeIn&);
};

// Opens what the server needs; only an unreadable configuration fails.
Result<std::unique_ptr<mcpServer>> openMcpServer();

} // namespace vesk

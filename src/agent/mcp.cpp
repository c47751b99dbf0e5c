#include "agent/mcp.h"

#include <csignal>
#include <unistd.h>

#include "agent/mcp_protocol.h"
#include "agent/mcp_server.h"

namespace vesk {

Result<void> runMCP() {
    // Standard output carries only protocol lines: keep our own copy of it for them and send
    // anything else that writes to descriptor 1 to standard error.
    int out = ::dup(STDOUT_FILENO);
    if (out < 0) return fail("dup stdout");
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    std::signal(SIGPIPE, SIG_IGN);

    auto srv = TRY(openMcpServer());
    auto endpoint = srv->server();
    auto res = endpoint.serve(STDIN_FILENO, out);
    ::close(out);
    return res;
}

} // namespace vesk

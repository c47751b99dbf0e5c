#include "agent/mcp.h"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "agent/mcp_protocol.h"
#include "agent/mcp_server.h"
#include "base/log.h"
#include "hosting/hostingclient.h"

namespace vesk {

Result<void> runMCP() {
    // Standard output carries only protocol lines: keep our own copy of it for them and send
    // anything else that writes to descriptor 1 to standard error.
    int out = ::dup(STDOUT_FILENO);
    if (out < 0) return fail("dup stdout");
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    std::signal(SIGPIPE, SIG_IGN);

    auto srv = TRY(openMcpServer());
    // Asked once: an account that gains or loses hosting is seen by the next server.
    auto hosting = hostingAccess();
    srv->hosting = hosting && *hosting;
    auto endpoint = srv->server();
    auto res = endpoint.serve(STDIN_FILENO, out);
    ::close(out);
    // A call that did not stop still runs inside the server: end the process around it.
    if (size_t left = endpoint.abandonedCalls()) {
        logf("mcp", "input closed; %zu tool call(s) did not stop and are left behind", left);
        if (!res) logf("mcp", "%s", res.error().message().c_str());
        std::_Exit(res ? 0 : 1);
    }
    return res;
}

} // namespace vesk

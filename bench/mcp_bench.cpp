// The MCP server's exec tool: 20 calls one after the other against 20 at once (the calls share
// one process and its vault; concurrent calls should take a fraction of the sequential time).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/mcp_protocol.h"
#include "agent/mcp_server.h"
#include "base/files.h"
#include "base/json_record.h"
#include "store/secrets.h"

using namespace vesk;

namespace {

struct Server {
    std::string home;
    std::unique_ptr<mcpServer> srv;
    std::unique_ptr<mcp::Endpoint> ep;

    Server() {
        home = (std::filesystem::temp_directory_path() / "vesk-mcpbench-XXXXXX").string();
        if (!::mkdtemp(home.data())) std::abort();
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (!ensureDir(home + "/data/Vesk") || !writeFileAtomic(home + "/data/Vesk/config.json", "{}", kSharedFile))
            std::abort();
        auto opened = openMcpServer();
        if (!opened || !(*opened)->vault) std::abort();
        srv = std::move(*opened);
        ep = std::make_unique<mcp::Endpoint>(srv->server());
        // The Global project answers for a folder of no project; it holds the 50 secrets.
        std::string global = srv->config->globalProject()->id;
        for (int i = 0; i < 50; ++i)
            if (!putSecret(*srv->vault, global, "SECRET_" + std::to_string(i), "sk_live_" + std::to_string(i) + "_0123456789", ""))
                std::abort();
    }
    ~Server() {
        ep.reset();
        srv.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

    void exec() {
        Json r = ep->callTool(Json{{"name", "exec"}, {"arguments", Json{{"command", "true"}, {"directory", home}}}}, {});
        if (r.value("isError", false)) std::abort();
    }
};

Server& server() {
    static Server s;
    return s;
}

} // namespace

static void BM_McpExec20(benchmark::State& state) {
    Server& s = server();
    bool together = state.range(0) != 0;
    for (auto _ : state) {
        if (!together) {
            for (int i = 0; i < 20; ++i) s.exec();
            continue;
        }
        std::vector<std::jthread> calls;
        for (int i = 0; i < 20; ++i) calls.emplace_back([&] { s.exec(); });
    }
}
BENCHMARK(BM_McpExec20)->ArgName("together")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

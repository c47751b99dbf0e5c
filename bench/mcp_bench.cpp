// The MCP server's exec tool: 20 calls one after the other against 20 at once (the calls share
// one process and its vault; concurrent calls should take a fraction of the sequential time);
// and one call over the wire, to `vesk mcp` on pipes, beside the same call in-process (interleaved,
// order rotated; the wire should add little to the call itself).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "agent/mcp_protocol.h"
#include "agent/mcp_server.h"
#include "base/files.h"
#include "base/json_record.h"
#include "store/secrets.h"

using namespace vesk;

namespace mcp_bench {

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
    bool execChecked(const std::string& command, const std::string& want) {
        Json r = ep->callTool(Json{{"name", "exec"}, {"arguments", Json{{"command", command}, {"directory", home}}}}, {});
        return !r.value("isError", false) && r["structuredContent"].value("exitCode", -1) == 0 &&
               r["structuredContent"].value("output", "?") == want;
    }
};

extern "C" char** environ;

// `vesk mcp` on two pipes, in the data folder of the in-process server (the environment is
// inherited).
class WireServer {
public:
    WireServer() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        char arg0[] = "vesk", arg1[] = "mcp";
        char* argv[] = {arg0, arg1, nullptr};
        if (::posix_spawn(&pid_, VESK_BIN, &fa, nullptr, argv, environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
             "\n");
        if (line().find(R"("id":0,"result")") == std::string::npos) std::abort();
    }
    ~WireServer() {
        ::close(in_);
        char sink[4096];
        while (::read(out_, sink, sizeof sink) > 0) {}
        ::close(out_);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
    // One exec call; true when it answered with exit code 0 and exactly the wanted output.
    bool exec(const std::string& command, const std::string& dir, const std::string& want) {
        int id = ++id_;
        Json call = {{"jsonrpc", "2.0"},
                     {"id", id},
                     {"method", "tools/call"},
                     {"params", {{"name", "exec"}, {"arguments", {{"command", command}, {"directory", dir}}}}}};
        if (!send(call.dump() + "\n")) return false;
        auto answer = parseJson(line());
        if (!answer || answer->value("id", -1) != id || !answer->contains("result")) return false;
        const Json& out = (*answer)["result"]["structuredContent"];
        return out.is_object() && out.value("exitCode", -1) == 0 && out.value("output", "?") == want;
    }

private:
    bool send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::write(in_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(size_t(n));
        }
        return true;
    }
    std::string line() {
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            char chunk[65536];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return "";
            buf_.append(chunk, size_t(n));
        }
    }
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    int id_ = 0;
    std::string buf_;
};

Server& server() {
    static Server s;
    return s;
}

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

// One exec call of `true` over the wire and the same call in-process, in rounds whose order
// alternates; the time reported is the wire's, with both medians and their ratio as counters.
// Each side first proves it injects and scrubs: a secret echoed comes back masked.
static void BM_McpExecWireBesideInProcess(benchmark::State& state) {
    Server& s = server();
    WireServer wire;
    const std::string scrubbed = "${SECRET_7}";
    const std::string echo = "printf %s \"$SECRET_7\"";
    if (!wire.exec(echo, s.home, scrubbed) || !s.execChecked(echo, scrubbed)) {
        state.SkipWithError("exec did not answer with the scrubbed secret");
        return;
    }
    std::vector<double> overWire, inProcess;
    using clock = std::chrono::steady_clock;
    bool wireFirst = false;
    for (auto _ : state) {
        wireFirst = !wireFirst;
        double w = 0, p = 0;
        for (int k = 0; k < 2; ++k) {
            auto t0 = clock::now();
            bool ok = (k == 0) == wireFirst ? wire.exec("true", s.home, "") : s.execChecked("true", "");
            double ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
            if (!ok) {
                state.SkipWithError("an exec call failed");
                return;
            }
            ((k == 0) == wireFirst ? w : p) = ms;
        }
        overWire.push_back(w);
        inProcess.push_back(p);
        state.SetIterationTime(w / 1000);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    double mw = median(overWire), mp = median(inProcess);
    state.counters["wire_ms"] = mw;
    state.counters["inproc_ms"] = mp;
    state.counters["ratio"] = mp > 0 ? mw / mp : 0;
    state.counters["rounds"] = double(overWire.size());
}
BENCHMARK(BM_McpExecWireBesideInProcess)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace mcp_bench

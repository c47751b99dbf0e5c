// What one stream through the model gateway costs the gateway's process: descriptors, threads
// and memory, with 1, 100 and 500 streams open at once. The gateway runs in its own process
// (vesk-gateway-run) over the provider stand-in, whose streams send their head and then wait.
// A stream that does not start, or a gateway that keeps threads or descriptors after its
// clients hang up, fails the run (exit status 1).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/files.h"
#include "base/json_record.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

bool gFailed = false;

void failRun(benchmark::State& state, const std::string& why) {
    gFailed = true;
    // The reason goes to stderr as well as into the benchmark's report.
    std::fprintf(stderr, "gateway_streams_bench: %s\n", why.c_str());
    state.SkipWithError(why.c_str());
}

// A child with its standard input and output on pipes.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
    // The child's first output line, which start waits for; both children here print JSON on it.
    std::string firstLine;

    // In the child, execvp searches PATH (for "node"), and _exit(127) runs if it fails. The parent
    // then reads end of output and firstLine stays empty, so start returns false. Reading one byte
    // at a time consumes nothing past the first newline.
    bool start(const std::vector<std::string>& argv) {
        int i[2], o[2];
        if (::pipe2(i, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0) return false;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(i[0], 0);
            ::dup2(o[1], 1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(i[0]);
        ::close(o[1]);
        in = i[1];
        out = o[0];
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') firstLine += c;
        return pid > 0 && !firstLine.empty();
    }
    ~Child() {
        if (in >= 0) ::close(in); // the gateway runner ends when its input closes
        // The signal is sent even after the input is closed, and waitpid reaps the child either
        // way.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
};

// Skips "." and ".." (and other dot names); a folder that cannot be opened counts as 0. Used on
// /proc/<pid>/fd and /proc/<pid>/task, which give descriptors and threads.
int entries(const std::string& dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') n++;
        ::closedir(d);
    }
    return n;
}

long rssKiB(pid_t pid) {
    auto status = readFileCapped("/proc/" + std::to_string(pid) + "/status");
    if (!status) return 0;
    size_t at = status->find("VmRSS:");
    // at + 6 skips "VmRSS:"; stol skips the spaces and stops before " kB", so "VmRSS:   5120 kB"
    // gives 5120.
    return at == std::string::npos ? 0 : std::stol(status->substr(at + 6));
}

struct Sample {
    int fds = 0, threads = 0;
    long rss = 0;
};
Sample sample(pid_t pid) {
    std::string p = "/proc/" + std::to_string(pid);
    return {entries(p + "/fd"), entries(p + "/task"), rssKiB(pid)};
}

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With a receive timeout, readHead returns what it has after 30 s rather than waiting forever
    // on a stream whose head never comes.
    timeval guard{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The head of the gateway's reply, read up to its blank line.
std::string readHead(int fd) {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got += c;
    return got;
}

struct World {
    Child standin, gateway;
    int port = 0;
    std::string token;
    // ok is set only when both children started and the gateway's first line had a base; otherwise
    // problem says why.
    bool ok = false;
    std::string problem;

    World() {
        std::string bin = VESK_BIN;
        // vesk-gateway-run is looked for beside VESK_BIN: for /usr/bin/vesk that is /usr/bin.
        std::string dir = bin.substr(0, bin.rfind('/'));
        if (!standin.start({"node", std::string(VESK_SOURCE_DIR) + "/tests/standins/provider/server.js"})) {
            problem = "the provider stand-in did not start";
            return;
        }
        auto sp = parseJson(standin.firstLine);
        if (!sp) {
            problem = "stand-in: " + standin.firstLine;
            return;
        }
        std::string up = "http://127.0.0.1:" + std::to_string((*sp)["port"].get<int>()) + "/v1";
        // One provider with one model; the request below names it as chat/fault-silence, the
        // provider id and then the model id.
        Json providers = Json::array({{{"id", "chat"},
                                       {"name", "Chatty"},
                                       {"style", "openai"},
                                       {"baseUrl", up},
                                       {"custom", true},
                                       {"hasKey", true},
                                       {"models", Json::array({{{"id", "fault-silence"}, {"name", "Silent"}, {"inMenu", true}}})}}});
        // The files are named by this process's id, written 0600 because one holds a key, and
        // unlinked once the runner has printed its first line.
        std::string pf = "/tmp/vesk-gwb-" + std::to_string(::getpid()) + "-providers.json";
        std::string kf = "/tmp/vesk-gwb-" + std::to_string(::getpid()) + "-keys.json";
        if (!writeFileAtomic(pf, dumpJson(providers), 0600) || !writeFileAtomic(kf, R"({"chat":"test-key"})", 0600)) {
            problem = "cannot write the gateway's input";
            return;
        }
        bool started = gateway.start({dir + "/vesk-gateway-run", pf, kf});
        ::unlink(pf.c_str());
        ::unlink(kf.c_str());
        // When start failed, g is a failed Result, so the same branch reports the problem.
        auto g = started ? parseJson(gateway.firstLine) : Result<Json>(fail("no line"));
        if (!g || !g->contains("base")) {
            problem = "the gateway did not start: " + gateway.firstLine;
            return;
        }
        std::string base = (*g)["base"];
        port = std::stoi(base.substr(base.rfind(':') + 1));
        token = (*g)["token"];
        ok = true;
    }
};

World& world() {
    // One world is started on first use, shared by the 1-, 100- and 500-stream runs, and its
    // children are ended at exit.
    static World w;
    return w;
}

void BM_OpenStreams(benchmark::State& state) {
    World& w = world();
    if (!w.ok) return failRun(state, w.problem);
    const int n = static_cast<int>(state.range(0));
    std::string body = dumpJson(Json{{"model", "chat/fault-silence"},
                                     {"max_tokens", 64},
                                     {"stream", true},
                                     {"messages", Json::array({{{"role", "user"}, {"content", "hello"}}})}});
    std::string request = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: " + w.token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    // Kept outside the loop so the counters below use the last iteration's samples.
    Sample before{}, open{}, after{};
    for (auto _ : state) {
        before = sample(w.gateway.pid);
        std::vector<int> conns;
        // Every request is sent before any head is read, so the n streams are open at the same
        // time; the first failure stops the opening, and the count check below reports the
        // shortfall.
        for (int i = 0; i < n; i++) {
            int fd = connectTo(w.port);
            if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
                if (fd >= 0) ::close(fd);
                break;
            }
            conns.push_back(fd);
        }
        int started = 0;
        for (int fd : conns)
            if (readHead(fd).starts_with("HTTP/1.1 200")) started++;
        open = sample(w.gateway.pid);
        for (int fd : conns) ::close(fd);
        // The gateway lets go of each stream once its client hangs up.
        for (int i = 0; i < 200; i++) {
            after = sample(w.gateway.pid);
            if (after.threads <= before.threads && after.fds <= before.fds) break;
            std::this_thread::sleep_for(50ms);
        }
        // Checked only after the sockets are closed, so a failed run leaves no client connections
        // open.
        if (started != n) return failRun(state, std::to_string(n - started) + " of " + std::to_string(n) + " streams did not start");
        if (after.threads > before.threads || after.fds > before.fds)
            return failRun(state, "after the clients hung up the gateway still held " + std::to_string(after.fds - before.fds) +
                                      " descriptors and " + std::to_string(after.threads - before.threads) + " threads");
    }
    // Divided by n: with 500 streams and descriptors rising by 1000, fds/stream is 2; RSS is in
    // KiB.
    state.counters["fds/stream"] = double(open.fds - before.fds) / n;
    state.counters["threads/stream"] = double(open.threads - before.threads) / n;
    state.counters["KiB/stream"] = double(open.rss - before.rss) / n;
    state.counters["fds"] = open.fds;
    state.counters["threads"] = open.threads;
}

} // namespace

BENCHMARK(BM_OpenStreams)->Arg(1)->Arg(100)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // 500 client sockets here, and their streams in the gateway.
    rlimit rl{};
    // The soft descriptor limit is raised to the hard one, and the children inherit it through
    // fork.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    // With SIGPIPE ignored, a write to a pipe or socket closed at the other end fails with an
    // error and does not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Any failRun gives status 1, even though the benchmark library only marked the run as
    // skipped.
    return gFailed ? 1 : 0;
}

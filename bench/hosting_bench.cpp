// Hosting: packing a 10,000-file repository for a deploy beside `git archive | gzip` of the same
// tree, and reading a log stream of 10,000 lines through the line reader and its batches.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json_record.h"
#include "base/process.h"
#include "hosting/hostingapp.h"
#include "hosting/hostingtools.h"
#include "store/git.h"

namespace hosting_bench {

namespace fs = std::filesystem;
constexpr int kFiles = 10000;

// Returns the peak resident size of this process so far (kibibytes on Linux), not the current
// size. It never falls, so a reading taken after a loop also covers everything the process did
// before it.
int64_t maxRssKiB() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A git repository of kFiles small source files in 100 folders, committed, made once.
const std::string& repo() {
    // The lambda runs once per process. dir has static storage, so the captureless atexit lambda
    // below can name it.
    static std::string dir = [] {
        // The process id in the folder name keeps two runs at the same time in separate trees.
        std::string d = fs::temp_directory_path() / ("vesk-pack-bench-" + std::to_string(::getpid()));
        fs::create_directories(d);
        for (int i = 0; i < kFiles; i++) {
            // i % 100 spreads the files over 100 folders: file 250, for example, goes to
            // src/m50/f250.js.
            std::string sub = d + "/src/m" + std::to_string(i % 100);
            fs::create_directories(sub);
            std::ofstream(sub + "/f" + std::to_string(i) + ".js")
                << "export const value" << i << " = " << i * 7 << ";\n// module " << i << " of the bench tree\n";
        }
        // This Dockerfile is the one extra file, so a whole pack holds kFiles + 1 entries.
        std::ofstream(d + "/Dockerfile") << "FROM scratch\n";
        (void)vesk::git(d, {"init", "-q", "-b", "main"});
        (void)vesk::git(d, {"add", "-A"});
        (void)vesk::git(d, {"-c", "user.name=b", "-c", "user.email=b@e", "commit", "-q", "-m", "tree"});
        // Removes the whole tree when the process exits.
        std::atexit([] { fs::remove_all(dir); });
        return d;
    }();
    return dir;
}

// Packs the tree again on every iteration; the counters report the archive size of the last pass.
void BM_PackSource(benchmark::State& state) {
    const std::string& dir = repo();
    int64_t bytes = 0;
    for (auto _ : state) {
        auto packed = vesk::packSource(dir);
        // SkipWithError followed by return ends the benchmark at the first failed pack.
        if (!packed) return state.SkipWithError(packed.error().message().c_str());
        if (packed->entries != kFiles + 1) return state.SkipWithError("not every file was packed");
        bytes = static_cast<int64_t>(packed->archive.size());
        // Keeps the archive's bytes observed so the packing cannot be optimised away.
        benchmark::DoNotOptimize(packed->archive.data());
    }
    state.counters["archive_bytes"] = static_cast<double>(bytes);
    state.counters["max_rss_kib"] = static_cast<double>(maxRssKiB());
    // Reported beside archive_bytes so the size can be compared with the pack limit.
    state.counters["limit_bytes"] = static_cast<double>(vesk::kPackLimit);
}
BENCHMARK(BM_PackSource)->Unit(benchmark::kMillisecond);

void BM_GitArchiveGzip(benchmark::State& state) {
    const std::string& dir = repo();
    for (auto _ : state) {
        vesk::ProcessSpec spec;
        // sh -c passes dir to the script as $0, so a path with spaces stays one word. The archive
        // goes to /dev/null, so only the time to produce it counts.
        spec.argv = {"sh", "-c", "git -C \"$0\" archive HEAD | gzip > /dev/null", dir};
        auto r = vesk::runProcess(spec);
        if (!r || r->exitCode != 0) return state.SkipWithError("git archive | gzip failed");
    }
}
BENCHMARK(BM_GitArchiveGzip)->Unit(benchmark::kMillisecond);

// One HTTP reply of an event stream on a loopback port: kLines log lines, then the end.
constexpr int kLines = 10000;

// Each event is an "event: line" line and one data line of JSON, closed by a blank line; kLines of
// them make up the whole reply.
std::string streamBody() {
    std::string body;
    for (int i = 0; i < kLines; i++)
        body += "event: line\ndata: {\"at\":\"2026-12-15T10:00:00Z\",\"source\":\"app\",\"instance\":\"web-1\","
                "\"text\":\"GET /items/" + std::to_string(i) + " 200 3ms\"}\n\n";
    return body;
}

void BM_LogStream(benchmark::State& state) {
    // Static, so the body is built only once however often the benchmark runs.
    static const std::string body = streamBody();
    // The address is zeroed, so its port is 0 and the kernel picks a free loopback port;
    // getsockname then writes that port back into a.
    int srv = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(srv, 16) != 0 ||
        ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return state.SkipWithError("no loopback listener");
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/logs";
    std::jthread server([srv](std::stop_token st) {
        while (!st.stop_requested()) {
            // accept blocks, and a stop request alone does not wake it. The shutdown of srv at the
            // end makes accept fail, which ends the thread.
            int c = ::accept(srv, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            std::string req;
            // Reads until the end of the request headers; what the request asks for is ignored.
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            // With no Content-Length, closing the connection is what marks the end of the stream.
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
            std::string all = head + body;
            // write may take only part of the buffer, so the loop goes on from the offset until
            // everything is sent or a write fails.
            for (size_t off = 0; off < all.size();) {
                ssize_t n = ::write(c, all.data() + off, all.size() - off);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            ::close(c);
        }
    });
    // Peak size before the reads, so rss_growth_kib shows only how far the reads pushed the peak.
    int64_t rssBefore = maxRssKiB();
    for (auto _ : state) {
        size_t got = 0, batches = 0;
        // The callback receives the lines in batches; it counts the lines and the number of
        // batches.
        auto r = vesk::readHostingLog({}, "t", url, [&](std::vector<vesk::HostingLogLine> lines) {
            got += lines.size();
            batches++;
        });
        if (!r) return state.SkipWithError(r.error().message().c_str());
        if (got != kLines) return state.SkipWithError("lines were lost");
        benchmark::DoNotOptimize(batches);
    }
    // kIsRate divides by elapsed time, giving lines per second over every iteration.
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kLines) * state.iterations(),
                                                       benchmark::Counter::kIsRate);
    state.counters["rss_growth_kib"] = static_cast<double>(maxRssKiB() - rssBefore);
    // Stop first, then shutdown to wake the blocked accept; the jthread joins when it goes out of
    // scope at the end of the function.
    server.request_stop();
    ::shutdown(srv, SHUT_RDWR);
    ::close(srv);
}
BENCHMARK(BM_LogStream)->Unit(benchmark::kMillisecond);

} // namespace hosting_bench

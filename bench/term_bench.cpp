// Output of a terminal tab, from the pseudo terminal to `term` stream frames sent to a page:
// throughput, beside `script -q -c 'cat …'` on the same file (interleaved, order rotated; goal:
// at least 0.95 of script's rate), and a 100 MB cat that must arrive whole and in order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/pipestream.h"
#include "terminal/term.h"
#include "terminal/termstream.h"
#include "term_tab.h"

using namespace vesk;

namespace term_bench {

// A page that reads every frame as it comes and keeps the payloads.
class CountingConn : public termStreamConn {
public:
    Result<std::string> receive() override {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !inbox_.empty() || gone_; });
        if (!inbox_.empty()) {
            auto m = std::move(inbox_.back());
            inbox_.clear();
            return m;
        }
        return fail("gone");
    }
    Result<void> send(std::string_view m) override {
        std::lock_guard l(mu_);
        size_t head = 10 + static_cast<uint8_t>(m[1]);
        if (m[0] == kFrameLive) {
            if (keep_) payload_.append(m.substr(head));
            bytes_ += m.size() - head;
            uint64_t end = 0;
            for (size_t i = 0; i < 8; i++) end = (end << 8) | static_cast<uint8_t>(m[2 + m[1] + i]);
            if (end - (m.size() - head) != lastEnd_ && lastEnd_ != 0) gaps_++;
            lastEnd_ = end;
        } else if (m[0] == kFrameSnapshot) {
            uint64_t end = 0;
            for (size_t i = 0; i < 8; i++) end = (end << 8) | static_cast<uint8_t>(m[2 + m[1] + i]);
            lastEnd_ = end;
        }
        cv_.notify_all();
        return {};
    }
    void close() override {
        std::lock_guard l(mu_);
        dropped_ = true;
        cv_.notify_all();
    }
    bool dropped() {
        std::lock_guard l(mu_);
        return dropped_;
    }
    void page(std::string m) {
        std::lock_guard l(mu_);
        inbox_.push_back(std::move(m));
        cv_.notify_all();
    }
    void leave() {
        std::lock_guard l(mu_);
        gone_ = true;
        cv_.notify_all();
    }
    void keep(bool k) {
        std::lock_guard l(mu_); // the stream's writer reads both in send()
        keep_ = k;
        payload_.reserve(k ? 128u << 20 : 0);
    }
    bool waitBytes(size_t n) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, std::chrono::seconds(120), [&] { return bytes_ >= n || (dropped_ && !gone_); }) &&
               bytes_ >= n;
    }
    void reset() {
        std::lock_guard l(mu_);
        bytes_ = 0;
        payload_.clear();
    }
    std::string payload() {
        std::lock_guard l(mu_);
        return payload_;
    }
    size_t gaps() {
        std::lock_guard l(mu_);
        return gaps_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> inbox_;
    std::string payload_;
    size_t bytes_ = 0;
    uint64_t lastEnd_ = 0;
    size_t gaps_ = 0;
    bool gone_ = false;
    bool dropped_ = false;
    bool keep_ = false;
};

struct Fixture {
    std::string dir;
    std::unique_ptr<termManager> m;
    std::string id;
    CountingConn conn;
    std::thread server;

    Fixture() {
        char tmpl[] = "/tmp/vesk-term-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        m = std::make_unique<termManager>(bench::bashHooks());
        id = bench::openBashTab(*m, dir);
        server = std::thread([this] { serveTermConn(m.get(), conn, nullptr); });
        conn.page(R"({"op":"attach","id":")" + id + R"("})");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~Fixture() {
        conn.leave();
        server.join();
        m.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(size_t size) { return bench::printableFile(dir, size); }
};

void BM_PtyToFrames(benchmark::State& state) {
    Fixture f;
    size_t size = static_cast<size_t>(state.range(0));
    std::string path = f.file(size);
    for (auto _ : state) {
        f.conn.reset();
        (void)f.m->writeBytes(f.id, "cat " + path + "\r");
        if (!f.conn.waitBytes(size)) {
            state.SkipWithError("output stopped");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PtyToFrames)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

extern "C" char** environ;

// The window's road: frames go down a pipe (a 4-byte length before each) that a reader drains
// in 8 KiB reads, as the web view reads a streaming response.
struct PipeFixture {
    class Adapter : public termStreamConn {
    public:
        explicit Adapter(PipeStreamConn& c) : c_(c) {}
        Result<std::string> receive() override { return c_.receive(); }
        Result<void> send(std::string_view m) override { return c_.send(m); }
        void close() override { c_.close(); }

    private:
        PipeStreamConn& c_;
    };

    std::string dir;
    std::unique_ptr<termManager> m;
    std::string id;
    int readFd = -1;
    std::unique_ptr<PipeStreamConn> conn;
    std::thread server, page;
    std::mutex mu;
    std::condition_variable cv;
    size_t live = 0;
    bool ended = false;

    PipeFixture() {
        char tmpl[] = "/tmp/vesk-term-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        m = std::make_unique<termManager>(bench::bashHooks());
        id = bench::openBashTab(*m, dir);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        readFd = fds[0];
        conn = std::make_unique<PipeStreamConn>(fds[1]);
        server = std::thread([this] {
            Adapter a(*conn);
            serveTermConn(m.get(), a, nullptr);
        });
        page = std::thread([this] { read(); });
        conn->deliver(R"({"op":"attach","id":")" + id + R"("})");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~PipeFixture() {
        conn->hangUp();
        server.join();
        page.join();
        ::close(readFd);
        m.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void read() {
        std::string pending;
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(readFd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, size_t(n));
            size_t at = 0, got = 0;
            while (pending.size() - at >= 4) {
                auto b = [&](size_t i) { return uint32_t(uint8_t(pending[at + i])); };
                uint32_t len = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
                if (pending.size() - at - 4 < len) break;
                if (len > 0 && pending[at + 4] == char(kFrameLive)) got += len - 10 - uint8_t(pending[at + 5]);
                at += 4 + len;
            }
            pending.erase(0, at);
            if (got) {
                std::lock_guard l(mu);
                live += got;
                cv.notify_all();
            }
        }
        std::lock_guard l(mu);
        ended = true;
        cv.notify_all();
    }
    void reset() {
        std::lock_guard l(mu);
        live = 0;
    }
    bool waitBytes(size_t n) {
        std::unique_lock l(mu);
        return cv.wait_for(l, std::chrono::seconds(120), [&] { return live >= n || ended; }) && live >= n;
    }
};

// `script -q -c 'cat path' /dev/null` with its output read whole from a pipe; the bytes read, or
// -1 when it could not run or ended badly.
long long scriptCat(const std::string& path) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string cmd = "stty -opost -echo; cat " + path;
    const char* argv[] = {"script", "-q", "-c", cmd.c_str(), "/dev/null", nullptr};
    pid_t pid;
    int rc = ::posix_spawnp(&pid, "script", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return -1;
    }
    long long total = 0;
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(out[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += n;
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? total : -1;
}

// The same 16 MiB through a tab (to the page's end of the pipe) and through script, in rounds whose order alternates. The time
// reported is the tab's; counters give both medians in MB/s and the tab's share of script's rate.
void BM_PtyToFramesBesideScript(benchmark::State& state) {
    PipeFixture f;
    size_t size = 16u << 20;
    std::string path = bench::printableFile(f.dir, size);
    using clock = std::chrono::steady_clock;
    std::vector<double> tab, ref;
    bool tabFirst = false;
    for (auto _ : state) {
        tabFirst = !tabFirst;
        for (int k = 0; k < 2; ++k) {
            bool ours = (k == 0) == tabFirst;
            auto t0 = clock::now();
            if (ours) {
                f.reset();
                (void)f.m->writeBytes(f.id, "cat " + path + "\r");
                if (!f.waitBytes(size)) {
                    state.SkipWithError("the tab's output stopped");
                    return;
                }
            } else if (scriptCat(path) < static_cast<long long>(size)) {
                state.SkipWithError("script did not pass the whole file");
                return;
            }
            double sec = std::chrono::duration<double>(clock::now() - t0).count();
            (ours ? tab : ref).push_back(sec);
            if (ours) state.SetIterationTime(sec);
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    double mb = double(size) / 1e6;
    state.counters["tab_MBps"] = mb / median(tab);
    state.counters["script_MBps"] = mb / median(ref);
    state.counters["share"] = median(ref) / median(tab);
    state.counters["rounds"] = double(tab.size());
}
BENCHMARK(BM_PtyToFramesBesideScript)->UseManualTime()->Unit(benchmark::kMillisecond);

// Writes all of data to a non-blocking descriptor; false when it stays full for 120 s or fails.
bool feed(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 120'000) <= 0) return false;
    }
    return true;
}

// cat of 100 MB: every byte reaches a page that keeps up once, in order. The stream never makes
// a tab's reader wait for a page, and drops a page whose waiting output passes its live bound;
// on a loaded machine the page's one writer thread can get less CPU than cat and the tab's reader
// together and drift that far behind. So cat reads a pipe that this benchmark fills no further
// than half the bound ahead of what the page has received: a correct stream cannot drop this
// page, and a drop, a gap or a changed byte is a fault.
void BM_Cat100MBWhole(benchmark::State& state) {
    Fixture f;
    const size_t size = 100u << 20, ahead = kTermQueueLimit / 2, piece = 1u << 20;
    std::string want = bench::printableBytes(size);
    std::string fifo = f.dir + "/feed";
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        state.SkipWithError("could not make the pipe for cat");
        return;
    }
    f.conn.keep(true);
    for (auto _ : state) {
        f.conn.reset();
        // Open for reading too, so neither this open nor cat's waits for the other end.
        int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("could not open the pipe for cat");
            break;
        }
        (void)f.m->writeBytes(f.id, "cat " + fifo + "\r");
        bool fed = true, kept = true;
        for (size_t at = 0; at < size && fed && kept; at += piece) {
            size_t n = std::min(piece, size - at);
            if (at + n > ahead) kept = f.conn.waitBytes(at + n - ahead);
            if (kept) fed = feed(fd, std::string_view(want).substr(at, n));
        }
        ::close(fd); // cat's end of file
        if (kept && fed) kept = f.conn.waitBytes(size);
        if (!kept || !fed) {
            state.SkipWithError(f.conn.dropped()   ? "the stream dropped a page that kept within half its bound"
                                : f.conn.gaps() != 0 ? "bytes lost or reordered, and output stopped short"
                                : fed                ? "output stopped"
                                                     : "cat stopped reading its input");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string got = f.conn.payload();
        // The shell adds its own few control bytes (bracketed paste on and off) around the output.
        if (got.find(want) == std::string::npos || got.size() > want.size() + 64 || f.conn.gaps() != 0) {
            state.SkipWithError("bytes lost, added or reordered");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Cat100MBWhole)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stream's own part: 32 KiB chunks framed, queued under the live bound and taken by the
// connection's writer (what each pseudo-terminal read costs above the kernel).
void BM_FramesThroughQueue(benchmark::State& state) {
    std::string chunk(32768, 'x');
    const size_t perIter = 64;
    termQueue q;
    std::atomic<size_t> taken{0};
    std::thread writer([&] {
        bool over = false;
        while (auto f = q.next(over)) taken += f->size() - 26; // 10 header bytes and the 16-byte id
    });
    int64_t end = 0;
    size_t want = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < perIter; i++) {
            end += static_cast<int64_t>(chunk.size());
            q.push(termFrame(kFrameLive, "0123456789abcdef", static_cast<uint64_t>(end), chunk), true);
        }
        want += perIter * chunk.size();
        while (taken.load() < want) std::this_thread::yield();
    }
    q.close();
    writer.join();
    state.SetBytesProcessed(static_cast<int64_t>(want));
}
BENCHMARK(BM_FramesThroughQueue)->UseRealTime();

} // namespace term_bench

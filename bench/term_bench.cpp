// Output of a terminal tab, from the pseudo terminal to `term` stream frames sent to a page:
// throughput, and a 100 MB cat that must arrive whole and in order.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "terminal/term.h"
#include "terminal/termstream.h"

using namespace vesk;

namespace {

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
        termManagerHooks h;
        h.shell = {"/bin/bash", "--norc", "--noprofile", "-i"};
        m = std::make_unique<termManager>(h);
        auto s = m->createSession(dir, 200, 50, "", std::nullopt);
        if (!s) std::abort();
        id = s->ID;
        server = std::thread([this] { serveTermConn(m.get(), conn, nullptr); });
        conn.page(R"({"op":"attach","id":")" + id + R"("})");
        // Bytes pass unchanged: no output processing, no echo, no prompt.
        (void)m->writeBytes(id, "stty -opost -echo; PS1=''; PS2=''\r");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~Fixture() {
        conn.leave();
        server.join();
        m.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string file(size_t size) {
        std::string path = dir + "/data-" + std::to_string(size);
        std::string content(size, '\0');
        uint32_t x = 12345;
        for (auto& c : content) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>('!' + (x >> 24) % 90); // printable, no line ends
        }
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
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

// cat of 100 MB: every byte reaches the stream subscriber once, in order.
void BM_Cat100MBWhole(benchmark::State& state) {
    Fixture f;
    size_t size = 100u << 20;
    std::string path = f.file(size);
    std::string want;
    {
        std::ifstream in(path, std::ios::binary);
        want.assign(std::istreambuf_iterator<char>(in), {});
    }
    f.conn.keep(true);
    for (auto _ : state) {
        f.conn.reset();
        (void)f.m->writeBytes(f.id, "cat " + path + "\r");
        if (!f.conn.waitBytes(size)) {
            state.SkipWithError(f.conn.dropped() ? "the page fell behind and was disconnected" : "output stopped");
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

} // namespace

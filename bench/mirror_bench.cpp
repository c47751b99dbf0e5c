// Terminal mirroring through the stand-in's relay (Node) to a viewer of our own: a tab printing
// 100 MB reaches the viewer whole and in order, beside the throughput of the same tab to the page;
// and the host's memory while the viewer reads nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/ids.h"
#include "base/text.h"
#include "cloud/mirrorhost.h"
#include "cloud_world.h"
#include "store/crypto.h"
#include "term_tab.h"
#include "terminal/term.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace mirror_bench {

// The stand-in with a registered device, a bash tab passing bytes unchanged and a mirror host on
// the relay.
struct MirrorWorld : bench::CloudWorld {
    std::string device, master = randomBytes(32);
    std::shared_ptr<termManager> terms;
    std::string tab;
    std::shared_ptr<mirrorHost> host;
    std::jthread loop;

    MirrorWorld() : CloudWorld("mirror-bench") {
        Json dev;
        Json body = {{"name", "bench"}, {"platform", "linux"}, {"kind", "vesk-desktop"}, {"caps", Json::object()},
                     {"app_version", "1"}};
        (void)cloudClient{}.doWith("POST", "/v1/devices", &body, &dev);
        getField(dev, "id", device);
        terms = std::make_shared<termManager>(bench::bashHooks());
        tab = bench::openBashTab(*terms, dir);
        host = std::make_shared<mirrorHost>(mirrorTerminalOf(terms));
        host->masterKey = [this]() -> Result<std::string> { return master; };
        host->deviceID = [this] { return device; };
        std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/v1/terminal/relay?role=host&device_id=" + device;
        host->dial = [url, this](std::stop_token stop) {
            return ws::Conn::dial({.url = url, .headers = {{"Authorization", "Bearer " + token}}}, stop);
        };
        loop = std::jthread([h = host](std::stop_token st) { h->loop(st); });
    }
    ~MirrorWorld() {
        loop = {};
        host.reset();
        terms.reset();
    }
};

// A browser on the relay: opens the tab list with the meta key, attaches and reads the frames.
struct Viewer {
    std::shared_ptr<ws::Conn> c;
    std::string key;
    uint64_t nextSeq = 0;
    bool sawLive = false;
    size_t gaps = 0;

    Result<void> open(MirrorWorld& w) {
        std::string url = "ws://127.0.0.1:" + std::to_string(w.port) +
                          "/v1/terminal/relay?role=viewer&label=bench&device_id=" + w.device;
        c = TRY(ws::Conn::dial({.url = url, .headers = {{"Authorization", "Bearer " + w.token}}, .maxMessage = 64u << 20}));
        std::string meta = TRY(deriveMirrorKey(w.master));
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (key.empty()) {
            if (std::chrono::steady_clock::now() > deadline) return fail("no tab list");
            auto m = decodeMirrorMessage(TRY(c->read()));
            if (!m || m->type != "sessions") continue;
            for (const auto& e : TRY(parseJson(m->sessions))) {
                auto plain = TRY(gcmOpen(meta, TRY(base64Decode(e["meta"].get<std::string>()))));
                auto d = TRY(parseJson(plain));
                if (d["session_id"] == w.tab) key = TRY(base64Decode(d["key"].get<std::string>()));
            }
        }
        TRY(c->write(encodeMirrorMessage({.type = "attach", .sessionId = w.tab}), 10s));
        // The host answers the attach with the tab's snapshot; output before it is in the snapshot,
        // not in live frames, so nothing may print until it came.
        for (;;) {
            if (std::chrono::steady_clock::now() > deadline) return fail("no snapshot after the attach");
            auto m = decodeMirrorMessage(TRY(c->read()));
            if (!m || m->type != "output") continue;
            if (TRY(openMirrorFrame(key, m->payload)).type == kMirrorFrameSnapshot) return {};
        }
    }
    // Reads frames until want live bytes arrived; the live data is kept when keep is set.
    // A viewer that hears nothing for 10 s gives up (lost frames never come).
    Result<size_t> read(size_t want, std::string* keep) {
        size_t got = 0;
        std::atomic<size_t> progress{0};
        std::jthread watchdog([&](std::stop_token st) {
            size_t last = progress;
            for (int quiet = 0; !st.stop_requested() && quiet < 100; quiet++) {
                std::this_thread::sleep_for(100ms);
                if (progress != last) {
                    last = progress;
                    quiet = 0;
                }
            }
            if (!st.stop_requested()) c->abort();
        });
        while (got < want) {
            auto text = c->read();
            if (!text) {
                std::string why = "the viewer got " + std::to_string(got) + " of " + std::to_string(want) + " bytes";
                // A full outgoing queue drops output by design; say so rather than leave it to guessing.
                if (gaps) why += " (" + std::to_string(gaps) + " gaps in the frame numbers: the host's queue was full)";
                return fail(why);
            }
            progress++;
            auto m = decodeMirrorMessage(*text);
            if (!m || m->type != "output") continue;
            auto f = TRY(openMirrorFrame(key, m->payload));
            if (f.type != kMirrorFrameLive) continue;
            if (sawLive && f.seq != nextSeq) gaps++;
            sawLive = true;
            nextSeq = f.seq + 1;
            got += f.data.size();
            if (keep) keep->append(f.data);
        }
        return got;
    }
};

// The same tab's output as the page's stream subscriber gets it.
struct PageCount {
    std::mutex mu;
    std::condition_variable cv;
    size_t bytes = 0;
    termDetach detach;
    void attach(termManager& m, const std::string& id) {
        auto d = m.streamAttach(id, 0, [this](int, int64_t, std::string_view b) {
            std::lock_guard l(mu);
            bytes += b.size();
            cv.notify_all();
        });
        if (d) detach = *d;
    }
    bool waitFor(size_t n) {
        std::unique_lock l(mu);
        return cv.wait_for(l, 120s, [&] { return bytes >= n; });
    }
};

int64_t rssKB() {
    std::ifstream in("/proc/self/statm");
    int64_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// CI's short run prints less (VESK_BENCH_MIRROR_MB), so that two runs of output fit the host's
// queue even while the relay falls behind on a loaded machine.
size_t mirrorBytes() {
    const char* mb = std::getenv("VESK_BENCH_MIRROR_MB");
    return (mb && std::atoi(mb) > 0 ? static_cast<size_t>(std::atoi(mb)) : 100u) << 20;
}

void BM_Mirror100MBWhole(benchmark::State& state) {
    MirrorWorld w;
    const size_t size = mirrorBytes();
    std::string path = bench::printableFile(w.dir, size);
    std::string want = bench::printableBytes(size);
    Viewer v;
    if (auto r = v.open(w); !r) return state.SkipWithError(("viewer: " + r.error().message()).c_str());
    PageCount page;
    page.attach(*w.terms, w.tab);
    for (auto _ : state) {
        // The tab to the page alone first (the viewer's frames are read and dropped meanwhile).
        state.PauseTiming();
        size_t from = 0;
        {
            std::lock_guard l(page.mu);
            from = page.bytes;
        }
        auto t0 = std::chrono::steady_clock::now();
        (void)w.terms->writeBytes(w.tab, "cat " + path + "\r");
        if (!page.waitFor(from + size)) return state.SkipWithError("the page's output stopped");
        double pageSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (auto r = v.read(size, nullptr); !r) return state.SkipWithError(r.error().message().c_str());
        v.gaps = 0;
        state.ResumeTiming();

        auto t1 = std::chrono::steady_clock::now();
        (void)w.terms->writeBytes(w.tab, "cat " + path + "\r");
        std::string got;
        got.reserve(size + 4096);
        auto r = v.read(size, &got);
        double viewerSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
        if (!r) return state.SkipWithError(r.error().message().c_str());
        if (got.find(want) == std::string::npos || v.gaps != 0)
            return state.SkipWithError("bytes lost, added or reordered on the way to the viewer");
        state.counters["page_MBps"] = size / pageSecs / 1e6;
        state.counters["viewer_MBps"] = size / viewerSecs / 1e6;
        state.counters["viewer_to_page"] = pageSecs / viewerSecs;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Mirror100MBWhole)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A viewer that attached and then reads nothing: the tab's output reaches the page at its own
// pace and the host's memory stays within its queue.
void BM_MirrorSlowViewerMemory(benchmark::State& state) {
    MirrorWorld w;
    const size_t size = 100u << 20;
    std::string path = bench::printableFile(w.dir, size);
    Viewer v;
    if (auto r = v.open(w); !r) return state.SkipWithError(("viewer: " + r.error().message()).c_str());
    PageCount page;
    page.attach(*w.terms, w.tab);
    int64_t before = rssKB();
    std::atomic<int64_t> peak{before};
    std::atomic<bool> sampling{true};
    std::jthread sampler([&] {
        while (sampling) {
            int64_t now = rssKB();
            if (now > peak) peak = now;
            std::this_thread::sleep_for(20ms);
        }
    });
    for (auto _ : state) {
        (void)w.terms->writeBytes(w.tab, "cat " + path + "\r");
        if (!page.waitFor(size)) return state.SkipWithError("a viewer that reads nothing slowed the tab");
    }
    sampling = false;
    sampler.join();
    state.counters["host_rss_growth_MB"] = static_cast<double>(peak - before) / 1024;
    // The outgoing queue holds at most 1024 messages of at most 128 KiB of output each (sealed
    // when sent); growth past that means output piles up somewhere.
    if (peak - before > 512 * 1024) state.SkipWithError("the host's memory grew past 512 MB for a silent viewer");
}
BENCHMARK(BM_MirrorSlowViewerMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace mirror_bench

// A secret changed on computer A reaching computer B's vault through the event stream: A pushes,
// the stand-in (Node) tells B's stream, B syncs the project and applies the row. Measured from
// the end of A's push to the value in B's vault, over 50 changes; every change must arrive.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "base/text.h"
#include "cloud/account.h"
#include "cloud/events.h"
#include "cloud/sync.h"
#include "cloud_world.h"
#include "store/crypto.h"
#include "store/secrets.h"
#include "store/vault.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace events_bench {

using bench::Computer;
using bench::pass;

void BM_SecretReachesOtherComputer(benchmark::State& state) {
    bench::CloudWorld w("events-bench");
    (void)w.setUpEncryption();
    Computer a = bench::computer(w.dir + "/a", "Shared work"), b = bench::computer(w.dir + "/b", "Shared work");
    if (auto r = pass(a, true); r.error) return state.SkipWithError(r.error->message().c_str());
    if (auto r = pass(b, true); r.error) return state.SkipWithError(r.error->message().c_str());

    // B's event stream, as the desktop wires it; its drop windows on a clock of their own, moved
    // past the 3 s cool-down between changes.
    FakeClock windows;
    CloudHost h;
    h.config = b.config.get();
    h.vault = [&]() -> Result<Vault*> { return b.vault.get(); };
    h.appVersion = "bench";
    cloudState st(std::move(h));
    std::mutex mu;
    std::condition_variable cv;
    int applied = 0;
    st.events.clock = &windows;
    st.events.hooks.ready = [] { return true; };
    st.events.hooks.vaultChanged = [&] {
        std::lock_guard l(mu);
        applied++;
        cv.notify_all();
    };
    wireEventSync(st, st.events.hooks);
    std::jthread stream([&](std::stop_token stop) { sseLoop(st, st.events, stop); });
    auto connected = [&] {
        Json ev;
        (void)cloudClient{}.doWith("GET", "/_admin/events", nullptr, &ev);
        return ev.contains("streams") && ev["streams"].get<int>() >= 1;
    };
    for (auto end = std::chrono::steady_clock::now() + 30s; !connected();) {
        if (std::chrono::steady_clock::now() > end) return state.SkipWithError("B's event stream did not connect");
        std::this_thread::sleep_for(10ms);
    }

    std::vector<double> ms;
    for (auto _ : state) {
        for (int i = 0; i < 50; i++) {
            windows.advance(4s);
            // A key of its own each time: B applies a row only when it is newer by the second, so
            // one key changed twice within a second would keep its first value there.
            std::string key = "API_TOKEN_" + std::to_string(i), value = "value-" + std::to_string(i);
            (void)putSecret(*a.vault, a.project.id, key, value, "");
            int before;
            {
                std::lock_guard l(mu);
                before = applied;
            }
            if (auto r = pass(a, false); r.error || r.summary.pushed != 1)
                return state.SkipWithError("A's push failed");
            auto pushed = std::chrono::steady_clock::now();
            for (;;) {
                {
                    std::unique_lock l(mu);
                    if (!cv.wait_for(l, 30s, [&] { return applied > before; }))
                        return state.SkipWithError(("change " + std::to_string(i) + " never reached B").c_str());
                    before = applied;
                }
                auto got = secretValueByKey(*b.vault, b.project.id, key);
                if (got && *got == value) break;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pushed).count());
        }
    }
    stream.request_stop();
    st.events.stopConnection();
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
    state.counters["max_ms"] = ms.back();
    state.counters["within_1s"] = static_cast<double>(std::count_if(ms.begin(), ms.end(), [](double x) { return x <= 1000; }));
}
BENCHMARK(BM_SecretReachesOtherComputer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace events_bench

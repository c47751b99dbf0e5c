// A watcher pass's card work with 50 terminal tabs bound to cards: the bindings brought in line
// with their files, the workspace snapshot, and the progress mirror over 50 live bars that did
// not change since they were sent (so a pass sends nothing). Each pass must leave every tab bound
// and every binding file in place, and must not send.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "boards/cardprogress.h"
#include "boards/runtime.h"
#include "shell/app.h"
#include "shell/snapshot.h"
#include "store/config.h"
#include "terminal/term.h"
#include "terminal/termcards.h"

using namespace vesk;

namespace cardtabs_bench {

constexpr int kTabs = 50;

struct BoundTabs {
    std::string home;
    std::unique_ptr<App> app;
    std::unique_ptr<boardApp> boards;
    std::vector<Progress> bars;

    BoundTabs() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-cardbench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        home = tmpl;
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        ::setenv("VESK_CLOUD_API_BASE", "http://127.0.0.1:9", 1); // a send would fail, and be seen
        app = std::make_unique<App>();
        auto store = newConfigStore();
        if (!store) std::abort();
        app->config = std::move(*store);
        termManagerHooks hooks;
        hooks.shell = {"/bin/sh"};
        app->terms = std::make_shared<termManager>(std::move(hooks));
        BoardHost h;
        h.config = app->config.get();
        h.terms = [this] { return app->terms.get(); };
        boards = std::make_unique<boardApp>(std::move(h));
        for (int i = 0; i < kTabs; i++) {
            std::string card = "card-" + std::to_string(i);
            auto s = app->terms->createSession(home, 80, 24, "main",
                                               cardBinding{card, "ACM-" + std::to_string(i + 1), "cloud-1", ""});
            if (!s) std::abort();
            Progress p;
            p.session = s->ID;
            p.state = "running";
            p.percent = i;
            p.label = "step";
            bars.push_back(p);
            boards->rt.noteCardMirror(card, s->ID, s->ID);
            // As after a successful send of this very bar.
            boards->rt.withMirrors([&](std::map<std::string, cardMirror>& m) {
                m[card].state = p.state;
                m[card].percent = p.percent;
                m[card].label = p.label;
                m[card].at = std::chrono::system_clock::now();
            });
        }
    }
    ~BoundTabs() {
        boards.reset();
        app->terms.reset();
        app.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    bool intact() {
        int bound = 0;
        for (const auto& s : app->terms->list())
            if (!s.Exited && s.Card) bound++;
        bool sent = false;
        boards->rt.withMirrors([&](std::map<std::string, cardMirror>& m) {
            for (const auto& [_, x] : m) sent |= x.failures > 0 || x.sending || x.stopped;
        });
        return bound == kTabs && readCardBindings().size() == size_t(kTabs) && !sent;
    }
};

BoundTabs& tabs() {
    static BoundTabs t;
    return t;
}

void BM_CardWorkOfAPassWith50BoundTabs(benchmark::State& state) {
    BoundTabs& t = tabs();
    for (auto _ : state) {
        auto snapshot = collectState(*t.app);
        benchmark::DoNotOptimize(snapshot);
        mirrorProgressToCard(*t.boards, t.bars);
    }
    if (!t.intact()) state.SkipWithError("a pass lost a binding or sent a bar that had not changed");
}
BENCHMARK(BM_CardWorkOfAPassWith50BoundTabs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProgressMirrorOf50UnchangedBars(benchmark::State& state) {
    BoundTabs& t = tabs();
    for (auto _ : state) mirrorProgressToCard(*t.boards, t.bars);
    if (!t.intact()) state.SkipWithError("the mirror sent a bar that had not changed");
}
BENCHMARK(BM_ProgressMirrorOf50UnchangedBars)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace cardtabs_bench

// The change watcher over a workspace of 50 repositories with 200 worktrees: one pass when
// every repository must be read again (the cache period ended or everything was invalidated),
// one pass within the cache period, the same pass with 50 terminal tabs bound to cards, and the
// CPU an idle watcher uses.
//
// The idle measurement watches for VESK_BENCH_IDLE_SECONDS (3 by default, so the quick run
// stays quick); 20 or more spans a whole cache period, so it includes one full re-read.
// Process CPU includes the git children, counted once they are reaped.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <sys/resource.h>
#include <thread>

#include "base/clock.h"
#include "base/process.h"
#include "shell/app.h"
#include "shell/snapshot.h"
#include "shell/watcher.h"
#include "store/config.h"
#include "store/progress.h"
#include "terminal/term.h"
#include "terminal/termcards.h"

using namespace vesk;

namespace watcher_bench {

constexpr int kRepos = 50;
constexpr int kLinkedPerRepo = 3; // plus the main worktree: 200 worktrees in all
constexpr int kReposPerProject = 5;

// A home of its own with the repositories and a configuration naming them, made once.
struct Workspace {
    std::string home;
    std::unique_ptr<App> app;

    Workspace() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-watchbench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        home = tmpl;
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        std::string script =
            "export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@b "
            "GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@b; "
            "for r in $(seq 1 " + std::to_string(kRepos) + "); do "
            "git init -q -b main repo$r && cd repo$r && echo 0 > f && git add f && git commit -q -m first && "
            "for w in $(seq 1 " + std::to_string(kLinkedPerRepo) + "); do "
            "git worktree add -q -b w$w ../repo$r-w$w && echo $w >> ../repo$r-w$w/f; done; cd ..; done";
        auto r = runProcess({.argv = {"sh", "-c", script}, .dir = home, .combineOutput = true});
        if (!r || r->exitCode != 0) std::abort();

        app = std::make_unique<App>();
        auto store = newConfigStore();
        if (!store) std::abort();
        app->config = std::move(*store);
        std::string projectId;
        for (int i = 1; i <= kRepos; ++i) {
            if ((i - 1) % kReposPerProject == 0) {
                auto p = app->config->createProject("Project " + std::to_string(i / kReposPerProject + 1), "");
                if (!p) std::abort();
                projectId = p->id;
            }
            if (!app->config->addRepo(projectId, home + "/repo" + std::to_string(i))) std::abort();
        }
    }

    // The static's own destructor removes the folder (an atexit handler registered while the
    // static is made would run after it is destroyed).
    ~Workspace() {
        app.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

    static Workspace& workspace() {
        static Workspace w;
        return w;
    }
};

size_t worktreesIn(const std::vector<ProjectState>& state) {
    size_t n = 0;
    for (const auto& p : state)
        for (const auto& r : p.repos) n += r.worktrees.size();
    return n;
}

double cpuSeconds() {
    auto seconds = [](const rusage& u) {
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children); // the git processes of the re-reads
    return seconds(self) + seconds(children);
}

void BM_WatcherPassReadingEveryRepository(benchmark::State& state) {
    auto& ws = Workspace::workspace();
    watcher w(*ws.app);
    if (worktreesIn(collectState(*ws.app)) != kRepos * (kLinkedPerRepo + 1)) {
        state.SkipWithError("the workspace does not hold the expected worktrees");
        return;
    }
    double cpu = 0;
    for (auto _ : state) {
        bustRepoState("");
        double c0 = cpuSeconds();
        w.poll();
        cpu += cpuSeconds() - c0;
    }
    // Once per cache period this is what an idle watcher of this workspace spends.
    state.counters["cpu_ms_with_git"] = benchmark::Counter(1000 * cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WatcherPassReadingEveryRepository)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WatcherPassWithinTheCachePeriod(benchmark::State& state) {
    auto& ws = Workspace::workspace();
    FakeClock frozen; // no entry ages out while the loop runs, however slow the machine
    setRepoStateClock(&frozen);
    watcher w(*ws.app);
    w.poll();
    for (auto _ : state) w.poll();
    setRepoStateClock(nullptr);
}
BENCHMARK(BM_WatcherPassWithinTheCachePeriod)->Unit(benchmark::kMillisecond)->UseRealTime();

// A pass within the cache period with 50 live tabs, each in a worktree of its own, bound to a
// card and showing a progress bar: the bindings brought in line with their files, the cards and
// bars put on the worktrees, the transcripts, progress and keep-awake checks over the tabs. Its
// budget is that of the pass without tabs beside it: the tabs must not make a pass cost more
// than a few milliseconds. Every pass must leave the 50 tabs bound, their files and bars in
// place, and each card on its worktree.
void BM_WatcherPassWithinTheCachePeriodWith50BoundTabs(benchmark::State& state) {
    constexpr int kTabs = 50;
    auto& ws = Workspace::workspace();
    App app;
    static int run = 0; // libbenchmark may call this more than once
    auto store = newConfigStore(ws.home + "/tabs-" + std::to_string(++run) + ".json");
    if (!store) std::abort();
    app.config = std::move(*store);
    std::string projectId;
    for (int i = 1; i <= kRepos; ++i) {
        if ((i - 1) % kReposPerProject == 0) {
            auto p = app.config->createProject("Tabs " + std::to_string(i / kReposPerProject + 1), "");
            if (!p) std::abort();
            projectId = p->id;
        }
        if (!app.config->addRepo(projectId, ws.home + "/repo" + std::to_string(i))) std::abort();
    }
    termManagerHooks hooks;
    hooks.shell = {"/bin/sh"};
    app.terms = std::make_shared<termManager>(std::move(hooks));
    std::map<std::string, std::string> cardOfFolder; // worktree -> card id
    for (int i = 1; i <= kTabs; ++i) {
        std::string folder = ws.home + "/repo" + std::to_string(i) + "-w1";
        std::string card = "card-" + std::to_string(i);
        auto s = app.terms->createSession(folder, 80, 24, "main",
                                          cardBinding{card, "ACM-" + std::to_string(i), "cloud-1", ""});
        if (!s) std::abort();
        Progress bar;
        bar.session = s->ID;
        bar.path = folder;
        bar.state = "running";
        bar.percent = i;
        bar.label = "step";
        bar.startedAt = bar.updatedAt = std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count();
        if (!writeProgress(progressDir(), bar)) std::abort();
        cardOfFolder[folder] = card;
    }

    FakeClock frozen;
    setRepoStateClock(&frozen);
    watcher w(app);
    w.poll();
    for (auto _ : state) w.poll();
    setRepoStateClock(nullptr);

    size_t cardsShown = 0, barsShown = 0;
    for (const auto& p : collectState(app))
        for (const auto& r : p.repos)
            for (const auto& wt : r.worktrees) {
                auto it = cardOfFolder.find(wt.path);
                if (it == cardOfFolder.end()) continue;
                if (wt.card.is_object() && wt.card.value("cardId", "") == it->second) cardsShown++;
                if (wt.progress.is_array() && wt.progress.size() == 1) barsShown++;
            }
    size_t bound = 0;
    for (const auto& [tab, card] : app.terms->liveCards()) bound += card.cardId.empty() ? 0 : 1;
    if (bound != kTabs || readCardBindings().size() != size_t(kTabs) || sweepProgress(app).size() != size_t(kTabs) ||
        cardsShown != size_t(kTabs) || barsShown != size_t(kTabs))
        state.SkipWithError("a pass lost a tab's binding, file or bar, or a card is missing from its worktree");
    app.terms.reset();
    std::error_code ec;
    std::filesystem::remove_all(progressDir(), ec);
}
BENCHMARK(BM_WatcherPassWithinTheCachePeriodWith50BoundTabs)->Unit(benchmark::kMillisecond)->UseRealTime();

// The CPU an idle watcher uses, as a share of one core, over a workspace of the first
// state.range(0) repositories. Measured directly over a few seconds of watching, and also
// worked out for a whole cache period: one pass that reads every repository again per 15 s,
// passes from the cache every 2.5 s in between.
void BM_IdleWatcherCpu(benchmark::State& state) {
    auto& ws = Workspace::workspace();
    int repos = int(state.range(0));
    App app;
    auto store = newConfigStore(ws.home + "/idle-" + std::to_string(repos) + ".json");
    if (!store) std::abort();
    app.config = std::move(*store);
    auto p = app.config->createProject("Idle", "");
    if (!p) std::abort();
    for (int i = 1; i <= repos; ++i)
        if (!app.config->addRepo(p->id, ws.home + "/repo" + std::to_string(i))) std::abort();

    double seconds = 3;
    if (const char* s = std::getenv("VESK_BENCH_IDLE_SECONDS"); s && std::atof(s) > 0) seconds = std::atof(s);
    for (auto _ : state) {
        watcher probe(app);
        bustRepoState("");
        double c0 = cpuSeconds();
        probe.poll();
        double rereadCpu = cpuSeconds() - c0;
        c0 = cpuSeconds();
        constexpr int kCached = 5;
        for (int i = 0; i < kCached; ++i) probe.poll();
        double cachedCpu = (cpuSeconds() - c0) / kCached;
        state.counters["modelled_cpu_percent_of_core"] = 100 * (rereadCpu + 5 * cachedCpu) / 15.0;

        auto w = newWatcher(app);
        while (w->passes() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        double cpuStart = cpuSeconds();
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["measured_cpu_percent_of_core"] = 100 * (cpuSeconds() - cpuStart) / wall;
        state.counters["reread_pass_cpu_ms"] = 1000 * rereadCpu;
        state.counters["cached_pass_cpu_ms"] = 1000 * cachedCpu;
    }
}
BENCHMARK(BM_IdleWatcherCpu)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace watcher_bench

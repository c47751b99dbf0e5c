// From "Start" on a card to a typing prompt in its new tab (goal: under 1.5 s), beside git's own
// `git worktree add` of a new branch on the same repository. The start runs against the cloud
// stand-in (Node): read the card, claim it, make the branch and worktree, open a bash tab bound
// to the card (as the page does when asked), claim it again for the tab, record the work, pull the
// board; the clock stops when bash shows its prompt in the tab. Each start must give a new tab in
// the card's worktree, bound to the card, and the card claimed for that tab.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "boards/cardstart.h"
#include "boards/client.h"
#include "boards/runtime.h"
#include "boards/summary.h"
#include "cloud/account.h"
#include "cloud_world.h"
#include "store/config.h"
#include "store/crypto.h"
#include "store/keyring.h"
#include "terminal/term.h"

using namespace vesk;

namespace cardstart_bench {

bool sh(const std::string& dir, const std::string& cmd) {
    auto r = runProcess({.argv = {"sh", "-c", cmd}, .dir = dir, .combineOutput = true,
                         .timeout = std::chrono::seconds(60)});
    if (!r || r->exitCode != 0) {
        std::fprintf(stderr, "%s: %s\n", cmd.c_str(), r ? r->out.c_str() : r.error().message().c_str());
        return false;
    }
    return true;
}

struct StartWorld {
    bench::CloudWorld world{"cardstart-bench"};
    std::unique_ptr<configStore> config;
    std::shared_ptr<termManager> terms;
    std::unique_ptr<boardApp> board;
    std::string cloudID, boardID, repo;
    bool ready = false;
    int cards = 0;
    std::mutex threadsMu;
    std::vector<std::thread> threads;

    StartWorld() {
        for (auto [k, v] : {std::pair{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_AUTHOR_NAME", "B"}, {"GIT_AUTHOR_EMAIL", "b@b"},
                            {"GIT_COMMITTER_NAME", "B"}, {"GIT_COMMITTER_EMAIL", "b@b"}})
            ::setenv(k, v, 1);
        ::unsetenv("VESK_TERMINAL_SESSION");
        std::string home = world.dir;
        if (!sh(home, "git init -q -b main src && cd src && echo hi > README && git add README && "
                      "git commit -q -m first && cd .. && git clone -q --bare src app.git && git clone -q app.git app"))
            return;
        repo = home + "/app";

        auto m = newEncryptionMaterial("pw", 1000);
        cloudClient c;
        if (!m || !c.doWith("PUT", "/v1/encryption", &m->body, nullptr)) return;
        (void)keychainWrite(kCloudMasterKeyItem, base64Encode(m->masterKey));
        (void)keychainWrite(kCloudPrivateKeyItem, base64Encode(m->privateKey));
        auto sealed = gcmSeal(m->masterKey, std::string(32, 'k'));
        if (!sealed) return;
        Json body = {{"name", "Acme"}, {"description", ""}, {"name_ct", ""}, {"wrapped_pk", base64Encode(*sealed)},
                     {"shareable", true}};
        Json made;
        if (!c.doWith("POST", "/v1/projects", &body, &made)) return;
        cloudID = made.value("id", "");
        auto b = boardCreate(c, cloudID, "Board", defaultBoardColumns());
        if (!b) return;
        boardID = b->board.id;
        Json dev = {{"name", "This one"}}, devMade;
        if (!c.doWith("POST", "/v1/devices", &dev, &devMade)) return;

        auto store = newConfigStore();
        if (!store) return;
        config = std::move(*store);
        if (!config->setCloudDeviceID(devMade.value("id", ""))) return;
        auto p = config->createProject("Acme", "");
        if (!p || !config->updateProject(p->id, [&](Project& q) -> Result<void> {
                q.cloudSync = true;
                q.cloudProjectId = cloudID;
                q.repos = {repo};
                return {};
            }))
            return;

        termManagerHooks hooks;
        hooks.shell = {"/bin/bash", "--norc", "--noprofile", "-i"};
        terms = std::make_shared<termManager>(std::move(hooks));
        BoardHost h;
        h.config = config.get();
        h.spawn = [this](std::function<void()> fn) {
            std::lock_guard lock(threadsMu);
            threads.emplace_back(std::move(fn));
        };
        h.terms = [this] { return terms.get(); };
        // The page's part: a tab in the folder, bound to the card.
        h.requestCardTab = [this](const cardTabAsk& a) -> Result<std::string> {
            auto s = terms->createSession(a.folder, 80, 24, "main",
                                          cardBinding{a.cardID, a.cardRef, a.cloudProjectID, a.brief});
            if (!s) return fail(s.error());
            return s->ID;
        };
        board = std::make_unique<boardApp>(std::move(h));
        ready = true;
    }
    ~StartWorld() {
        if (board) board->stop();
        for (;;) {
            std::vector<std::thread> now;
            {
                std::lock_guard lock(threadsMu);
                now.swap(threads);
            }
            if (now.empty()) break;
            for (auto& t : now) t.join();
        }
        board.reset();
        terms.reset();
    }

    std::string newCard() {
        Json body = {{"title", "Fix the quay lights " + std::to_string(++cards)}};
        auto made = cardCreate(cloudClient{}, boardID, body);
        return made ? made->id : "";
    }
};

StartWorld& world() {
    static StartWorld w;
    return w;
}

// Waits until the tab's output ends in bash's prompt; false after 30 s.
bool waitForPrompt(termManager& terms, const std::string& tab) {
    std::mutex mu;
    std::condition_variable cv;
    std::string out;
    bool shown = false;
    static const std::regex prompt(R"([$#] $)");
    auto detach = terms.streamAttach(tab, 0, [&](int, int64_t, std::string_view bytes) {
        std::lock_guard lock(mu);
        out.append(bytes);
        if (std::regex_search(out, prompt)) {
            shown = true;
            cv.notify_all();
        }
    });
    if (!detach) return false;
    std::unique_lock lock(mu);
    bool ok = cv.wait_for(lock, std::chrono::seconds(30), [&] { return shown; });
    lock.unlock();
    (*detach)();
    return ok;
}

void BM_StartToTypingPrompt(benchmark::State& state) {
    StartWorld& w = world();
    if (!w.ready) {
        state.SkipWithError("the stand-in, the repository or the project could not be set up");
        return;
    }
    std::string fault;
    for (auto _ : state) {
        state.PauseTiming();
        std::string card = w.newCard();
        state.ResumeTiming();
        auto started = startCard(*w.board, w.cloudID, card, "");
        bool prompt = started && waitForPrompt(*w.terms, started->tab);
        state.PauseTiming();
        if (!started) fault = "the start failed: " + started.error().message();
        else if (!prompt) fault = "no prompt in the card's tab";
        else {
            auto detail = cardGet(cloudClient{}, card);
            std::string worktree;
            for (const auto& s : w.terms->listWithoutBusy())
                if (s.ID == started->tab && s.Card && s.Card->cardId == card) worktree = s.Path;
            if (worktree.empty() || !std::filesystem::is_directory(worktree) ||
                !worktree.starts_with(w.repo + "-worktrees/"))
                fault = "the tab is not in the card's worktree, or not bound to the card";
            else if (!detail || !detail->card.claimed_by || detail->card.claimed_by->session != started->tab)
                fault = "the card is not claimed for its tab";
            w.terms->closeSession(started->tab);
        }
        state.ResumeTiming();
        if (!fault.empty()) break;
    }
    if (!fault.empty()) state.SkipWithError(fault.c_str());
}
BENCHMARK(BM_StartToTypingPrompt)->Unit(benchmark::kMillisecond)->UseRealTime();

// git's own part: a new branch and its worktree on the same repository.
void BM_GitWorktreeAdd(benchmark::State& state) {
    StartWorld& w = world();
    if (!w.ready) {
        state.SkipWithError("the repository could not be set up");
        return;
    }
    static int n = 0; // libbenchmark runs this more than once: every branch and folder new
    for (auto _ : state) {
        std::string dir = w.repo + "-plain-" + std::to_string(++n);
        auto r = runProcess({.argv = {"git", "-C", w.repo, "worktree", "add", "-q", "-b", "plain-" + std::to_string(n),
                                      dir, "main"},
                             .combineOutput = true});
        if (!r || r->exitCode != 0 || !std::filesystem::is_directory(dir)) {
            state.SkipWithError("git worktree add failed");
            break;
        }
    }
}
BENCHMARK(BM_GitWorktreeAdd)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace cardstart_bench

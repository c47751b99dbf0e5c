// The reference-file road against the git road for what a workspace refresh asks of every
// repository, and one whole worktree read of a repository with several worktrees.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/process.h"
#include "store/git.h"
#include "store/gitflow.h"
#include "store/gitrefs.h"

using namespace vesk;

namespace git_bench {

// A repository with packed refs, 300 tags and 4 linked worktrees, made once.
const std::string& benchRepo() {
    static const std::string repo = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-gitbench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        std::string script =
            "export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@b "
            "GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@b; "
            "git init -q -b main repo && cd repo && "
            "echo 0 > f && git add f && for i in $(seq 1 20); do git commit -q --allow-empty -m \"c $i\"; done && "
            "for i in $(seq 1 300); do echo \"create refs/tags/t$i HEAD\"; done | git update-ref --stdin && "
            "git pack-refs --all && "
            "for i in 1 2 3 4; do git worktree add -q -b w$i ../w$i && echo x >> ../w$i/f && "
            "git -C ../w$i commit -q -am \"w $i\"; done";
        auto r = runProcess({.argv = {"sh", "-c", script}, .dir = tmpl, .combineOutput = true});
        if (!r || r->exitCode != 0) std::abort();
        static std::string dir = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        return tmpl + "/repo";
    }();
    return repo;
}

void BM_DefaultBranchAndBaseFromFiles(benchmark::State& state) {
    const auto& repo = benchRepo();
    for (auto _ : state) {
        benchmark::DoNotOptimize(isGitRepo(repo));
        auto base = repoDefaultBranch(repo);
        benchmark::DoNotOptimize(resolveBase(repo, base));
    }
}
BENCHMARK(BM_DefaultBranchAndBaseFromFiles);

void BM_DefaultBranchAndBaseFromGit(benchmark::State& state) {
    const auto& repo = benchRepo();
    for (auto _ : state) {
        benchmark::DoNotOptimize(git(repo, {"rev-parse", "--is-inside-work-tree"}));
        auto base = defaultBranchFromGit(repo);
        benchmark::DoNotOptimize(resolveBaseFromGit(repo, base));
    }
}
BENCHMARK(BM_DefaultBranchAndBaseFromGit)->Unit(benchmark::kMillisecond);

// A refresh where nothing moved: status per worktree, last commits and flow from the caches.
void BM_WorktreesUnchanged(benchmark::State& state) {
    const auto& repo = benchRepo();
    for (auto _ : state) {
        auto list = listWorktrees(repo);
        if (list) benchmark::DoNotOptimize(annotateWorktrees(repo, *list));
    }
}
BENCHMARK(BM_WorktreesUnchanged)->Unit(benchmark::kMillisecond);

} // namespace git_bench

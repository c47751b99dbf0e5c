// The documents library: one ingestion pass over 1,000 drops written by four Claude Code
// profiles (the "asks" counter shows Claude Code is asked once per profile, through the account
// cache); the documents page's list of 1,000 documents as the page receives it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/json_record.h"
#include "library/docingest.h"
#include "library/documents.h"
#include "store/config.h"
#include "store/vault.h"
#include "terminal/accountcache.h"

using namespace vesk;

namespace library_bench {

// Drop ids repeat every 250 drops and profiles every kProfiles drops, so the same document arrives
// from different profiles.
constexpr int kDrops = 1000;
constexpr int kProfiles = 4;

// A throwaway home holding a config store, a vault, one project with one repo, and the vault's
// drop folder.
struct Library {
    std::string home, repo, drops;
    std::unique_ptr<configStore> config;
    std::shared_ptr<Vault> vault;
    std::string project;

    Library() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-libbench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        // The environment is set before the store and vault open, so both resolve their paths
        // under this home.
        home = tmpl;
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); // the private-file key store
        repo = home + "/site";
        std::filesystem::create_directories(repo);
        // Without a store or a vault no benchmark can run, so setup aborts.
        auto store = newConfigStore();
        auto v = openVault();
        if (!store || !v) std::abort();
        config = std::move(*store);
        vault = *v;
        project = config->createProject("Site", "")->id;
        (void)config->addRepo(project, repo);
        drops = documentsDropDir(vault->dir());
        (void)ensureDir(drops, kPrivateDir);
    }
    ~Library() {
        // The vault is released before its files under home are removed.
        vault.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

    // Writes kDrops files on each call. Names start at 1000000 + i, so every name has seven digits
    // and they sort in index order: i = 5 gives "1000005-0-<id>.json".
    void writeDrops() {
        for (int i = 0; i < kDrops; i++) {
            documentDrop d;
            char id[40];
            // The id ends in i % 250 padded to 12 digits. i = 251 gives the same id as i = 1, but
            // from profile-3 rather than profile-1.
            std::snprintf(id, sizeof id, "6f1c0a52-8e0b-4f7e-9a51-%012d", i % 250);
            d.docId = id;
            d.url = "https://claude.ai/code/artifact/" + d.docId;
            d.title = "Page " + std::to_string(i);
            d.source = "page";
            d.cwd = repo;
            d.configDir = home + "/profile-" + std::to_string(i % kProfiles);
            d.at = 1'700'000'000 + i;
            (void)writeFileAtomic(joinPath(drops, std::to_string(1'000'000 + i) + "-0-" + d.docId + ".json"),
                                  dumpJson(rec::encode(d)), kPrivateFile, false);
        }
    }
};

// Built on first use and shared by both benchmarks, so the second finds the first one's vault.
Library& library() {
    static Library l;
    return l;
}

void BM_IngestThousandDrops(benchmark::State& state) {
    Library& l = library();
    int64_t asks = 0;
    for (auto _ : state) {
        // The drops are rewritten on every iteration, outside the timed part.
        state.PauseTiming();
        l.writeDrops();
        // A fresh cache on every iteration; asks counts only the lookups that reach the lookup
        // function, averaged per iteration by kAvgIterations.
        claudeEmailCache cache(systemClock(), [&asks](const std::string&) {
            asks++;
            return std::string("me@example.com");
        });
        state.ResumeTiming();
        int noted = ingestDocumentDrops(*l.vault, *l.config,
                                        [&cache](const std::string& dir) { return cache.claudeAccount(dir); }, l.drops);
        benchmark::DoNotOptimize(noted);
    }
    state.counters["asks"] = benchmark::Counter(double(asks), benchmark::Counter::kAvgIterations);
    // kIsIterationInvariantRate multiplies kDrops by the number of iterations and divides by the
    // elapsed time.
    state.counters["drops/s"] = benchmark::Counter(double(kDrops), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IngestThousandDrops)->Unit(benchmark::kMillisecond);

// ListDocuments over 1,000 added files: the rows read and turned into the page's JSON.
void BM_ListThousandDocuments(benchmark::State& state) {
    Library& l = library();
    // Static, so the project and its kDrops files are added only once, however many times the
    // benchmark is repeated.
    static const std::string project = [&l] {
        std::string id = l.config->createProject("Listed", "")->id;
        for (int i = 0; i < kDrops; i++) {
            std::string name = "file-" + std::to_string(i) + ".md";
            (void)addDocumentFile(*l.vault, id, name, name, "A file kept for the list", "bench", "# " + name);
        }
        return id;
    }();
    size_t bytes = 0;
    for (auto _ : state) {
        auto docs = listDocuments(*l.vault, project);
        if (!docs || docs->size() != size_t(kDrops)) {
            state.SkipWithError("the list is not whole");
            // break rather than return, so the counters below are still set.
            break;
        }
        // The JSON encoding is timed too, as part of what the page receives.
        bytes = dumpJson(Json(*docs)).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["rows/s"] = benchmark::Counter(double(kDrops), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["json bytes"] = double(bytes);
}
BENCHMARK(BM_ListThousandDocuments)->Unit(benchmark::kMillisecond);

} // namespace library_bench

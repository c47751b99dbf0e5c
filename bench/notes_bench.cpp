// Listing a project's notes as the notes page asks for them: 1,000 pages in a tree (parents
// joined by client id), read and encoded to the JSON the page receives.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/json_record.h"
#include "library/notes.h"
#include "store/keyring.h"
#include "store/vault.h"

using namespace vesk;

namespace notes_bench {

struct Notes {
    std::string home;
    std::shared_ptr<Vault> vault;

    explicit Notes(int count) {
        home = (std::filesystem::temp_directory_path() / "vesk-notesbench-XXXXXX").string();
        if (!::mkdtemp(home.data())) std::abort();
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (!ensureDir(home + "/data/Vesk")) std::abort();
        auto opened = openVault();
        if (!opened) std::abort();
        vault = *opened;
        // Ten top-level pages, each with pages under it, some of those with pages of their own.
        std::vector<std::string> parents;
        for (int i = 0; i < count; ++i) {
            std::string parent = i < 10 ? "" : parents[static_cast<size_t>(i * 7) % parents.size()];
            auto n = addNotePage(*vault, "p1", parent, "Page " + std::to_string(i), "body of page " + std::to_string(i), "", false);
            if (!n) std::abort();
            parents.push_back(n->id);
        }
        // Notes of another project stay out of the list.
        for (int i = 0; i < 100; ++i)
            if (!addNotePage(*vault, "p2", "", "Other " + std::to_string(i), "", "", false)) std::abort();
    }
    ~Notes() {
        vault.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
};

static void BM_ListNotes(benchmark::State& state) {
    static Notes notes(1000);
    size_t rows = 0;
    for (auto _ : state) {
        auto list = listNotes(*notes.vault, "p1");
        if (!list) std::abort();
        Json j = *list;
        rows = j.size();
        benchmark::DoNotOptimize(j);
    }
    if (rows != 1000) std::abort();
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ListNotes)->Unit(benchmark::kMillisecond);

} // namespace notes_bench

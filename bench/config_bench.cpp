// The configuration store on every command-line run and every watcher pass: opening a store,
// the reload check, and mapping a folder to its project.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "store/config.h"

using namespace vesk;

namespace config_bench {

// A temp folder removed by its destructor, so the static that holds it cleans up at exit.
struct TempFolder {
    std::string path;
    TempFolder() {
        path = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
        if (!::mkdtemp(path.data())) std::abort();
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// A data folder with 50 projects of three repositories each, made once per process.
const std::string& configFile() {
    static const TempFolder folder;
    static const std::string path = [] {
        const std::string& tmpl = folder.path;
        Config c;
        c.projectsNull = false;
        for (int i = 0; i < 50; ++i) {
            Project p;
            p.id = newID();
            p.name = "Project " + std::to_string(i);
            p.branchPrefix = "project-" + std::to_string(i) + "/";
            p.global = i == 0;
            for (int r = 0; r < 3; ++r) p.repos.push_back("/home/dev/work/p" + std::to_string(i) + "/repo" + std::to_string(r) + "/");
            c.projects.push_back(p);
        }
        std::string file = tmpl + "/config.json";
        if (!writeFileAtomic(file, encodeConfig(c), kSharedFile)) std::abort();
        return file;
    }();
    return path;
}

static void BM_OpenStore(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(newConfigStore(configFile()));
}
BENCHMARK(BM_OpenStore);

static void BM_ReloadIfChangedUnchanged(benchmark::State& state) {
    auto store = std::move(newConfigStore(configFile()).value());
    for (auto _ : state) benchmark::DoNotOptimize(store->reloadIfChanged());
}
BENCHMARK(BM_ReloadIfChangedUnchanged);

static void BM_ProjectForDirectoryExact(benchmark::State& state) {
    auto store = std::move(newConfigStore(configFile()).value());
    for (auto _ : state) benchmark::DoNotOptimize(store->projectForDirectoryExact("/home/dev/work/p49/repo2/src/lib"));
}
BENCHMARK(BM_ProjectForDirectoryExact);

} // namespace config_bench

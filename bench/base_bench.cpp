/*
 * Two micro-benchmarks: serialising a JSON object of 50 project records with an indent of 2, and
 * starting /bin/true through runProcess and waiting for its result.
 */
#include <benchmark/benchmark.h>

#include "base/json_record.h"
#include "base/process.h"

using namespace vesk;

static void BM_DumpConfigSizedJson(benchmark::State& state) {
    Json j = Json::object();
    for (int i = 0; i < 50; ++i)
        j["projects"].push_back({{"id", std::to_string(i)}, {"name", "Project"}, {"repos", Json::array({"/a/b"})}});
    for (auto _ : state) benchmark::DoNotOptimize(dumpJson(j, 2));
}
BENCHMARK(BM_DumpConfigSizedJson);

static void BM_RunTrue(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(runProcess({.argv = {"/bin/true"}}));
}
BENCHMARK(BM_RunTrue);

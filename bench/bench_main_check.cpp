// A fixture for bench_main.cpp: one benchmark that runs and one whose check fails.
#include <benchmark/benchmark.h>

namespace {

void BM_Sound(benchmark::State& state) {
    int64_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(++n);
}
BENCHMARK(BM_Sound);

void BM_CheckFails(benchmark::State& state) {
    for (auto _ : state) {
        state.SkipWithError("the result was wrong");
        break;
    }
}
BENCHMARK(BM_CheckFails);

} // namespace

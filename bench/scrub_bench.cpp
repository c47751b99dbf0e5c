// Scrubbing throughput with 100 secrets present (goal: at least 1 GB/s).
#include <benchmark/benchmark.h>

#include <random>

#include "agent/scrub.h"

using namespace vesk;

namespace scrub_bench {

// Pairs the name-to-value map a Scrubber is built from with the text it scrubs; makeFixture fills
// both once and they are only read afterwards.
struct Fixture {
    std::map<std::string, std::string> secrets;
    std::string output;
};

// Log-like text: words and numbers over the letters secrets are made of, with a secret
// every 64 KiB so the match path is exercised too.
Fixture makeFixture(bool withShortValues) {
        Fixture f;
        // A fixed seed makes the secrets and the 32 MiB text the same on every run.
        std::mt19937 rng(7);
        const std::string alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        auto token = [&](size_t n) {
            std::string s;
            for (size_t i = 0; i < n; ++i) s += alnum[rng() % alnum.size()];
            return s;
        };
        // Values are "sk_" and 20 to 49 random letters; the short-value variant then overwrites
        // SECRET_0 to SECRET_9 with 4 to 7 letters, so the map still holds 100 entries.
        for (int i = 0; i < 100; ++i) f.secrets["SECRET_" + std::to_string(i)] = "sk_" + token(20 + rng() % 30);
        // Short values (PINs, ports, user names) shrink the window and so the skips.
        if (withShortValues)
            for (int i = 0; i < 10; ++i) f.secrets["SECRET_" + std::to_string(i)] = token(4 + rng() % 4);
        std::vector<std::string> values;
        for (auto& [k, v] : f.secrets) values.push_back(v);
        const size_t size = 32u << 20;
        // The text overruns the size by at most a 10-letter token and its separator, well inside
        // the 256 spare bytes, so appending does not reallocate.
        f.output.reserve(size + 256);
        // A secret goes in at the first token boundary at or past each multiple of 65536, 511 in
        // all before 32 MiB is reached.
        size_t nextSecret = 65536;
        while (f.output.size() < size) {
            if (f.output.size() >= nextSecret) {
                f.output += values[rng() % values.size()];
                nextSecret += 65536;
            }
            f.output += token(1 + rng() % 10);
            f.output += (rng() % 12 == 0) ? '\n' : ' ';
        }
        return f;
}

const Fixture& fixture() {
    static const Fixture f = makeFixture(false);
    return f;
}

const Fixture& shortFixture() {
    static const Fixture f = makeFixture(true);
    return f;
}

static void scrubWhole(benchmark::State& state, const Fixture& f) {
    // Built once outside the timed loop, so only scrubbing is measured.
    Scrubber s(f.secrets);
    std::string out;
    out.reserve(f.output.size() + 4096);
    for (auto _ : state) {
        out.clear();
        s.scrubPrefix(f.output, f.output.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.output.size()));
}

static void BM_ScrubWhole(benchmark::State& state) { scrubWhole(state, fixture()); }
BENCHMARK(BM_ScrubWhole)->Unit(benchmark::kMillisecond);

static void BM_ScrubWholeShortValues(benchmark::State& state) { scrubWhole(state, shortFixture()); }
BENCHMARK(BM_ScrubWholeShortValues)->Unit(benchmark::kMillisecond);

static void BM_ScrubStream64K(benchmark::State& state) {
    auto& f = fixture();
    Scrubber s(f.secrets);
    std::string_view all = f.output;
    for (auto _ : state) {
        size_t out = 0;
        ScrubStream stream(s, [&](std::string_view d) { out += d.size(); });
        // Inserted secrets start at most 10 bytes past a 64 KiB boundary and are under 53 bytes,
        // so none is split across two writes; the last piece holds only the few bytes past 32 MiB.
        for (size_t at = 0; at < all.size(); at += 65536) stream.write(all.substr(at, 65536));
        stream.finish();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.output.size()));
}
BENCHMARK(BM_ScrubStream64K)->Unit(benchmark::kMillisecond);

} // namespace scrub_bench

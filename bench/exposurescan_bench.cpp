// The transcript exposure scan over 64 MiB of transcript with 100 secrets: the needle search alone
// (goal: at least 1 GB/s) and a whole chunk pass (search, then parsing the lines with a hit or a
// tool use and placing the value).
#include <benchmark/benchmark.h>

#include <random>

#include "base/json_record.h"
#include "store/secretexposure.h"
#include "terminal/exposurescan.h"

using namespace vesk;

namespace exposurescan_bench {

struct Fixture {
    probeSet probes;
    std::string transcript;
};

// Claude Code lines: prompts, replies, tool calls and their results; a secret in one line per
// MiB and a tool use every 20 lines.
const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture f;
        std::mt19937 rng(11);
        const std::string alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        auto token = [&](size_t n) {
            std::string s;
            for (size_t i = 0; i < n; ++i) s += alnum[rng() % alnum.size()];
            return s;
        };
        std::vector<secretProbe> list;
        std::vector<std::string> values;
        for (int i = 0; i < 100; ++i) {
            std::string value = "sk_" + token(20 + rng() % 30) + (i % 10 == 0 ? "\"quoted\"" : "");
            values.push_back(value);
            list.push_back({"id" + std::to_string(i), "API_KEY_" + std::to_string(i), exposureNeedles("API_KEY", value)});
        }
        f.probes = probeSet(std::move(list));
        auto words = [&](size_t n) {
            std::string s;
            for (size_t i = 0; i < n; ++i) s += token(1 + rng() % 9) + (rng() % 15 == 0 ? ". " : " ");
            return s;
        };
        const size_t size = 64u << 20;
        size_t nextSecret = 1u << 20;
        for (size_t line = 0; f.transcript.size() < size; ++line) {
            std::string text = words(20 + rng() % 200);
            if (f.transcript.size() >= nextSecret) {
                text += values[rng() % values.size()];
                nextSecret += 1u << 20;
            }
            Json j;
            if (line % 20 == 0)
                j = {{"type", "assistant"},
                     {"message", {{"content", Json::array({{{"type", "tool_use"}, {"id", "toolu_" + token(12)}, {"name", "Bash"},
                                                             {"input", {{"command", "ls " + token(8)}}}}})}}}};
            else if (line % 3 == 0)
                j = {{"type", "user"}, {"message", {{"content", text}}}};
            else
                j = {{"type", "assistant"}, {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}};
            f.transcript += dumpJson(j) + "\n";
        }
        return f;
    }();
    return f;
}

void BM_NeedleSearch(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        size_t hits = 0;
        f.probes.matcher.each(f.transcript, [&](size_t, size_t) { ++hits; });
        benchmark::DoNotOptimize(hits);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.transcript.size()));
}
BENCHMARK(BM_NeedleSearch)->Unit(benchmark::kMillisecond);

void BM_ChunkPass(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        toolMemory memory;
        auto found = scanTranscriptChunk(f.transcript, f.probes, memory);
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.transcript.size()));
}
BENCHMARK(BM_ChunkPass)->Unit(benchmark::kMillisecond);

} // namespace exposurescan_bench

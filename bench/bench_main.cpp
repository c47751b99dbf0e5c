// The main of every benchmark program. libbenchmark's own main exits 0 even when a benchmark
// stopped with SkipWithError; this one runs the same way and exits 1 when any run reported an
// error, or when its filter matched no benchmark, so a benchmark's correctness check fails its
// ctest entry.
#include <benchmark/benchmark.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Passes everything to the reporter --benchmark_format asks for and notes the errors.
class ErrorWatch : public benchmark::BenchmarkReporter {
public:
    explicit ErrorWatch(benchmark::BenchmarkReporter* inner) : inner_(inner) {}
    bool ReportContext(const Context& context) override { return inner_->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.error_occurred) errors.push_back(r.benchmark_name() + ": " + r.error_message);
        inner_->ReportRuns(runs);
    }
    void Finalize() override { inner_->Finalize(); }

    std::vector<std::string> errors;

private:
    std::unique_ptr<benchmark::BenchmarkReporter> inner_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ErrorWatch watch(benchmark::CreateDefaultDisplayReporter());
    size_t ran = benchmark::RunSpecifiedBenchmarks(&watch);
    benchmark::Shutdown();
    // A filter that selects nothing (a renamed benchmark, a typo in the filter) checks nothing.
    if (ran == 0) {
        std::cerr << "no benchmark matched the filter\n";
        return 1;
    }
    if (watch.errors.empty()) return 0;
    std::cerr << "benchmarks that reported an error:\n";
    for (const auto& e : watch.errors) std::cerr << "  " << e << "\n";
    return 1;
}

// Bucket transfers and listings against moto's S3 server on loopback: uploads and downloads of
// VESK_BENCH_BUCKET_MB (1024 by default) in 1,000 files and in one file through the page's paths
// (four workers, streamed; the downloads fetch what the uploads put), beside `aws s3 cp
// --recursive` on the same server, with the process's peak memory (bounded by the workers'
// buffers, never by the data); and the pages of a folder of VESK_BENCH_BUCKET_KEYS keys (100,000
// by default), listed 1,000 at a time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/process.h"
#include "buckets/bucketbrowser.h"
#include "buckets/bucketvault.h"
#include "buckets/bucketxfer.h"
#include "store/vault.h"

using namespace vesk;
namespace fs = std::filesystem;

namespace buckets_bench {

int64_t envInt(const char* name, int64_t fallback) {
    const char* s = std::getenv(name);
    return s && std::atoll(s) > 0 ? std::atoll(s) : fallback;
}

double peakMB() {
    struct rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

// moto on a free port, a vault in a temp home and one saved bucket per store name.
struct World {
    std::string home, url, host;
    pid_t moto = -1;
    std::shared_ptr<Vault> vault;
    std::string error;

    World() {
        home = fs::temp_directory_path() / ("vesk-bucket-bench-" + std::to_string(getpid()));
        fs::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        int fds[2];
        if (pipe(fds) != 0) {
            error = "pipe";
            return;
        }
        moto = fork();
        if (moto == 0) {
            dup2(fds[1], 1);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 2);
            std::string script = std::string(VESK_SOURCE_DIR) + "/tests/buckets/moto_run.py";
            execlp("python3", "python3", script.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(fds[1]);
        FILE* f = fdopen(fds[0], "r");
        char line[256] = {0};
        if (!f || !fgets(line, sizeof line, f)) {
            error = "moto_server did not start";
            return;
        }
        url = line;
        while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
        host = url.substr(7);
        auto v = openVault();
        if (!v) {
            error = "vault: " + v.error().message();
            return;
        }
        vault = *v;
    }
    ~World() {
        if (moto > 0) {
            kill(moto, SIGTERM);
            waitpid(moto, nullptr, 0);
        }
        vault.reset();
        fs::remove_all(home);
    }
    s3::Config config() const {
        return s3::Config{.host = host, .accessKey = "testing", .secretKey = "testing", .region = "us-east-1"};
    }
    // The saved bucket of a store, made (and saved) on first use.
    std::string bucket(const std::string& store) {
        if (auto it = saved.find(store); it != saved.end()) return it->second;
        // Made through the store's own API, one request (moto checks no signature): an awscli
        // process would take a second or more to start.
        (void)runProcess(ProcessSpec{.argv = {"curl", "-sS", "-o", "/dev/null", "-X", "PUT", url + "/" + store}});
        auto b = saveBucket(*vault, "testing", "testing",
                            HostingSavedBucket{.projectId = "p", .name = store, .storeName = store, .endpoint = url,
                                               .region = "us-east-1"});
        return saved[store] = b ? b->id : "";
    }
    // Whether the store holds `files` keys under prefix (an upload benchmark put them there).
    bool holds(const std::string& store, const std::string& prefix, int files) const {
        s3::Client c(config());
        auto all = c.listAll(store, prefix);
        return all && int(all->size()) == files;
    }
    std::map<std::string, std::string> saved;
};

World& world() {
    static World w;
    return w;
}

int64_t totalBytes() { return envInt("VESK_BENCH_BUCKET_MB", 1024) << 20; }

// A local folder of `files` files holding totalBytes() in all.
std::string localData(const std::string& name, int files) {
    std::string dir = world().home + "/" + name;
    if (fs::exists(dir)) return dir;
    fs::create_directories(dir);
    int64_t each = totalBytes() / files;
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + 7);
    for (int i = 0; i < files; ++i) {
        std::ofstream out(dir + "/f" + std::to_string(i) + ".bin", std::ios::binary);
        for (int64_t left = each; left > 0; left -= int64_t(block.size()))
            out.write(block.data(), std::min<int64_t>(left, int64_t(block.size())));
    }
    return dir;
}

void upload(benchmark::State& state, int files) {
    auto& w = world();
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    std::string dir = localData("up" + std::to_string(files), files);
    std::string id = w.bucket("up-" + std::to_string(files));
    double before = peakMB();
    for (auto _ : state) {
        auto r = bucketUpload(*w.vault, id, "", {dir}, "bench", nullptr);
        if (!r || r->Files != files || r->Failed.size()) return state.SkipWithError("the upload is not whole");
    }
    state.SetBytesProcessed(state.iterations() * totalBytes());
    state.counters["peak_MB"] = peakMB();
    state.counters["peak_growth_MB"] = peakMB() - before;
    // The workers' buffers, not the data: four files at a time, one part each in memory.
    if (peakMB() - before > 256) state.SkipWithError("memory grew with the data");
}

void download(benchmark::State& state, int files) {
    auto& w = world();
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    // The upload benchmark's files, uploaded here only when it did not run before.
    std::string name = "up" + std::to_string(files);
    std::string store = "up-" + std::to_string(files);
    std::string id = w.bucket(store);
    if (!w.holds(store, name + "/", files)) {
        auto r = bucketUpload(*w.vault, id, "", {localData(name, files)}, "seed", nullptr);
        if (!r || r->Files != files) return state.SkipWithError("seeding failed");
    }
    auto bs = bucketStore(*w.vault, id);
    if (!bs) return state.SkipWithError(bs.error().message().c_str());
    double before = peakMB();
    int round = 0;
    for (auto _ : state) {
        std::string to = w.home + "/got" + std::to_string(files) + "-" + std::to_string(round++);
        fs::create_directories(to);
        auto r = bucketDownload(*bs, {name + "/"}, to, "", "bench", nullptr);
        if (r.Files != files || !r.Failed.empty()) return state.SkipWithError("the download is not whole");
        fs::remove_all(to);
    }
    state.SetBytesProcessed(state.iterations() * totalBytes());
    state.counters["peak_MB"] = peakMB();
    state.counters["peak_growth_MB"] = peakMB() - before;
    // The workers' buffers, not the data: four files at a time, streamed.
    if (peakMB() - before > 256) state.SkipWithError("memory grew with the data");
}

void awsCopy(benchmark::State& state, int files, bool up) {
    auto& w = world();
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    // Downloads take what the upload put, uploaded here only when it did not run before.
    std::string dir = localData("up" + std::to_string(files), files);
    std::string store = "aws-up-" + std::to_string(files);
    w.bucket(store);
    auto aws = [&](std::vector<std::string> args) {
        ProcessSpec spec{.argv = {"aws", "--endpoint-url", w.url, "--region", "us-east-1", "s3", "cp", "--recursive", "--quiet"}};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.env = environWith({{"AWS_ACCESS_KEY_ID", "testing"}, {"AWS_SECRET_ACCESS_KEY", "testing"}});
        auto r = runProcess(spec);
        return r && r->exitCode == 0;
    };
    if (!up && !w.holds(store, "d/", files) && !aws({dir, "s3://" + store + "/d/"}))
        return state.SkipWithError("aws did not seed");
    int round = 0;
    for (auto _ : state) {
        bool ok = up ? aws({dir, "s3://" + store + "/d/"})
                     : aws({"s3://" + store + "/d/", w.home + "/awsgot-" + std::to_string(files) + "-" + std::to_string(round)});
        if (!ok) return state.SkipWithError("aws failed");
        if (!up) fs::remove_all(w.home + "/awsgot-" + std::to_string(files) + "-" + std::to_string(round++));
    }
    state.SetBytesProcessed(state.iterations() * totalBytes());
}

void BM_UploadThousandFiles(benchmark::State& s) { upload(s, 1000); }
void BM_UploadOneFile(benchmark::State& s) { upload(s, 1); }
void BM_DownloadThousandFiles(benchmark::State& s) { download(s, 1000); }
void BM_DownloadOneFile(benchmark::State& s) { download(s, 1); }
void BM_AwsCliUploadThousandFiles(benchmark::State& s) { awsCopy(s, 1000, true); }
void BM_AwsCliUploadOneFile(benchmark::State& s) { awsCopy(s, 1, true); }
void BM_AwsCliDownloadThousandFiles(benchmark::State& s) { awsCopy(s, 1000, false); }
void BM_AwsCliDownloadOneFile(benchmark::State& s) { awsCopy(s, 1, false); }

// Every page of one folder level of many keys, as the page asks for them: 1,000 keys a request.
void BM_ListBigFolder(benchmark::State& state) {
    auto& w = world();
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    int64_t keys = envInt("VESK_BENCH_BUCKET_KEYS", 100000);
    std::string id = w.bucket("big-folder");
    {
        std::vector<std::thread> feeders;
        std::atomic<int64_t> next{0};
        std::atomic<bool> bad{false};
        for (int t = 0; t < 16; ++t)
            feeders.emplace_back([&] {
                s3::Client c(w.config());
                for (int64_t i; (i = next.fetch_add(1)) < keys;) {
                    char name[32];
                    std::snprintf(name, sizeof name, "many/k%07lld", (long long)i);
                    if (!c.putBytes("big-folder", name, "")) bad = true;
                }
            });
        for (auto& f : feeders) f.join();
        if (bad) return state.SkipWithError("seeding failed");
    }
    int64_t pages = 0;
    for (auto _ : state) {
        std::string token;
        int64_t seen = 0;
        pages = 0;
        do {
            auto page = bucketList(*w.vault, id, "many/", token);
            if (!page) return state.SkipWithError(page.error().message().c_str());
            seen += int64_t(page->Entries.size());
            token = page->Next;
            ++pages;
        } while (!token.empty());
        if (seen != keys || pages != (keys + 999) / 1000) return state.SkipWithError("the listing is not whole");
    }
    state.counters["pages"] = double(pages);
    state.counters["per_page_ms"] =
        benchmark::Counter(double(pages) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_UploadThousandFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_AwsCliUploadThousandFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UploadOneFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_AwsCliUploadOneFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DownloadThousandFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_AwsCliDownloadThousandFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DownloadOneFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_AwsCliDownloadOneFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ListBigFolder)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace buckets_bench

// The cloud status read while warm (no request: the account is cached) and the passphrase key
// of set-up and unlock (600000 PBKDF2 rounds).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "cloud/account.h"
#include "store/keyring.h"

namespace cloud_bench {

using namespace vesk;

// A private HOME for the file credential store, removed at exit.
struct TempHome {
    std::string dir;
    TempHome() {
        char tmpl[] = "/tmp/vesk-cloud-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("VESK_CLOUD_API_BASE", "http://127.0.0.1:9", 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~TempHome() { std::filesystem::remove_all(dir); }
};

void BM_WarmCloudStatus(benchmark::State& state) {
    TempHome home;
    resetKeychainForTests();
    (void)keychainWrite(kCloudSessionItem, "session-token");
    (void)keychainWrite(kCloudMasterKeyItem, base64Encode(std::string(32, 'm')));
    cloudState st{CloudHost{}};
    {
        std::lock_guard lock(st.acctMu);
        st.acctCache.email = "ann@example.com";
        st.acctAt = st.now();
    }
    for (auto _ : state) {
        CloudStatus s = GetCloudStatus(st);
        benchmark::DoNotOptimize(s);
        if (!s.signedIn || s.email.empty()) state.SkipWithError("not the warm path");
    }
    resetKeychainForTests();
}
BENCHMARK(BM_WarmCloudStatus);

void BM_PassphraseKey(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(newEncryptionMaterial("correct horse battery"));
}
BENCHMARK(BM_PassphraseKey)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace cloud_bench

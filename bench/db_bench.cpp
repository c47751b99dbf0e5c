// A database window on a big table: the first page of DBReadTable and DBQuery("SELECT * FROM
// big") at the default limit, on the PostgreSQL and MariaDB of scripts/test-services, with the
// process's peak memory beside them (it must not grow with the table: both stream and stop after
// the limit). And DBListObjects of a SQLite file with 20,000 tables.
//
// VESK_SERVICES_ENV names the servers' services.env; VESK_BENCH_DB_ROWS the table's size
// (10,000,000 by default; CI's short run makes fewer).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/json_record.h"
#include "dbbrowser/dbdata.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace db_bench {

std::map<std::string, std::string> loadServices() {
    std::map<std::string, std::string> out;
    const char* path = std::getenv("VESK_SERVICES_ENV");
    if (!path) return out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string v = line.substr(eq + 1), value;
        // KEY='value' with '\'' for a quote, or KEY=value.
        for (size_t i = 0; i < v.size();) {
            if (v[i] == '\'') {
                auto end = v.find('\'', i + 1);
                if (end == std::string::npos) break;
                value += v.substr(i + 1, end - i - 1);
                i = end + 1;
            } else if (v[i] == '\\' && i + 1 < v.size()) {
                value += v[i + 1];
                i += 2;
            } else {
                value += v[i++];
            }
        }
        out[line.substr(0, eq)] = value;
    }
    return out;
}

int64_t tableRows() {
    const char* s = std::getenv("VESK_BENCH_DB_ROWS");
    return s && std::atoll(s) > 0 ? std::atoll(s) : 10'000'000;
}

double peakMB() {
    struct rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

dbManager& manager() {
    static dbManager m{[](const std::string&) {}};
    return m;
}

// A session on the engine with the table "vk_bench_big" of tableRows() rows; "" when the servers
// are not there.
std::string sessionFor(const std::string& engine, std::string* why) {
    static std::map<std::string, std::string> sessions;
    if (auto it = sessions.find(engine); it != sessions.end()) return it->second;
    auto svc = loadServices();
    if (svc.empty()) {
        *why = "no test servers (VESK_SERVICES_ENV)";
        return "";
    }
    bool pg = engine == "postgres";
    DBConnMeta m;
    m.engine = engine;
    m.host = "127.0.0.1";
    m.port = std::atoi(svc[pg ? "PG_PORT" : "MY_PORT"].c_str());
    m.username = "u";
    m.database = "t";
    m.options.tls.mode = "disable";
    auto s = manager().connect("bench", m, {svc[pg ? "PG_PASSWORD" : "MY_PASSWORD"], "", "", ""});
    if (!s) {
        *why = s.error().message();
        return "";
    }
    auto ctx = Ctx::withTimeout(Ctx::background(), 3600s);
    int64_t n = tableRows();
    auto have = (*s)->db->queryRow(ctx, "SELECT COUNT(*) FROM vk_bench_big");
    bool ready = have && *have && !(*have)->empty() && (**have)[0].integer == n;
    if (!ready) {
        std::string N = std::to_string(n);
        (void)(*s)->db->exec(ctx, "DROP TABLE IF EXISTS vk_bench_big");
        auto made = pg ? (*s)->db->exec(ctx, "CREATE TABLE vk_bench_big AS SELECT g AS id, md5(g::text) AS s, now() AS at "
                                             "FROM generate_series(1, " + N + ") g")
                       : (*s)->db->exec(ctx, "CREATE TABLE vk_bench_big AS SELECT seq AS id, MD5(seq) AS s, NOW() AS at "
                                             "FROM seq_1_to_" + N);
        if (!made) {
            *why = made.error().message();
            return "";
        }
    }
    return sessions[engine] = (*s)->ID;
}

void firstPage(benchmark::State& state, const std::string& engine) {
    std::string why;
    std::string id = sessionFor(engine, &why);
    if (id.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        auto page = DBReadTable(manager(), id, {.table = "vk_bench_big"});
        if (!page || page->rows.size() != 200) {
            state.SkipWithError(page ? "short page" : page.error().message().c_str());
            break;
        }
    }
    state.counters["rows"] = static_cast<double>(tableRows());
    state.counters["peakMB"] = peakMB();
}

void selectAll(benchmark::State& state, const std::string& engine) {
    std::string why;
    std::string id = sessionFor(engine, &why);
    if (id.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        auto r = DBQuery(manager(), id, "", "SELECT * FROM vk_bench_big", 0);
        if (!r || !r->error.empty() || r->results.size() != 1 || r->results[0].rows.size() != 500) {
            state.SkipWithError(!r ? r.error().message().c_str() : r->error.empty() ? "short page" : r->error.c_str());
            break;
        }
    }
    state.counters["rows"] = static_cast<double>(tableRows());
    state.counters["peakMB"] = peakMB();
}

void BM_FirstPagePostgres(benchmark::State& s) { firstPage(s, "postgres"); }
void BM_FirstPageMariaDB(benchmark::State& s) { firstPage(s, "mariadb"); }
void BM_SelectAllPostgres(benchmark::State& s) { selectAll(s, "postgres"); }
void BM_SelectAllMariaDB(benchmark::State& s) { selectAll(s, "mariadb"); }
BENCHMARK(BM_FirstPagePostgres)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPageMariaDB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectAllPostgres)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectAllMariaDB)->Unit(benchmark::kMillisecond);

void BM_ListObjects20000Tables(benchmark::State& state) {
    static const std::string path = [] {
        std::string p = (std::filesystem::temp_directory_path() / "vesk-bench-tables.db").string();
        std::filesystem::remove(p);
        std::ofstream(p).close();
        return p;
    }();
    DBConnMeta m;
    m.engine = "sqlite";
    m.database = path;
    auto s = manager().connect("bench", m, {});
    if (!s) {
        state.SkipWithError(s.error().message().c_str());
        return;
    }
    auto ctx = Ctx::withTimeout(Ctx::background(), 600s);
    auto have = (*s)->db->queryRow(ctx, "SELECT COUNT(*) FROM sqlite_master");
    if (!have || !*have || (**have)[0].integer != 20000) {
        std::string sql = "BEGIN;";
        for (int i = 0; i < 20000; i++) sql += "CREATE TABLE t" + std::to_string(i) + " (x);";
        sql += "COMMIT;";
        if (auto r = (*s)->db->exec(ctx, sql); !r) {
            state.SkipWithError(r.error().message().c_str());
            return;
        }
    }
    for (auto _ : state) {
        auto list = DBListObjects(manager(), (*s)->ID, "main");
        if (!list || list->size() != 20000) {
            state.SkipWithError(list ? "short list" : list.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(rec::encode(*list).dump());
    }
    manager().close((*s)->ID);
}
BENCHMARK(BM_ListObjects20000Tables)->Unit(benchmark::kMillisecond);

} // namespace db_bench

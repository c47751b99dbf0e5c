// A database window on a big table: the first page of DBReadTable and DBQuery("SELECT * FROM
// big") at the default limit, on the PostgreSQL and MariaDB of scripts/test-services, with the
// process's peak memory beside them (it must not grow with the table: both stream and stop after
// the limit). Beside each, the engine's own client in an open session, as psql and the mariadb
// client run a statement (PQexec; mysql_real_query and mysql_store_result): the page's statement,
// and for the free query the same rows with a LIMIT. "xClient" is ours over the client's time.
// And DBListObjects of a SQLite file with 20,000 tables.
//
// VESK_SERVICES_ENV names the servers' services.env; VESK_BENCH_DB_ROWS the table's size
// (10,000,000 by default; CI's short run makes fewer).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "base/json_record.h"
#include "dbbrowser/dbdata.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace db_bench {

// Reads the file named by VESK_SERVICES_ENV as KEY=value lines into a map. It returns an empty map
// when the variable is unset or the file cannot be read. Lines without '=' are skipped, and a
// later line with the same key replaces an earlier one.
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
            // A quoted run is copied verbatim up to the next quote, and a backslash copies the
            // character after it. So KEY='it'\''s' yields it, then ', then s, giving it's. An
            // unclosed quote ends the value with what was read so far.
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

// Any value that is not a positive number falls back to 10,000,000, including "0", negatives and
// text.
int64_t tableRows() {
    const char* s = std::getenv("VESK_BENCH_DB_ROWS");
    return s && std::atoll(s) > 0 ? std::atoll(s) : 10'000'000;
}

// ru_maxrss is the process's high-water mark in kilobytes here, so it only rises. A later
// benchmark reports at least the peak of every earlier one, including table builds.
double peakMB() {
    struct rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// One manager shared by every benchmark, so sessions opened by one benchmark can be used by the
// next.
dbManager& manager() {
    static dbManager m{[](const std::string&) {}};
    return m;
}

// A session on the engine with the table "vk_bench_big" of tableRows() rows; "" when the servers
// are not there.
std::string sessionFor(const std::string& engine, std::string* why) {
    // Only successful sessions are cached. A failure returns "" without storing anything, so the
    // next benchmark on that engine tries again.
    static std::map<std::string, std::string> sessions;
    if (auto it = sessions.find(engine); it != sessions.end()) return it->second;
    auto svc = loadServices();
    if (svc.empty()) {
        *why = "no test servers (VESK_SERVICES_ENV)";
        return "";
    }
    // Any engine other than "postgres" takes the MariaDB keys and SQL. A missing key yields port 0
    // through atoi.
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
    // The table is kept only when its count equals tableRows() exactly. Changing
    // VESK_BENCH_DB_ROWS between runs, or a failed count, drops and rebuilds it. The build can
    // take long, which is why the context allows an hour.
    bool ready = have && *have && !(*have)->empty() && (**have)[0].integer == n;
    if (!ready) {
        std::string N = std::to_string(n);
        (void)(*s)->db->exec(ctx, "DROP TABLE IF EXISTS vk_bench_big");
        // PostgreSQL fills the table from generate_series. MariaDB selects from its seq_1_to_N
        // table with the same N, giving ids 1..N in both.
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

// The engine's own client on a connection of its own, opened once; nullptr-like when it fails.
struct ownClient {
    PGconn* pg = nullptr;
    MYSQL* my = nullptr;
    std::string error;
    ~ownClient() {
        if (pg) PQfinish(pg);
        if (my) mysql_close(my);
    }
    // The statement's rows, read whole; -1 on failure (error says why).
    int64_t rows(const std::string& sql) {
        if (pg) {
            PGresult* r = PQexec(pg, sql.c_str());
            int64_t n = PQresultStatus(r) == PGRES_TUPLES_OK ? PQntuples(r) : -1;
            if (n < 0) error = PQresultErrorMessage(r);
            PQclear(r);
            return n;
        }
        // With no PostgreSQL handle, the MariaDB handle is used.
        if (mysql_real_query(my, sql.data(), sql.size()) != 0) {
            error = mysql_error(my);
            return -1;
        }
        MYSQL_RES* r = mysql_store_result(my);
        if (!r) {
            error = mysql_error(my);
            return -1;
        }
        int64_t n = static_cast<int64_t>(mysql_num_rows(r));
        mysql_free_result(r);
        return n;
    }
};

// clients[engine] inserts an empty slot on first lookup, which is then filled. Calling sessionFor
// first guarantees the table exists before the engine's own client reads it.
ownClient* clientFor(const std::string& engine, std::string* why) {
    static std::map<std::string, std::unique_ptr<ownClient>> clients;
    auto& c = clients[engine];
    if (c) return c.get();
    if (sessionFor(engine, why).empty()) return nullptr; // makes the table
    auto svc = loadServices();
    c = std::make_unique<ownClient>();
    if (engine == "postgres") {
        const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
        const char* values[] = {"127.0.0.1", svc["PG_PORT"].c_str(), "u", svc["PG_PASSWORD"].c_str(), "t", "disable", nullptr};
        c->pg = PQconnectdbParams(keys, values, 0);
        if (PQstatus(c->pg) != CONNECTION_OK) *why = PQerrorMessage(c->pg);
    } else {
        c->my = mysql_init(nullptr);
        if (!mysql_real_connect(c->my, "127.0.0.1", "u", svc["MY_PASSWORD"].c_str(), "t",
                                static_cast<unsigned>(std::atoi(svc["MY_PORT"].c_str())), nullptr, 0))
            *why = mysql_error(c->my);
    }
    // Failure is detected through a non-empty why, so callers must pass an empty string. Resetting
    // the slot keeps a failed client out of the cache, and a later call retries.
    if (!why->empty()) {
        c.reset();
        return nullptr;
    }
    return c.get();
}

// Seconds per iteration of the engine's client, by benchmark, for ours to be set beside.
std::map<std::string, double>& clientTimes() {
    static std::map<std::string, double> times;
    return times;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The timer covers the whole loop, so the stored figure is wall time per iteration, including the
// loop's own overhead. An early return on a wrong row count stores nothing, and the matching
// benchmark then gets no xClient.
void engineClient(benchmark::State& state, const std::string& engine, const std::string& key, const std::string& sql,
                  int64_t want) {
    std::string why;
    ownClient* c = clientFor(engine, &why);
    if (!c) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (int64_t n = c->rows(sql); n != want) {
            state.SkipWithError(n < 0 ? c->error.c_str() : "short page");
            return;
        }
    }
    clientTimes()[key] = secondsSince(start) / static_cast<double>(state.iterations());
}

// For example, ours at 0.012 s per iteration against the client's 0.004 s gives xClient = 3. This
// works only when the client benchmark already ran in this process. The registration order below
// puts each client benchmark right before ours, and filtering one out drops the counter.
void besideClient(benchmark::State& state, const std::string& key, std::chrono::steady_clock::time_point start) {
    auto it = clientTimes().find(key);
    if (it == clientTimes().end() || state.iterations() == 0) return;
    state.counters["xClient"] = secondsSince(start) / static_cast<double>(state.iterations()) / it->second;
}

// The client asks for 201 rows while firstPage checks that DBReadTable returned 200. PostgreSQL
// quotes the name with double quotes and MariaDB with backticks.
std::string pageSql(const std::string& engine) {
    return engine == "postgres" ? "SELECT * FROM \"vk_bench_big\" LIMIT 201 OFFSET 0"
                                : "SELECT * FROM `vk_bench_big` LIMIT 201 OFFSET 0";
}

void firstPage(benchmark::State& state, const std::string& engine) {
    std::string why;
    std::string id = sessionFor(engine, &why);
    if (id.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    // The clock starts after sessionFor, so a table build never counts toward the per-iteration
    // time.
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto page = DBReadTable(manager(), id, {.table = "vk_bench_big"});
        if (!page || page->rows.size() != 200) {
            state.SkipWithError(page ? "short page" : page.error().message().c_str());
            return;
        }
    }
    besideClient(state, "page " + engine, start);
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
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // The statement has no LIMIT and a limit of 0 is passed. The check for exactly 500 rows in
        // one result set is what confirms the default limit stopped the read.
        auto r = DBQuery(manager(), id, "", "SELECT * FROM vk_bench_big", 0);
        if (!r || !r->error.empty() || r->results.size() != 1 || r->results[0].rows.size() != 500) {
            // A call failure reports its error. A statement error reports the statement's message,
            // and a wrong shape reports a short page.
            state.SkipWithError(!r ? r.error().message().c_str() : r->error.empty() ? "short page" : r->error.c_str());
            return;
        }
    }
    besideClient(state, "query " + engine, start);
    state.counters["rows"] = static_cast<double>(tableRows());
    state.counters["peakMB"] = peakMB();
}

void BM_FirstPagePostgresClient(benchmark::State& s) {
    engineClient(s, "postgres", "page postgres", pageSql("postgres"), 201);
}
void BM_FirstPagePostgres(benchmark::State& s) { firstPage(s, "postgres"); }
void BM_FirstPageMariaDBClient(benchmark::State& s) { engineClient(s, "mariadb", "page mariadb", pageSql("mariadb"), 201); }
void BM_FirstPageMariaDB(benchmark::State& s) { firstPage(s, "mariadb"); }
void BM_SelectAllPostgresClient(benchmark::State& s) {
    // The engine's client gets an explicit LIMIT 500 to fetch the same rows that our unlimited
    // query is expected to stop at.
    engineClient(s, "postgres", "query postgres", "SELECT * FROM vk_bench_big LIMIT 500", 500);
}
void BM_SelectAllPostgres(benchmark::State& s) { selectAll(s, "postgres"); }
void BM_SelectAllMariaDBClient(benchmark::State& s) {
    engineClient(s, "mariadb", "query mariadb", "SELECT * FROM vk_bench_big LIMIT 500", 500);
}
void BM_SelectAllMariaDB(benchmark::State& s) { selectAll(s, "mariadb"); }
BENCHMARK(BM_FirstPagePostgresClient)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPagePostgres)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPageMariaDBClient)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPageMariaDB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectAllPostgresClient)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectAllPostgres)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectAllMariaDBClient)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectAllMariaDB)->Unit(benchmark::kMillisecond);

void BM_ListObjects20000Tables(benchmark::State& state) {
    // This runs once per process. It deletes any earlier file and creates an empty one, so the
    // 20,000 tables are built on the first run of each process, not carried over.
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
    // sqlite_master counts every schema object. Exactly 20000 means the tables already exist from
    // an earlier run of this benchmark in the process.
    if (!have || !*have || (**have)[0].integer != 20000) {
        // All the CREATE TABLE statements go in one transaction, so they commit together instead
        // of 20,000 separate commits.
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
        // Encoding the list to a record and dumping it is inside the timed loop. The figure
        // therefore includes building the reply, not only listing.
        benchmark::DoNotOptimize(rec::encode(*list).dump());
    }
    // The session is opened again on every run of this benchmark and closed here, so each run
    // starts from a fresh connection.
    manager().close((*s)->ID);
}
BENCHMARK(BM_ListObjects20000Tables)->Unit(benchmark::kMillisecond);

} // namespace db_bench

// The board tools against a server that answers at once from prepared replies: `vesk card list`
// on a 500-card board as a whole process (goal: under 20 ms of our own time beside the server's
// requests), and what `card progress` adds to its requests (goal: under 5 ms). Each run checks
// its answer; a wrong one fails the benchmark.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/json_record.h"
#include "base/process.h"
#include "boards/tools.h"
#include "cloud/client.h"
#include "store/config.h"
#include "store/keyring.h"

namespace card_tools_bench {

using namespace vesk;
using Clock = std::chrono::steady_clock;

struct TempHome {
    std::string dir;
    // The world gets a fresh folder from mkdtemp, and HOME and the XDG folders point into it.
    // VESK_TERMINAL_SESSION and the session bus address are removed, so neither comes in from the
    // shell running the benchmark.
    TempHome() {
        char tmpl[] = "/tmp/vesk-card-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("VESK_TERMINAL_SESSION");
        // The keychain is reset before the session token is written, so the tools below find a
        // session in a reset keychain.
        resetKeychainForTests();
        (void)keychainWrite(kCloudSessionItem, "session-token");
    }
    // The keychain is reset before the folder is removed. The environment keeps naming the removed
    // folder afterwards.
    ~TempHome() {
        resetKeychainForTests();
        std::filesystem::remove_all(dir);
    }
};

// Answers each request by the longest route prefix of its request line, from memory; the time it
// spends is kept so a run can tell it apart from its own.
class CannedCloud {
public:
    // Listens on a kernel-chosen loopback port with a backlog of 64. port is read back before the
    // serving thread starts.
    explicit CannedCloud(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedCloud() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    // CardWorld sets this as VESK_CLOUD_API_BASE, so the configuration, the tools and the child
    // process all reach this server.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    int port = 0;
    // Nanoseconds the server thread has spent from each accepted connection to its close. OwnTime
    // reads it before and after a run to take the server's share out.
    std::atomic<int64_t> busyNs{0};

private:
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            auto start = Clock::now();
            std::string req;
            char buf[8192];
            size_t headerEnd = std::string::npos;
            // headerEnd keeps the offset of the blank line. When the peer closes before the
            // headers end, it stays npos and the body read is skipped.
            while ((headerEnd = req.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            // Read the body too, so the client never meets a reset.
            if (auto at = req.find("Content-Length: "); at != std::string::npos && headerEnd != std::string::npos) {
                // want is the body length; the bytes already read past the blank line (headerEnd +
                // 4) count towards it. For example, headers ending at offset 200 with
                // Content-Length 50 keep reading until req holds 254 bytes.
                size_t want = std::strtoul(req.c_str() + at + 16, nullptr, 10);
                while (req.size() - headerEnd - 4 < want) {
                    ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    req.append(buf, static_cast<size_t>(n));
                }
            }
            // Only the request line is matched, for example "GET /v1/boards/b1/cards?archived=0
            // HTTP/1.1".
            std::string line = req.substr(0, req.find("\r\n"));
            const std::string* body = nullptr;
            size_t best = 0;
            // Routes are prefixes, so "GET /v1/projects/cp1/cards/1" also answers /cards/12. When
            // several routes match, the longest one wins.
            for (const auto& [prefix, reply] : routes_)
                if (line.starts_with(prefix) && prefix.size() > best) {
                    best = prefix.size();
                    body = &reply;
                }
            // A request that matches no route gets 404 with a JSON error body.
            std::string status = body ? "200 OK" : "404 Not Found";
            std::string text = body ? *body : R"({"error":{"code":"NOT_FOUND","message":"no route"}})";
            std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nConnection: close\r\n" +
                                "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
            for (size_t off = 0; off < reply.size();) {
                ssize_t n = ::write(c, reply.data() + off, reply.size() - off);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            ::close(c);
            // The time is added after the close, so it covers reading the request, choosing the
            // reply and writing it.
            busyNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        }
    }
    std::map<std::string, std::string> routes_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

const char* const kKinds[] = {"backlog", "todo", "in_progress", "review", "done"};

// Card i's wire row: id card-(100000+i), seq i+1, column c(i % 5) and position 500-i, so later
// cards have lower positions. Every third card is claimed and every fourth has progress.
Json cardRowJson(int i) {
    Json c = {{"id", "card-" + std::to_string(100000 + i)}, {"project_id", "cp1"}, {"board_id", "b1"},
              {"column_id", "c" + std::to_string(i % 5)}, {"seq", i + 1}, {"project_key", "ACM"},
              {"title", "A card with an ordinary title, number " + std::to_string(i)}, {"position", 500 - i},
              {"content_version", 1}, {"work_version", 1}, {"version", i + 1}, {"created_at", "2026-01-01T00:00:00Z"},
              {"updated_at", "2026-01-01T00:00:00Z"}, {"tag_ids", Json::array()}};
    if (i % 3 == 0) {
        c["claimed_session"] = "tab-" + std::to_string(i);
        c["claimed_by"] = {{"user_id", "u1"}, {"display_name", "Ann"}, {"device_name", "Laptop"}, {"agent", "claude-code"},
                           {"session", "tab-" + std::to_string(i)}};
    }
    if (i % 4 == 0) {
        c["progress_state"] = "running";
        c["progress_percent"] = i % 100;
        c["progress_label"] = "tests";
    }
    return c;
}

// Four canned replies: the board structure with five columns at positions 1024 to 5120, the
// 500-card list, the detail of card seq 1, and the acknowledgement of a progress report.
std::map<std::string, std::string> boardRoutes() {
    Json columns = Json::array();
    for (int i = 0; i < 5; i++)
        columns.push_back({{"id", "c" + std::to_string(i)}, {"board_id", "b1"}, {"project_id", "cp1"},
                           {"name", kKinds[i]}, {"kind", kKinds[i]}, {"position", 1024.0 * (i + 1)}});
    Json boards = {{"version", 1},
                   {"boards", Json::array({{{"id", "b1"}, {"project_id", "cp1"}, {"name", "Main"}, {"position", 1}}})},
                   {"columns", columns},
                   {"tags", Json::array()}};
    Json cards = Json::array();
    for (int i = 0; i < 500; i++) cards.push_back(cardRowJson(i));
    // The detail is card 0's row: seq 1 and id card-100000, the same id the progress route names.
    Json detail = {{"card", cardRowJson(0)}, {"comments", Json::array()}, {"activity", Json::array()}};
    return {
        {"GET /v1/projects/cp1/boards", dumpJson(boards)},
        {"GET /v1/boards/b1/cards?archived=0", dumpJson(Json{{"version", 1}, {"cards", cards}})},
        {"GET /v1/projects/cp1/cards/1", dumpJson(detail)},
        {"POST /v1/cards/card-100000/progress", R"({"ok":true})"},
    };
}

// A private HOME, the canned server as the cloud and a configuration with Acme synced to it.
struct CardWorld {
    // Declared first, so the temporary home and its environment exist before the server and the
    // configuration store are made, and are torn down last.
    TempHome home;
    CannedCloud cloud{boardRoutes()};
    std::unique_ptr<configStore> config;

    // config stays null when the store or the project cannot be made, and each benchmark skips on
    // that.
    CardWorld() {
        setenv("VESK_CLOUD_API_BASE", cloud.base().c_str(), 1);
        auto c = newConfigStore();
        if (!c) return;
        auto p = (*c)->createProject("Acme", "");
        if (!p) return;
        (void)(*c)->updateProject(p->id, [&](Project& q) -> Result<void> {
            q.cloudSync = true;
            q.cloudProjectId = "cp1";
            return {};
        });
        config = std::move(*c);
    }
};

// Runs timed one by one, the server's share of each kept apart: own_ms is the wall time less it.
struct OwnTime {
    const CannedCloud& cloud;
    int64_t wallNs = 0, serverNs = 0, runs = 0;

    // Samples busyNs around the run, so serverNs holds the server time that overlapped this run.
    // For example, 30 ms of wall time with 12 ms on the server leaves 18 ms of own time.
    template <class Run> auto time(Run run) {
        int64_t before = cloud.busyNs;
        auto start = Clock::now();
        auto r = run();
        wallNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        serverNs += cloud.busyNs - before;
        ++runs;
        return r;
    }
    void report(benchmark::State& state) const {
        // Both values are averages per run, in milliseconds.
        state.counters["own_ms"] = double(wallNs - serverNs) / runs / 1e6;
        state.counters["server_ms"] = double(serverNs) / runs / 1e6;
    }
};

// The whole `vesk card list` process.
void BM_CardListProcess500(benchmark::State& state) {
    CardWorld w;
    if (!w.config) return state.SkipWithError("no configuration");
    OwnTime own{w.cloud};
    for (auto _ : state) {
        auto r = own.time([&] {
            // Runs the built vesk binary as a child process, with the temporary home as its
            // working folder; the child inherits the environment CardWorld set.
            return runProcess({.argv = {VESK_BIN, "card", "list", "-p", "Acme"}, .dir = w.home.dir});
        });
        if (!r || r->exitCode != 0) return state.SkipWithError(("card list failed: " + (r ? r->err : "")).c_str());
        // 500 cards, highest position last within a column: card 496 (position 4) heads backlog's end.
        if (r->out.find("Acme, board Main (500 cards)\n  backlog (100)\n    ACM-496 ") != 0)
            return state.SkipWithError(("unexpected list: " + r->out.substr(0, 120)).c_str());
    }
    own.report(state);
}
BENCHMARK(BM_CardListProcess500)->Unit(benchmark::kMillisecond);

// The list operation itself, in one process: what the command adds to the process start.
void BM_CardListInProcess500(benchmark::State& state) {
    CardWorld w;
    if (!w.config) return state.SkipWithError("no configuration");
    OwnTime own{w.cloud};
    for (auto _ : state) {
        // A new boardTools is built each iteration, so each timed list is made by a new instance.
        boardTools tools(w.config.get());
        auto r = own.time([&] { return tools.list("Acme", "", "", false); });
        if (!r) return state.SkipWithError(r.error().message().c_str());
        // ACM-496 is card 495 (seq i+1). It sits in c0 because 495 % 5 is 0, and its position 5 is
        // the lowest of the 100 backlog cards, so a list ordered by column and then by position
        // starts with it.
        if (r->cards.size() != 500 || r->cards.front().ref != "ACM-496" || r->columns.at(0).cards != 100)
            return state.SkipWithError("unexpected list");
    }
    own.report(state);
}
BENCHMARK(BM_CardListInProcess500)->Unit(benchmark::kMillisecond);

// What `progress` adds to its two requests (the card, the report), measured in one process.
void BM_CardProgressAdded(benchmark::State& state) {
    CardWorld w;
    if (!w.config) return state.SkipWithError("no configuration");
    // Built once and reused across iterations, unlike the list benchmark.
    boardTools tools(w.config.get());
    cloudClient c;
    int64_t toolNs = 0, bareNs = 0, runs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        // The answer must name ACM-1 and 40 percent: card seq 1 is the card the detail route
        // returns.
        auto r = tools.progress("Running tests", 40, 0, 0, "", "1", "s1", "Acme", "");
        auto mid = Clock::now();
        if (!r) return state.SkipWithError(r.error().message().c_str());
        if (r->cardRef != "ACM-1" || r->percent != 40) return state.SkipWithError("wrong progress answer");
        // The same two requests, bare.
        if (!cardBySeq(c, "cp1", 1)) return state.SkipWithError("bare card fetch failed");
        if (!cardProgress(c, "card-100000", "s1", 40, std::nullopt, std::nullopt, Json::object(), "running", "x"))
            return state.SkipWithError("bare report failed");
        auto end = Clock::now();
        toolNs += std::chrono::duration_cast<std::chrono::nanoseconds>(mid - start).count();
        bareNs += std::chrono::duration_cast<std::chrono::nanoseconds>(end - mid).count();
        ++runs;
    }
    // For example, 4 runs with 48 ms in the tool and 40 ms bare give 2 ms added per run. The
    // server's time is included in both and cancels out.
    state.counters["added_ms"] = double(toolNs - bareNs) / runs / 1e6;
    state.counters["requests_ms"] = double(bareNs) / runs / 1e6;
}
BENCHMARK(BM_CardProgressAdded)->Unit(benchmark::kMillisecond);

} // namespace card_tools_bench

// Boards: the first summary of a 5,000-card board read from its cache file (goal: under 50 ms),
// and a pull of 64 full feed pages, whose memory must stay bounded by a page (checked: the peak
// resident size grows by a few pages at most, not by 64).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json_record.h"
#include "base/text.h"
#include "boards/runtime.h"
#include "boards/summary.h"
#include "cloud/client.h"
#include "store/config.h"
#include "store/keyring.h"

namespace boards_bench {

using namespace vesk;

// A private HOME for the file credential store and the data folder, removed at exit.
struct TempHome {
    std::string dir;
    // mkdtemp replaces the XXXXXX in tmpl in place and returns the folder it made. HOME and the
    // XDG folders then point into it, so later lookups that read these variables resolve inside
    // the temporary folder.
    TempHome() {
        char tmpl[] = "/tmp/vesk-boards-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // The keychain is reset before the session item is written, so each benchmark starts from
        // a reset keychain that holds the token written here, and cloud calls find a session.
        resetKeychainForTests();
        (void)keychainWrite(kCloudSessionItem, "session-token");
    }
    // The keychain is reset before the folder is removed. The environment variables keep naming
    // the removed folder until the next TempHome sets them again.
    ~TempHome() {
        resetKeychainForTests();
        std::filesystem::remove_all(dir);
    }
};

// Creates project Acme in a new configuration store and marks it synced to cloudID at board
// version `version`. It hands the new project's id back through projectID and returns null when
// the store or the project cannot be made. The result of the update is discarded.
std::unique_ptr<configStore> syncedConfig(const std::string& cloudID, int64_t version, std::string& projectID) {
    auto c = newConfigStore();
    if (!c) return nullptr;
    auto p = (*c)->createProject("Acme", "");
    if (!p) return nullptr;
    projectID = p->id;
    (void)(*c)->updateProject(p->id, [&](Project& q) -> Result<void> {
        q.cloudSync = true;
        q.cloudProjectId = cloudID;
        q.boardVersion = version;
        return {};
    });
    return std::move(*c);
}

// Column kinds in board order: column i takes kKinds[i] as both its name and its kind.
const char* const kKinds[] = {"backlog", "todo", "in_progress", "review", "done"};

void BM_FirstSummaryFromCache5000Cards(benchmark::State& state) {
    TempHome home;
    // Points the cloud at a loopback port this benchmark does not serve, so the summary has to be
    // built from the cache file written below.
    setenv("VESK_CLOUD_API_BASE", "http://127.0.0.1:9", 1);
    std::string projectID;
    auto config = syncedConfig("cloud-big", 42, projectID);
    if (!config) return state.SkipWithError("no configuration");
    std::vector<cachedColumn> cols;
    for (int i = 0; i < 5; i++) cols.push_back({"col-" + std::to_string(i), "b1", kKinds[i], kKinds[i], double(i), 0});
    std::vector<cachedCard> cards;
    // Cards go round-robin over the five columns, 1,000 each. Every third card carries a claim and
    // every fourth a progress report, so card 0 has both and card 1 has neither.
    for (int i = 0; i < 5000; i++) {
        cachedCard c;
        c.id = "card-" + std::to_string(100000 + i);
        c.boardId = "b1";
        c.columnId = cols[i % 5].id;
        c.seq = i + 1;
        c.projectKey = "ACM";
        c.title = "A card with an ordinary title, number " + std::to_string(i);
        c.position = i;
        c.work.branch = "acme/card-" + std::to_string(i);
        if (i % 3 == 0) c.claim = cachedClaim{"u1", "Ann", "dev-1", "Laptop", "claude-code", "tab-" + std::to_string(i)};
        if (i % 4 == 0) c.progress = cachedProgress{i % 100, "running", "tests", "2026-01-01T00:00:00Z"};
        cards.push_back(std::move(c));
    }
    // The cache is written for cloud-big at version 42, the same id and version syncedConfig
    // stored, with the single board b1.
    if (!writeBoardCache("cloud-big", 42, "2026-01-01T00:00:00Z", {{"b1", "Main", "", 1, false}}, cols, cards))
        return state.SkipWithError("cache not written");
    for (auto _ : state) {
        // A new host and boardApp are built each iteration, so each iteration measures a first
        // summary from a newly built app.
        BoardHost h;
        h.config = config.get();
        h.spawn = [](std::function<void()>) {}; // the background pull is not part of the measure
        boardApp b(std::move(h));
        auto s = ProjectBoardSummary(b, projectID);
        if (!s) return state.SkipWithError(s.error().message().c_str());
        int64_t counted = 0;
        // The column counts must add up to all 5,000 cached cards. The last column must carry
        // exactly 12 card entries, although 1,000 cached cards belong to it.
        for (const auto& col : s->boards.at(0).columns) counted += col.count;
        if (counted != 5000 || s->boards[0].columns.back().cards.size() != 12)
            return state.SkipWithError("the summary does not hold the cached board");
        benchmark::DoNotOptimize(s);
    }
}
// Reported in milliseconds, the unit of the 50 ms goal.
BENCHMARK(BM_FirstSummaryFromCache5000Cards)->Unit(benchmark::kMillisecond);

// A feed that always has more: every page carries the same cards (so the board itself stays one
// page large) and names a next page one above the cursor.
class EndlessFeed {
public:
    // Binds to port 0 on loopback so the kernel picks a free port, reads that port back with
    // getsockname, and only then starts the thread that accepts on fd_.
    explicit EndlessFeed(std::string page) : body_(std::move(page)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ is set first. shutdown then makes the blocked accept fail on Linux, so serve returns
    // and join can finish.
    ~EndlessFeed() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port = 0;
    // The number of replies sent. The pull benchmark reads it before and after a pull to count the
    // pages fetched.
    std::atomic<int> served{0};

private:
    // Serves one request per connection. It reads until the blank line ends the headers, takes the
    // number after the first "since=" as the cursor (0 when absent), answers with that version and
    // a next one above it followed by the fixed page text, and closes the connection.
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            long since = 0;
            // For example, a request with since=7 gets {"version":7,"next":8, followed by body_,
            // which supplies the rest of the object and its closing brace.
            if (auto at = req.find("since="); at != std::string::npos) since = std::strtol(req.c_str() + at + 6, nullptr, 10);
            std::string body = R"({"version":)" + std::to_string(since) + R"(,"next":)" + std::to_string(since + 1) + "," + body_;
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
            // write may send less than asked, so the loop resumes at off until the whole reply is
            // out or the peer has gone.
            for (size_t off = 0; off < reply.size();) {
                ssize_t n = ::write(c, reply.data() + off, reply.size() - off);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            ::close(c);
            served++;
        }
    }
    std::string body_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The peak resident size in KiB (VmHWM), and a reset of it.
long peakKiB() {
    // VmHWM is the peak resident set in kB. strtol skips the spaces after the label and stops at "
    // kB". The function returns -1 when the line is missing.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}
bool resetPeak() {
    // Writing 5 to clear_refs resets the peak resident size to the current size. The result is
    // false when the write fails, and the caller then skips the growth measure.
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return static_cast<bool>(out);
}

void BM_Pull64FullPages(benchmark::State& state) {
    TempHome home;
    // One page: 2,000 cards with their full wire rows.
    Json cards = Json::array();
    for (int i = 0; i < 2000; i++)
        cards.push_back({{"id", "card-" + std::to_string(i)}, {"board_id", "b1"}, {"column_id", "c1"}, {"seq", i + 1},
                         {"project_key", "ACM"}, {"title", "A card with an ordinary title, number " + std::to_string(i)},
                         {"description", std::string(300, 'd')}, {"position", i}, {"work", {{"branch", "acme/x"}}},
                         {"progress_state", "running"}, {"progress_percent", 50}, {"progress_label", "tests"},
                         {"version", i + 1}, {"created_at", "2026-01-01T00:00:00Z"}, {"claimed_by", nullptr}});
    // The page is the tail of an object: EndlessFeed puts {"version":N,"next":N+1, in front of it,
    // and this text adds the remaining arrays and the closing brace.
    std::string page = R"("boards":[],"columns":[],"tags":[],"comments":[],"activity":[],"cards":)" + dumpJson(cards) + "}";
    // The page size is the unit of the memory check: growth of more than 16 pages fails the
    // benchmark.
    const double pageMiB = double(page.size()) / (1 << 20);
    EndlessFeed feed(page);
    // The feed's port becomes the cloud base before the configuration and the app are built.
    setenv("VESK_CLOUD_API_BASE", ("http://127.0.0.1:" + std::to_string(feed.port)).c_str(), 1);
    std::string projectID;
    auto config = syncedConfig("cloud-feed", 0, projectID);
    if (!config) return state.SkipWithError("no configuration");
    double growthMiB = 0;
    for (auto _ : state) {
        // Setup, the warm-up pull and the checks run with timing paused; only the second boardPull
        // is timed.
        state.PauseTiming();
        BoardHost h;
        h.config = config.get();
        auto b = std::make_unique<boardApp>(std::move(h));
        auto p = config->findProject(projectID);
        if (!p) return state.SkipWithError("no project");
        // Resetting boardVersion to 0 in every iteration makes both pulls start from the same
        // cursor, so they walk the same pages.
        p->boardVersion = 0;
        // Warm up: one pull of the same 64 pages, so the board's own tables and the allocator's
        // arenas are in place before the peak is measured.
        if (auto r = b->boardPull(*p); !r) return state.SkipWithError(r.error().message().c_str());
        // Forgetting cloud-feed in the runtime lets the timed pull walk all the pages again; the
        // served count below depends on that.
        b->rt.forget("cloud-feed");
        long base = 0;
        // base stays 0 when the peak cannot be reset. The growth measure is then skipped, since an
        // unreset peak would include the earlier allocations.
        if (resetPeak()) base = peakKiB();
        state.ResumeTiming();
        // served is read just before the pull, so the difference counts only this pull's pages.
        int before = feed.served;
        auto r = b->boardPull(*p);
        state.PauseTiming();
        if (!r) return state.SkipWithError(r.error().message().c_str());
        // The feed never ends, so a pull that stops after exactly kBoardPullPages requests shows
        // that the pull's own page limit ended it.
        if (feed.served - before != kBoardPullPages) return state.SkipWithError("not 64 pages");
        if (b->rt.project("cloud-feed")->version() != kBoardPullPages) return state.SkipWithError("cursor not at the 64th page");
        // The largest growth over the iterations is kept. For example, a base of 200,000 KiB and a
        // peak of 210,240 KiB give 10 MiB.
        if (base > 0) growthMiB = std::max(growthMiB, double(peakKiB() - base) / 1024);
        state.ResumeTiming();
    }
    state.counters["page_MiB"] = pageMiB;
    state.counters["peak_growth_MiB"] = growthMiB;
    // Sixty-four pages held at once would grow the peak by far more than 64 page texts.
    if (growthMiB > 16 * pageMiB) state.SkipWithError("memory grew with the number of pages");
}
// Two iterations, each pulling the pages twice (once to warm up, once timed).
BENCHMARK(BM_Pull64FullPages)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace boards_bench

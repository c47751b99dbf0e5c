// The cloud event stream: its back-off, its line reader, the drop windows of its handlers, and
// the stream itself against the stand-in (events delivered, a rejected session, a silent
// connection).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "cloud/events.h"
#include "cloud_fixture.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Waits double from 2 s while connections stay short and stop at 32 s. A connection lasting 30 s
// or more resets the next wait to 2 s. For example, 5 s, 5 s, 60 s, 0 s gives 2, 4, 2, 4.
TEST(CloudEventBackoff, WaitsFollowTheConnectionsLength) {
    struct Case {
        const char* name;
        std::vector<std::chrono::milliseconds> lasted;
        std::vector<int> waits;
    };
    const Case cases[] = {
        {"six short connections", {5s, 5s, 5s, 5s, 5s, 5s}, {2, 4, 8, 16, 32, 32}},
        {"a long one resets", {5s, 5s, 60s, 0s, 0s}, {2, 4, 2, 4, 8}},
        {"exactly 30 s counts as long", {5s, 5s, 30s}, {2, 4, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sseBackoff b;
        std::vector<int> got;
        for (auto l : c.lasted) got.push_back(int(b.wait(l).count()));
        EXPECT_EQ(got, c.waits);
    }
}

// Each event is flattened to type:project:version:id; fields that are missing show as empty, and
// the version as 0.
TEST(CloudEventReader, LinesBecomeEvents) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> types; // type:project:version:id of each event
    };
    // The named event is kept across blank lines, and a type inside the data takes its place. Data
    // that is not JSON, fields without a space after the colon, and comment lines give no event.
    // Lines may be split across chunks and may end in CRLF.
    const Case cases[] = {
        {"named event without a type", {"event: board_updated\n", "data: {\"project_id\":\"p1\",\"version\":7}\n\n"},
         {"board_updated:p1:7:"}},
        {"the name stays over blank lines",
         {"event: pairing_request\n\ndata: {\"id\":\"r1\"}\n\ndata: {\"id\":\"r2\"}\n"},
         {"pairing_request::0:r1", "pairing_request::0:r2"}},
        {"a type in the data wins", {"event: x\ndata: {\"type\":\"project_updated\",\"project_id\":\"p\"}\n"},
         {"project_updated:p:0:"}},
        {"not JSON, no blank after the colon, comments", {"data: nope\ndata:{\"type\":\"a\"}\nevent:b\n: ping\n"}, {}},
        {"a line split across chunks, CRLF", {"da", "ta: {\"type\":\"device_command\"", "}\r", "\n"},
         {"device_command::0:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        sseReader r([&](const cloudEvent& e) {
            got.push_back(e.type + ":" + e.projectId + ":" + std::to_string(e.version) + ":" + e.id);
        });
        for (const auto& ch : c.chunks) EXPECT_TRUE(r.feed(ch));
        EXPECT_EQ(got, c.types);
    }
    sseReader big([](const cloudEvent&) {});
    // A line of exactly kMaxLine bytes with no end is still accepted; one more byte makes feed
    // return false.
    EXPECT_TRUE(big.feed(std::string(sseReader::kMaxLine, 'x')));
    EXPECT_FALSE(big.feed("y"));
}

// A clock whose sleeps are counted and end only when the test moves time on.
class StepClock final : public Clock {
public:
    SysTime now() const override { return fake.now(); }
    // Each requested sleep is recorded in whole seconds, so 2500 ms counts as 2, before the fake
    // clock waits. The list gives the back-off sequence.
    bool sleepFor(Duration d, std::stop_token stop) override {
        {
            std::lock_guard lock(mu);
            sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        }
        return fake.sleepFor(d, stop);
    }
    // Returns a copy taken under the lock, since the stream's thread may still be adding to the
    // list.
    std::vector<int64_t> slept() {
        std::lock_guard lock(mu);
        return sleeps;
    }
    FakeClock fake;
    std::mutex mu;
    std::vector<int64_t> sleeps;
};

class CloudEventsTest : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        ev.clock = &clock;
        ev.hooks.spawn = [this](std::function<void()> fn) {
            std::lock_guard lock(tasksMu);
            tasks.emplace_back(std::move(fn));
        };
        auto p = config->createProject("Acme", "");
        ASSERT_TRUE(p);
        ASSERT_TRUE(config->updateProject(p->id, [](Project& q) -> Result<void> {
            q.cloudSync = true;
            q.cloudProjectId = "cp1";
            q.cloudVersion = 5;
            return {};
        }));
        ev.hooks.syncProject = [this](const Project& p) -> Result<projectSyncOutcome> {
            EXPECT_EQ(p.cloudProjectId, "cp1");
            ++syncs;
            return outcome;
        };
        ev.hooks.vaultChanged = [this] { ++changed; };
        ev.hooks.dropDeleted = [this](const std::string& id) { dropped = id; };
    }
    void TearDown() override {
        {
            // The threads must finish before CloudTest::TearDown, because handlers use this
            // fixture's members.
            std::lock_guard lock(tasksMu);
            for (auto& t : tasks) t.join();
            tasks.clear();
        }
        CloudTest::TearDown();
    }
    size_t streamsOpen() { return cloud->admin("GET", "/events")["streams"].get<size_t>(); }

    StepClock clock;
    cloudEventState ev;
    std::mutex tasksMu;
    std::vector<std::jthread> tasks;
    std::atomic<int> syncs{0}, changed{0};
    projectSyncOutcome outcome;
    std::string dropped;
};

TEST_F(CloudEventsTest, ProjectUpdatesSyncOncePerWindowAndOnlyWhenBehind) {
    // Versions at or below the held 5, and projects this computer does not sync, do not start a
    // sync.
    onProjectUpdated(*st, ev, "cp1", 5); // already held
    onProjectUpdated(*st, ev, "cp1", 4);
    onProjectUpdated(*st, ev, "other", 9); // not synced here
    EXPECT_EQ(syncs, 0);
    // Version 0 starts a sync even though 5 is held. With nothing moved, vaultChanged is not
    // called.
    onProjectUpdated(*st, ev, "cp1", 0); // metadata: always asks
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(changed, 0); // nothing moved
    clock.fake.advance(1s);
    // One second after a sync, a newer version is dropped rather than run later. Three seconds
    // after, it runs, and moved = 2 calls vaultChanged.
    onProjectUpdated(*st, ev, "cp1", 6);
    EXPECT_EQ(syncs, 1); // dropped, not deferred
    clock.fake.advance(2s);
    outcome.moved = 2;
    onProjectUpdated(*st, ev, "cp1", 6);
    EXPECT_EQ(syncs, 2);
    EXPECT_EQ(changed, 1);
    clock.fake.advance(3s);
    outcome = {.deleted = true};
    // A sync reporting the project deleted hands its cloud id to dropDeleted and also counts as a
    // vault change.
    onProjectUpdated(*st, ev, "cp1", 7);
    EXPECT_EQ(dropped, "cp1");
    EXPECT_EQ(changed, 2);
}

TEST_F(CloudEventsTest, SharedProjectRefreshRunsOncePerFiveSeconds) {
    int adoptions = 0, after = 0, handoffs = 0;
    bool anything = false;
    ev.hooks.spawn = nullptr; // handlers inline
    ev.hooks.handoffInvites = [&] { ++handoffs; };
    ev.hooks.adoptShared = [&]() -> Result<bool> {
        ++adoptions;
        return anything;
    };
    ev.hooks.afterAdopt = [&] { ++after; };
    // Handlers run inline. An invite event two seconds after a membership event hands off invites
    // but does not adopt again; seven seconds after the first, adopting runs again.
    handleCloudEvent(ev, *st, {.type = "membership_updated"});
    clock.fake.advance(2s);
    handleCloudEvent(ev, *st, {.type = "invite_updated"});
    EXPECT_EQ(adoptions, 1);
    EXPECT_EQ(handoffs, 1);
    EXPECT_EQ(after, 0);
    clock.fake.advance(5s);
    anything = true;
    handleCloudEvent(ev, *st, {.type = "membership_updated"});
    EXPECT_EQ(adoptions, 2);
    // afterAdopt runs only when adoptShared returns true.
    EXPECT_EQ(after, 1);
    // Presence and command updates do nothing.
    handleCloudEvent(ev, *st, {.type = "device_presence"});
    handleCloudEvent(ev, *st, {.type = "device_command_update"});
    EXPECT_EQ(adoptions, 2);
}

TEST_F(CloudEventsTest, StreamDeliversEventsToTheirHandlers) {
    signInAs("ann@example.com");
    std::mutex mu;
    std::vector<std::string> seen;
    auto note = [&](std::string s) {
        std::lock_guard lock(mu);
        seen.push_back(std::move(s));
    };
    std::atomic<int> catchUps{0};
    ev.hooks.catchUp = [&] { ++catchUps; };
    ev.hooks.boardUpdated = [&](const std::string& p, int64_t v) { note("board " + p + " " + std::to_string(v)); };
    ev.hooks.pairingRequest = [&](const std::string& id) { note("pairing " + id); };
    ev.hooks.deviceCommand = [&] { note("command"); };
    std::jthread reader([&](std::stop_token stop) {
        // sseOnce blocks on this thread until the stream ends; the fixture's spawn hook runs
        // handlers on their own threads.
        auto r = sseOnce(*st, ev, stop);
        EXPECT_TRUE(r) << r.error().message();
    });
    ASSERT_TRUE(eventually([&] { return streamsOpen() == 1; }));
    // catchUp runs once when the stream opens.
    EXPECT_TRUE(eventually([&] { return catchUps == 1; }));
    cloud->admin("POST", "/events", {{"email", "ann@example.com"}, {"type", "board_updated"},
                                     {"data", {{"project_id", "cp9"}, {"version", 12}}}});
    cloud->admin("POST", "/events", {{"email", "ann@example.com"}, {"type", "pairing_request"}, {"data", {{"id", "r1"}}}});
    cloud->admin("POST", "/events", {{"email", "ann@example.com"}, {"type", "device_command"}, {"data", json::object()}});
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return seen.size() == 3;
    }));
    {
        std::lock_guard lock(mu);
        // Handlers run on separate tasks, so the order they finish in is not fixed; sorting makes
        // the comparison stable.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{"board cp9 12", "command", "pairing r1"}));
    }
    // The device this stream was opened for.
    auto log = cloud->admin("GET", "/log?path=/v1/events");
    // The first logged request to the events endpoint must carry a device_id in its query.
    ASSERT_FALSE(log["entries"].empty());
    EXPECT_NE(log["entries"][0]["query"].dump().find("device_id"), std::string::npos) << log["entries"][0].dump();
    // Ending the connection makes sseOnce return, so the jthread's destructor can join it.
    ev.stopConnection();
}

// Handlers that hang hold at most the cap of tasks; the events past it wait their turn (up to a
// limit), and a pairing request already in hand is not taken twice.
TEST_F(CloudEventsTest, HangingHandlersAreCappedAndARepeatedPairingIsIgnored) {
    std::mutex gateMu;
    std::condition_variable gateCv;
    bool open = false;
    std::map<std::string, int> handled;
    int inside = 0;
    // Each handler records its event, raises inside, and then blocks until open is set. The test
    // can count how many ran at once.
    auto hang = [&](const std::string& what) {
        std::unique_lock lock(gateMu);
        ++handled[what];
        ++inside;
        gateCv.notify_all();
        gateCv.wait(lock, [&] { return open; });
    };
    ev.hooks.pairingRequest = [&](const std::string& id) { hang("pairing " + id); };
    ev.hooks.boardUpdated = [&](const std::string& p, int64_t) { hang("board " + p); };
    auto taskCount = [&] {
        std::lock_guard lock(tasksMu);
        return tasks.size();
    };
    const int cap = cloudEventState::kMaxEventTasks;
    const size_t waitingCap = cloudEventState::kMaxWaitingEvents;
    for (int i = 0; i < 20; ++i) handleCloudEvent(ev, *st, {.type = "pairing_request", .id = "r" + std::to_string(i)});
    // These five repeats arrive while r0 is still being handled and must not start a second run.
    for (int i = 0; i < 5; ++i) handleCloudEvent(ev, *st, {.type = "pairing_request", .id = "r0"});
    size_t more = waitingCap; // fills the waiting line past its end
    for (size_t i = 0; i < more; ++i) handleCloudEvent(ev, *st, {.type = "board_updated", .projectId = "b" + std::to_string(i)});
    {
        std::unique_lock lock(gateMu);
        // Exactly cap handlers are running; the other events wait or were dropped.
        ASSERT_TRUE(gateCv.wait_for(lock, 30s, [&] { return inside == cap; }));
    }
    EXPECT_EQ(taskCount(), static_cast<size_t>(cap));
    {
        std::lock_guard lock(gateMu);
        open = true;
    }
    gateCv.notify_all();
    // 20 pairing ids plus waitingCap boards are all distinct. Every pairing id runs once, so the
    // 20 - cap boards that found no room are the ones dropped.
    const size_t all = static_cast<size_t>(cap) + waitingCap; // what was taken; the rest was dropped
    {
        std::unique_lock lock(gateMu);
        ASSERT_TRUE(gateCv.wait_for(lock, 30s, [&] { return static_cast<size_t>(inside) == all; })) << inside;
    }
    // The thread count stays at cap, so waiting events ran on threads that already existed.
    EXPECT_EQ(taskCount(), static_cast<size_t>(cap)) << "the waiting events ran on the tasks already there";
    EXPECT_EQ(handled["pairing r0"], 1);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(handled["pairing r" + std::to_string(i)], 1) << i;
    EXPECT_EQ(handled.size(), all);

    // Once handled, the same request id may come again (the service asks anew).
    {
        // With every thread joined, r0 is no longer in hand, so the same id must be handled a
        // second time.
        std::lock_guard lock(tasksMu);
        for (auto& t : tasks) t.join();
        tasks.clear();
    }
    handleCloudEvent(ev, *st, {.type = "pairing_request", .id = "r0"});
    {
        std::unique_lock lock(gateMu);
        ASSERT_TRUE(gateCv.wait_for(lock, 30s, [&] { return handled["pairing r0"] == 2; }));
    }
}

// A stream belongs to the sign-in it was opened for: after signing out and in again, what the old
// stream still carries reaches no handler, and the old stream ends.
TEST_F(CloudEventsTest, OldStreamsEventsReachNoHandlerAfterSigningOutAndIn) {
    signInAs("ann@example.com");
    std::atomic<int> handled{0};
    // The reader sets ended once sseOnce returns, so the test can see that the old stream closed.
    std::atomic<bool> ended{false};
    ev.hooks.boardUpdated = [&](const std::string&, int64_t) { ++handled; };
    ev.hooks.deviceCommand = [&] { ++handled; };
    std::jthread reader([&](std::stop_token stop) {
        auto r = sseOnce(*st, ev, stop);
        EXPECT_TRUE(r) << r.error().message();
        ended = true;
    });
    ASSERT_TRUE(eventually([&] { return streamsOpen() == 1; }));
    // Signing out and back in gives a new session. Events sent afterwards may still arrive on the
    // old stream but must not reach a handler.
    CloudSignOut(*st);
    signInAs("ann@example.com");
    cloud->admin("POST", "/events", {{"email", "ann@example.com"}, {"type", "board_updated"},
                                     {"data", {{"project_id", "cp9"}, {"version", 12}}}});
    cloud->admin("POST", "/events", {{"email", "ann@example.com"}, {"type", "device_command"}, {"data", json::object()}});
    EXPECT_TRUE(eventually([&] { return ended.load(); })) << "the old stream was still read";
    ev.stopConnection();
    reader.join();
    {
        std::lock_guard lock(tasksMu);
        for (auto& t : tasks) t.join();
        tasks.clear();
    }
    // Joining the spawned tasks first makes sure no handler is still running when the count is
    // checked.
    EXPECT_EQ(handled, 0);
}

TEST_F(CloudEventsTest, SilentConnectionEndsWithinTheIdleLimit) {
    signInAs("ann@example.com");
    ev.idleLimit = 400ms; // the stand-in's comments come every 15 s
    auto r = sseOnce(*st, ev, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(http::failureOf(r.error()) == http::Failure::timeout) << r.error().message();
}

TEST_F(CloudEventsTest, RejectedSessionSignsOutAndNothingReconnectsUntilSignIn) {
    auto u = cloud->user("ann@example.com");
    ASSERT_TRUE(keychainWrite(kCloudSessionItem, u["token"].get<std::string>()));
    std::atomic<int> rejected{0};
    // The hook removes the stored session the way a real sign-out would; after that, ready returns
    // false.
    setSessionRejectedHook([&](const std::string&) {
        ++rejected;
        keychainDelete(kCloudSessionItem);
    });
    ev.hooks.ready = [] { return !storedSessionToken().empty(); };
    ASSERT_TRUE(ensureDevice(*st)); // registered while the session was good
    cloud->admin("DELETE", "/sessions/" + u["token"].get<std::string>());

    std::jthread loop([&](std::stop_token stop) { sseLoop(*st, ev, stop); });
    // One refused connection, its back-off, then the signed-out checks every 15 s.
    ASSERT_TRUE(eventually([&] { return clock.slept().size() == 1; }));
    // A sleep of 2 s is the back-off after the refused stream. The 15 s sleeps that follow are
    // signed-out checks that make no request, so the events route stays at one.
    EXPECT_EQ(rejected, 1);
    EXPECT_EQ(clock.slept(), (std::vector<int64_t>{2}));
    clock.fake.advance(2s);
    ASSERT_TRUE(eventually([&] { return clock.slept().size() == 2; }));
    clock.fake.advance(15s);
    ASSERT_TRUE(eventually([&] { return clock.slept().size() == 3; }));
    EXPECT_EQ(clock.slept(), (std::vector<int64_t>{2, 15, 15}));
    EXPECT_EQ(countRequests("GET /v1/events"), 1u);

    // Signed in again: the next check connects.
    signInAs("ann@example.com");
    // With a session stored again, the next 15 s check opens a stream, and the events route count
    // rises to 2.
    clock.fake.advance(15s);
    ASSERT_TRUE(eventually([&] { return streamsOpen() == 1; }));
    EXPECT_EQ(countRequests("GET /v1/events"), 2u);
    // Stopping the jthread ends sseLoop; its destructor then joins it.
    loop.request_stop();
}

} // namespace
} // namespace vesk::test

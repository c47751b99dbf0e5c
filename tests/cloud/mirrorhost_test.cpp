// The mirror host over real bash tabs: the tab list, attach with its snapshot, live output,
// typed input and its replay guard, the viewer chips, Disconnect with its new key, teardown.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json_record.h"
#include "base/text.h"
#include "cloud/mirrorhost.h"
#include "store/crypto.h"
#include "terminal/term_support.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

class MirrorHostTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        terms = std::make_shared<termManager>(bashHooks());
        host = std::make_unique<mirrorHost>(mirrorTerminalOf(terms));
        host->masterKey = [this]() -> Result<std::string> { return master; };
        host->deviceID = [] { return std::string("dev1"); };
        ASSERT_TRUE(host->begin());
        meta = *deriveMirrorKey(master);
    }
    void TearDown() override {
        host->teardown();
        host.reset();
        terms.reset();
        TempHomeTest::TearDown();
    }
    std::vector<mirrorMessage> drain() {
        std::vector<mirrorMessage> out;
        while (auto t = host->next({}, 0ms)) out.push_back(*decodeMirrorMessage(*t));
        return out;
    }
    // The frame keys of the last "sessions" message among msgs, by tab.
    void readKeys(const std::vector<mirrorMessage>& msgs) {
        for (const auto& m : msgs) {
            if (m.type != "sessions") continue;
            keys.clear();
            auto list = parseJson(m.sessions);
            ASSERT_TRUE(list);
            Json entries = std::move(*list);
            for (const auto& e : entries) {
                auto plain = gcmOpen(meta, *base64Decode(e["meta"].get<std::string>()));
                ASSERT_TRUE(plain);
                auto d = *parseJson(*plain);
                keys[d["session_id"].get<std::string>()] = *base64Decode(d["key"].get<std::string>());
            }
        }
    }
    // Output frames of a tab until the text holds needle; every frame opened with the tab's key.
    std::string waitOutput(const std::string& tab, const std::string& needle) {
        std::string text;
        auto end = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < end && text.find(needle) == std::string::npos) {
            auto t = host->next({}, 200ms);
            if (!t) continue;
            auto m = *decodeMirrorMessage(*t);
            if (m.type == "sessions") readKeys({m});
            if (m.type != "output" || m.sessionId != tab) continue;
            auto f = openMirrorFrame(keys[tab], m.payload);
            EXPECT_TRUE(f) << "an output frame that does not open";
            if (f && f->type == kMirrorFrameLive) text += f->data; // snapshots repeat what came before
        }
        return text;
    }
    void send(const std::string& tab, const std::string& viewer, const std::string& payload) {
        host->handle({.type = "input", .sessionId = tab, .payload = payload, .clientId = viewer});
    }
    std::string frame(const std::string& tab, uint64_t seq, const std::string& data) {
        return *sealMirrorFrame(keys[tab], kMirrorFrameInput, seq, data);
    }
    std::vector<mirrorClient> chips(const std::string& tab) {
        for (const auto& s : terms->list())
            if (s.ID == tab) return s.Mirror;
        return {};
    }

    std::string master = std::string(32, '\x11');
    std::string meta;
    std::shared_ptr<termManager> terms;
    std::unique_ptr<mirrorHost> host;
    std::map<std::string, std::string> keys;
};

TEST_F(MirrorHostTest, ListAttachTypeAndReplayGuard) {
    host->announce();
    auto first = drain();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].type, "sessions");
    EXPECT_EQ(first[0].sessions, "[]");
    host->announce();
    EXPECT_TRUE(drain().empty()); // unchanged: nothing sent

    auto tab = terms->createSession(home(), 80, 24, "main", std::nullopt);
    ASSERT_TRUE(tab) << tab.error().message();
    std::string id = tab->ID;
    type(*terms, id, "echo before-$((1+1))");
    host->announce();
    readKeys(drain());
    ASSERT_EQ(keys.count(id), 1u);
    EXPECT_EQ(keys[id].size(), 32u);

    // An attach for a tab not announced is ignored; a real one gets its snapshot.
    host->handle({.type = "attach", .sessionId = "ffffffffffffffff", .clientId = "v0", .label = "x"});
    host->handle({.type = "attach", .sessionId = id, .clientId = "v1", .label = "Firefox"});
    ASSERT_TRUE(eventually([&] { return chips(id).size() == 1; }));
    EXPECT_EQ(chips(id)[0].label, "Firefox");
    auto snap = drain();
    ASSERT_FALSE(snap.empty());
    EXPECT_EQ(snap[0].clientId, "v1");
    auto f0 = openMirrorFrame(keys[id], snap[0].payload);
    ASSERT_TRUE(f0);
    EXPECT_EQ(f0->type, kMirrorFrameSnapshot);
    EXPECT_EQ(f0->seq, 0u);

    // Typed from the browser; the same frame twice types once.
    std::string captured = frame(id, 1, "echo typed-$((40+2))\r");
    send(id, "v1", captured);
    send(id, "v1", captured);
    send(id, "v1", frame(id, 2, "echo mark-$((1+1))\r"));
    std::string out = waitOutput(id, "mark-2");
    ASSERT_NE(out.find("mark-2"), std::string::npos) << out;
    // Re-attached, and as another viewer: each types from 1 again, and the captured frame types
    // nothing.
    host->handle({.type = "detach", .sessionId = id, .clientId = "v1"});
    host->handle({.type = "attach", .sessionId = id, .clientId = "v1", .label = "Firefox"});
    host->handle({.type = "attach", .sessionId = id, .clientId = "v2", .label = "Chrome"});
    send(id, "v1", captured);
    send(id, "v2", captured);
    send(id, "v2", frame(id, 1, "echo mark-$((2+1))\r"));
    out += waitOutput(id, "mark-3");
    ASSERT_NE(out.find("mark-3"), std::string::npos) << out;
    send(id, "v1", frame(id, 1, "echo mark-$((2+2))\r"));
    out += waitOutput(id, "mark-4");
    ASSERT_NE(out.find("mark-4"), std::string::npos) << out;
    size_t typed = 0;
    for (size_t at = out.find("typed-42"); at != std::string::npos; at = out.find("typed-42", at + 1)) ++typed;
    EXPECT_EQ(typed, 1u) << out;
    EXPECT_EQ(chips(id).size(), 2u);
}

TEST_F(MirrorHostTest, DisconnectRotatesTheKeyAndTeardownClearsChips) {
    auto tab = terms->createSession(home(), 80, 24, "main", std::nullopt);
    ASSERT_TRUE(tab);
    std::string id = tab->ID;
    host->announce();
    readKeys(drain());
    std::string oldKey = keys[id];
    host->handle({.type = "attach", .sessionId = id, .clientId = "v1", .label = "Firefox"});
    ASSERT_TRUE(eventually([&] { return chips(id).size() == 1; }));
    drain();

    host->Disconnect(id, "v1");
    auto msgs = drain();
    bool detached = false;
    for (const auto& m : msgs) detached = detached || (m.type == "detach" && m.clientId == "v1" && m.sessionId == id);
    EXPECT_TRUE(detached);
    readKeys(msgs);
    EXPECT_NE(keys[id], oldKey); // re-announced with a new key
    EXPECT_TRUE(chips(id).empty());

    // The viewer comes back with the key it holds: its input opens nothing.
    host->handle({.type = "attach", .sessionId = id, .clientId = "v1", .label = "Firefox"});
    send(id, "v1", *sealMirrorFrame(oldKey, kMirrorFrameInput, 100, "echo stale-$((3+4))\r"));
    send(id, "v1", frame(id, 1, "echo fresh-$((3+3))\r"));
    std::string out = waitOutput(id, "fresh-6");
    ASSERT_NE(out.find("fresh-6"), std::string::npos) << out;
    EXPECT_EQ(out.find("stale-7"), std::string::npos) << out;

    host->teardown();
    EXPECT_TRUE(chips(id).empty());
    EXPECT_FALSE(host->next({}, 0ms));
}

TEST_F(MirrorHostTest, ClosedTabIsAnnouncedClosedAndNewConnectionsGetNewKeys) {
    auto tab = terms->createSession(home(), 80, 24, "main", std::nullopt);
    ASSERT_TRUE(tab);
    host->announce();
    readKeys(drain());
    std::string firstKey = keys[tab->ID];
    terms->closeSession(tab->ID);
    ASSERT_TRUE(eventually([&] {
        for (const auto& s : terms->list())
            if (s.ID == tab->ID && !s.Exited) return false;
        return true;
    }));
    host->announce();
    auto msgs = drain();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].type, "closed");
    EXPECT_EQ(msgs[1].type, "sessions");

    // A new connection: same meta key, a new frame key for a tab.
    auto again = terms->createSession(home(), 80, 24, "main", std::nullopt);
    ASSERT_TRUE(again);
    host->announce();
    readKeys(drain());
    std::string k1 = keys[again->ID];
    host->teardown();
    ASSERT_TRUE(host->begin());
    host->announce();
    readKeys(drain());
    EXPECT_NE(keys[again->ID], k1);
    EXPECT_NE(k1, firstKey);
}

// A viewer cut off while the tab prints: the viewer that stays reads every frame with the key of
// the last list it got, so no frame comes under a key it has not been given yet or no longer has.
TEST_F(MirrorHostTest, ViewerThatStaysOpensEveryFrameWhileOthersAreCut) {
    auto tab = terms->createSession(home(), 80, 24, "main", std::nullopt);
    ASSERT_TRUE(tab);
    std::string id = tab->ID;
    host->announce();
    readKeys(drain());
    host->handle({.type = "attach", .sessionId = id, .clientId = "stays", .label = "a"});
    type(*terms, id, "while :; do echo printing-all-the-time; sleep 0.001; done");

    size_t frames = 0, unopened = 0, lists = 0;
    auto check = [&] {
        for (const auto& m : drain()) {
            if (m.type == "sessions") {
                readKeys({m});
                lists++;
            }
            if (m.type != "output" || m.sessionId != id) continue;
            frames++;
            if (!openMirrorFrame(keys[id], m.payload)) unopened++;
        }
    };
    for (int i = 0; i < 200; i++) {
        std::string cut = "cut-" + std::to_string(i);
        host->handle({.type = "attach", .sessionId = id, .clientId = cut, .label = "b"});
        host->Disconnect(id, cut);
        check();
    }
    check();
    EXPECT_EQ(lists, 200u);
    EXPECT_GT(frames, 200u);
    EXPECT_EQ(unopened, 0u) << "of " << frames << " frames";
}

// Output that comes while its frame still waits in the queue joins that frame, but never across a
// snapshot: output after a second viewer's snapshot is in frames numbered from that snapshot on.
TEST_F(MirrorHostTest, WaitingFrameTakesOutputButNotAcrossASnapshot) {
    auto tab = terms->createSession(home(), 80, 24, "main", std::nullopt);
    ASSERT_TRUE(tab);
    std::string id = tab->ID;
    Output page;
    page.attach(*terms, id);
    auto printed = [&](const std::string& needle) {
        return eventually([&] {
            std::lock_guard l(page.mu);
            return page.text.find(needle) != std::string::npos;
        });
    };
    host->announce();
    readKeys(drain());
    host->handle({.type = "attach", .sessionId = id, .clientId = "v1", .label = "a"});
    drain();

    type(*terms, id, "echo one-$((1+1))");
    ASSERT_TRUE(printed("one-2"));
    host->handle({.type = "attach", .sessionId = id, .clientId = "v2", .label = "b"});
    type(*terms, id, "echo two-$((2+2))");
    ASSERT_TRUE(printed("two-4"));

    std::optional<uint64_t> snapSeq, oneSeq, twoSeq, last;
    size_t gaps = 0;
    for (const auto& m : drain()) {
        if (m.type != "output") continue;
        auto f = openMirrorFrame(keys[id], m.payload);
        ASSERT_TRUE(f);
        if (f->type == kMirrorFrameSnapshot) {
            if (m.clientId == "v2") snapSeq = f->seq;
            continue;
        }
        if (last && f->seq != *last + 1) gaps++;
        last = f->seq;
        if (f->data.find("one-2") != std::string::npos) oneSeq = f->seq;
        if (f->data.find("two-4") != std::string::npos) twoSeq = f->seq;
    }
    ASSERT_TRUE(snapSeq && oneSeq && twoSeq);
    EXPECT_LT(*oneSeq, *snapSeq);
    EXPECT_GE(*twoSeq, *snapSeq);
    EXPECT_EQ(gaps, 0u);
}

// One tab played by the test: its retained output, its live output callback, what was typed into
// it and every viewer list the host set on it.
class MirrorFakeTabTest : public ::testing::Test {
protected:
    static constexpr const char* kTab = "0123456789abcdef";
    void SetUp() override {
        mirrorTerminal t;
        t.list = [] {
            termSession s;
            s.ID = kTab;
            s.Path = "/work";
            s.Title = "bash";
            return std::vector<termSession>{s};
        };
        t.mirrorAttach = [this](const std::string&, std::function<void(std::string_view)> snap,
                                std::function<void(std::string_view)> out) -> Result<termDetach> {
            if (snap) snap(backlog);
            if (out) live = std::move(out);
            return termDetach([this] { live = nullptr; });
        };
        t.setMirror = [this](const std::string&, std::vector<mirrorClient> v) {
            chips = std::move(v);
            chipUpdates++;
        };
        t.writeBytes = [this](const std::string&, std::string_view b) -> Result<void> {
            typed.emplace_back(b);
            return {};
        };
        host = std::make_unique<mirrorHost>(std::move(t));
        host->begin(std::string(32, '\x22'));
        announce();
    }
    // Announces the tab and reads its frame key from the list.
    void announce() {
        host->announce();
        for (const auto& m : drain())
            if (m.type == "sessions") {
                Json d = *parseJson(*gcmOpen(std::string(32, '\x22'), *base64Decode((*parseJson(m.sessions))[0]["meta"].get<std::string>())));
                key = *base64Decode(d["key"].get<std::string>());
            }
    }
    std::vector<mirrorMessage> drain() {
        std::vector<mirrorMessage> out;
        while (auto t = host->next({}, 0ms)) out.push_back(*decodeMirrorMessage(*t));
        return out;
    }
    void attach(const std::string& viewer) { host->handle({.type = "attach", .sessionId = kTab, .clientId = viewer, .label = viewer}); }
    void input(const std::string& viewer, const std::string& payload) {
        host->handle({.type = "input", .sessionId = kTab, .payload = payload, .clientId = viewer});
    }

    std::unique_ptr<mirrorHost> host;
    std::string backlog, key;
    std::function<void(std::string_view)> live;
    std::vector<std::string> typed;
    std::vector<mirrorClient> chips;
    int chipUpdates = 0;
};

// Each attachment numbers its input from 1; a sealed frame types once, whatever attachment the
// relay names for it; a viewer that never attached, or has left, types nothing.
TEST_F(MirrorFakeTabTest, InputCountsPerAttachmentAndAFrameTypesOnce) {
    struct Step {
        const char* what;
        const char* op; // attach, detach, gone, input (a new frame), replay (a frame sent before)
        const char* viewer;
        uint64_t seq;
        const char* data; // input: the frame's text; replay: the text of the frame sent again
        bool types;
    };
    const Step steps[] = {
        {"a viewer that never attached", "input", "ghost", 1, "g1", false},
        {"first viewer", "attach", "v1", 0, "", false},
        {"first viewer types", "input", "v1", 1, "a1", true},
        {"first viewer types more", "input", "v1", 2, "a2", true},
        {"first viewer types more", "input", "v1", 3, "a3", true},
        {"a number not above the last", "input", "v1", 2, "a2b", false},
        {"the same frame again", "replay", "v1", 0, "a3", false},
        {"second viewer", "attach", "v2", 0, "", false},
        {"first viewer's frame under the second", "replay", "v2", 0, "a1", false},
        {"second viewer starts at 1", "input", "v2", 1, "b1", true},
        {"first viewer reloaded", "attach", "v1", 0, "", false},
        {"reloaded viewer starts at 1", "input", "v1", 1, "c1", true},
        {"its earlier frame after the reload", "replay", "v1", 0, "a2", false},
        {"an attachment the relay invented", "attach", "forged", 0, "", false},
        {"a captured frame under it", "replay", "forged", 0, "b1", false},
        {"second viewer detached", "detach", "v2", 0, "", false},
        {"input after detaching", "input", "v2", 5, "b5", false},
        {"first viewer gone", "gone", "v1", 0, "", false},
        {"input after leaving", "input", "v1", 9, "c9", false},
    };
    std::map<std::string, std::string> sent;
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        std::string op = st.op;
        size_t before = typed.size();
        if (op == "attach") attach(st.viewer);
        else if (op == "detach") host->handle({.type = "detach", .sessionId = kTab, .clientId = st.viewer});
        else if (op == "gone") host->handle({.type = "client_gone", .clientId = st.viewer});
        else if (op == "replay") input(st.viewer, sent.at(st.data));
        else input(st.viewer, sent[st.data] = *sealMirrorFrame(key, kMirrorFrameInput, st.seq, st.data));
        if (st.types) {
            ASSERT_EQ(typed.size(), before + 1);
            EXPECT_EQ(typed.back(), st.data);
        } else {
            EXPECT_EQ(typed.size(), before);
        }
    }
}

// The frames a key has taken are remembered up to a bound; there the tab gets a new key, under
// which no captured frame opens.
TEST_F(MirrorFakeTabTest, RememberedInputIsBoundedByANewKey) {
    attach("v1");
    drain();
    std::string captured = *sealMirrorFrame(key, kMirrorFrameInput, 1, "first");
    input("v1", captured);
    std::string oldKey = key;
    for (uint64_t seq = 2; seq <= kMirrorInputMemory; seq++) input("v1", *sealMirrorFrame(key, kMirrorFrameInput, seq, ""));
    EXPECT_EQ(typed, std::vector<std::string>{"first"});
    announce();
    ASSERT_NE(key, oldKey);
    attach("v2");
    input("v2", captured);
    input("v2", *sealMirrorFrame(key, kMirrorFrameInput, 1, "after"));
    EXPECT_EQ(typed, (std::vector<std::string>{"first", "after"}));
}

// A tab takes a bounded number of viewers; one more is told it was detached. The viewer list is
// set on the tab only when it changed.
TEST_F(MirrorFakeTabTest, ViewersPerTabAreBoundedAndTheListIsSetOnlyWhenItChanges) {
    for (size_t i = 0; i < kMirrorViewersMax; i++) attach("v" + std::to_string(i));
    EXPECT_EQ(chips.size(), kMirrorViewersMax);
    EXPECT_EQ(chipUpdates, static_cast<int>(kMirrorViewersMax));
    drain();

    for (int i = 0; i < 1000; i++) attach("forged" + std::to_string(i));
    attach("v0"); // again, same label: its snapshot, no change of the list
    EXPECT_EQ(chips.size(), kMirrorViewersMax);
    EXPECT_EQ(chipUpdates, static_cast<int>(kMirrorViewersMax));
    size_t detached = 0, snapshots = 0;
    for (const auto& m : drain()) {
        if (m.type == "detach" && m.clientId.starts_with("forged")) detached++;
        if (m.type == "output") {
            EXPECT_EQ(m.clientId, "v0");
            snapshots++;
        }
    }
    EXPECT_EQ(detached, 1000u);
    EXPECT_EQ(snapshots, 1u);
    input("forged7", *sealMirrorFrame(key, kMirrorFrameInput, 1, "x"));
    EXPECT_TRUE(typed.empty());

    // One leaves: a new one fits.
    host->handle({.type = "client_gone", .clientId = "v3"});
    attach("late");
    EXPECT_EQ(chips.size(), kMirrorViewersMax);
    EXPECT_EQ(chipUpdates, static_cast<int>(kMirrorViewersMax) + 2);
    EXPECT_TRUE(std::any_of(chips.begin(), chips.end(), [](const mirrorClient& c) { return c.id == "late"; }));
}

// The snapshot is the newest 256 KiB of what the tab printed, in 32 KiB frames.
TEST_F(MirrorFakeTabTest, SnapshotIsTheNewest256KiB) {
    struct Case {
        size_t printed, frames;
    } cases[] = {{0, 1}, {100, 1}, {kMirrorSnapshotPiece, 1}, {kMirrorSnapshotMax, 8}, {kMirrorSnapshotMax + 1, 8}, {300'000, 8}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        backlog.clear();
        for (size_t i = 0; backlog.size() < c.printed; i++) backlog += std::to_string(i) + ",";
        backlog.resize(c.printed);
        std::string viewer = "v" + std::to_string(n++);
        attach(viewer);
        std::string got;
        size_t frames = 0;
        for (const auto& m : drain()) {
            if (m.type != "output") continue;
            EXPECT_EQ(m.clientId, viewer);
            auto f = openMirrorFrame(key, m.payload);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->type, kMirrorFrameSnapshot);
            EXPECT_LE(f->data.size(), kMirrorSnapshotPiece);
            got += f->data;
            frames++;
        }
        EXPECT_EQ(frames, c.frames);
        EXPECT_TRUE(got == backlog.substr(backlog.size() - std::min(backlog.size(), kMirrorSnapshotMax)))
            << got.size() << " bytes";
    }
}

// Output that finds the queue full is lost but keeps its number: the next live frame shows the gap.
TEST_F(MirrorFakeTabTest, ALiveChunkLostAtAFullQueueLeavesAGap) {
    attach("v1");
    ASSERT_TRUE(live);
    live("first");
    // Snapshots of the same viewer attaching again fill the queue.
    for (size_t i = 0; i < kMirrorQueue; i++) attach("v1");
    live("lost");
    std::vector<std::pair<uint64_t, std::string>> frames;
    auto collect = [&] {
        for (const auto& m : drain()) {
            if (m.type != "output" || !m.clientId.empty()) continue;
            auto f = openMirrorFrame(key, m.payload);
            ASSERT_TRUE(f);
            frames.emplace_back(f->seq, f->data);
        }
    };
    collect();
    live("next");
    collect();
    EXPECT_EQ(frames, (std::vector<std::pair<uint64_t, std::string>>{{0, "first"}, {2, "next"}}));
}

TEST(MirrorRelayURL, SecureSchemeAndLoopbackOnly) {
    struct Case {
        const char* base;
        std::string want; // empty: refused
    };
    const Case cases[] = {
        {"https://api.vesk.dev", "wss://api.vesk.dev/v1/terminal/relay?role=host&device_id=a%2Fb+c"},
        {"http://127.0.0.1:9", "ws://127.0.0.1:9/v1/terminal/relay?role=host&device_id=a%2Fb+c"},
        {"http://api.vesk.dev", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        ::setenv("VESK_CLOUD_API_BASE", c.base, 1);
        auto url = mirrorRelayURL("a/b c");
        if (c.want.empty()) {
            EXPECT_FALSE(url);
        } else {
            ASSERT_TRUE(url) << url.error().message();
            EXPECT_EQ(*url, c.want);
        }
    }
    ::unsetenv("VESK_CLOUD_API_BASE");
}

} // namespace
} // namespace vesk::test

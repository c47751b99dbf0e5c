// The mirror host over real bash tabs: the tab list, attach with its snapshot, live output,
// typed input and its replay guard, the viewer chips, Disconnect with its new key, teardown.
#include <gtest/gtest.h>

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
    // Re-attached, and as another viewer: the captured frame types nothing.
    host->handle({.type = "detach", .sessionId = id, .clientId = "v1"});
    host->handle({.type = "attach", .sessionId = id, .clientId = "v1", .label = "Firefox"});
    host->handle({.type = "attach", .sessionId = id, .clientId = "v2", .label = "Chrome"});
    send(id, "v1", captured);
    send(id, "v2", captured);
    send(id, "v2", frame(id, 3, "echo mark-$((2+1))\r"));
    out += waitOutput(id, "mark-3");
    ASSERT_NE(out.find("mark-3"), std::string::npos) << out;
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

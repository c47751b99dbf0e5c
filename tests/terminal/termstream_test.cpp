/*
 * Tests the terminal stream: the byte layout of frames, the bounded queue of frames waiting to be
 * sent, serveTermConn answering a page's attach and detach messages, and termWaker's wake timing.
 * FakeConn plays the page. receive blocks until a message is queued, the connection is closed or
 * the page hangs up, and send can be held to act like a page that has stopped reading. decode
 * splits a frame into its kind, id, big-endian end offset and payload. Each server runs on its own
 * thread until receive fails, and is then joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "term_support.h"
#include "terminal/termstream.h"

using namespace vesk;
using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

// A page on the other end of a connection: messages in, frames out; sending may be held back.
class FakeConn : public termStreamConn {
public:
    // Queued messages are delivered first. After close or hangUp, an empty inbox fails, which ends
    // serveTermConn's loop.
    Result<std::string> receive() override {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return closed_ || hungUp_ || !inbox_.empty(); });
        if (!inbox_.empty()) {
            auto m = std::move(inbox_.front());
            inbox_.pop_front();
            return m;
        }
        return fail("connection closed");
    }
    // Each send is counted before any wait, so sends() shows attempts still held back. Closing
    // releases a held send with a failure.
    Result<void> send(std::string_view msg) override {
        std::unique_lock l(mu_);
        sends_++;
        cv_.wait(l, [&] { return !held_ || closed_; });
        if (closed_) return fail("connection closed");
        frames_.emplace_back(msg);
        cv_.notify_all();
        return {};
    }
    // close comes from the server side, and tests read it back with closed().
    void close() override {
        std::lock_guard l(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    void page(std::string m) {
        std::lock_guard l(mu_);
        inbox_.push_back(std::move(m));
        cv_.notify_all();
    }
    // hangUp is the page going away; it affects only receive.
    void hangUp() {
        std::lock_guard l(mu_);
        hungUp_ = true;
        cv_.notify_all();
    }
    void hold(bool h) {
        std::lock_guard l(mu_);
        held_ = h;
        cv_.notify_all();
    }
    std::vector<std::string> frames() {
        std::lock_guard l(mu_);
        return frames_;
    }
    bool closed() {
        std::lock_guard l(mu_);
        return closed_;
    }
    // Frames the server began to send, held ones included.
    int sends() {
        std::lock_guard l(mu_);
        return sends_;
    }
    // Waits up to t for at least n frames to have been sent.
    bool waitFrames(size_t n, std::chrono::milliseconds t = 10s) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, t, [&] { return frames_.size() >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> inbox_;
    std::vector<std::string> frames_;
    bool closed_ = false, hungUp_ = false, held_ = false;
    int sends_ = 0;
};

struct Frame {
    int kind;
    std::string id;
    uint64_t end;
    std::string payload;
};

// Layout: byte 0 is the kind, byte 1 is the id length len, then the id, then 8 bytes of end
// offset, most significant first, then the payload from byte 10 plus len.
Frame decode(const std::string& f) {
    Frame d{};
    d.kind = static_cast<uint8_t>(f[0]);
    size_t len = static_cast<uint8_t>(f[1]);
    d.id = f.substr(2, len);
    for (size_t i = 0; i < 8; i++) d.end = (d.end << 8) | static_cast<uint8_t>(f[2 + len + i]);
    d.payload = f.substr(10 + len);
    return d;
}

class TermStreamTest : public TempHomeTest {};

} // namespace

TEST(TermFrame, LiveFrameBytes) {
    std::string f = termFrame(kFrameLive, "a", 300, "hi");
    // Kind 1, id length 1, 'a' as 97, end 300 as 1*256 + 44, then 'h' and 'i'.
    std::vector<uint8_t> want = {1, 1, 97, 0, 0, 0, 0, 0, 0, 1, 44, 104, 105};
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.end()), want);
}

TEST(TermQueue, LiveBoundIsExactAndSnapshotsDoNotCount) {
    // Only frames pushed as live count toward the 100-byte bound. The 500-byte snapshot does not,
    // and 60 + 40 live bytes sit exactly at the bound.
    termQueue q(100);
    q.push(std::string(500, '\0'), false); // a snapshot larger than the bound
    q.push("\x01" + std::string(59, 'x'), true);
    q.push("\x01" + std::string(39, 'x'), true); // exactly 100 live bytes
    EXPECT_EQ(q.liveBytes(), 100u);
    bool over = false;
    auto first = q.next(over);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 500u);
    // The snapshot's removal freed no live bytes, so one more live byte makes 101. next then
    // returns nothing and sets over, and it stays over after further pushes.
    q.push("\x01", true); // 101: over
    auto none = q.next(over);
    EXPECT_FALSE(none);
    EXPECT_TRUE(over);
    q.push("\x01", true); // over is final
    EXPECT_FALSE(q.next(over));

    termQueue big(10);
    // An empty queue takes one frame larger than its bound.
    big.push("\x01" + std::string(50, 'x'), true); // alone, a frame past the bound is taken
    EXPECT_EQ(big.liveBytes(), 51u);
}

TEST_F(TermStreamTest, AttachSnapshotLiveErrorsAndIgnoredMessages) {
    termManager m(bashHooks());
    auto s = m.createSession("", 80, 24, "", std::nullopt);
    ASSERT_TRUE(s);
    Output out;
    out.attach(m, s->ID);
    // Split quotes keep the typed line from matching "first". Setting PS1 afterwards gives a known
    // prompt that marks the end of the output.
    type(m, s->ID, "echo fi''rst; PS1='$ '");
    ASSERT_TRUE(out.waitForAfter("first\r\n", "$ ")); // the prompt after it ends the output

    FakeConn conn;
    std::atomic<int> sent{0};
    std::thread server([&] { serveTermConn(&m, conn, [&] { sent++; }); });
    conn.page("not json");
    conn.page(R"({"op":"attach","id":7})");
    conn.page(R"({"op":"attach","id":")" + std::string(256, 'x') + R"("})");
    conn.page(R"({"op":"ping"})");
    conn.page(R"({"op":"detach","id":"nothing-attached"})");
    conn.page(R"({"op":"attach","id":"unknown"})");
    ASSERT_TRUE(conn.waitFrames(1));
    auto err = decode(conn.frames()[0]);
    // An error frame is kind 2, echoes the requested id, has end 0, and carries the message as
    // payload.
    EXPECT_EQ(err.kind, 2);
    EXPECT_EQ(err.id, "unknown");
    EXPECT_EQ(err.end, 0u);
    EXPECT_EQ(err.payload, "no such session");

    int64_t end;
    {
        std::lock_guard l(out.mu);
        end = out.end;
    }
    // Attaching from the tab's current end gives an empty snapshot whose end equals that offset.
    conn.page(R"({"op":"attach","id":")" + s->ID + R"(","from":)" + std::to_string(end) + "}");
    ASSERT_TRUE(conn.waitFrames(2));
    auto snap = decode(conn.frames()[1]);
    EXPECT_EQ(snap.kind, 0);
    EXPECT_EQ(snap.end, static_cast<uint64_t>(end));
    EXPECT_EQ(snap.payload, "");
    // A second attach replaces the first: two snapshots, one live subscription.
    conn.page(R"({"op":"attach","id":")" + s->ID + R"(","from":0})");
    ASSERT_TRUE(conn.waitFrames(3));
    auto whole = decode(conn.frames()[2]);
    EXPECT_EQ(whole.kind, 0);
    EXPECT_NE(whole.payload.find("first"), std::string::npos);
    type(m, s->ID, "echo sec''ond");
    ASSERT_TRUE(out.waitFor("second\r\n"));
    // Every live frame so far has arrived once the connection's last frame ends where the tab's
    // output does (the prompt may follow later: compare up to that end).
    auto lastEndIsTheTabs = [&] {
        auto fs = conn.frames();
        std::lock_guard l(out.mu);
        return fs.size() > 3 && static_cast<int64_t>(decode(fs.back()).end) == out.end;
    };
    ASSERT_TRUE(eventually(lastEndIsTheTabs));
    std::string live;
    uint64_t lastEnd = whole.end;
    // Frames after the three non-live ones must be live. Each one starts where the previous ended,
    // beginning at the full snapshot's end, so the stream has no gap or repeat.
    for (size_t i = 3; i < conn.frames().size(); i++) {
        auto f = decode(conn.frames()[i]);
        EXPECT_EQ(f.kind, 1);
        EXPECT_EQ(f.end - f.payload.size(), lastEnd); // contiguous, each byte once
        lastEnd = f.end;
        live += f.payload;
    }
    // Joined together, the live payloads equal the tab's output between the snapshot's end and the
    // last frame's end.
    EXPECT_EQ(live, out.get().substr(static_cast<size_t>(whole.end), static_cast<size_t>(lastEnd - whole.end)));
    EXPECT_NE(live.find("second\r\n"), std::string::npos);
    // The callback passed to serveTermConn ran at least four times, matching the error frame, the
    // two snapshots and at least one live frame.
    EXPECT_GE(sent.load(), 4);

    // Hanging up makes receive fail. serveTermConn then returns, closing the connection and
    // dropping its subscription.
    conn.hangUp();
    server.join();
    EXPECT_TRUE(conn.closed());
    // No subscriber from the connection is left: new output reaches no frame.
    size_t before = conn.frames().size();
    type(m, s->ID, "echo th''ird");
    ASSERT_TRUE(out.waitFor("third\r\n"));
    EXPECT_EQ(conn.frames().size(), before);
}

TEST_F(TermStreamTest, NoManagerAnswersUnavailable) {
    FakeConn conn;
    // With a null manager and no callback, an attach is still answered, with an error frame.
    std::thread server([&] { serveTermConn(nullptr, conn, nullptr); });
    conn.page(R"({"op":"attach","id":"abc","from":5})");
    ASSERT_TRUE(conn.waitFrames(1));
    auto f = decode(conn.frames()[0]);
    EXPECT_EQ(f.kind, 2);
    EXPECT_EQ(f.payload, "terminal manager unavailable");
    conn.hangUp();
    server.join();
}

TEST_F(TermStreamTest, APageThatStopsReadingIsDisconnected) {
    termManager m(bashHooks());
    auto s = m.createSession("", 80, 24, "", std::nullopt);
    ASSERT_TRUE(s);
    FakeConn conn;
    conn.hold(true); // the page reads nothing
    // The fourth argument bounds live bytes at 64 KiB. The held page never takes a frame, so the
    // output queues up past the bound.
    std::thread server([&] { serveTermConn(&m, conn, nullptr, 64 * 1024); });
    conn.page(R"({"op":"attach","id":")" + s->ID + R"("})");
    // A held first send means the server is now blocked sending the snapshot.
    EXPECT_TRUE(eventually([&] { return conn.sends() > 0; })) << "the attach was never answered";
    // A million bytes of output far exceed the 64 KiB bound, so the server closes the connection.
    type(m, s->ID, "head -c 1000000 /dev/zero | tr '\\0' q");
    EXPECT_TRUE(eventually([&] { return conn.closed(); }));
    conn.hangUp();
    server.join();
    // The tab itself never waited for the page.
    Output out;
    out.attach(m, s->ID);
    type(m, s->ID, "echo al''ive");
    EXPECT_TRUE(out.waitFor("alive\r\n"));
}

TEST(TermWaker, OneFrameGivesTwoWakesAndKeepAliveNeedsAPage) {
    std::atomic<int> wakes{0};
    // Each poke is followed by wakes 40 ms and 80 ms later, after which no timer is left.
    termWaker w([&] { wakes++; }, 40ms, 1h);
    w.poke();
    // 40 ms and 80 ms after the frame, then quiet: no timer left.
    ASSERT_TRUE(eventually([&] { return wakes.load() >= 2 && w.idle(); }));
    EXPECT_EQ(wakes.load(), 2);
    // keepAlive wakes only while a page is open, so it does nothing until opened() and wakes once
    // after it.
    w.keepAlive();              // no page open: no wake
    EXPECT_EQ(wakes.load(), 2);
    w.opened();
    w.keepAlive();
    EXPECT_EQ(wakes.load(), 3);
    // closed() ends the page opened above.
    w.closed();
}

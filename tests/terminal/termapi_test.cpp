/*
 * Tests the terminal operations an App binds for its front end, calling each one by the fnv1a32
 * hash of its qualified name. One test uses an App with no shell to check which operations fail
 * with "terminal manager unavailable" and which answer empty. The other tests start the service
 * and create real tabs. They drive each tab through WriteTerminal and the "term" stream handler,
 * then shut down and read the saved restore state. PageConn plays the page's stream connection:
 * the handler thread blocks in receive until page() queues a message or leave() ends it, and
 * send() gathers output text that waitFor watches for.
 */
#include <gtest/gtest.h>

#include <deque>

#include "../shell/fake_shell.h"
#include "base/files.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "term_support.h"
#include "terminal/bound/terminal.h"
#include "terminal/termlog.h"

using namespace vesk;
using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

class TermApiTest : public TempHomeTest {};

// Hashes the qualified operation name and hands args, a JSON array of positional parameters, to
// callBound, the same way the page's calls arrive.
Result<Json> call(App& app, const std::string& op, Json args) {
    return callBound(app, fnv1a32(qualifiedOpName(op)), args);
}

// A page's `term` connection.
class PageConn : public StreamConn {
public:
    // Queued messages are still handed out after leave(). Only an empty inbox with gone set gives
    // the "gone" failure, which ends the handler's read loop.
    Result<std::string> receive() override {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return gone || !inbox.empty(); });
        if (!inbox.empty()) {
            auto m = inbox.front();
            inbox.pop_front();
            return m;
        }
        return fail("gone");
    }
    Result<void> send(std::string_view m) override {
        std::lock_guard l(mu);
        // A frame is kind byte, id-length byte, id, 8-byte end offset, then payload, so the
        // payload starts at 10 plus the id length. For a 16-character id that is byte 26. Kind 2
        // frames carry errors and are skipped, so text holds only terminal output; frames of 10
        // bytes or fewer are ignored.
        if (m.size() > 10 && m[0] != 2) text.append(m.substr(10 + static_cast<uint8_t>(m[1])));
        cv.notify_all();
        return {};
    }
    void close() override {}
    void page(std::string m) {
        std::lock_guard l(mu);
        inbox.push_back(std::move(m));
        cv.notify_all();
    }
    void leave() {
        std::lock_guard l(mu);
        gone = true;
        cv.notify_all();
    }
    // Waits up to 15 s for s to appear anywhere in the gathered text. It returns false on timeout
    // so the caller can print what did arrive.
    bool waitFor(const std::string& s) {
        std::unique_lock l(mu);
        return cv.wait_for(l, 15s, [&] { return text.find(s) != std::string::npos; });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> inbox;
    std::string text;
    bool gone = false;
};

} // namespace

TEST_F(TermApiTest, WithoutAManager) {
    // An App built without a shell has no terminal manager. Operations that change a tab fail,
    // while queries answer empty: no sessions, not busy, and an empty restore state.
    App app;
    EXPECT_EQ(call(app, "CreateTerminalSession", {"", 80, 24, "", ""}).error().message(),
              "terminal manager unavailable");
    EXPECT_EQ(call(app, "WriteTerminal", {"x", "aGk="}).error().message(), "terminal manager unavailable");
    EXPECT_EQ(call(app, "RestoreCardBinding", {"x", Json{{"cardId", "c"}}}).error().message(),
              "terminal manager unavailable");
    EXPECT_EQ(*call(app, "ListTerminalSessions", Json::array()), Json::array());
    EXPECT_EQ(*call(app, "SessionBusy", {"x"}), false);
    EXPECT_TRUE(call(app, "ReadRestoreState", Json::array()));
}

TEST_F(TermApiTest, TypedInputReachesTheStreamAndShutdownSavesTheTabs) {
    FakeShell shell;
    App app(&shell);
    ASSERT_TRUE(app.ServiceStartup());
    auto created = call(app, "CreateTerminalSession", {"", 80, 24, "", ""});
    ASSERT_TRUE(created) << created.error().message();
    std::string id = (*created)["id"];
    EXPECT_EQ((*created)["window"], "main");
    EXPECT_EQ((*created)["path"], home());
    EXPECT_EQ((*created)["busy"], false);
    EXPECT_FALSE(created->contains("card"));

    auto handler = app.streamHandler("term");
    ASSERT_TRUE(handler);
    PageConn conn;
    std::thread server([&] { handler(conn); });
    // Attaching from offset 0 asks for a snapshot of all output so far, so output written before
    // the attach is read also reaches text.
    conn.page(R"({"op":"attach","id":")" + id + R"(","from":0})");
    // The shell computes 6*7, so "42" can only come from the shell's output and never from the
    // echo of the typed line.
    ASSERT_TRUE(call(app, "WriteTerminal", {id, base64Encode("echo \"$((6*7))\"\r")}));
    EXPECT_TRUE(conn.waitFor("42\r\n")) << conn.text;
    // "%%%" is not base64, so the write is refused before reaching the tab.
    EXPECT_FALSE(call(app, "WriteTerminal", {id, "%%%"}));
    EXPECT_EQ(call(app, "WriteTerminal", {"0123456789abcdef", "aGk="}).error().message(), "no such session");
    // Output leads to a term:wake event only after some delay, hence eventually. The term:sessions
    // event was already sent when the tab was created.
    EXPECT_TRUE(eventually([&] { return !shell.eventsNamed("term:wake").empty(); }));
    EXPECT_FALSE(shell.eventsNamed("term:sessions").empty());

    ASSERT_TRUE(call(app, "SetSessionColor", {id, "teal"}));
    // Seeding with text that does not decode still succeeds.
    ASSERT_TRUE(call(app, "SeedRestoredHistory", {id, "not base64"}));
    // The message lands in the terminal log prefixed with "session <id>: ".
    ASSERT_TRUE(call(app, "TerminalLog", {id, "output had stopped arriving"}));
    EXPECT_NE(readFile(termLogPath()).find("session " + id + ": output had stopped arriving"), std::string::npos);
    EXPECT_EQ(call(app, "RestoreCardBinding", {id, Json{{"cardId", ""}}}).error().message(),
              "a card binding needs the card id");
    EXPECT_EQ(call(app, "RestoreCardBinding", {"0123456789abcdef", Json{{"cardId", "c"}}}).error().message(),
              "no such session");
    EXPECT_EQ(call(app, "CreateTerminalSession", {"", 80, 24, "", "expired-token"}).error().message(),
              "that card start is no longer waiting for a tab. Start the card again");
    // FocusSession reaches the shell's focus hook, which FakeShell counts.
    ASSERT_TRUE(call(app, "FocusSession", {id}));
    EXPECT_EQ(shell.focused, 1);

    // Shutdown saves the restore state, so ReadRestoreState afterwards returns the one open tab
    // together with its colour.
    app.shutdown();
    auto restored = call(app, "ReadRestoreState", Json::array());
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->size(), 1u);
    EXPECT_EQ((*restored)[0]["color"], "teal");
    // Start-up opened the vault: the output was sealed on shutdown and comes back.
    EXPECT_NE((*restored)[0]["data"], "");

    // The pid is read before closing because the session is gone afterwards. The process may take
    // a moment to exit, hence eventually.
    int pid = app.terms->shellPid(id);
    ASSERT_TRUE(call(app, "CloseTerminalSession", {id}));
    EXPECT_TRUE(eventually([&] { return processGone(pid); }));
    // leave() makes receive fail, which lets the handler return so the thread can be joined.
    conn.leave();
    server.join();
}

// The desktop's own start-up wires the Claude session records: a tab whose Claude wrote one is
// saved with the command that resumes it, and closing a tab removes its record.
TEST_F(TermApiTest, StartUpWiresTheClaudeSessionRecords) {
    App app;
    ASSERT_TRUE(app.ServiceStartup());
    std::string resumed, plain;
    // Creates two tabs, and only the first runs the hook, so the saved state can show one tab with
    // a resume command and one without.
    for (auto* id : {&resumed, &plain}) {
        auto created = call(app, "CreateTerminalSession", {"", 80, 24, "", ""});
        ASSERT_TRUE(created) << created.error().message();
        *id = (*created)["id"];
    }
    auto record = [&](const std::string& id) { return dataDir() + "/claude-sessions/" + id + ".json"; };
    // The hook runs inside the tab, with the tab's own environment.
    std::string event = R"({"hook_event_name":"SessionStart","source":"startup","session_id":"5e55-1","cwd":"/w"})";
    // printf '%s' passes the JSON through unchanged as data rather than as a format. VESK_BIN is
    // spliced into the command by literal concatenation, and the binary's claude-hook reads the
    // event on stdin.
    ASSERT_TRUE(call(app, "WriteTerminal", {resumed, base64Encode("printf '%s' '" + event + "' | '" VESK_BIN "' claude-hook\r")}));
    // Writing the record needs a separate process launched from the tab, so the wait is longer
    // than the default.
    ASSERT_TRUE(eventually([&] { return fileExists(record(resumed)); }, 15s));

    app.shutdown();
    auto saved = call(app, "ReadRestoreState", Json::array());
    ASSERT_TRUE(saved);
    // Saved entries follow creation order: [0] is the tab that ran the hook and [1] is the plain
    // one.
    ASSERT_EQ(saved->size(), 2u);
    // The resume command quotes the session_id taken from the event.
    EXPECT_EQ((*saved)[0]["resume"], "claude --resume '5e55-1'");
    EXPECT_EQ((*saved)[1]["resume"], "");

    // Closing the tab deletes its record file.
    ASSERT_TRUE(call(app, "CloseTerminalSession", {resumed}));
    EXPECT_FALSE(fileExists(record(resumed)));
}

/*
 * Tests the terminal manager on real pseudo-terminals. Most tests build a termManager on a plain
 * bash from bashHooks, open tabs, type lines and wait on the attached output or on the manager's
 * events. The tests cover the tab's environment and refusals at creation, and closing a tab so
 * that all its processes end. They also cover busy state, exited tabs, resizing, the output
 * backlog, the bounded input queue, tab attributes, windows and card bindings. The last few check
 * how envBlock merges variables and how the pty wrapper handles close, a blocked read and a failed
 * exec.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "platform/pty.h"
#include "term_support.h"
#include "terminal/termcards.h"
#include "terminal/termlog.h"

using namespace vesk;
using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

class TermTest : public TempHomeTest {
protected:
    // Opens an 80x24 tab. On failure it records a non-fatal failure and returns an empty session,
    // so the test keeps running and fails later on its own checks.
    termSession open(termManager& m, const std::string& dir = "", const std::string& window = "") {
        auto s = m.createSession(dir, 80, 24, window, std::nullopt);
        EXPECT_TRUE(s) << s.error().message();
        return s.value_or(termSession{});
    }
};

// Collects every number printed as tag=N. The echoed command line shows tag=$! rather than digits,
// so only the values the shell printed match.
std::vector<int> pidsIn(const std::string& text, const std::string& tag) {
    std::vector<int> out;
    std::regex re(tag + "=([0-9]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

} // namespace

TEST_F(TermTest, TabEnvironmentNamesTheTabInTheUsersShell) {
    // The desktop's own variable of that name, in other letter case, must not win.
    ::setenv("vesk_terminal_session", "inherited", 1);
    // Empty hooks, so the tab runs the user's own shell rather than the plain bash of bashHooks.
    termManager m({});
    auto s = open(m);
    ::unsetenv("vesk_terminal_session");
    Output out;
    out.attach(m, s.ID);
    // printf joins the four variables with spaces and prints them and $PWD inside angle brackets,
    // one per line.
    type(m, s.ID, "printf '<%s>\\n' \"$VESK_TERMINAL_SESSION $TERM $COLORTERM $VESK_TERMINAL\" \"$PWD\"");
    EXPECT_TRUE(out.waitFor("<" + s.ID + " xterm-256color truecolor 1>")) << out.get();
    // An empty folder argument opens the tab in the home folder.
    EXPECT_TRUE(out.waitFor("<" + home() + ">")) << out.get();
    type(m, s.ID, "printf '<%s>\\n' \"$VESK_PROGRESS_DIR|$VESK_CARDS_DIR\"");
    EXPECT_TRUE(out.waitFor("<" + dataDir() + "/progress|" + dataDir() + "/cards>")) << out.get();
    EXPECT_EQ(s.Window, "main");
    EXPECT_EQ(s.Path, home());
    EXPECT_EQ(s.ID.size(), 16u);
}

TEST_F(TermTest, CreateRefusesUnmeasuredSurfacesAndNonFolders) {
    termManager m({});
    // A surface one row high is refused before any shell starts.
    auto small = m.createSession("", 80, 1, "", std::nullopt);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message(), "refusing to spawn at 80x1 — the surface must be measured first");
    std::string file = home() + "/plain.txt";
    writeFile(file, "x");
    auto notDir = m.createSession(file, 80, 24, "", std::nullopt);
    ASSERT_FALSE(notDir);
    EXPECT_EQ(notDir.error().message(), "not a directory: " + file);
    // Neither refusal leaves a tab behind.
    EXPECT_TRUE(m.list().empty());
}

TEST_F(TermTest, ClosingATabEndsEveryProcessOfItsSession) {
    EventLog ev;
    termManager m(bashHooks(&ev));
    auto s = open(m);
    Output out;
    out.attach(m, s.ID);
    // A is a background child of the shell. B is started from a subshell that exits at once, so B
    // outlives its parent. C is the shell's own pid.
    type(m, s.ID, "sleep 300 & echo A=$!; (sleep 301 & echo B=$!); echo C=$$");
    ASSERT_TRUE(out.waitFor("C=")) << out.get();
    ASSERT_TRUE(eventually([&] { return pidsIn(out.get(), "B").size() == 1 && pidsIn(out.get(), "A").size() == 1; }));
    int a = pidsIn(out.get(), "A")[0], b = pidsIn(out.get(), "B")[0];
    // Taken before the close, when the manager still knows the session.
    int shell = m.shellPid(s.ID);
    EXPECT_FALSE(processGone(a));
    EXPECT_FALSE(processGone(b));
    EXPECT_TRUE(m.sessionBusy(s.ID)); // the first sleep is the shell's child
    m.closeSession(s.ID);
    // All three must end, the orphaned B among them.
    EXPECT_TRUE(eventually([&] { return processGone(a) && processGone(b) && processGone(shell); }))
        << a << " " << b << " " << shell;
    EXPECT_TRUE(m.list().empty());
    EXPECT_EQ(m.writeBytes(s.ID, "x").error().message(), "no such session");
    // A second close of the same id, or of an unknown one, sends nothing.
    size_t before = ev.all().size();
    m.closeSession(s.ID);
    m.closeSession("0000000000000000");
    EXPECT_EQ(ev.all().size(), before);
}

TEST_F(TermTest, ClosingAfterAnIgnoredHangUpStillKills) {
    termManager m(bashHooks());
    auto s = open(m);
    Output out;
    out.attach(m, s.ID);
    // The trap makes the sleep ignore SIGHUP. A close that only hung up the tab would leave it
    // running.
    type(m, s.ID, "(trap '' HUP; exec sleep 302) & echo D=$!");
    ASSERT_TRUE(eventually([&] { return pidsIn(out.get(), "D").size() == 1; }));
    int d = pidsIn(out.get(), "D")[0];
    m.closeSession(s.ID);
    EXPECT_TRUE(eventually([&] { return processGone(d); }));
}

// Programs that leave the tab's session (setsid), ignore the hang-up (nohup), drop the tab's
// environment or outlive the shell are ended with the tab all the same.
TEST_F(TermTest, ClosingATabEndsWhatEscapedItsSession) {
    struct Case {
        const char* what;
        const char* line; // %s: the sleep's unique argument
        bool shellExits;
    };
    // Each case escapes the tab a different way. The last one waits until the shell has exited
    // before closing the tab.
    const Case cases[] = {
        {"setsid", "setsid sleep %s &", false},
        {"nohup", "nohup sleep %s >/dev/null 2>&1 &", false},
        {"setsid without the environment", "env -i /usr/bin/setsid sleep %s &", false},
        {"setsid, then the shell ends", "setsid sleep %s & exit", true},
    };
    // The sleeps by their argument, wherever they went.
    auto sleeping = [](const std::string& arg) {
        std::vector<int> out;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            // atoi gives 0 for names that are not numbers, such as self, and those entries are
            // skipped.
            int pid = std::atoi(e.path().filename().c_str());
            if (pid <= 0) continue;
            auto cmd = readFileCapped(e.path() / "cmdline"); // fails for a process that just ended
            if (!cmd) continue;
            // cmdline holds NUL-separated arguments, so only a process that runs exactly "sleep
            // <arg>" matches. Zombies are left out.
            if (*cmd == std::string("sleep\0", 6) + arg + '\0' && !processGone(pid)) out.push_back(pid);
        }
        return out;
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EventLog ev;
        termManager m(bashHooks(&ev));
        auto s = open(m);
        // Makes the argument unique per case and per test process, for example 300.<pid> and then
        // 301.<pid>, so no other sleep on the machine matches.
        std::string arg = format("%d.%d", 300 + n++, ::getpid());
        type(m, s.ID, format(c.line, arg.c_str()));
        // Exactly one such sleep must be running before the tab closes.
        ASSERT_TRUE(eventually([&] { return sleeping(arg).size() == 1; }));
        int pid = sleeping(arg)[0];
        if (c.shellExits) {
            // Closes only after the tab reports the shell's exit, so the close must find the
            // escaped sleep without a live shell.
            ASSERT_TRUE(ev.waitFor("term:exit:" + s.ID));
        }
        m.closeSession(s.ID);
        EXPECT_TRUE(eventually([&] { return processGone(pid); })) << pid;
    }
}

TEST_F(TermTest, BusyAndProgramInFront) {
    termManager m(bashHooks());
    auto s = open(m);
    Output out;
    out.attach(m, s.ID);
    type(m, s.ID, "echo ready");
    ASSERT_TRUE(out.waitFor("ready\r\n"));
    EXPECT_TRUE(eventually([&] { return !m.sessionBusy(s.ID); }));
    // With nothing running in front of the shell, the name is empty.
    EXPECT_EQ(m.foregroundName(s.ID), "");
    type(m, s.ID, "sleep 30");
    ASSERT_TRUE(eventually([&] { return m.sessionBusy(s.ID); }));
    // Busy from the shell's fork on; the name is the program's once the child has run it.
    EXPECT_TRUE(eventually([&] { return m.foregroundName(s.ID) == "sleep"; })) << m.foregroundName(s.ID);
    // One busy tab in total, and it is in the default window "main".
    EXPECT_EQ(m.busyCount(), 1);
    EXPECT_EQ(m.busyCountForWindow("main"), 1);
    EXPECT_EQ(m.busyCountForWindow("other"), 0);
    EXPECT_TRUE(m.list().at(0).Busy);
    // An unknown id counts as not busy rather than as an error.
    EXPECT_FALSE(m.sessionBusy("nope"));
}

TEST_F(TermTest, ExitedTabStaysListedAndStreamable) {
    EventLog ev;
    termManager m(bashHooks(&ev));
    auto s = open(m);
    type(m, s.ID, "exit");
    // Waits until the exit event and the one after it have both arrived before reading the log.
    ASSERT_TRUE(ev.waitForNext("term:exit:" + s.ID));
    auto names = ev.all();
    auto at = std::find(names.begin(), names.end(), "term:exit:" + s.ID);
    ASSERT_NE(at + 1, names.end());
    // An exit is followed by a list-changed event.
    EXPECT_EQ(*(at + 1), "term:sessions");
    auto l = m.list();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(l[0].Exited);
    EXPECT_FALSE(l[0].Busy);
    auto mirror = m.mirrorAttach(s.ID, nullptr, nullptr);
    // An ended tab can still stream its output, but it refuses a mirror.
    ASSERT_FALSE(mirror);
    EXPECT_EQ(mirror.error().message(), "session has ended");
    EXPECT_TRUE(m.streamAttach(s.ID, 0, [](int, int64_t, std::string_view) {}));
}

TEST_F(TermTest, ResizeReachesTheShell) {
    termManager m(bashHooks());
    auto s = open(m);
    Output out;
    out.attach(m, s.ID);
    // One row is refused here too, as at creation.
    m.resize(s.ID, 100, 1); // ignored
    m.resize(s.ID, 132, 40);
    type(m, s.ID, "echo \"size=$(stty size)\"");
    // stty size prints rows first, then columns.
    EXPECT_TRUE(out.waitFor("size=40 132")) << out.get();
    EXPECT_EQ(m.list().at(0).Cols, 132);
}

TEST_F(TermTest, BacklogKeepsTheNewest4MiBAndStreamOffsets) {
    termManager m(bashHooks());
    auto s = open(m);
    Output out;
    out.attach(m, s.ID);
    // 4194400 bytes is 96 more than 4 MiB, so the backlog must drop the oldest. The quotes in
    // DO''NE keep the echoed command from matching "DONE". The new PS1 makes the prompt after it a
    // plain "$ " to wait for.
    type(m, s.ID, "head -c 4194400 /dev/zero | tr '\\0' x; echo; echo DO''NE; PS1='$ '");
    ASSERT_TRUE(out.waitForAfter("DONE\r\n", "$ ", 30s)); // the prompt after it ends the output
    int64_t total = 0;
    {
        std::lock_guard l(out.mu);
        total = out.end;
        // Attached before anything was typed, so the collected text holds every byte and its
        // length equals the end offset.
        EXPECT_EQ(static_cast<int64_t>(out.text.size()), total);
    }
    struct Snap {
        int kind = -1;
        int64_t end = -1;
        std::string bytes;
    };
    // Attaches at an offset, keeps only the first callback (the catch-up snapshot) and detaches at
    // once.
    auto snapAt = [&](int64_t from) {
        Snap got;
        auto d = m.streamAttach(s.ID, from, [&](int kind, int64_t end, std::string_view b) {
            if (got.kind == -1) got = {kind, end, std::string(b)};
        });
        EXPECT_TRUE(d);
        (*d)();
        return got;
    };
    auto whole = snapAt(0);
    EXPECT_EQ(whole.kind, 0);
    EXPECT_EQ(whole.end, total);
    // The snapshot from 0 holds only the newest kTermBacklog bytes.
    EXPECT_EQ(whole.bytes.size(), kTermBacklog);
    EXPECT_EQ(whole.bytes, out.get().substr(out.get().size() - kTermBacklog));
    // From the end or past it, the snapshot is empty but still reports the current end.
    EXPECT_EQ(snapAt(total).bytes, "");
    EXPECT_EQ(snapAt(total).end, total);
    EXPECT_EQ(snapAt(total + 100).bytes, "");
    // Five bytes back gives exactly the last five bytes.
    EXPECT_EQ(snapAt(total - 5).bytes, out.get().substr(out.get().size() - 5));
    EXPECT_EQ(snapAt(1).bytes.size(), kTermBacklog); // older than retained: everything
}

TEST_F(TermTest, FullInputQueueRefusesWithoutBlocking) {
    termManager m(bashHooks());
    auto s = open(m);
    Output out;
    out.attach(m, s.ID);
    // The shell says when the terminal is raw, then when input waits in it (`read -t 0` reads
    // nothing), then reads nothing more.
    type(m, s.ID, "stty -icanon -echo; echo raw-$((6*7)); until read -t 0; do sleep 0.01; done; echo queued-$((6*7)); sleep 300");
    ASSERT_TRUE(out.waitFor("raw-42")) << out.get();
    // More than the terminal holds: once its first bytes arrive, the writer has taken it off the
    // queue and stays on it.
    ASSERT_TRUE(m.writeBytes(s.ID, std::string(1 << 20, 'a')));
    ASSERT_TRUE(out.waitFor("queued-42")) << out.get();
    // With the writer stuck on the big write, each one-byte send takes a place in the queue until
    // kTermInputQueue of them wait.
    for (size_t i = 0; i < kTermInputQueue; i++) {
        auto r = m.writeBytes(s.ID, "b");
        ASSERT_TRUE(r) << i << ": " << r.error().message();
    }
    // The next send is refused at once instead of blocking.
    auto r = m.writeBytes(s.ID, "c");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the program in this tab is not reading what you type");
    EXPECT_TRUE(r.error().is(errInputNotRead));
    auto log = readFile(termLogPath());
    // The log records the refusal with the number of waiting sends and the tab id.
    EXPECT_NE(log.find("session " + s.ID + ": 4096 sends wait for its program to read its input; this one is dropped"),
              std::string::npos)
        << log;
    // write takes base64, so text that does not decode fails.
    auto bad = m.write(s.ID, "not base64!");
    EXPECT_FALSE(bad);
}

TEST_F(TermTest, AttributesWindowsAndEvents) {
    EventLog ev;
    termManager m(bashHooks(&ev));
    auto a = open(m, "", "");
    auto b = open(m, "", "side");
    m.setColor(a.ID, "red");
    m.setGroup(a.ID, "g");
    m.setCustomTitle(a.ID, "mine");
    // Setting an attribute on an unknown id changes nothing and raises no error.
    m.setColor("missing", "x");
    // windowOf gives the window and whether the tab was found.
    EXPECT_EQ(m.windowOf(b.ID), std::make_pair(std::string("side"), true));
    EXPECT_FALSE(m.windowOf("missing").second);
    EXPECT_FALSE(m.setWindow("missing", "x"));
    EXPECT_TRUE(m.setWindow(b.ID, "main"));
    auto l = m.list();
    ASSERT_EQ(l.size(), 2u);
    // Listed in creation order.
    EXPECT_EQ(l[0].ID, a.ID); // creation order
    EXPECT_EQ(l[0].Color, "red");
    EXPECT_EQ(l[0].Group, "g");
    EXPECT_EQ(l[0].CustomTitle, "mine");
    EXPECT_EQ(l[1].Window, "main");
    Json j = l[0];
    // A tab without a card puts no card key in its JSON, and id is the first key.
    EXPECT_EQ(dumpJson(j).find("\"card\""), std::string::npos);
    EXPECT_EQ(j.begin().key(), "id");
    // Both tabs are in "main" now: a by default and b after its move, so both close.
    m.closeWindowSessions("main");
    EXPECT_TRUE(m.list().empty());
}

TEST_F(TermTest, CardBindingsFollowTheTab) {
    std::mutex mu;
    std::vector<std::pair<cardBinding, std::string>> gone;
    auto hooks = bashHooks();
    hooks.onCardTabClosed = [&](const cardBinding& c, const std::string& id) {
        std::lock_guard l(mu);
        gone.emplace_back(c, id);
    };
    termManager m(hooks);
    cardBinding card{"c1", "KEY-12", "p1", "the brief"};
    auto s = m.createSession("", 80, 24, "", card);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(m.tabForCard("c1"), s->ID);
    // The binding file is written without the brief.
    auto read = readCardBinding(cardsDir(), s->ID);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->cardRef, "KEY-12");
    EXPECT_EQ(read->brief, "");
    // A differing brief is the same card; a vanished file unbinds.
    auto sync = m.syncCards([&] { return std::map<std::string, cardBinding>{{s->ID, {"c1", "KEY-12", "p1", ""}}}; });
    EXPECT_FALSE(sync.changed);
    EXPECT_EQ(sync.live.count(s->ID), 1u);
    auto [found, err] = m.setCard(s->ID, cardBinding{"c2", "#7", "p2", ""});
    EXPECT_TRUE(found);
    EXPECT_TRUE(err);
    // The close removes the binding file and reports the card bound last, c2, not the first one.
    m.closeSession(s->ID);
    EXPECT_FALSE(fileExists(cardsDir() + "/s-" + s->ID + ".json"));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(mu);
        return gone.size() == 1;
    }));
    EXPECT_EQ(gone[0].first.cardId, "c2");
    EXPECT_EQ(gone[0].first.cardRef, "#7");
    EXPECT_EQ(gone[0].first.brief, "");
    EXPECT_EQ(gone[0].second, s->ID);
}

// The watcher's binding pass deletes the files of tabs that are not listed; one that runs while a
// tab closes must not cost the closed tab its agent-gone report.
TEST_F(TermTest, BindingPassDuringCloseKeepsTheCardForTheReport) {
    std::mutex mu;
    std::vector<std::string> gone;
    termManager* mgr = nullptr;
    auto hooks = bashHooks();
    hooks.onCardTabClosed = [&](const cardBinding& c, const std::string&) {
        std::lock_guard l(mu);
        gone.push_back(c.cardId);
    };
    // Runs between the tab leaving the list and the end of the close, as a watcher pass can.
    hooks.clearClaudeSession = [&](const std::string&) {
        // Acts like a watcher pass. It reads every binding file and removes the file of each tab
        // that is not listed, while the closing tab is already off the list.
        auto res = mgr->syncCards([] { return readCardBindings(); });
        for (const auto& [tab, card] : res.bindings)
            if (!res.live.count(tab)) removeCardBinding(tab);
    };
    termManager m(hooks);
    // Set after construction. The hook reads it by reference, so it sees the manager when it runs
    // during the close.
    mgr = &m;
    auto s = m.createSession("", 80, 24, "", cardBinding{"c1", "KEY-1", "p1", ""});
    ASSERT_TRUE(s) << s.error().message();
    m.closeSession(s->ID);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(mu);
        return gone.size() == 1;
    })) << "the closed tab's card was never reported";
    // The card still reaches the report, and the file is still removed in the end.
    EXPECT_EQ(gone[0], "c1");
    EXPECT_FALSE(fileExists(cardsDir() + "/s-" + s->ID + ".json"));
}

TEST_F(TermTest, EnvBlockReplacesCaseInsensitivelyInPlace) {
    struct Case {
        std::vector<std::string> in, want;
    };
    // A name that matches an earlier one without regard to case keeps the earlier place and takes
    // the later value, so Path=a then PATH=b gives PATH=b first. Entries starting with '=' merge
    // with each other. A later noequals=2 takes the place of the entry with no '='.
    std::vector<Case> cases = {
        {{"Path=a", "HOME=/h", "PATH=b"}, {"PATH=b", "HOME=/h"}},
        {{"=C:=x", "A=1", "=D:=y"}, {"=D:=y", "A=1"}},
        {{"NOEQUALS", "noequals=2"}, {"noequals=2"}},
    };
    for (auto& c : cases) EXPECT_EQ(envBlock(c.in), c.want);
}

TEST(Pty, CloseTwiceAndReadAfterClose) {
    auto p = newConPTY(80, 24);
    ASSERT_TRUE(p);
    // A second Close succeeds as well.
    EXPECT_TRUE((*p)->Close());
    EXPECT_TRUE((*p)->Close());
    char buf[16];
    auto r = (*p)->Read(buf, sizeof buf);
    ASSERT_FALSE(r);
    // A read after the close fails with errPtyClosed instead of blocking.
    EXPECT_TRUE(r.error().is(errPtyClosed));
}

TEST(Pty, ReaderBlockedInPollWakesOnClose) {
    auto p = newConPTY(80, 24);
    ASSERT_TRUE(p);
    std::atomic<bool> done{false};
    std::atomic<pid_t> tid{0};
    std::thread t([&] {
        tid = ::gettid();
        char buf[16];
        auto r = (*p)->Read(buf, sizeof buf);
        EXPECT_FALSE(r);
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return tid.load() != 0; }));
    // Makes sure the reader is already waiting inside Read before the close.
    ASSERT_TRUE(threadBlocked(tid));
    EXPECT_FALSE(done);
    (void)(*p)->Close();
    t.join();
    // The join returns only because the close woke the blocked read with an error.
    EXPECT_TRUE(done);
}

TEST(Pty, FailedExecIsReportedAtStart) {
    auto p = newConPTY(80, 24);
    ASSERT_TRUE(p);
    auto s = startInConPTY(**p, {"/nonexistent/shell"}, "/", {"A=1"});
    ASSERT_FALSE(s);
    // A failed exec is reported by the start call itself, with the path and the system's error
    // text.
    EXPECT_EQ(s.error().message(), "starting /nonexistent/shell: No such file or directory");
}

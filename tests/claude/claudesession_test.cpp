/*
 * Tests the per-tab session records and the transcript readers. A record is a JSON file named
 * <tab>.json in veskClaudeSessionsDir(). readClaudeTabSession parses it, resumeCommandFor turns it
 * into a shell command, and clearClaudeSession and pruneStaleClaudeSessions delete records.
 * claudeProjectDir maps a working folder to a folder under home()/.claude/projects, where
 * claudeStatus and lastTranscriptAction read the .jsonl transcripts. Ages are set by giving files
 * modification times relative to a FakeClock and passing that clock in.
 */
#include <gtest/gtest.h>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json_record.h"
#include "claude/claudesession.h"
#include "support/test_env.h"

using namespace vesk;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Tab id used as the record's file name.
constexpr const char* kTab = "00112233445566ff";

class ClaudeSessionTest : public test::TempHomeTest {
protected:
    void TearDown() override {
        // Cleared before the base teardown so the lambda set in ResumeCommands does not carry into
        // later tests.
        accountForDirHook = nullptr;
        TempHomeTest::TearDown();
    }
    // Creates the sessions folder on first use. A later call for the same tab overwrites the file,
    // which is how one test walks through several records.
    void record(const std::string& tab, const Json& rec) {
        fs::create_directories(veskClaudeSessionsDir());
        test::writeFile(veskClaudeSessionsDir() + "/" + tab + ".json", dumpJson(rec));
    }
    // Sets the access time ts[0] and the modification time ts[1] both to t, split into seconds and
    // nanoseconds. For example, t 1.5 s after the epoch gives tv_sec 1 and tv_nsec 500'000'000. On
    // failure, ASSERT_EQ returns only from this helper.
    static void setMtime(const std::string& path, SysTime t) {
        struct timespec ts[2];
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
        ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    }
};

TEST_F(ClaudeSessionTest, ResumeCommands) {
    EXPECT_EQ(resumeCommandFor(kTab), "");
    // An empty config_dir gives the plain claude command. Hyphens and underscores in the id pass,
    // and the id is wrapped in single quotes.
    record(kTab, {{"config_dir", ""}, {"cwd", "/w"}, {"session_id", "abc-123_x"}, {"transcript_path", "/t"}});
    auto s = readClaudeTabSession(kTab);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cwd, "/w");
    EXPECT_EQ(resumeCommandFor(kTab), "claude --resume 'abc-123_x'");

    // The hook maps a config folder to an account's command name; an empty string means no match,
    // so the unknown folder below falls back to plain claude.
    accountForDirHook = [](const std::string& dir) { return dir == "/profiles/work" ? "claude-work" : ""; };
    record(kTab, {{"config_dir", "/profiles/work"}, {"cwd", "/w"}, {"session_id", "abc"}, {"transcript_path", "/t"}});
    EXPECT_EQ(resumeCommandFor(kTab), "claude-work --resume 'abc'");
    record(kTab, {{"config_dir", "/profiles/gone"}, {"cwd", "/w"}, {"session_id", "abc"}, {"transcript_path", "/t"}});
    EXPECT_EQ(resumeCommandFor(kTab), "claude --resume 'abc'");

    // A session id that would change the command line is not typed at all.
    for (const char* bad : {"x; rm -rf ~", "$(reboot)", "a'b", ""}) {
        // The empty id is rejected along with the ones holding shell characters.
        record(kTab, {{"config_dir", ""}, {"cwd", "/w"}, {"session_id", bad}, {"transcript_path", "/t"}});
        EXPECT_EQ(resumeCommandFor(kTab), "") << bad;
    }
    // Null fields make the whole record unreadable rather than giving empty strings.
    record(kTab, {{"config_dir", ""}, {"cwd", nullptr}, {"session_id", nullptr}, {"transcript_path", nullptr}});
    EXPECT_FALSE(readClaudeTabSession(kTab));
    EXPECT_FALSE(readClaudeTabSession("../x"));

    clearClaudeSession(kTab);
    EXPECT_FALSE(fileExists(veskClaudeSessionsDir() + "/" + kTab + ".json"));
}

TEST_F(ClaudeSessionTest, PruneRemovesRecordsOlderThanThirtyDays) {
    record("aaaaaaaaaaaaaaaa", {{"session_id", "old"}});
    record("bbbbbbbbbbbbbbbb", {{"session_id", "new"}});
    FakeClock clock(std::chrono::system_clock::now());
    // Ages of 31 and 29 days straddle the 30-day limit, measured from clock.now() rather than the
    // wall clock.
    setMtime(veskClaudeSessionsDir() + "/aaaaaaaaaaaaaaaa.json", clock.now() - std::chrono::hours(24 * 31));
    setMtime(veskClaudeSessionsDir() + "/bbbbbbbbbbbbbbbb.json", clock.now() - std::chrono::hours(24 * 29));
    pruneStaleClaudeSessions(clock);
    EXPECT_FALSE(readClaudeTabSession("aaaaaaaaaaaaaaaa"));
    EXPECT_TRUE(readClaudeTabSession("bbbbbbbbbbbbbbbb"));
}

TEST_F(ClaudeSessionTest, ProjectFolderNames) {
    // The colon, the backslashes and the space each become a dash, so C: followed by a backslash
    // gives two dashes.
    EXPECT_EQ(claudeProjectDir("C:\\Users\\me\\my app"), home() + "/.claude/projects/C--Users-me-my-app");
    // Slashes and the dot also become dashes, and the two-byte non-ASCII sequence collapses into a
    // single dash.
    EXPECT_EQ(claudeProjectDir("/home/me/d\xC3\xA9mo.x"), home() + "/.claude/projects/-home-me-d-mo-x");
}

TEST_F(ClaudeSessionTest, StatusFromTheNewestTranscript) {
    std::string folder = "/work/app";
    EXPECT_FALSE(claudeStatus(folder));
    std::string dir = claudeProjectDir(folder);
    // A directory named like a transcript, with a modification time of now, newer than both files.
    // The status must still come from a.jsonl.
    fs::create_directories(dir + "/folder.jsonl");
    test::writeFile(dir + "/a.jsonl",
                    R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":{"file_path":"/w/src/main.go"}}]}})"
                    "\n");
    test::writeFile(dir + "/b.jsonl",
                    R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"make"}}]}})"
                    "\n");
    FakeClock clock(std::chrono::system_clock::now());
    // a.jsonl is 10 s old and b.jsonl is 20 s old, so a.jsonl is the newest. Its Edit is reported
    // with the file path cut to its last component.
    setMtime(dir + "/a.jsonl", clock.now() - 10s);
    setMtime(dir + "/b.jsonl", clock.now() - 20s);
    auto c = claudeStatus(folder, clock);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->active);
    EXPECT_EQ(c->lastAction, "Edit main.go");

    // With both files two minutes old, the session is inactive and no action is given.
    // lastActivity still holds the newest modification time, in whole seconds since the epoch.
    setMtime(dir + "/a.jsonl", clock.now() - 2min);
    setMtime(dir + "/b.jsonl", clock.now() - 2min);
    c = claudeStatus(folder, clock);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->active);
    EXPECT_EQ(c->lastAction, "");
    EXPECT_EQ(c->lastActivity, std::chrono::duration_cast<std::chrono::seconds>((clock.now() - 2min).time_since_epoch()).count());
}

TEST_F(ClaudeSessionTest, LastTranscriptAction) {
    std::string file = home() + "/t.jsonl";
    // Builds one assistant line whose content holds a text part followed by a Bash tool_use with
    // the given raw input JSON.
    auto line = [](const std::string& input) {
        return R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"},{"type":"tool_use","name":"Bash","input":)" +
               input + "}]}}\n";
    };
    struct Case {
        std::string transcript, want;
    };
    const std::string longCmd(100, 'c');
    // A 100-character command is cut to 60 characters plus a three-byte suffix after "Bash: ". A
    // description wins over the command. A pattern follows "Bash " with no colon and is cut at 40.
    // An empty input leaves the bare tool name.
    const Case cases[] = {
        {line(R"({"command":")" + longCmd + R"("})"), "Bash: " + std::string(60, 'c') + "\xE2\x80\xA6"},
        {line(R"({"command":"ls","description":"List files"})"), "Bash: List files"},
        {line(R"({"pattern":")" + std::string(50, 'p') + R"("})"), "Bash " + std::string(40, 'p') + "\xE2\x80\xA6"},
        {line(R"({})"), "Bash"},
        // Later lines without a tool use, garbage and user lines send the walk back.
        {line(R"({"command":"make"})") + R"({"type":"assistant","message":{"content":[{"type":"text","text":"ok"}]}})" +
             "\nnot json\n" + R"({"type":"user","message":{"content":[{"type":"tool_use","name":"X"}]}})" + "\n\n",
         "Bash: make"},
        {"", ""},
    };
    for (const auto& c : cases) {
        test::writeFile(file, c.transcript);
        EXPECT_EQ(lastTranscriptAction(file), c.want) << c.transcript;
    }
    EXPECT_EQ(lastTranscriptAction(home() + "/missing.jsonl"), "");

    // Only the last 256 KiB is read.
    std::string big = line(R"({"command":"early"})") + std::string(300000, ' ') + "\n";
    // 300000 bytes of padding after the only tool_use line put it outside the last 262144 bytes,
    // so nothing is found.
    test::writeFile(file, big);
    EXPECT_EQ(lastTranscriptAction(file), "");
}

} // namespace

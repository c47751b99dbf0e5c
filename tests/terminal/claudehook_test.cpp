// The hook program as Claude Code runs it: the real executable, events on standard input.
#include <gtest/gtest.h>
#include <filesystem>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json_record.h"
#include "claude/claudesettings.h"
#include "store/awakehold.h"
#include "store/progress.h"
#include "support/test_env.h"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

// The tab id, passed as VESK_TERMINAL_SESSION and used in every per-tab file name.
constexpr const char* kTab = "0123456789abcdef";

class ClaudeHookTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // Unset so the hook does not run in document-save mode, which writes nothing (see
        // DocumentSaveRunLeavesNoBarOrHold).
        unsetenv("VESK_DOC_EXPORT_DIR");
        repo = home() + "/repo";
        fs::create_directories(repo + "/.git");
    }

    ProcessResult hook(const Json& event, std::vector<std::pair<std::string, std::string>> env = {}) {
        return hookRaw(dumpJson(event), std::move(env));
    }
    // Adds the tab and CLAUDECODE to the environment. Every run must exit 0 and print nothing to
    // standard output.
    ProcessResult hookRaw(const std::string& input, std::vector<std::pair<std::string, std::string>> env = {}) {
        env.emplace_back("VESK_TERMINAL_SESSION", kTab);
        env.emplace_back("CLAUDECODE", "1");
        auto r = test::runVesk({"claude-hook"}, repo, input, env);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        return r;
    }
    // Base fields of an event. Keys in extra override them, as with session_id in the compaction
    // test.
    Json event(const std::string& name, Json extra = Json::object()) {
        Json e = {{"session_id", "sess-1"}, {"transcript_path", home() + "/t.jsonl"}, {"cwd", repo},
                  {"hook_event_name", name}};
        for (auto& [k, v] : extra.items()) e[k] = v;
        return e;
    }

    // The progress and keep-awake files carry an "s-" prefix; the session record is named by the
    // tab id alone.
    std::string progressFile() const { return dataDir() + "/progress/s-" + kTab + ".json"; }
    std::string holdFile() const { return dataDir() + "/keepawake/s-" + kTab + ".json"; }
    std::string recordFile() const { return dataDir() + "/claude-sessions/" + kTab + ".json"; }
    // A failed read is recorded as a non-fatal failure, and a default Progress is returned.
    Progress bar() {
        Progress p;
        EXPECT_TRUE(readProgressFile(progressFile(), p));
        return p;
    }
    AwakeHold hold() {
        AwakeHold h;
        EXPECT_TRUE(readAwakeHoldFile(holdFile(), h));
        return h;
    }
    static unsigned modeOf(const std::string& p) {
        struct stat st;
        // Permission bits only, or 0 when stat fails.
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    }
    // Every file under the data folder.
    std::vector<std::string> dataFiles() {
        std::vector<std::string> out;
        if (!fs::exists(dataDir())) return out;
        for (auto& e : fs::recursive_directory_iterator(dataDir()))
            if (!e.is_directory()) out.push_back(e.path().string());
        return out;
    }

    std::string repo;
};

TEST_F(ClaudeHookTest, OutsideATabReadsNothingAndWritesNothing) {
    // No VESK_TERMINAL_SESSION: the hook exits quietly and creates no file.
    auto r = test::runVesk({"claude-hook"}, repo, dumpJson(event("PreToolUse", {{"tool_name", "Bash"}})));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(dataFiles().empty());

    // Endless input: the hook must not wait for its end.
    ProcessSpec spec;
    // yes writes '{}' lines forever. The hook must exit 0 well before the 20 s timeout.
    spec.argv = {"sh", "-c", std::string("yes '{}' | ") + VESK_BIN + " claude-hook; echo rc=$?"};
    spec.timeout = std::chrono::seconds(20);
    auto res = runProcess(spec);
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->timedOut);
    EXPECT_EQ(res->out, "rc=0\n");
    EXPECT_TRUE(dataFiles().empty());
}

TEST_F(ClaudeHookTest, SessionStartWritesThePrivateRecord) {
    hook(event("SessionStart", {{"source", "startup"}}), {{"CLAUDE_CONFIG_DIR", home() + "/profile"}});
    // config_dir comes from CLAUDE_CONFIG_DIR. The record is 0600, SessionStart makes no bar or
    // hold, and no .tmp file is left behind.
    EXPECT_EQ(test::readFile(recordFile()), "{\"config_dir\":\"" + home() + "/profile\",\"cwd\":\"" + repo +
                                                "\",\"session_id\":\"sess-1\",\"transcript_path\":\"" + home() +
                                                "/t.jsonl\"}");
    EXPECT_EQ(modeOf(recordFile()), 0600u);
    EXPECT_FALSE(fileExists(progressFile()));
    EXPECT_FALSE(fileExists(holdFile()));
    for (const auto& f : dataFiles()) EXPECT_FALSE(f.ends_with(".tmp")) << f;
}

TEST_F(ClaudeHookTest, ATurnDrivesTheBarAndTheHold) {
    hook(event("SessionStart"));
    hook(event("UserPromptSubmit"));
    hook(event("PreToolUse", {{"tool_name", "Bash"}}));
    Progress p = bar();
    EXPECT_TRUE(p.isAuto);
    // Each PreToolUse counts one call. PostToolUse adds none, and mcp__vesk__exec is shown as
    // "vesk exec" with the running count.
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.path, repo);
    EXPECT_EQ(p.label, "Working \xC2\xB7 Bash");
    EXPECT_EQ(modeOf(progressFile()), 0600u);
    AwakeHold h = hold();
    EXPECT_EQ(h.label, "Claude Code working");
    EXPECT_EQ(h.agent, "claude");
    EXPECT_EQ(h.session, kTab);
    // The hold lasts 7200 s, or two hours.
    EXPECT_EQ(h.expiresAt - h.takenAt, 7200);
    EXPECT_EQ(modeOf(holdFile()), 0600u);

    hook(event("PostToolUse", {{"tool_name", "Bash"}, {"tool_response", "ok"}}));
    EXPECT_EQ(bar().calls, 1);
    hook(event("PreToolUse", {{"tool_name", "mcp__vesk__exec"}}));
    EXPECT_EQ(bar().label, "Working \xC2\xB7 vesk exec (2 calls)");

    // Stop finishes the bar at 100% and releases the hold with releaseAfter -1.
    hook(event("Stop"));
    EXPECT_EQ(bar().state, "done");
    EXPECT_EQ(bar().percent, 100);
    h = hold();
    EXPECT_GT(h.releasedAt, 0);
    EXPECT_EQ(h.releaseAfter, -1);

    // The next prompt leaves a finished bar alone; SessionEnd removes the record.
    hook(event("UserPromptSubmit"));
    EXPECT_TRUE(fileExists(progressFile()));
    EXPECT_TRUE(fileExists(recordFile()));
    hook(event("SessionEnd", {{"reason", "other"}}));
    EXPECT_FALSE(fileExists(recordFile()));
}

TEST_F(ClaudeHookTest, WaitingEvents) {
    struct Case {
        Json extra;
        const char* name;
        const char* wantLabel; // nullptr: no bar
    };
    const Case cases[] = {
        {{{"tool_name", "AskUserQuestion"}}, "PreToolUse", "Waiting for you"},
        {{{"notification_type", "idle_prompt"}}, "Notification", "Waiting for you"},
        {{{"notification_type", "permission_prompt"}}, "Notification", "Waiting for permission"},
        {{{"notification_type", "auth_success"}}, "Notification", nullptr},
        {{{"notification_type", 7}}, "Notification", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(dumpJson(c.extra));
        // Each case starts with no data folder, so exactly one progress file means this event made
        // it.
        fs::remove_all(dataDir());
        hook(event(c.name, c.extra));
        if (!c.wantLabel) {
            EXPECT_FALSE(fileExists(progressFile()));
            continue;
        }
        Progress p = bar();
        EXPECT_EQ(p.state, "waiting");
        EXPECT_EQ(p.label, c.wantLabel);
        EXPECT_EQ(readProgress(dataDir() + "/progress").size(), 1u);
    }
}

TEST_F(ClaudeHookTest, PromptClearsALiveBar) {
    hook(event("PreToolUse", {{"tool_name", "Bash"}}));
    // A prompt while a bar is running removes it.
    hook(event("UserPromptSubmit"));
    EXPECT_FALSE(fileExists(progressFile()));
}

TEST_F(ClaudeHookTest, CompactionKeepsTheBarAndHold) {
    hook(event("PreToolUse", {{"tool_name", "Bash"}}));
    // A compacting SessionStart keeps the running bar and the hold, and updates the record to the
    // new session id. A resuming one removes the bar and releases the hold.
    hook(event("SessionStart", {{"source", "compact"}, {"session_id", "sess-2"}}));
    EXPECT_EQ(bar().state, "running");
    EXPECT_EQ(hold().releasedAt, 0);
    Json rec = parseJson(test::readFile(recordFile())).value();
    EXPECT_EQ(rec["session_id"], "sess-2");

    hook(event("SessionStart", {{"source", "resume"}}));
    EXPECT_FALSE(fileExists(progressFile()));
    EXPECT_GT(hold().releasedAt, 0);
}

TEST_F(ClaudeHookTest, InputThatIsNotJsonCountsAsASessionStart) {
    hook(event("PreToolUse", {{"tool_name", "Bash"}}));
    // Input that is not JSON has the same effect as SessionStart: the bar goes, the hold is
    // released, and the record is written with null fields. config_dir is "" because no
    // CLAUDE_CONFIG_DIR is set.
    hookRaw("not json at all");
    EXPECT_FALSE(fileExists(progressFile()));
    EXPECT_GT(hold().releasedAt, 0);
    EXPECT_EQ(test::readFile(recordFile()),
              "{\"config_dir\":\"\",\"cwd\":null,\"session_id\":null,\"transcript_path\":null}");
}

TEST_F(ClaudeHookTest, AnEventIsReadWithoutWaitingForTheEndOfInput) {
    // The writer keeps the pipe open after the event; braces inside strings do not end it.
    std::string ev = dumpJson(event("PreToolUse", {{"tool_name", "Bash"}, {"tool_input", {{"command", "echo '}\\\"{'"}}}}));
    ProcessSpec spec;
    std::string fifo = home() + "/events";
    // The writer keeps the fifo open with sleep 60, so the hook must stop after one complete
    // object. kill $! ends the writer afterwards.
    spec.argv = {"sh", "-c",
                 "mkfifo \"$FIFO\" || exit 1; (printf '%s\\n' \"$EVENT\"; exec sleep 60) >\"$FIFO\" & " +
                     std::string(VESK_BIN) + " claude-hook <\"$FIFO\"; echo rc=$?; kill $! 2>/dev/null"};
    spec.env = environWith({{"EVENT", ev}, {"FIFO", fifo}, {"VESK_TERMINAL_SESSION", kTab}});
    spec.dir = repo;
    spec.timeout = std::chrono::seconds(30);
    auto r = runProcess(spec);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timedOut);
    EXPECT_EQ(r->out, "rc=0\n");
    EXPECT_EQ(bar().tool, "Bash");
}

// A writer that keeps the pipe open without finishing an event (or without writing at all)
// holds the hook, and Claude Code waiting for it, only until the read's deadline; what came is
// then handled like input that is not JSON.
TEST_F(ClaudeHookTest, AnUnfinishedEventDoesNotHoldTheHook) {
    // Two cases: nothing written at all, and an object cut off partway. Each must finish in under
    // 20 s and leave a record with null fields.
    for (std::string partial : {std::string(), std::string(R"({"hook_event_name":"PreToolUse","tool_na)")}) {
        ProcessSpec spec;
        std::string fifo = home() + "/events";
        ::unlink(fifo.c_str());
        spec.argv = {"sh", "-c",
                     "mkfifo \"$FIFO\" || exit 1; (printf '%s' \"$EVENT\"; exec sleep 60) >\"$FIFO\" & " +
                         std::string(VESK_BIN) + " claude-hook <\"$FIFO\"; echo rc=$?; kill $! 2>/dev/null"};
        spec.env = environWith({{"EVENT", partial}, {"FIFO", fifo}, {"VESK_TERMINAL_SESSION", kTab}});
        spec.dir = repo;
        spec.timeout = std::chrono::seconds(40);
        auto start = std::chrono::steady_clock::now();
        auto r = runProcess(spec);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->timedOut);
        EXPECT_EQ(r->out, "rc=0\n");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(test::readFile(recordFile()),
                  "{\"config_dir\":\"\",\"cwd\":null,\"session_id\":null,\"transcript_path\":null}");
    }
}

// An event nested past the parser's depth limit is refused like any input that is not JSON.
TEST_F(ClaudeHookTest, DeeplyNestedInputIsNotJson) {
    // 200000 nested arrays inside the event.
    hookRaw(R"({"hook_event_name":"PreToolUse","tool_input":)" + std::string(200000, '[') +
            std::string(200000, ']') + "}");
    EXPECT_EQ(test::readFile(recordFile()),
              "{\"config_dir\":\"\",\"cwd\":null,\"session_id\":null,\"transcript_path\":null}");
}

TEST_F(ClaudeHookTest, DocumentSaveRunLeavesNoBarOrHold) {
    // With VESK_DOC_EXPORT_DIR set, neither a tool event nor a session start writes any file.
    hook(event("PreToolUse", {{"tool_name", "Bash"}}), {{"VESK_DOC_EXPORT_DIR", home() + "/export"}});
    hook(event("SessionStart"), {{"VESK_DOC_EXPORT_DIR", home() + "/export"}});
    EXPECT_TRUE(dataFiles().empty());
}

TEST_F(ClaudeHookTest, FoldersFromTheEnvironment) {
    // Each folder is moved by its own variable. After SessionEnd, nothing is left under the data
    // folder.
    std::vector<std::pair<std::string, std::string>> env = {{"VESK_PROGRESS_DIR", home() + "/p"},
                                                            {"VESK_KEEPAWAKE_DIR", home() + "/k"},
                                                            {"VESK_CLAUDE_SESSIONS_DIR", home() + "/s"}};
    hook(event("SessionStart"), env);
    hook(event("PreToolUse", {{"tool_name", "Bash"}}), env);
    EXPECT_TRUE(fileExists(home() + "/p/s-" + std::string(kTab) + ".json"));
    EXPECT_TRUE(fileExists(home() + "/k/s-" + std::string(kTab) + ".json"));
    EXPECT_TRUE(fileExists(home() + "/s/" + std::string(kTab) + ".json"));
    hook(event("SessionEnd"), env);
    EXPECT_FALSE(fileExists(home() + "/s/" + std::string(kTab) + ".json"));
    EXPECT_TRUE(dataFiles().empty());
}

TEST_F(ClaudeHookTest, ATabIDThatIsNoFileNameWritesNoRecord) {
    // A tab id with ".." creates no sessions folder and writes no file outside it.
    auto r = test::runVesk({"claude-hook"}, repo, dumpJson(event("SessionStart")),
                           {{"VESK_TERMINAL_SESSION", "../../escape"}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(fs::exists(dataDir() + "/claude-sessions"));
    EXPECT_FALSE(fileExists(home() + "/.local/escape.json"));
}

// Claude Code (the stand-in) with the installed hook entries runs the real hook program.
TEST_F(ClaudeHookTest, StandInClaudeFiresTheInstalledHooks) {
    fs::create_directories(home() + "/.claude");
    // Installs the hook entries into ~/.claude so that they run the built vesk.
    ensureClaudeHook(VESK_BIN);
    ProcessSpec spec;
    spec.argv = {std::string(VESK_SOURCE_DIR) + "/tests/standins/claude"};
    spec.dir = repo;
    spec.input = "subagent hello\ntools Bash Read Edit\n";
    spec.env = environWith({{"VESK_TERMINAL_SESSION", kTab}});
    spec.timeout = std::chrono::seconds(60);
    auto r = runProcess(spec);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exitCode, 0) << r->out << r->err;

    // Two turns, then the end of input ended the session.
    Progress p = bar();
    EXPECT_EQ(p.state, "done");
    EXPECT_EQ(hold().releaseAfter, -1);
    EXPECT_GT(hold().releasedAt, 0);
    EXPECT_FALSE(fileExists(recordFile()));
    // The transcripts live under a project folder named from the repo path through
    // replaceOtherChars. Files in a subagents folder are subagent transcripts; the rest belong to
    // the main session.
    std::string projects = home() + "/.claude/projects/" + replaceOtherChars(repo, "");
    int transcripts = 0, subagents = 0;
    for (auto& e : fs::recursive_directory_iterator(projects)) {
        if (e.path().extension() != ".jsonl") continue;
        (e.path().parent_path().filename() == "subagents" ? subagents : transcripts)++;
    }
    EXPECT_EQ(transcripts, 1);
    EXPECT_EQ(subagents, 1);
}

} // namespace

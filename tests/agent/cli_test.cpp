// The command line as a newcomer meets it, in a temp HOME: real processes, real git.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <latch>
#include <thread>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/cli.h"
#include "store/config.h"
#include "store/secretactivity.h"
#include "store/secrets.h"
#include "store/vault.h"
#include "support/test_env.h"

// Passed to posix_spawn so the spawned vesk gets the test's own environment.
extern char** environ;

using namespace vesk;
using namespace vesk::test;

namespace {

// Temp HOME holding a git repository acme and a plain folder elsewhere. vesk runs in the
// repository unless a folder is given, always with SHELL set to /bin/sh among its variables.
class CliTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        repo = home() + "/acme";
        std::filesystem::create_directories(repo);
        ASSERT_EQ(runProcess({.argv = {"git", "init", "-q", repo}})->exitCode, 0);
        elsewhere = home() + "/elsewhere";
        std::filesystem::create_directories(elsewhere);
    }
    ProcessResult vesk(std::vector<std::string> args, std::string dir = "",
                       std::vector<std::pair<std::string, std::string>> env = {}) {
        env.emplace_back("SHELL", "/bin/sh");
        return runVesk(args, dir.empty() ? repo : dir, std::nullopt, env);
    }
    void initProject() {
        // Run inside the repository, so the new project maps that folder.
        auto r = vesk({"init", "Acme API", "-d", "The public API"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(r.out, "Created project Acme API\n");
    }
    struct Expect {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err = "";
    };
    // Runs each case in order (in dir, else the repository) and checks its exit code and output.
    void expectAll(const std::vector<Expect>& cases, const std::string& dir = "") {
        for (auto& c : cases) {
            auto r = vesk(c.args, dir);
            auto label = ::testing::PrintToString(c.args);
            EXPECT_EQ(r.exitCode, c.code) << label;
            EXPECT_EQ(r.out, c.out) << label;
            EXPECT_EQ(r.err, c.err) << label;
        }
    }
    std::string repo, elsewhere;
};

} // namespace

TEST_F(CliTest, UsageVersionAndUnknownWords) {
    auto usage = usageText("vesk");
    EXPECT_TRUE(usage.starts_with("vesk\n\nusage:\n  vesk status                          project info")) << usage;
    // Three header lines ("vesk", a blank line, "usage:") plus 33 command lines, each ending in a
    // newline.
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 3 + 33);
    EXPECT_NE(usage.find("\n  vesk report-exposed KEY [--how \"...\"]  a secret's"), std::string::npos);
    EXPECT_NE(usage.find("--clear   (no arguments: list)\n"), std::string::npos);
    EXPECT_NE(usage.find("\n  vesk add-secret KEY -v val [--description d] [-g]\n"), std::string::npos);

    // Only flags print the usage with exit 0, while an unknown word, including a wrong-case
    // "Status", prints it with exit 1. A word after a flag is matched like any other command word.
    std::vector<Expect> cases = {
        {{"version"}, 0, "vesk 0.5.16-experimental.1\n"},
        {{"--version"}, 0, "vesk 0.5.16-experimental.1\n"},
        {{"-v"}, 0, "vesk 0.5.16-experimental.1\n"},
        {{"help"}, 0, usage},
        {{"--help"}, 0, usage},
        // Nothing but flags: no command word.
        {{"-p", "Acme"}, 0, usage},
        {{"frobnicate"}, 1, usage},
        {{"Status"}, 1, usage},
        // "claude" after a flag is an ordinary word that no command matches.
        {{"-p", "Acme", "claude"}, 1, usage},
    };
    expectAll(cases);
}

TEST_F(CliTest, InitAndStatus) {
    const std::string hint = "No Vesk project for this directory. Create one: vesk init \"name\"\n";
    // The no-project hint goes to stdout, not stderr, with exit 1.
    auto r = vesk({"status"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, hint);
    EXPECT_EQ(r.err, "");

    r = vesk({"init"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "usage: vesk init \"name\" [-d description]\n");

    initProject();
    const std::string lines = "Project: Acme API\nDescription: The public API\n  repo " + repo + "\n";
    std::filesystem::create_directories(repo + "/src/deep");
    std::vector<std::pair<std::string, std::string>> where = {{"repo", repo}, {"subfolder", repo + "/src/deep"}};
    // A folder below the repository finds the same project as the repository itself.
    for (auto& [name, dir] : where) {
        r = vesk({"status"}, dir);
        EXPECT_EQ(r.exitCode, 0) << name << r.err;
        EXPECT_EQ(r.out, lines) << name;
    }
    r = vesk({"status"}, elsewhere);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, hint);
    // -p matches the project name regardless of case.
    r = vesk({"status", "-p", "acme api"}, elsewhere);
    EXPECT_EQ(r.out, lines);

    // A project made outside any repository maps no folder.
    r = vesk({"init", "Notes"}, elsewhere);
    EXPECT_EQ(r.out, "Created project Notes\n");
    EXPECT_EQ(vesk({"status", "--project", "notes"}, elsewhere).out, "Project: Notes\n");
}

TEST_F(CliTest, StatusListsSecretsAndContext) {
    initProject();
    ASSERT_EQ(vesk({"add-secret", "b_token", "-v", "tok_1234567890", "--description", "the API"}).exitCode, 0);
    ASSERT_EQ(vesk({"add-secret", "A_KEY", "-v", "abcdefgh"}).exitCode, 0);
    ASSERT_EQ(vesk({"add-secret", "SHARED", "-v", "global-value", "-g"}).exitCode, 0);
    ASSERT_EQ(vesk({"add-context", "Runbook", "-c", "restart it", "--description", "ops"}).exitCode, 0);
    auto r = vesk({"status"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Project secrets come first, then context, then globals; SHARED exists only as a global here,
    // so it appears only under Global.
    EXPECT_EQ(r.out, "Project: Acme API\nDescription: The public API\n  repo " + repo +
                         "\n"
                         "Available secrets:\n  ${A_KEY}\n  ${b_token} - the API\n"
                         "Available context (vesk context -f <name>):\n  Runbook - ops\n"
                         "Global secrets:\n  ${SHARED}\n");
}

TEST_F(CliTest, SecretsWithMaskedPreviews) {
    initProject();
    // A value of 4 bytes or fewer masks to "****", and a longer one shows its first four bytes
    // then "…****" (abcde gives "abcd…****"). Keys are case-sensitive, and -g looks only in the
    // global project, where API_TOKEN is absent. keys lists the project's keys, then the globals
    // marked (global).
    std::vector<Expect> cases = {
        {{"add-secret"}, 1, "", "usage: vesk add-secret KEY -v value [--description d] [-g]\n"},
        {{"add-secret", "API_TOKEN", "-v", "tok_1234567890"}, 0, "secret API_TOKEN: stored\n"},
        {{"add-secret", "FOUR", "--value", "abcd"}, 0, "secret FOUR: stored\n"},
        {{"add-secret", "FIVE", "-v", "abcde"}, 0, "secret FIVE: stored\n"},
        {{"add-secret", "LATER"}, 0, "secret LATER: placeholder created — fill it in the Vesk app\n"},
        {{"add-secret", "GLOBAL_ONLY", "-v", "gvalue", "-g"}, 0, "secret GLOBAL_ONLY: stored\n"},
        {{"get"}, 1, "", "usage: vesk get KEY [--unmask]\n"},
        {{"get", "API_TOKEN"}, 0, "tok_…****\n"},
        {{"get", "API_TOKEN", "--unmask"}, 0, "tok_1234567890\n"},
        // One dash is not the flag; as the last word it is positional.
        {{"get", "API_TOKEN", "-unmask"}, 0, "tok_…****\n"},
        {{"get", "FOUR"}, 0, "****\n"},
        {{"get", "FOUR", "--unmask"}, 0, "abcd\n"},
        {{"get", "FIVE"}, 0, "abcd…****\n"},
        {{"get", "GLOBAL_ONLY", "--unmask"}, 0, "gvalue\n"},
        {{"get", "API_TOKEN", "-g"}, 1, "", "vesk: no secret \"API_TOKEN\" in project\n"},
        {{"get", "api_token"}, 1, "", "vesk: no secret \"api_token\" in project\n"},
        {{"keys"}, 0, "API_TOKEN\nFIVE\nFOUR\nLATER\nGLOBAL_ONLY (global)\n"},
        {{"keys", "--global"}, 0, "GLOBAL_ONLY\n"},
    };
    expectAll(cases);
}

TEST_F(CliTest, ProjectFromFlagAnywhereOrFolder) {
    initProject();
    ASSERT_EQ(vesk({"add-secret", "API_TOKEN", "-v", "tok_1234567890"}).exitCode, 0);
    // -p is read before or after the command, with one to three dashes, in any letter case.
    std::vector<Expect> cases = {
        {{"-p", "Acme API", "keys"}, 0, "API_TOKEN\n"},
        {{"keys", "-p", "acme api"}, 0, "API_TOKEN\n"},
        {{"keys", "---project", "ACME API"}, 0, "API_TOKEN\n"},
        // "-p" as the last word is positional: the folder decides, and here there is none.
        {{"keys", "-p"}, 1, "", "vesk: no project here\n"},
        {{"keys", "-p", "nobody"}, 1, "", "vesk: no project here\n"},
        {{"keys"}, 1, "", "vesk: no project here\n"},
    };
    expectAll(cases, elsewhere);
    // In the repository the trailing "-p" is positional, so the folder's project answers.
    EXPECT_EQ(vesk({"keys", "-p"}).out, "API_TOKEN\n");
}

TEST_F(CliTest, ContextFiles) {
    initProject();
    // Context names are found regardless of case, so "runbook" updates Runbook and keeps the older
    // version.
    std::vector<Expect> cases = {
        {{"add-context"}, 1, "", "usage: vesk add-context \"name\" -c content [--description d] [-g]\n"},
        {{"add-context", "Runbook", "-c", "v1", "--description", "ops"}, 0, "stored context Runbook\n"},
        {{"add-context", "runbook", "--content", "v2"}, 0, "updated context runbook (previous version kept)\n"},
        {{"add-context", "Style", "-c", "tabs", "-g"}, 0, "stored context Style\n"},
        {{"context"}, 0, "Runbook - ops\nStyle (global)\n"},
        {{"context", "-f", "RUNBOOK"}, 0, "v2\n"},
        {{"context", "--file", "style"}, 0, "tabs\n"},
        {{"context", "-f", "missing"}, 1, "", "vesk: no context file \"missing\" in project\n"},
    };
    expectAll(cases);
}

TEST_F(CliTest, ExecInjectsAndScrubs) {
    initProject();
    ASSERT_EQ(vesk({"add-secret", "API_TOKEN", "-v", "tok_1234567890"}).exitCode, 0);
    ASSERT_EQ(vesk({"add-secret", "PIN", "-v", "123"}).exitCode, 0);
    ASSERT_EQ(vesk({"add-secret", "SHARED", "-v", "global-value", "-g"}).exitCode, 0);
    ASSERT_EQ(vesk({"add-secret", "GLOBAL_ONLY", "-v", "only-global", "-g"}).exitCode, 0);
    ASSERT_EQ(vesk({"add-secret", "SHARED", "-v", "project-value"}).exitCode, 0);
    // Secret values are replaced by ${KEY} in the command's output, even when written to stderr or
    // split across two writes with a pause between. A 3-byte value is left as is. The project's
    // SHARED wins and is scrubbed, while the same text as the global value is not. Exit codes pass
    // through, and death by SIGKILL gives 128 + 9.
    std::vector<Expect> cases = {
        {{"exec"}, 1, "", "usage: vesk exec \"command\"\n"},
        {{"exec", "echo $API_TOKEN"}, 0, "${API_TOKEN}\n"},
        {{"exec", "echo", "$API_TOKEN", "$GLOBAL_ONLY"}, 0, "${API_TOKEN} ${GLOBAL_ONLY}\n"},
        {{"exec", "echo $API_TOKEN >&2"}, 0, "${API_TOKEN}\n"},
        {{"exec", "printf tok_12345; sleep 0.3; printf '67890\\n'"}, 0, "${API_TOKEN}\n"},
        // Three bytes are injected but left in the output.
        {{"exec", "echo $PIN"}, 0, "123\n"},
        // The project's value wins over the global one of the same key.
        {{"exec", "echo $SHARED; echo global-value"}, 0, "${SHARED}\nglobal-value\n"},
        {{"exec", "echo out; exit 3"}, 3, "out\n"},
        {{"exec", "kill -KILL $$"}, 128 + 9, ""},
        // Flags among the command's words go to the parser.
        {{"exec", "echo", "one", "--force"}, 0, "one\n"},
    };
    expectAll(cases);
    // Another project by flag: its secrets, whatever the folder.
    auto r = vesk({"exec", "-p", "Acme API", "echo $API_TOKEN"}, elsewhere);
    EXPECT_EQ(r.out, "${API_TOKEN}\n");
    r = vesk({"exec", "echo $API_TOKEN"}, elsewhere);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "vesk: no project here\n");
}

TEST_F(CliTest, ExecWithAShellThatCannotStart) {
    initProject();
    // The command is started with $SHELL, so a shell that cannot start gives exit 1 and an error
    // naming it.
    auto r = vesk({"exec", "true"}, "", {{"SHELL", "/nonexistent/shell"}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("vesk: start /nonexistent/shell: ")) << r.err;
}

// Ctrl-C on `vesk exec` ends the command too, and the exit code says so as a shell's would.
TEST_F(CliTest, ExecInterruptedEndsTheCommand) {
    initProject();
    // The pid goes to a temporary file that is then renamed, so the test never reads a
    // half-written pid.
    std::string started = home() + "/started", marker = home() + "/still-running";
    // The command's shell writes its pid, which is also its process group's id.
    std::vector<std::string> argv = {VESK_BIN, "exec",
                                     "echo $$ > " + started + ".tmp && mv " + started + ".tmp " + started +
                                         "; sleep 60; touch " + marker};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, repo.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Spawned directly rather than through runVesk, so the test can send SIGINT while the command
    // runs; stdout is discarded.
    ASSERT_EQ(::posix_spawn(&pid, VESK_BIN, &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Polls for up to 3000 × 10 ms, that is 30 s, for the command's shell to start.
    for (int i = 0; i < 3000 && !std::filesystem::exists(started); ++i) ::usleep(10 * 1000);
    ASSERT_TRUE(std::filesystem::exists(started));
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 128 + SIGINT is 130, what a shell reports for a command ended by Ctrl-C.
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    // Nothing of the command is left running: its shell and the sleep are gone.
    int group = std::stoi(readFile(started));
    // Counts processes in the command's group that are neither zombie (Z) nor dead (X), read from
    // /proc/<pid>/stat.
    auto alive = [group] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            std::string stat = readFile(e.path().string() + "/stat");
            // Fields are read after the last ')' because the command name in parentheses may
            // itself hold spaces or parentheses. Then come state, parent pid and process group.
            auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int ppid = 0, pgrp = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group &&
                state != 'Z' && state != 'X')
                n++;
        }
        return n;
    };
    EXPECT_TRUE(eventually([&] { return alive() == 0; })) << alive() << " processes of the command still run";
    ::kill(-group, SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A config that does not parse makes even version exit 1, with the config's path and the parse
// error on stderr.
TEST_F(CliTest, UnreadableConfigurationStopsEveryCommand) {
    std::filesystem::create_directories(dataDir());
    struct Case {
        std::string config, error;
    } cases[] = {
        {"{not json", "parse error at line 1, column 3: syntax error while parsing object key - invalid literal; "
                      "last read: '{no'; expected string literal"},
        // Nesting that would overflow the stack of code walking the tree is refused, not crashed on.
        {"{\"projects\":" + std::string(300000, '['), "parse error at byte 268: nested deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        writeFile(dataDir() + "/config.json", c.config);
        auto r = vesk({"version"});
        EXPECT_EQ(r.exitCode, 1) << c.config.substr(0, 20);
        EXPECT_EQ(r.err, "vesk: " + dataDir() + "/config.json: " + c.error + "\n");
    }
}

namespace {

// The id of the project with that exact name, read from the config store; empty when the store
// does not open or no project has the name.
std::string projectId(const std::string& name) {
    auto config = newConfigStore();
    if (!config) return {};
    for (auto& p : (*config)->projects())
        if (p.name == name) return p.id;
    return {};
}

} // namespace

TEST_F(CliTest, ExecAndGetAreRecordedInTheActivity) {
    initProject();
    ASSERT_EQ(vesk({"add-secret", "API_TOKEN", "-v", "tok_1234567890"}).exitCode, 0);
    // With CLAUDECODE set the run is recorded as agent "claude", and its session comes from
    // VESK_TERMINAL_SESSION.
    auto r = vesk({"exec", "echo $API_TOKEN; exit 3"}, "", {{"CLAUDECODE", "1"}, {"VESK_TERMINAL_SESSION", "tab7"}});
    ASSERT_EQ(r.exitCode, 3);
    ASSERT_EQ(vesk({"get", "API_TOKEN"}).exitCode, 0);
    ASSERT_EQ(vesk({"get", "API_TOKEN", "--unmask"}).exitCode, 0);

    auto vault = openVault();
    ASSERT_TRUE(vault) << vault.error().message();
    // Three entries, newest first: the unmasked get is a "read", the masked get a "lookup", and
    // the exec keeps its command, exit code, folder and secret ids.
    auto entries = secretActivity(**vault, projectId("Acme API"), 0);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 3u);
    // Newest first.
    EXPECT_EQ((*entries)[0].kind, "read");
    EXPECT_EQ((*entries)[1].kind, "lookup");
    EXPECT_EQ((*entries)[1].source, "cli");
    const auto& run = (*entries)[2];
    EXPECT_EQ(run.kind, "exec");
    EXPECT_EQ(run.command, "echo $API_TOKEN; exit 3");
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.cwd, repo);
    EXPECT_EQ(run.session, "tab7");
    EXPECT_EQ(run.agent, "claude");
    EXPECT_EQ(run.source, "cli");
    EXPECT_EQ(run.secretIds.size(), 1u);
}

TEST_F(CliTest, ReportExposed) {
    initProject();
    ASSERT_EQ(vesk({"add-secret", "API_TOKEN", "-v", "tok_1234567890"}).exitCode, 0);
    // Without a KEY the usage goes to stderr with exit 1.
    auto r = vesk({"report-exposed"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "usage: vesk report-exposed KEY [--how \"where its value showed up\"]\n");
    r = vesk({"report-exposed", "API_TOKEN", "--how", "printed in a test log"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Vesk now warns that API_TOKEN was exposed, until the user dismisses it. Ask them to rotate it: a "
                     "new value where it was issued, the old one revoked, the new one saved in Vesk.\n");
    // Outside any project the global project is the one asked: it lacks the project's secret
    // and holds its own.
    r = vesk({"report-exposed", "API_TOKEN"}, elsewhere);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "vesk: no secret \"API_TOKEN\" in the project or in Global\n");
    ASSERT_EQ(vesk({"add-secret", "GLOBAL_TOKEN", "-v", "glob_1234567890", "-g"}).exitCode, 0);
    r = vesk({"report-exposed", "GLOBAL_TOKEN"}, elsewhere);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Vesk now warns that GLOBAL_TOKEN was exposed")) << r.out;
}

namespace {

// Stores a secret row as an older version or another machine may have left it.
void insertSecretRow(const std::string& project, const std::string& key, const std::string& sealed) {
    auto vault = openVault();
    ASSERT_TRUE(vault) << vault.error().message();
    ASSERT_TRUE((*vault)->db().exec("INSERT INTO secrets (id, project_id, key, value, created_at, updated_at) "
                                    "VALUES (?, ?, ?, ?, 1, 1)",
                                    {vaultID(), project, key, blob(sealed)}));
    (*vault)->close();
}

} // namespace

// A value too long for an environment entry would make every exec fail with "Argument list too
// long": the command runs without it, and stderr says which secret stayed out and why.
TEST_F(CliTest, ExecRunsWithoutASecretThatCannotBeInjected) {
    initProject();
    ASSERT_EQ(vesk({"add-secret", "API_TOKEN", "-v", "tok_1234567890"}).exitCode, 0);
    {
        auto vault = openVault();
        ASSERT_TRUE(vault);
        // Sealed with this vault's key, so the value opens but is 200000 bytes long.
        std::string sealed = *(*vault)->seal(std::string(200000, 'h'));
        (*vault)->close();
        insertSecretRow(projectId("Acme API"), "HUGE", sealed);
    }
    // Forty raw bytes not sealed with this vault's key, so the value fails to open.
    insertSecretRow(projectId("Acme API"), "FOREIGN", std::string(40, 'z'));
    // ${#NAME} prints a variable's length, so 0 shows a secret was left out of the environment,
    // and 14 is the length of tok_1234567890.
    auto r = vesk({"exec", "echo ${#HUGE} ${#FOREIGN} ${#API_TOKEN}"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "0 0 14\n");
    EXPECT_EQ(r.err, "vesk: secret FOREIGN is not injected: its value does not open with this vault key (cipher: "
                     "message authentication failed)\n"
                     "vesk: secret HUGE is not injected: its value (200000 bytes) is longer than an environment "
                     "variable may be (131066 bytes)\n");
}

// A project's secret that does not open is reported as such, not as missing, even when the
// global project is asked after it.
TEST_F(CliTest, GetSaysWhenAValueDoesNotOpen) {
    initProject();
    // A secret that is stored but does not open gets its own error, distinct from the one for a
    // missing key.
    insertSecretRow(projectId("Acme API"), "FOREIGN", std::string(40, 'z'));
    auto r = vesk({"get", "FOREIGN"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "vesk: secret \"FOREIGN\" is stored, but its value does not open with this vault key: cipher: "
                     "message authentication failed\n");
    r = vesk({"get", "MISSING"});
    EXPECT_EQ(r.err, "vesk: no secret \"MISSING\" in project\n");
}

// Many runs adding one new context name at once: one adds it, the others update it.
TEST_F(CliTest, ConcurrentAddContextOfOneNewName) {
    initProject();
    // Ten runs per round are held at a latch so they start together. Exactly one should report the
    // name as stored, and every other run should report an update.
    for (int round = 0, n = raceRounds(3); round < n; ++round) {
        std::string name = "notes-" + std::to_string(round);
        std::vector<ProcessResult> runs(10);
        std::vector<std::thread> threads;
        std::latch start(10);
        for (int i = 0; i < 10; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                runs[i] = vesk({"add-context", name, "-c", "content " + std::to_string(i)});
            });
        for (auto& t : threads) t.join();
        int stored = 0;
        for (auto& r : runs) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            if (r.out == "stored context " + name + "\n") ++stored;
            else EXPECT_EQ(r.out, "updated context " + name + " (previous version kept)\n");
        }
        EXPECT_EQ(stored, 1) << "round " << round;
    }
}

// The secret, context and exec tools.
#include <csignal>
#include <thread>

#include "agent/mcp_fixture.h"
#include "store/secretactivity.h"
#include "store/secretexposure.h"
#include "store/secrets.h"

namespace vesk {
namespace {

// Sets an environment variable for one scope.
class EnvGuard {
public:
    // Remembers any current value before changing it; a null value unsets the variable.
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // Restores the earlier value, or unsets the variable if it was not set before.
    ~EnvGuard() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; the uses here pass string
    // literals.
    const char* name_;
    // Empty when the variable was unset before the guard.
    std::optional<std::string> old_;
};

// Each test gets an open vault and two projects, Demo and Other, in a temporary folder; the call
// and error helpers come from McpToolsTest.
class McpSecretToolsTest : public McpToolsTest {
protected:
    void SetUp() override {
        McpToolsTest::SetUp();
        // An ASSERT failure in SetUp ends the test before its body runs.
        ASSERT_TRUE(srv->vault) << "the vault must open in tests";
        demo = makeProject("Demo", dir / "demo");
        makeProject("Other", dir / "other");
    }

    // Arguments that resolve the project from its folder, with more keys.
    Json in(Json extra = Json::object()) {
        // Resolves the project by the folder Demo was made in; update replaces any key already
        // present, so extra can override directory.
        Json a = {{"directory", dir / "demo"}};
        a.update(extra);
        return a;
    }

    Vault& vault() { return *srv->vault; }

    // Declared before demo and used in SetUp, so it exists before any project is made in it.
    test::TempDir dir;
    // Runs exec under /bin/sh for every test; the previous SHELL comes back when the fixture is
    // destroyed.
    EnvGuard shell{"SHELL", "/bin/sh"};
    Project demo;
};

// With the vault dropped, every tool that needs it gives the same error; status and list_projects
// still answer without it.
TEST_F(McpSecretToolsTest, WithoutAVaultOnlyVaultToolsFail) {
    srv->vault.reset();
    const std::pair<const char*, Json> vaultTools[] = {
        {"get_secret", Json{{"key", "K"}}},
        // The vault is asked for before anything is resolved.
        {"add_secret", Json{{"key", "K"}, {"project", "nope"}}},
        {"exec", Json{{"command", "true"}}},
        {"disable_secret", Json{{"key", "K"}, {"project", "nope"}}},
        {"report_exposed_secret", Json{{"key", "K"}}},
        {"disable_context", Json{{"key", "K"}}},
        {"add_context", Json{{"name", "n"}, {"content", "c"}, {"global", true}}},
        {"get_context", Json{{"name", "n"}}},
    };
    for (const auto& [tool, args] : vaultTools)
        EXPECT_EQ(error(tool, args), "vault unavailable (keychain access failed)") << tool;
    Json status = call("status", Json{{"directory", dir / "demo"}});
    EXPECT_EQ(status["name"], "Demo");
    // Vault-backed parts of status are null rather than empty lists.
    for (const char* key : {"secrets", "context", "global_secrets", "global_context"}) EXPECT_EQ(status[key], nullptr) << key;
    EXPECT_EQ(call("list_projects")["projects"].size(), 3u);
}

// An unknown project name is returned as the tool's error text.
TEST_F(McpSecretToolsTest, ResolutionFailuresAreTheAnswer) {
    const std::pair<const char*, Json> cases[] = {
        {"get_secret", Json{{"key", "K"}, {"project", "nope"}}},
        {"exec", Json{{"command", "true"}, {"project", "nope"}}},
        {"add_secret", Json{{"key", "K"}, {"project", "nope"}}},
        {"get_context", Json{{"name", "n"}, {"project", "nope"}}},
        {"report_exposed_secret", Json{{"key", "K"}, {"project", "nope"}}},
    };
    for (const auto& [tool, args] : cases) EXPECT_EQ(error(tool, args), "no project named \"nope\"") << tool;
    // Checked after the project has resolved.
    EXPECT_EQ(error("add_secret", Json{{"key", ""}, {"project", "Demo"}}), "secret key must not be empty");
}

// Writes secrets into the project, into the global project and as placeholders, then checks that
// lookups show only a preview and that status lists only enabled entries.
TEST_F(McpSecretToolsTest, SecretsStayMasked) {
    auto message = [&](Json args) { return call("add_secret", in(std::move(args)))["message"]; };
    EXPECT_EQ(message({{"key", "API_KEY"}, {"value", "project-value"}, {"description", "d"}}), "secret API_KEY: stored");
    // The global flag wins over a named project.
    EXPECT_EQ(message({{"key", "API_KEY"}, {"value", "global-value"}, {"global", true}, {"project", "Other"}}),
              "secret API_KEY: stored");
    EXPECT_EQ(message({{"key", "ONLY_GLOBAL"}, {"value", "g"}, {"global", true}}), "secret ONLY_GLOBAL: stored");
    EXPECT_EQ(message({{"key", "PIN"}, {"value", "123"}}), "secret PIN: stored");
    // No value makes a placeholder, and the message asks the user to fill it.
    EXPECT_EQ(message({{"key", "TODO_KEY"}, {"description", "fill me"}}),
              "secret TODO_KEY: placeholder created — ask the user to fill it in the Vesk app");
    std::string otherId;
    // Finds Other's id to prove that no secret went into it.
    for (const auto& p : srv->config->projects())
        if (p.name == "Other") otherId = p.id;
    ASSERT_FALSE(otherId.empty());
    auto other = listSecrets(vault(), otherId, true);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->empty()) << "the global flag put a secret into the named project";

    struct Case {
        std::string key;
        std::string want; // the answer's JSON
    };
    // The preview is the first four characters of "project-value", an ellipsis and ****; a
    // one-character value like "g" shows only ****. The project's API_KEY is found before the
    // global one.
    const Case cases[] = {
        // The project's secret before the global one; the key in any letter case; preview only.
        {"api_key", R"({"key":"API_KEY","exists":true,"preview":"proj…****","description":"d"})"},
        {"only_global", R"({"key":"ONLY_GLOBAL","exists":true,"preview":"****"})"},
        {"TODO_KEY", R"({"key":"TODO_KEY","exists":true,"preview":"****","description":"fill me"})"},
        {"Nope", R"({"key":"Nope","exists":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(dumpJson(call("get_secret", in({{"key", c.key}}))), c.want) << c.key;
    // The lookups above leave activity records on Demo, tagged with mcp as their source.
    auto activity = secretActivity(vault(), demo.id, 0);
    ASSERT_TRUE(activity);
    ASSERT_FALSE(activity->empty());
    EXPECT_EQ((*activity)[0].kind, "lookup");
    EXPECT_EQ((*activity)[0].source, "mcp");

    // An empty value keeps the stored one and replaces the description, an empty one too.
    EXPECT_EQ(message({{"key", "API_KEY"}}), "secret API_KEY: placeholder created — ask the user to fill it in the Vesk app");
    EXPECT_EQ(dumpJson(call("get_secret", in({{"key", "API_KEY"}}))), R"({"key":"API_KEY","exists":true,"preview":"proj…****"})");
    EXPECT_EQ(*secretValueByKey(vault(), demo.id, "API_KEY"), "project-value");

    // Disabling compares keys exactly, then tries the global project.
    EXPECT_EQ(error("disable_secret", in({{"key", "pin"}})), "no secret \"pin\" in project");
    EXPECT_EQ(call("disable_secret", in({{"key", "PIN"}}))["message"],
              "secret PIN disabled — the user can re-enable or delete it in Vesk");
    EXPECT_EQ(call("disable_secret", in({{"key", "ONLY_GLOBAL"}}))["message"],
              "secret ONLY_GLOBAL disabled — the user can re-enable or delete it in Vesk");
    // A disabled secret still resolves and is flagged as disabled.
    EXPECT_EQ(dumpJson(call("get_secret", in({{"key", "PIN"}}))), R"({"key":"PIN","exists":true,"preview":"****","disabled":true})");
    // Status leaves disabled entries out: PIN from the project and ONLY_GLOBAL from the global
    // list.
    Json status = call("status", in());
    ASSERT_EQ(status["secrets"].size(), 2u);
    EXPECT_EQ(status["secrets"][0]["name"], "API_KEY");
    EXPECT_EQ(status["secrets"][1]["name"], "TODO_KEY");
    ASSERT_EQ(status["global_secrets"].size(), 1u);
    EXPECT_EQ(status["global_secrets"][0]["name"], "API_KEY");
}

TEST_F(McpSecretToolsTest, AValueHoldingANulByteIsNotStored) {
    // The explicit length keeps the NUL, which a plain literal would end at.
    auto err = error("add_secret", in({{"key", "CUT"}, {"value", std::string("head\0tail", 9)}}));
    EXPECT_NE(err.find("cannot hold a NUL byte"), std::string::npos) << err;
    EXPECT_FALSE(secretValueByKey(vault(), demo.id, "CUT"));
}

// The command gets each enabled secret as an environment variable, and any injected value of four
// or more bytes in the output is replaced by ${KEY}.
TEST_F(McpSecretToolsTest, ExecInjectsAndScrubs) {
    ASSERT_TRUE(putSecret(vault(), demo.id, "API_KEY", "project-value", ""));
    ASSERT_TRUE(putSecret(vault(), global().id, "API_KEY", "global-value", ""));
    ASSERT_TRUE(putSecret(vault(), global().id, "SHARED", "shared-value", ""));
    ASSERT_TRUE(putSecret(vault(), demo.id, "PIN", "123", ""));
    ASSERT_TRUE(putSecret(vault(), demo.id, "WORD", "abcd", ""));
    ASSERT_TRUE(putSecret(vault(), demo.id, "OFF", "disabled-value", ""));
    ASSERT_TRUE(setSecretDisabledByKey(vault(), demo.id, "OFF", true));

    struct Case {
        std::string command;
        std::string output;
        int exitCode;
    };
    const Case cases[] = {
        // The project's value wins over the global one of the same key.
        {R"(printf '%s|%s' "$API_KEY" "$SHARED")", "${API_KEY}|${SHARED}", 0},
        // 4 bytes are scrubbed, 3 stay.
        {R"(printf '%s %s' "$WORD" "$PIN")", "${WORD} 123", 0},
        // A value in another letter case, or split, stays; a global value printed by hand is no secret here.
        {"printf 'ABCD ab\\ncd global-value'", "ABCD ab\ncd global-value", 0},
        // Disabled secrets are not injected.
        {R"(printf '[%s]' "$OFF")", "[]", 0},
        // Standard error joins the output; a failing command is an answer with its code.
        {"echo out; echo err >&2; pwd; exit 3", "out\nerr\n" + (dir / "demo") + "\n", 3},
        // A shell killed by a signal has no exit code.
        {"echo before; kill -9 $$", "before\n", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Json ran = call("exec", in({{"command", c.command}}));
        EXPECT_EQ(ran["output"], c.output);
        EXPECT_EQ(ran["exitCode"], c.exitCode);
    }
    // The command runs in the directory given.
    EXPECT_EQ(call("exec", Json{{"command", "pwd"}, {"directory", dir / "other"}, {"project", "Demo"}})["output"],
              dir / "other" + "\n");

    auto activity = secretActivity(vault(), demo.id, 1);
    ASSERT_TRUE(activity);
    ASSERT_EQ(activity->size(), 1u);
    EXPECT_EQ((*activity)[0].kind, "exec");
    EXPECT_EQ((*activity)[0].source, "mcp");
    EXPECT_EQ((*activity)[0].cwd, dir / "other");
}

// Secrets that together would pass the system's room stay out, largest first, until the rest
// and the real command line fit: a long command still starts, and a short one leaves room for
// more of them.
TEST_F(McpSecretToolsTest, ACommandLineIsReckonedBesideAFullEnvironment) {
    // count is execArgLimit() / kValue + 2, so the values alone are larger than the limit by at
    // least one value.
    constexpr size_t kValue = 100000;
    size_t count = execArgLimit() / kValue + 2;
    for (size_t i = 0; i < count; ++i)
        ASSERT_TRUE(putSecret(vault(), demo.id, format("BIG_%02zu", i), std::string(kValue, char('a' + i % 26)), ""));
    auto injected = [&](const std::string& filler) -> long {
        // ':' is a no-op whose argument only lengthens the command line, while grep -c counts the
        // BIG_ variables that were injected.
        Json ran = call("exec", in({{"command", ": " + filler + "; env | grep -c '^BIG_'"}}));
        EXPECT_EQ(ran["exitCode"], 0) << ran.dump().substr(0, 500);
        std::string out = ran.value("output", "");
        EXPECT_NE(out.find("is not injected: the environment would pass the system's limit"), std::string::npos);
        // Skips the trailing newline and parses the count on the last line; for "notice\n7\n" this
        // gives 7.
        auto last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
        return std::strtol(out.c_str() + (last == std::string::npos ? 0 : last + 1), nullptr, 10);
    };
    // A 100 KiB command line leaves less room, so fewer secrets go in than with a one-byte filler,
    // yet at least one does, and never all of them.
    long withLong = injected(std::string(100 * 1024, 'x'));
    long withShort = injected("x");
    EXPECT_GT(withLong, 0);
    EXPECT_GT(withShort, withLong);
    EXPECT_LT(withShort, long(count));
}

TEST_F(McpSecretToolsTest, ExecThatCannotStartIsAnErrorAndStillRecorded) {
    // Points SHELL at a file that does not exist, so exec cannot start the command.
    EnvGuard missing{"SHELL", "/nonexistent/shell"};
    std::string err = error("exec", in({{"command", "true"}}));
    EXPECT_FALSE(err.starts_with("(no error)")) << err;
    // The attempt is still recorded, with the command text and exit code -1.
    auto activity = secretActivity(vault(), demo.id, 1);
    ASSERT_TRUE(activity);
    ASSERT_EQ(activity->size(), 1u);
    EXPECT_EQ((*activity)[0].command, "true");
    EXPECT_EQ((*activity)[0].exitCode, -1);
}

// The state letter in /proc/<pid>/stat comes two characters after the last ')', since the command
// name may itself contain ')'. A zombie, or a read with no ')', counts as not alive.
bool alive(pid_t pid) {
    std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The command starts sleep in the background, writes its pid, then waits, so stopping the call
// must also reach a grandchild of the call.
TEST_F(McpSecretToolsTest, CancelledExecKillsTheCommandAndItsChildren) {
    std::string pidFile = dir / "pid";
    std::stop_source cancel;
    Json result;
    std::thread call([&] {
        result = ep->callTool(Json{{"name", "exec"},
                                   {"arguments", in({{"command", "sleep 300 & echo $! > " + pidFile + "; wait"}})}},
                              cancel.get_token());
    });
    std::string pid;
    // Polls for up to about 10 s until the pid file holds a full line, since echo ends it with a
    // newline.
    for (int i = 0; i < 1000 && pid.find('\n') == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid = test::readFile(pidFile);
    }
    ASSERT_NE(pid.find('\n'), std::string::npos) << "the command did not start";
    cancel.request_stop();
    call.join();
    // The sleeper's pid is checked after the call has returned, for up to about 5 s.
    pid_t sleeper = std::stoi(pid);
    for (int i = 0; i < 500 && alive(sleeper); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(sleeper));
    // Kills the sleeper if it survived, so a failed run does not leave it behind.
    if (alive(sleeper)) ::kill(sleeper, SIGKILL);
}

TEST_F(McpSecretToolsTest, ReportedExposureMasksTheValue) {
    ASSERT_TRUE(putSecret(vault(), global().id, "DEPLOY_TOKEN", "tok-secret-1", ""));
    // The key is matched in any letter case; it is found in the global project.
    EXPECT_EQ(call("report_exposed_secret", in({{"key", "deploy_token"}, {"how", "curl -v printed tok-secret-1"}}))["message"],
              "Vesk now warns that DEPLOY_TOKEN was exposed, on its Secrets page, on its project and in the sidebar, "
              "until the user dismisses it. Tell the user to rotate it: a new value where it was issued, the old one "
              "revoked, the new one saved in Vesk.");
    auto open = openExposures(vault(), global().id);
    ASSERT_TRUE(open);
    ASSERT_EQ(open->size(), 1u);
    // The stored description of how the secret leaked has the secret's value removed.
    EXPECT_EQ((*open)[0].how.find("tok-secret-1"), std::string::npos) << (*open)[0].how;
    EXPECT_EQ((*open)[0].source, "agent");
    EXPECT_EQ((*open)[0].cwd, dir / "demo");
    EXPECT_EQ(error("report_exposed_secret", in({{"key", "NOPE"}})), "no secret \"NOPE\" in the project or in Global");
}

// Context files are matched by name in any letter case. An update keeps the stored name and, when
// none is given, the description.
TEST_F(McpSecretToolsTest, ContextFiles) {
    auto message = [&](const char* tool, Json args) { return call(tool, in(std::move(args)))["message"]; };
    EXPECT_EQ(message("add_context", {{"name", "Deploy"}, {"content", "v1"}, {"description", "how"}}), "stored context Deploy");
    // Another letter case updates the same file, keeping its name and, without one, its description.
    EXPECT_EQ(message("add_context", {{"name", "deploy"}, {"content", "v2"}}), "updated context deploy (previous version kept)");
    EXPECT_EQ(dumpJson(call("get_context", in({{"name", "DEPLOY"}}))), R"({"name":"Deploy","description":"how","content":"v2"})");
    EXPECT_EQ(message("add_context", {{"name", "Deploy"}, {"content", "v3"}, {"description", "new"}}),
              "updated context Deploy (previous version kept)");
    EXPECT_EQ(dumpJson(call("get_context", in({{"name", "deploy"}}))), R"({"name":"Deploy","description":"new","content":"v3"})");

    // As with secrets, the global flag wins over a named project.
    EXPECT_EQ(message("add_context", {{"name", "shared"}, {"content", "g"}, {"global", true}, {"project", "Other"}}),
              "stored context shared");
    EXPECT_EQ(call("get_context", in({{"name", "Shared"}}))["content"], "g");
    EXPECT_EQ(error("get_context", in({{"name", "none"}})), "no context file \"none\" in project");

    // A disabled project file is not passed over for a global one of the same name.
    EXPECT_EQ(message("add_context", {{"name", "notes"}, {"content", "global notes"}, {"global", true}}), "stored context notes");
    EXPECT_EQ(message("add_context", {{"name", "Notes"}, {"content", "project notes"}}), "stored context Notes");
    EXPECT_EQ(message("disable_context", {{"key", "NOTES"}}), "context NOTES disabled — the user can re-enable or delete it in Vesk");
    // Lookup stops at the disabled project file and does not fall back to the global "notes".
    EXPECT_EQ(error("get_context", in({{"name", "notes"}})), "context file \"Notes\" is disabled");
    // A disabled file still takes a new version.
    EXPECT_EQ(message("add_context", {{"name", "notes"}, {"content", "more"}}), "updated context notes (previous version kept)");
    EXPECT_EQ(error("disable_context", in({{"key", "missing"}})), "no context file \"missing\" in project");

    // Status lists only enabled project files: Notes is disabled, and "shared" and "notes" are
    // global.
    Json status = call("status", in());
    ASSERT_EQ(status["context"].size(), 1u);
    EXPECT_EQ(status["context"][0]["name"], "Deploy");
}

} // namespace
} // namespace vesk

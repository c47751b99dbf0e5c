// The exec runner: secrets in the child's environment, scrubbed from its output as it streams.
#include "agent/exec.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

using namespace vesk;

namespace {

struct Ran {
    ExecResult res;
    std::string out;
};

Ran run(const std::string& command, std::map<std::string, std::string> secrets, std::string shell = "/bin/sh") {
    Ran r;
    ExecRequest req;
    req.command = command;
    req.secrets = std::move(secrets);
    req.shell = shell;
    req.onOutput = [&](std::string_view d) { r.out.append(d); };
    req.timeout = std::chrono::seconds(30);
    r.res = runWithSecrets(req);
    return r;
}

} // namespace

TEST(Exec, InjectsAndScrubs) {
    std::map<std::string, std::string> s = {{"TOKEN", "tok_1234567890"}, {"PIN", "123"}, {"FOUR", "abcd"}};
    struct Case {
        const char* command;
        std::string want;
        int code;
    };
    std::vector<Case> cases = {
        {"echo \"$TOKEN\"", "${TOKEN}\n", 0},
        {"echo \"$TOKEN\" >&2", "${TOKEN}\n", 0},
        // A value split across two writes of the child.
        {"printf tok_123; sleep 0.2; printf '4567890\\n'", "${TOKEN}\n", 0},
        {"echo \"$PIN $FOUR\"", "123 ${FOUR}\n", 0},
        // Printed in another form, it stays.
        {"echo \"$TOKEN\" | tr a-z A-Z", "TOK_1234567890\n", 0},
        {"printf out; printf err >&2; printf out", "outerrout", 0},
        {"exit 3", "", 3},
        {"kill -TERM $$", "", 128 + 15},
    };
    for (auto& c : cases) {
        auto r = run(c.command, s);
        EXPECT_EQ(r.out, c.want) << c.command;
        EXPECT_EQ(r.res.exitCode, c.code) << c.command;
        EXPECT_FALSE(r.res.startError) << c.command;
    }
}

TEST(Exec, SecretReplacesAnInheritedVariable) {
    ::setenv("VESK_EXEC_TEST_VAR", "inherited", 1);
    auto r = run("printf %s \"$VESK_EXEC_TEST_VAR\"", {{"VESK_EXEC_TEST_VAR", "fromvault"}});
    ::unsetenv("VESK_EXEC_TEST_VAR");
    EXPECT_EQ(r.out, "${VESK_EXEC_TEST_VAR}");
}

TEST(Exec, ShellFromEnvironment) {
    auto saved = getEnv("SHELL");
    ::setenv("SHELL", "/bin/bash", 1);
    EXPECT_EQ(execShell(), "/bin/bash");
    ::setenv("SHELL", "", 1);
    EXPECT_EQ(execShell(), "/bin/sh");
    ::unsetenv("SHELL");
    EXPECT_EQ(execShell(), "/bin/sh");
    if (saved) ::setenv("SHELL", saved->c_str(), 1);
}

TEST(Exec, ShellThatCannotStart) {
    auto r = run("true", {}, "/nonexistent/shell");
    ASSERT_TRUE(r.res.startError);
    EXPECT_EQ(r.res.exitCode, -1);
    EXPECT_EQ(r.out, "");
}

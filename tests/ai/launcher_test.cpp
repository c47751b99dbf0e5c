// `vesk claude`: its pieces, then whole runs of the executable against the provider stand-in
// with the stand-in claude (and Claude Code from npm when it is installed).
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "ai/launcher.h"
#include "ai/provider_standin.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

// A context of 0 means none is given; a context of 1000000 is what adds "[1m]" to the model id in
// the menus below.
ProviderModel launcherModel(std::string id, std::string name, int64_t context = 0) {
    ProviderModel m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.context = context;
    m.inMenu = true;
    return m;
}

// Gives a provider that counts as keyed, with its models and an optional brand that labels may
// drop.
Provider ready(std::string id, std::string name, std::vector<ProviderModel> models, std::string brand = "") {
    Provider p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.models = std::move(models);
    p.brand = std::move(brand);
    p.hasKey = true;
    return p;
}

} // namespace

// Traced: a later model flag wins ("a" then "--model=b" gives "b"); a trailing bare "-m" is
// dropped and leaves the earlier value; "--models-dir" and "-M" are not model flags; the word
// after "-m" is taken even when it starts with a dash.
TEST(LauncherPieces, SplitModelFlag) {
    using V = std::vector<std::string>;
    struct Case {
        V args;
        std::string model;
        V rest;
    };
    const Case cases[] = {
        {{}, "", {}},
        {{"-m", "p/m", "-p", "hi"}, "p/m", {"-p", "hi"}},
        {{"--model", "a", "x", "--model=b"}, "b", {"x"}},
        {{"-p", "hi", "-m"}, "", {"-p", "hi"}},
        {{"--model=a", "--model"}, "a", {}},
        {{"--model="}, "", {}},
        {{"--models-dir", "-M", "m"}, "", {"--models-dir", "-M", "m"}},
        {{"-m", "--resume", "x"}, "--resume", {"x"}},
    };
    for (const auto& c : cases) {
        auto got = splitModelFlag(c.args);
        EXPECT_EQ(got.model, c.model) << ::testing::PrintToString(c.args);
        EXPECT_EQ(got.rest, c.rest) << ::testing::PrintToString(c.args);
    }
}

// Each menu line is "provider/model" padded to a fixed column, then the display name; only the
// 1000000-context model gets "[1m]".
TEST(LauncherPieces, ModelMenu) {
    EXPECT_EQ(modelMenuText({}), "No models yet. Add a provider API key in Settings, under AI & Agents.\n");
    auto text = modelMenuText({ready("p", "Prov", {launcherModel("m", "Model M"), launcherModel("big", "Big", 1000000)})});
    EXPECT_EQ(text, "Prov\n"
                    "  p/m                                    Model M\n"
                    "  p/big[1m]                              Big\n");
}

// Items are joined by two spaces, and each wrapped line starts with `indent` spaces; widths under
// 20 count as 20. At width 20, "aaaaaaaaaa  bbbbbbbb" is 10+2+8=20 and fits, and one more b makes
// 21 and wraps.
TEST(LauncherPieces, WrapList) {
    struct Case {
        std::vector<std::string> items;
        int width, indent;
        std::string want;
    };
    const Case cases[] = {
        {{}, 40, 2, ""},
        {{"aaaa", "bbbb"}, 40, 2, "aaaa  bbbb"},
        // The usable width is at least 20.
        {{"aaaaaaaa", "bbbbbbbb", "cccccccc"}, 5, 3, "aaaaaaaa  bbbbbbbb\n   cccccccc"},
        {{"aaaaaaaaaa", "bbbbbbbb"}, 20, 1, "aaaaaaaaaa  bbbbbbbb"},
        {{"aaaaaaaaaa", "bbbbbbbbb"}, 20, 1, "aaaaaaaaaa\n bbbbbbbbb"},
        // A marked label counts its characters after it is placed.
        {{"▸ aaaaaaa", "bbbbbbbb"}, 20, 0, "▸ aaaaaaa  bbbbbbbb"},
    };
    for (const auto& c : cases) EXPECT_EQ(wrapList(c.items, c.width, c.indent), c.want);
}

// Labels under the "Claude" brand lose the "Claude " prefix, the current model is marked with "▸",
// and provider names are padded to the widest one ("Z" to the width of "Anthropic").
TEST(LauncherPieces, SessionHeader) {
    std::vector<Provider> list = {
        ready("anthropic", "Anthropic", {launcherModel("opus", "Claude Opus"), launcherModel("haiku", "Claude Haiku"), launcherModel("sonnet", "Claude Sonnet")}, "Claude"),
        ready("z", "Z", {launcherModel("glm", "GLM")}),
    };
    std::string text = sessionHeaderText(list, "anthropic/sonnet", 100);
    EXPECT_NE(text.find("   4 models · 2 providers\n"), std::string::npos) << text;
    EXPECT_NE(text.find("   /model switches, mid-session\n"), std::string::npos);
    EXPECT_NE(text.find("  Anthropic  ▸ Sonnet  Haiku  Opus\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Z          GLM\n"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("\n  ") && text.ends_with("\n\n"));
    EXPECT_NE(sessionHeaderText({list[1]}, "", 80).find("1 model · 1 providers"), std::string::npos);
}

// The user's own settings are the base: other keys such as hooks stay, while modelPicker and the
// gateway variables in env are replaced.
TEST(LauncherPieces, SessionSettingsReplaceThePickerAndTheGatewayEnv) {
    Json user = {{"modelPicker", {{"options", Json::array()}}},
                 {"hooks", {{"Stop", Json::array()}}},
                 {"env", {{"ANTHROPIC_BASE_URL", "https://elsewhere"}, {"ANTHROPIC_API_KEY", "sk-user"}, {"KEEP", "1"}}}};
    auto list = std::vector<Provider>{ready("anthropic", "Anthropic", {launcherModel("opus", "Claude Opus"), launcherModel("x", "Claude")}, "Claude")};
    Json s = sessionSettings(user, list, "http://127.0.0.1:9", "tok", "anthropic/opus");
    EXPECT_TRUE(s.contains("hooks"));
    EXPECT_EQ(s["modelPicker"]["replaceBuiltInOptions"], true);
    ASSERT_EQ(s["modelPicker"]["options"].size(), 2u);
    EXPECT_EQ(s["modelPicker"]["options"][0],
              (Json{{"model", "anthropic/opus"}, {"label", "Anthropic · Opus"}, {"behavesAs", "claude-opus-4-8"}}));
    // "Claude" alone has no space after the brand, so it keeps its full name.
    EXPECT_EQ(s["modelPicker"]["options"][1]["label"], "Anthropic · Claude") << "the brand goes only with a space after it";
    const std::map<std::string, std::string> env = {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"},
                                                    {"ANTHROPIC_AUTH_TOKEN", "tok"},
                                                    {"ANTHROPIC_MODEL", "anthropic/opus"},
                                                    {"ANTHROPIC_API_KEY", ""},
                                                    {"KEEP", "1"}};
    // The user's ANTHROPIC_API_KEY is kept as an empty string here, which blanks it, and unrelated
    // variables such as KEEP pass through.
    EXPECT_EQ(s["env"].get<decltype(env)>(), env);
    // A user value that is not an object still gives an object modelPicker.
    EXPECT_TRUE(sessionSettings(Json::array(), list, "b", "t", "m")["modelPicker"].is_object());
}

// The merge starts from this process's environment; an empty value removes a variable, and any
// other value replaces it or adds it.
TEST(LauncherPieces, MergedEnv) {
    ::setenv("VESK_T_KEEP", "1", 1);
    ::setenv("VESK_T_GONE", "2", 1);
    ::setenv("VESK_T_SET", "old", 1);
    auto has = [](const std::vector<std::string>& env, const std::string& entry) {
        return std::ranges::count(env, entry);
    };
    auto env = mergedEnv({{"VESK_T_GONE", ""}, {"VESK_T_SET", "new"}, {"VESK_T_NEW", "x"}});
    EXPECT_EQ(has(env, "VESK_T_KEEP=1"), 1);
    EXPECT_EQ(has(env, "VESK_T_GONE=2"), 0);
    EXPECT_EQ(has(env, "VESK_T_SET=new"), 1);
    EXPECT_EQ(has(env, "VESK_T_SET=old"), 0);
    EXPECT_EQ(has(env, "VESK_T_NEW=x"), 1);
    // VESK_T_NEW was only passed to mergedEnv and never set in this process, so it needs no
    // unsetenv.
    for (auto k : {"VESK_T_KEEP", "VESK_T_GONE", "VESK_T_SET"}) ::unsetenv(k);
}

// stdout is pointed at a pseudo terminal of a chosen width. Widths above 20 come back as they are;
// 20, 0 and a stdout that isn't a terminal all give 80.
TEST(LauncherPieces, TerminalWidth) {
    int saved = ::dup(STDOUT_FILENO);
    auto withColumns = [&](int cols) {
        int master = -1, slave = -1;
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = 24;
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
        // Flushing first sends anything still buffered to the real stdout before the descriptor is
        // swapped.
        std::fflush(stdout);
        ::dup2(slave, STDOUT_FILENO);
        int w = terminalWidth();
        ::dup2(saved, STDOUT_FILENO);
        ::close(slave);
        ::close(master);
        return w;
    };
    EXPECT_EQ(withColumns(120), 120);
    EXPECT_EQ(withColumns(21), 21);
    EXPECT_EQ(withColumns(20), 80);
    EXPECT_EQ(withColumns(0), 80);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    int redirected = terminalWidth();
    ::dup2(saved, STDOUT_FILENO);
    ::close(null);
    ::close(saved);
    EXPECT_EQ(redirected, 80);
}

namespace {

// Whole runs: a custom provider "p" on the stand-in with two models in the menu, the stand-in
// claude first on PATH, a private temp folder for the session settings.
class LaunchTest : public test::ProviderStandinTest {
protected:
    // The claude script is linked into a private bin, and node's directory goes after it on PATH
    // so the script can run. Provider "p" gets three fetched models, one kept out of the menu, and
    // a stored key.
    void SetUp() override {
        ProviderStandinTest::SetUp();
        bin = home() + "/bin";
        tmp = home() + "/tmp";
        log = home() + "/claude.log";
        ASSERT_TRUE(ensureDir(bin).has_value());
        ASSERT_TRUE(ensureDir(tmp).has_value());
        ASSERT_EQ(::symlink((std::string(VESK_SOURCE_DIR) + "/tests/standins/claude").c_str(), (bin + "/claude").c_str()), 0);
        nodeDir = dirName(lookPath("node").value_or("/usr/bin/node"));
        ProvidersStored s;
        Provider p = custom("p", kStyleAnthropic, up);
        p.name = "Prov";
        s.custom.push_back(p);
        s.fetched["p"] = {launcherModel("m", "Model M", 200000), launcherModel("big", "Big", 1000000), launcherModel("off", "Off")};
        // "off" is kept out of the menu, so it is not a ready model; LaunchModelChoice relies on
        // that.
        s.fetched["p"][2].inMenu = false;
        ASSERT_TRUE(setProviders(*store, s).has_value());
        ASSERT_TRUE(setProviderKey("p", "test-key").has_value());
    }
    // PATH, TMPDIR and the log path go in front of any extra variables.
    std::vector<std::pair<std::string, std::string>> env(std::vector<std::pair<std::string, std::string>> extra = {}) {
        extra.insert(extra.begin(), {{"PATH", bin + ":" + nodeDir}, {"TMPDIR", tmp}, {"CLAUDE_STANDIN_ENV_LOG", log}});
        return extra;
    }
    ProcessResult run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> extra = {}) {
        args.insert(args.begin(), "claude");
        return test::runVesk(args, home(), std::nullopt, env(std::move(extra)));
    }
    // The stand-in claude's record of its last run.
    Json lastRun() {
        auto lines = splitString(test::readFile(log), '\n');
        while (!lines.empty() && lines.back().empty()) lines.pop_back();
        if (lines.empty()) return Json();
        return parseJson(lines.back()).value_or(Json());
    }
    // Collects the per-run settings files named vesk-claude-* in the private temp folder; after a
    // run has ended, none should remain.
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(tmp.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name).starts_with("vesk-claude-")) out.push_back(e->d_name);
            ::closedir(d);
        }
        return out;
    }
    std::string startModel() {
        // The vesk child writes the start model to disk, so the store is reloaded before it is
        // read.
        store->reloadIfChanged();
        return providers(*store).startModel;
    }

    std::string bin, tmp, log, nodeDir;
};

} // namespace

TEST_F(LaunchTest, ListNeedsNoClaudeVaultOrModules) {
    // With PATH finding nothing, neither claude nor node is reachable, and --list still prints the
    // menu even with "-p x" before it. LD_DEBUG=files makes the dynamic loader log each library it
    // loads to stderr, which is how the test sees that no libvesk- module was loaded.
    auto r = test::runVesk({"claude", "-p", "x", "--list"}, home(), std::nullopt, {{"PATH", "/nothing"}, {"LD_DEBUG", "files"}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Prov\n"
                     "  p/m                                    Model M\n"
                     "  p/big[1m]                              Big\n");
    EXPECT_EQ(r.err.find("libvesk-"), std::string::npos);
    // Listing never creates the vault database.
    EXPECT_FALSE(fileExists(dataDir() + "/vault.db"));

    removeProviderKey("p");
    r = test::runVesk({"claude", "--models"}, home(), std::nullopt, {{"PATH", "/nothing"}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "No models yet. Add a provider API key in Settings, under AI & Agents.\n");
}

TEST_F(LaunchTest, EarlyFailures) {
    // With no claude on PATH, the run fails before providers are even checked.
    auto r = test::runVesk({"claude"}, home(), std::nullopt, {{"PATH", "/nothing"}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "vesk: claude is not on your PATH. Install Claude Code first.\n");

    removeProviderKey("p");
    r = run({});
    EXPECT_EQ(r.exitCode, 1);
    // Once claude is found but no provider has a key, the run fails before claude starts and
    // leaves no settings file.
    EXPECT_EQ(r.err, "vesk: no provider is ready. Add an API key in Settings, under AI & Agents, and pick some models.\n");
    EXPECT_FALSE(fileExists(log)) << "claude never ran";
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(LaunchTest, WhatClaudeCodeGets) {
    // A second keyed provider with one model makes 2 providers and 3 menu models (m, big, kimi).
    ASSERT_TRUE(setProviderKey("moonshot", "test-key").has_value());
    ASSERT_TRUE(changeProviders(*store, [](ProvidersStored& s) -> Result<bool> {
                    s.fetched["moonshot"] = {launcherModel("kimi", "Kimi")};
                    return true;
                }).has_value());
    // "-m big" is a bare model id and resolves to "p/big[1m]", overriding the user's
    // ANTHROPIC_MODEL; the exit code 7 from claude must come back out of vesk.
    auto r = run({"-m", "big", "--verbose"},
                 {{"ANTHROPIC_API_KEY", "sk-user"}, {"ANTHROPIC_MODEL", "user-model"}, {"CLAUDE_STANDIN_EXIT", "7"}});
    EXPECT_EQ(r.exitCode, 7) << r.err;
    Json run = lastRun();
    ASSERT_TRUE(run.is_object()) << r.err;
    const Json& env = run["env"];
    // The user's API key is removed from the environment, while the settings file sets it to "".
    EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
    EXPECT_TRUE(std::regex_match(env.value("ANTHROPIC_AUTH_TOKEN", ""), std::regex("[0-9a-f]{48}")));
    EXPECT_TRUE(env.value("ANTHROPIC_BASE_URL", "").starts_with("http://127.0.0.1:"));
    EXPECT_EQ(env.value("ANTHROPIC_MODEL", ""), "p/big[1m]");
    EXPECT_EQ(env.value("CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", ""), "1");
    EXPECT_EQ(env.value("ENABLE_TOOL_SEARCH", ""), "false");
    const Json& argv = run["argv"];
    // The user's own arguments come first, followed by --settings and the path of the temporary
    // file.
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[0], "--verbose");
    EXPECT_EQ(argv[1], "--settings");
    EXPECT_TRUE(argv[2].get<std::string>().starts_with(tmp + "/vesk-claude-"));
    const Json& settings = run["settings"];
    ASSERT_TRUE(settings.is_object());
    EXPECT_EQ(settings["modelPicker"]["options"].size(), 3u);
    EXPECT_EQ(settings["env"]["ANTHROPIC_AUTH_TOKEN"], env["ANTHROPIC_AUTH_TOKEN"]);
    EXPECT_EQ(settings["env"]["ANTHROPIC_API_KEY"], "");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_NE(r.err.find("3 models · 2 providers"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("▸ Big"), std::string::npos) << r.err;
    // The start model only changes when claude sends a request, and this run sends none.
    EXPECT_EQ(startModel(), "") << "no request, no change";
    // The provider key is never written into config.json.
    EXPECT_EQ(test::readFile(dataDir() + "/config.json").find("test-key"), std::string::npos);
}

TEST_F(LaunchTest, LaunchModelChoice) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string stored;
        std::string launch;
        std::string err;
    };
    // A stored "p/big" without "[1m]" still resolves to "p/big[1m]". A stored or asked model that
    // isn't ready gives a warning on stderr, falls back to the first ready model "p/m", and still
    // exits 0.
    const Case cases[] = {
        {"the first ready model by default", {}, "", "p/m", ""},
        {"the stored start model", {}, "p/big[1m]", "p/big[1m]", ""},
        {"-m with nothing after it", {"-m"}, "p/big", "p/big[1m]", ""},
        {"--model= empty", {"--model="}, "p/big[1m]", "p/big[1m]", ""},
        {"asked without [1m]", {"--model", "p/big"}, "", "p/big[1m]", ""},
        {"a stored model no longer ready", {}, "p/off", "p/m", "vesk: p/off is not one of your models.\n"},
        {"an unknown model", {"--model=nope"}, "p/big", "p/m", "vesk: nope is not one of your models.\n"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(changeProviders(*store, [&](ProvidersStored& s) -> Result<bool> {
                        s.startModel = c.stored;
                        return true;
                    }).has_value());
        auto r = run(c.args);
        EXPECT_EQ(r.exitCode, 0) << c.name << r.err;
        EXPECT_EQ(lastRun()["env"].value("ANTHROPIC_MODEL", ""), c.launch) << c.name;
        // An empty expected err always matches starts_with, so those cases only check the model.
        EXPECT_EQ(r.err.starts_with(c.err), true) << c.name << r.err;
    }
}

TEST_F(LaunchTest, TheLastModelAskedForBecomesTheStartModel) {
    // The claude script sends one request for the given model through the gateway; "asked 200" is
    // its report of that request's status.
    auto r = run({}, {{"CLAUDE_STANDIN_ASK", "p/big[1m]"}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("claude: asked 200"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(startModel(), "p/big[1m]");
    // A model the gateway cannot resolve changes nothing.
    r = run({}, {{"CLAUDE_STANDIN_ASK", "other/model"}});
    EXPECT_EQ(startModel(), "p/big[1m]");
}

TEST_F(LaunchTest, KilledChildGivesTheShellCode) {
    auto r = run({}, {{"CLAUDE_STANDIN_EXIT", "SIGTERM"}});
    // A child killed by a signal gives the shell's code, 128 plus the signal number, and its
    // settings file is still removed.
    EXPECT_EQ(r.exitCode, 128 + SIGTERM) << r.err;
    EXPECT_TRUE(leftovers().empty());
}

namespace {

// `vesk claude` on a pseudo terminal of its own (it leads the session, as in a terminal tab).
struct PtyRun {
    pid_t pid = -1;
    int master = -1;
    std::string seen;

    // Reads from the terminal in 100 ms polls until the text has been seen or the limit passes. A
    // read of 0 or less means the other side has closed, and then only what was already seen
    // counts.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (seen.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) return seen.find(text) != std::string::npos;
            seen.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // Drains the remaining output to the end, then reaps the child; a child killed by a signal
    // gives 128 plus the signal number, like the launcher.
    int wait() {
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(master);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// argv and the environment are built before the fork, so the child only calls execve, and exits
// with 127 if that fails. forkpty makes the child lead a new session with the terminal as its
// controlling terminal; pid stays -1 if forkpty fails.
PtyRun startOnPty(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> argv = {VESK_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs = environWith(extra);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    PtyRun r;
    r.pid = ::forkpty(&r.master, nullptr, nullptr, nullptr);
    if (r.pid == 0) {
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    return r;
}

} // namespace

// The ^C typed on the master goes to the foreground process, which is claude. The launcher exits
// with claude's code 5 rather than dying of SIGINT itself, and the settings file exists during the
// run and is removed after it.
TEST_F(LaunchTest, InterruptTypedAtTheTerminalIsClaudesAlone) {
    PtyRun r = startOnPty({"claude"}, env({{"CLAUDE_STANDIN_WAIT_SIGINT", "1"}, {"CLAUDE_STANDIN_EXIT", "5"}}));
    ASSERT_GT(r.pid, 0);
    ASSERT_TRUE(r.waitFor("claude: waiting for ^C")) << r.seen;
    ASSERT_EQ(leftovers().size(), 1u);
    ASSERT_EQ(::write(r.master, "\x03", 1), 1);
    ASSERT_TRUE(r.waitFor("claude: got SIGINT")) << r.seen;
    EXPECT_EQ(r.wait(), 5) << "the launcher waited for claude and passed its code on";
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(LaunchTest, TerminationStillRemovesTheSettingsFile) {
    for (int sig : {SIGTERM, SIGHUP}) {
        // Each signal gets a fresh run; only SIGINT is told to the claude script, so the signal
        // sent to the launcher does not end claude.
        PtyRun r = startOnPty({"claude"}, env({{"CLAUDE_STANDIN_WAIT_SIGINT", "1"}}));
        ASSERT_TRUE(r.waitFor("claude: waiting for ^C")) << r.seen;
        ASSERT_EQ(leftovers().size(), 1u);
        ::kill(r.pid, sig);
        // The stand-in claude is ended by the ^C that closes its wait.
        std::this_thread::sleep_for(100ms);
        // The write may fail if the session is already gone, so its result is ignored.
        [[maybe_unused]] auto n = ::write(r.master, "\x03", 1);
        EXPECT_EQ(r.wait(), 128 + sig) << strsignal(sig);
        EXPECT_TRUE(leftovers().empty()) << strsignal(sig);
    }
}

TEST_F(LaunchTest, ClaudeCodeFromNpm) {
    std::string claude = std::string(VESK_SOURCE_DIR) + "/tests/node/node_modules/.bin/claude";
    // Whether Claude Code runs here is asked of Claude Code itself, never of the launch under
    // test; under CI it must.
    std::string missing;
    if (!fileExists(claude)) {
        missing = "Claude Code is not installed in tests/node (scripts/install-deps)";
    } else {
        // Claude Code is run once with a bare PATH and the autoupdater off; the combined output
        // becomes the reason given when it fails.
        auto v = runProcess({.argv = {"/usr/bin/env", "PATH=" + nodeDir + ":/usr/bin:/bin", "DISABLE_AUTOUPDATER=1",
                                      claude, "--version"},
                             .combineOutput = true,
                             .timeout = 60s});
        if (!v || v->exitCode != 0) missing = "Claude Code does not run here: " + (v ? v->out : v.error().message());
    }
    // VESK_NEEDS gets the reason when Claude Code is missing or fails to run.
    VESK_NEEDS(missing.empty(), missing);
    ::unlink((bin + "/claude").c_str());
    // The real Claude Code replaces the script on the private PATH.
    ASSERT_EQ(::symlink(claude.c_str(), (bin + "/claude").c_str()), 0);
    auto r = test::runVesk({"claude", "-m", "p/m", "-p", "say hi", "--output-format", "json"}, home(), std::nullopt,
                           {{"PATH", bin + ":" + nodeDir + ":/usr/bin:/bin"},
                            {"TMPDIR", tmp},
                            {"DISABLE_AUTOUPDATER", "1"},
                            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                            {"ANTHROPIC_API_KEY", "sk-user"}});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto reply = parseJson(r.out);
    ASSERT_TRUE(reply && reply->is_object()) << r.out;
    // The reply's result text contains the prompt, so the request went through the gateway to the
    // upstream and came back.
    EXPECT_NE((*reply).value("result", "").find("say hi"), std::string::npos) << r.out;
    // The request made through the gateway for "p/m" makes it the stored start model.
    EXPECT_EQ(startModel(), "p/m");
    EXPECT_TRUE(leftovers().empty());
    // The user's own key never went out.
    for (const auto& rec : records()) EXPECT_NE(rec["headers"].value("x-api-key", ""), "sk-user");
}

/*
 * Tests how the executable picks its mode from its arguments and what each mode loads. chooseMode
 * is checked as a pure function over argument lists; the other tests run the built binary through
 * test::runVesk or runProcess and inspect its exit code and output. With LD_DEBUG=files, the glibc
 * loader writes a line for each library it maps to standard error, and the load tests scan that
 * text for names that must not appear. The module test copies the executable into a temporary
 * folder, so the file expected beside it can be removed or replaced.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/version.h"
#include "shell/modes.h"
#include "support/test_env.h"

using namespace vesk;

TEST(Modes, FirstArgumentPicksTheMode) {
    struct { std::vector<std::string> args; Mode want; } cases[] = {
        {{"vesk"}, Mode::desktop},
        {{"vesk", "vesk://card/abc"}, Mode::desktop},
        {{"vesk", "vesk://"}, Mode::desktop},
        {{"vesk", "VESK://x"}, Mode::cli},
        {{"vesk", "vesk:/x"}, Mode::cli},
        {{"vesk", "claude-hook"}, Mode::claudeHook},
        {{"vesk", "account-run"}, Mode::accountRun},
        {{"vesk", "mcp"}, Mode::mcp},
        {{"vesk", "MCP"}, Mode::cli},
        {{"vesk", "mcp "}, Mode::cli},
        {{"vesk", "status", "mcp"}, Mode::cli},
    };
    for (auto& c : cases) EXPECT_EQ(chooseMode(c.args), c.want) << c.args.back();
}

TEST(Modes, VersionCommand) {
    auto r = test::runVesk({"version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string("vesk ") + kAppVersion + "\n");
    // Pins kAppVersion to a literal, so changing the constant also requires changing this line.
    EXPECT_EQ(r.out, "vesk 0.5.16-experimental.1\n");
}

// The command-line modes must start fast: none of the heavy libraries may be mapped, nor a
// shared C++ runtime (the executable carries its own).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
// Under a sanitizer the two shared C++ runtime libraries are exempt from the list below, because
// the sanitizer runtime maps them itself.
constexpr bool kSanitized = false;
#endif

TEST(Modes, VersionAndHookLoadNoHeavyLibrary) {
    test::TempDir home;
    // A hook payload whose cwd is the empty temporary home, so the hook has nothing real to
    // inspect.
    std::string event = R"({"session_id":"s","cwd":")" + home.path() +
                        R"(","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})";
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> input;
    } cases[] = {{{"version"}, std::nullopt}, {{"claude-hook"}, event}};
    for (const auto& c : cases) {
        // HOME and both XDG folders point into the temporary directory, so the run reads and
        // writes nothing outside it. VESK_TERMINAL_SESSION is given a value of sixteen hex digits.
        auto r = test::runVesk(c.args, home.path(), c.input,
                               {{"LD_DEBUG", "files"},
                                {"HOME", home.path()},
                                {"XDG_DATA_HOME", home / "data"},
                                {"XDG_CONFIG_HOME", home / "config"},
                                {"VESK_TERMINAL_SESSION", "0123456789abcdef"}});
        ASSERT_EQ(r.exitCode, 0) << c.args[0] << ": " << r.err.substr(0, 2000);
        // The loader's report is there at all: the C library is always in it.
        ASSERT_NE(r.err.find("libc.so"), std::string::npos) << "LD_DEBUG reported nothing";
        for (const char* heavy : {"libgtk", "libwebkit", "libnotify", "libcurl", "libpq", "libmariadb", "libsybdb",
                                  "libssh", "libarchive", "libboost", "libsystemd", "libgio", "libglib", "libvesk-ws",
                                  "libssl", "libstdc++", "libgcc_s", "libre2", "libyaml-cpp", "libvesk-"}) {
            // The sanitizers' runtime maps the shared C++ runtime itself.
            if (kSanitized && (std::string_view(heavy) == "libstdc++" || std::string_view(heavy) == "libgcc_s")) continue;
            // The loader's lines name each mapped library after "file=". The bare prefix
            // "libvesk-" in the list matches any of the program's own modules, not just
            // libvesk-ws.
            EXPECT_EQ(r.err.find(std::string("file=") + heavy), std::string::npos) << c.args[0] << ": " << heavy << " was loaded";
        }
    }
}

// The desktop module beside the executable missing, damaged or of another build: the desktop
// mode says which and why, and exits 1.
TEST(Modes, DesktopModuleThatCannotBeUsed) {
    test::TempDir dir;
    std::string exe = dir / "vesk";
    // The copy is run so that the module path beside it is under the test's control.
    std::filesystem::copy_file(VESK_BIN, exe);
    std::string module = dir / "libvesk-desktop.so";
    struct Case {
        std::function<void()> prepare;
        std::string error;
    } cases[] = {
        {[] {}, "vesk: the desktop module is missing (" + module + ")\n"},
        {[&] { test::writeFile(module, "not a shared object"); }, "vesk: the desktop module could not be loaded: "},
        // A real shared object without the entry point.
        {[&] {
             std::filesystem::remove(module);
             // The cases run in order against the same module path, so this one first removes the
             // junk file the previous case wrote.
             std::filesystem::copy_file("/lib/x86_64-linux-gnu/libutil.so.1", module);
         },
         "vesk: the desktop module lacks vesk_desktop_main\n"},
    };
    for (auto& c : cases) {
        c.prepare();
        auto r = runProcess({.argv = {exe}, .timeout = std::chrono::seconds(30)});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->exitCode, 1) << c.error;
        // starts_with, because for the unloadable file the loader's own reason follows the fixed
        // text.
        EXPECT_TRUE(r->err.starts_with(c.error)) << r->err;
    }
}

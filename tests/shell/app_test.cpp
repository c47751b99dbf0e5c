#include <gtest/gtest.h>

#include "base/ids.h"
#include "base/version.h"
#include "fake_shell.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "support/test_env.h"

using namespace vesk;
using test::FakeShell;

namespace {

Result<Json> appCall(App& app, const std::string& name, Json args = Json::array()) {
    return callBound(app, fnv1a32("App." + name), args);
}

} // namespace

TEST(Bound, IdsAreFnv1aOfTheQualifiedName) {
    EXPECT_EQ(fnv1a32(""), 2166136261u);
    EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
    EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);
    EXPECT_EQ(boundIdCollision(), "");
    bool found = false;
    for (auto& op : boundOps())
        if (op.name == "GetAppInfo") found = op.id == fnv1a32("App.GetAppInfo") && op.result == "any" && op.params.empty();
    EXPECT_TRUE(found);
}

TEST(Bound, ArgumentsAreDecodedInOrderWithPreciseErrors) {
    App app;
    auto op = bound::makeBoundOp("Join", [](App&, std::string a, int64_t n, std::optional<bool> flag) -> Result<Json> {
        if (n < 0) return fail("no such session");
        return Json(a + std::to_string(n) + (flag ? (*flag ? "+" : "-") : "?"));
    });
    EXPECT_EQ((std::vector<std::string>{"string", "number", "boolean | null"}), op.params);
    struct { Json args; std::string want; } cases[] = {
        {Json::array({"x", 3, true}), "\"x3+\""},
        {Json::array({"x", 3}), "\"x3?\""},
        {Json::array({"x", 3, nullptr}), "\"x3?\""},
        {Json::array({"x"}), "error: Join: missing argument 2"},
        {Json::array({1, 3}), "error: Join: argument 1:"},
        {Json::array({"x", -1}), "error: no such session"},
    };
    for (auto& c : cases) {
        auto r = op.handler(app, c.args);
        std::string got = r ? dumpJson(*r) : "error: " + r.error().message();
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << dumpJson(c.args);
    }
}

TEST(Bound, CallsFromThePageText) {
    App app;
    auto ok = callBoundText(app, R"({"id":)" + std::to_string(fnv1a32("App.GetAppInfo")) + R"(,"args":[]})");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, std::string(R"({"name":"Vesk","version":")") + kAppVersion + R"(","dev":false})");
    EXPECT_EQ(callBoundText(app, R"({"id":1,"args":[]})").error().message(), "unknown operation 1");
    EXPECT_FALSE(callBoundText(app, "not json"));
    auto bad = callBoundText(app, R"({"id":)" + std::to_string(fnv1a32("App.OpenURL")) + R"(,"args":[]})");
    EXPECT_EQ(bad.error().message(), "OpenURL: missing argument 1");
}

TEST(App, EmitReachesTheShellAndNothingWithoutOne) {
    App headless;
    headless.emit("vesk:state", Json::array());
    FakeShell shell;
    App app(&shell);
    app.emit("db:changed");
    app.emit("vesk:cloud-signed-in", Json("a@b.c"));
    ASSERT_EQ(shell.events.size(), 2u);
    EXPECT_EQ(shell.events[0].data, std::nullopt);
    EXPECT_EQ(shell.events[1].data, std::optional<std::string>("\"a@b.c\""));
}

TEST(App, VaultOperationsAnswerTheFixedErrorWithoutAVault) {
    App app;
    auto v = app.needVault();
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().is(errVaultUnavailable));
    EXPECT_EQ(v.error().message(),
              "Vesk's vault did not open when Vesk started (the keychain refused access). Quit and reopen Vesk, and "
              "allow keychain access when the system asks");
}

TEST(App, QuitAsksOnlyWhileTabsAreBusy) {
    struct { std::optional<int> busy; bool updating; std::string answer; bool quitsNow; std::string message; int quits; } cases[] = {
        {std::nullopt, false, "", true, "", 0},
        {0, false, "", true, "", 0},
        {1, true, "", true, "", 0},
        {1, false, "Cancel", false, "1 terminal session has a running process. Quit anyway?", 0},
        {3, false, "", false, "3 terminal sessions have a running process. Quit anyway?", 0},
        {3, false, "Quit", false, "3 terminal sessions have a running process. Quit anyway?", 1},
    };
    for (auto& c : cases) {
        FakeShell shell;
        shell.dialogAnswer = c.answer;
        App app(&shell);
        if (c.busy) app.busyTabs = [&] { return c.busy; };
        app.updating = c.updating;
        EXPECT_EQ(app.confirmQuit(), c.quitsNow);
        EXPECT_EQ(shell.quits, c.quits);
        if (c.message.empty()) {
            EXPECT_TRUE(shell.dialogs.empty());
        } else {
            ASSERT_EQ(shell.dialogs.size(), 1u);
            EXPECT_EQ(shell.dialogs[0].title, "Quit Vesk?");
            EXPECT_EQ(shell.dialogs[0].message, c.message);
            EXPECT_EQ(shell.dialogs[0].buttons, (std::vector<std::string>{"Cancel", "Quit"}));
            EXPECT_EQ(shell.dialogs[0].defaultButton, "Cancel");
        }
        // Once approved, quitting no longer asks.
        if (c.quits) {
            EXPECT_TRUE(app.confirmQuit());
            EXPECT_EQ(shell.dialogs.size(), 1u);
        }
    }
}

TEST(App, DesktopServiceOperations) {
    FakeShell shell;
    App app(&shell);
    auto info = appCall(app, "GetAppInfo");
    ASSERT_TRUE(info);
    EXPECT_EQ(dumpJson(*info), R"({"name":"Vesk","version":"0.5.16-experimental.1","dev":false})");
    ASSERT_TRUE(appCall(app, "Notify", Json::array({"Build done", "all green"})));
    ASSERT_EQ(shell.notes.size(), 1u);
    EXPECT_TRUE(isLowerHex(shell.notes[0][0], 16));
    EXPECT_EQ(shell.notes[0][1], "Build done");
    EXPECT_EQ(shell.notes[0][2], "all green");
    auto missing = appCall(app, "OpenInFinder", Json::array({"/no/such/folder"}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "cannot open \"/no/such/folder\": /no/such/folder does not exist");
    App headless;
    EXPECT_TRUE(appCall(headless, "Notify", Json::array({"t", "b"}))); // no shell: nothing, no error
}

TEST(App, SpawnedTasksAreStoppedAndJoinedAtTheEnd) {
    std::atomic<bool> stopped{false};
    {
        App app;
        app.spawn([&](std::stop_token st) {
            while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            stopped = true;
        });
    }
    EXPECT_TRUE(stopped);
}

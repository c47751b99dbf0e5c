/*
 * Tests the shell's window layer against a FakeShell that records the windows it opens, the chrome
 * it applies, the events it emits, the dialogs it shows and the calls made on each window. Each
 * fixture test builds an App on that shell, gives it a fresh config store in a temporary home and
 * wires the window bindings. It then drives them either by hash-keyed bound calls or by calling
 * the functions directly. Tabs come from a real terminal manager running bash, created on first
 * use, so the busy and exited states come from live processes. The plain TESTs check pure helpers:
 * HTTP dates and dock-band geometry.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

#include "../terminal/term_support.h"
#include "base/files.h"
#include "fake_shell.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "shell/windows.h"
#include "store/config.h"

using namespace vesk;
using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

// Reaches a bound App method the way a bridge call would: by the fnv1a32 hash of "App." plus the
// method name, with the arguments packed as a JSON array.
Result<Json> call(App& app, const std::string& name, Json args = Json::array()) {
    return callBound(app, fnv1a32("App." + name), args);
}

// Icon requests in these tests carry no query string, only a path and optional headers.
std::optional<AssetResponse> icon(App& app, const std::string& path, Headers headers = {}) {
    return serveIcons(app, AssetRequest{path, "", std::move(headers)});
}

// Yields a null Json when there is no i-th event of that name or it has no payload, so a
// comparison fails cleanly instead of indexing past the end.
Json eventData(FakeShell& shell, const std::string& name, size_t i = 0) {
    auto evs = shell.eventsNamed(name);
    if (evs.size() <= i || !evs[i].data) return Json();
    return *parseJson(*evs[i].data);
}

void setModified(const std::string& file, int64_t unixSeconds) {
    // Access and modification times both get the same whole second, so the served Last-Modified
    // header can be compared as an exact string.
    struct timespec times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

class WindowsTest : public TempHomeTest {
protected:
    void SetUp() override {
        // The store lives under the temporary home the base class sets up. Saves from
        // SetWindowPrefs therefore land there, and a second newConfigStore reads them back.
        TempHomeTest::SetUp();
        auto cfg = newConfigStore();
        ASSERT_TRUE(cfg) << cfg.error().message();
        app.config = std::move(*cfg);
        wireWindows(app);
    }
    void TearDown() override {
        // Background tasks are drained before the terminal manager is dropped and before the base
        // class removes the temporary home.
        app.waitTasks();
        app.terms.reset();
        TempHomeTest::TearDown();
    }
    // A terminal manager on a plain bash, and one tab in it.
    std::string newTab() {
        // The manager is shared by every tab of a test, so tabs can be moved between windows of
        // one manager.
        if (!app.terms) app.terms = std::make_shared<termManager>(bashHooks());
        auto s = app.terms->createSession("", 80, 24, "", std::nullopt);
        EXPECT_TRUE(s) << s.error().message();
        // On failure the test is marked failed but carries on with an empty id.
        return s ? s->ID : "";
    }
    // Runs a program in a tab and waits until the tab counts as busy.
    void makeBusy(const std::string& id) {
        type(*app.terms, id, "sleep 30");
        // Polls at most 200 times at 50 ms, about 10 s, before the assertion gives up.
        for (int i = 0; i < 200 && !app.terms->sessionBusy(id); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(app.terms->sessionBusy(id));
    }

    // Declared before app because app holds its address. Members are built in order and destroyed
    // in reverse, so the shell outlives the app.
    FakeShell shell;
    App app{&shell};
};

TEST_F(WindowsTest, PreferencesAreClampedStoredAndAnnounced) {
    auto got = call(app, "GetWindowPrefs");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Json{{"opacity", 100}, {"blur", 12}, {"customSize", false}, {"width", 920}, {"height", 620}}));

    // Out-of-range values are clamped, not rejected. Opacity 5 is raised to the floor of 10, width
    // 10000 is cut to 6000, and height 700 passes unchanged.
    auto set = call(app, "SetWindowPrefs",
                    Json::array({{{"opacity", 5}, {"blur", 12}, {"customSize", true}, {"width", 10000}, {"height", 700}}}));
    ASSERT_TRUE(set) << set.error().message();
    Json want{{"opacity", 10}, {"blur", 12}, {"customSize", true}, {"width", 6000}, {"height", 700}};
    EXPECT_EQ(eventData(shell, "vesk:window-prefs"), want);
    EXPECT_EQ(*call(app, "GetWindowPrefs"), want);
    // Stored in config.json for the next start.
    auto reread = newConfigStore();
    ASSERT_TRUE(reread);
    EXPECT_EQ((*reread)->windowPrefs().width, 6000);
    // The chrome follows at once.
    ASSERT_FALSE(shell.chromes.empty());
    // The stored percentage reaches the chrome as a fraction: opacity 10 becomes 0.1.
    EXPECT_DOUBLE_EQ(shell.chromes.back().opacity, 0.1);
}

TEST_F(WindowsTest, PreferencesWithoutAWorkingStore) {
    // An unreadable config.json: saves fail and nothing is announced.
    app.config = configStore::detached();
    EXPECT_FALSE(SetWindowPrefs(app, WindowPrefs{}));
    app.config.reset();
    auto res = call(app, "SetWindowPrefs", Json::array({Json::object()}));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "config unavailable");
    EXPECT_TRUE(shell.eventsNamed("vesk:window-prefs").empty());
    EXPECT_EQ(GetWindowPrefs(app).opacity, 100);
}

TEST_F(WindowsTest, TintTakesSixLeadingHexDigits) {
    // Accepts at most one leading '#', then needs six hex digits. Anything after them is ignored,
    // so "#1A2B3Cff and more" still yields 0x1A=26, 0x2B=43, 0x3C=60. Fewer digits, a second '#',
    // a non-hex digit or an empty string give nullopt.
    struct {
        const char* text;
        std::optional<std::array<uint8_t, 3>> want;
    } cases[] = {
        {"#1a2b3c", std::array<uint8_t, 3>{26, 43, 60}},
        {"1a2b3c", std::array<uint8_t, 3>{26, 43, 60}},
        {"#1A2B3Cff and more", std::array<uint8_t, 3>{26, 43, 60}},
        {"#abc", std::nullopt},
        {"#1a2b3", std::nullopt},
        {"##1a2b3c", std::nullopt},
        {"1a2g3c", std::nullopt},
        {"", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(parseTint(c.text), c.want) << c.text;

    ASSERT_TRUE(call(app, "SetWindowTint", Json::array({"#1a2b3c"})));
    ASSERT_EQ(shell.chromes.size(), 1u);
    EXPECT_EQ(shell.chromes[0].tintR, 26);
    EXPECT_EQ(shell.chromes[0].tintB, 60);
    // An unparseable tint still returns success, but the colour is left as it was and the chrome
    // is not applied again.
    ASSERT_TRUE(call(app, "SetWindowTint", Json::array({"#abc"})));
    EXPECT_EQ(shell.chromes.size(), 1u); // ignored: no change, no re-apply
    EXPECT_EQ(app.tintG, 43);
}

TEST_F(WindowsTest, IconsAreServedOnlyFromTheIconsFolder) {
    std::string icons = app.config->iconsDir();
    ASSERT_TRUE(ensureDir(joinPath(icons, "a")));
    writeFile(joinPath(icons, "p1.png"), "PNGDATA");
    // Pins the file time so the Last-Modified header below is predictable.
    setModified(joinPath(icons, "p1.png"), 784111777);
    writeFile(joinPath(icons, "a/b.png"), "NESTED");
    writeFile(joinPath(icons, ".hidden.png"), "HIDDEN");
    writeFile(joinPath(dataDir(), "secret.png"), "OUTSIDE");

    // Two different v= values give identical responses: the query only busts the front end's cache
    // and does not change what is served.
    for (const char* v : {"abc", "zz9"}) {
        auto r = serveIcons(app, AssetRequest{"/vesk-icon/p1.png", std::string("v=") + v, {}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "PNGDATA");
        // max-age 31536000 seconds is 365 days. Together with immutable and the v= query, the
        // browser keeps an icon until its address changes.
        Headers want{{"Content-Type", "image/png"},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Cache-Control", "private, max-age=31536000, immutable"},
                     {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
                     {"Accept-Ranges", "bytes"}};
        EXPECT_EQ(r->headers, want);
    }
    // The path is percent-decoded before lookup: %31 is '1', so this names p1.png.
    EXPECT_EQ(icon(app, "/vesk-icon/p%31.png")->body, "PNGDATA");

    // Each of these is refused with 404: an empty name, a dotfile, a subfolder written with '/' or
    // with an encoded slash, an encoded "..", an embedded NUL, a missing file, a folder, and a
    // malformed escape.
    const char* refused[] = {
        "/vesk-icon/",           "/vesk-icon/.hidden.png",   "/vesk-icon/a/b.png",
        "/vesk-icon/a%2Fb.png",  "/vesk-icon/%2e%2e/secret.png", "/vesk-icon/..%2Fsecret.png",
        "/vesk-icon/x%00y",      "/vesk-icon/missing.png",   "/vesk-icon/a",
        "/vesk-icon/%zz.png",
    };
    for (const char* path : refused) {
        auto r = icon(app, path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
        // Besides the 404 status, neither the nested file nor the file outside the folder may
        // appear in any body.
        EXPECT_EQ(r->body.find("NESTED"), std::string::npos) << path;
        EXPECT_EQ(r->body.find("OUTSIDE"), std::string::npos) << path;
    }
    // Everything else is the packed front end's.
    EXPECT_FALSE(icon(app, "/index.html"));
    EXPECT_FALSE(icon(app, "/vesk-icons/p1.png"));
    // Without a config store the prefix is still claimed, but every icon answers 404.
    app.config.reset();
    EXPECT_EQ(icon(app, "/vesk-icon/p1.png")->status, 404);
}

TEST_F(WindowsTest, IconsAnswerConditionalAndRangeRequests) {
    std::string file = joinPath(app.config->iconsDir(), "p1.png");
    writeFile(file, "0123456789");
    setModified(file, 784111777); // Sun, 06 Nov 1994 08:49:37 GMT
    struct {
        Headers request;
        int status;
        std::string body;
        std::string contentRange; // empty: none
    } cases[] = {
        {{{"if-modified-since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 304, "", ""},
        {{{"If-Modified-Since", "Mon, 07 Nov 1994 00:00:00 GMT"}}, 304, "", ""},
        {{{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, 200, "0123456789", ""},
        {{{"If-Modified-Since", "yesterday"}}, 200, "0123456789", ""},
        {{{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
        {{{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
        {{{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
        {{{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
        {{{"Range", "bytes=10-"}}, 416, "", "bytes */10"},
        {{{"Range", "bytes=4-2"}}, 200, "0123456789", ""},
        {{{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
        {{{"Range", "items=0-1"}}, 200, "0123456789", ""},
        {{{"Range", "bytes=2-4"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 206, "234", "bytes 2-4/10"},
        {{{"Range", "bytes=2-4"}, {"If-Range", "Sat, 05 Nov 1994 08:49:37 GMT"}}, 200, "0123456789", ""},
    };
    for (auto& c : cases) {
        // The trace names the last header of each case, which for If-Range cases is the condition
        // under test.
        SCOPED_TRACE(c.request.back().first + ": " + c.request.back().second);
        auto r = icon(app, "/vesk-icon/p1.png", c.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        // Left empty when the response has no Content-Range, matching the cases' empty
        // expectation.
        std::string range;
        for (auto& [k, v] : r->headers)
            if (k == "Content-Range") range = v;
        EXPECT_EQ(range, c.contentRange);
    }
}

TEST(HttpDate, FormatsAndReadsTheFixedForm) {
    EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    // Only the fixed GMT form is read back. A missing zone, an unknown month, trailing text and
    // the older dashed form are all rejected.
    for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Foo 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 08:49:37 GMT extra", "Sunday, 06-Nov-94 08:49:37 GMT"})
        EXPECT_FALSE(parseHttpDate(bad)) << bad;
}

TEST(DockBand, TitleBandMustOverlapTheMainWindowsLeftStrip) {
    // The cases place the band's right edge at x 420, 320 px in from the main window's left edge,
    // and give the session's title band 44 rows. Overlap is strict, so touching edges do not
    // count. At x 419 the session spans 419 to 1339 and shares one pixel with the band from 100 to
    // 420. At y 56 the title band covers 56 to 100 and stops where the main window starts.
    WindowRect main{100, 100, 1180, 760};
    struct {
        WindowRect session;
        bool over;
    } cases[] = {
        {{300, 300, 920, 620}, true},
        {{419, 300, 920, 620}, true},   // one pixel into the band
        {{420, 300, 920, 620}, false},  // left edge touches the band's right edge
        {{-820, 300, 920, 620}, false}, // right edge touches the main window's left edge
        {{-819, 300, 920, 620}, true},
        {{300, 57, 920, 620}, true},    // the title band's last row on the main window's first
        {{300, 56, 920, 620}, false},   // title band ends where the main window starts
        {{300, 859, 920, 620}, true},
        {{300, 860, 920, 620}, false},  // starts where the main window ends
    };
    for (auto& c : cases)
        EXPECT_EQ(overDockBand(c.session, main), c.over) << c.session.x << "," << c.session.y;
}

TEST_F(WindowsTest, SessionWindowsGetTheirNamesSizesAndAddresses) {
    // Window names count up as session-N. The folder goes into the address form-encoded, with '/'
    // as %2F and a space as '+'. The default window is 920 by 620, with a minimum of 480 by 320,
    // placed at 0,0.
    OpenSessionWindow(app, "/tmp/my project");
    ASSERT_EQ(shell.opened.size(), 1u);
    auto& o = shell.opened[0];
    EXPECT_EQ(o.name, "session-1");
    EXPECT_EQ(o.title, "Vesk");
    EXPECT_EQ(o.url, "/?win=session&wn=session-1&dir=%2Ftmp%2Fmy+project");
    EXPECT_EQ((std::array{o.width, o.height, o.minWidth, o.minHeight, o.x, o.y}),
              (std::array{920, 620, 480, 320, 0, 0}));
    EXPECT_FALSE(shell.chromes.empty()); // the new window gets the chrome

    // With customSize on, a new window takes the stored 1000 by 700 and the x it is given. An
    // empty folder leaves the dir parameter out of the address.
    ASSERT_TRUE(SetWindowPrefs(app, WindowPrefs{80, 12, true, 1000, 700}));
    EXPECT_EQ(newSessionWindow(app, "", "", 40, 0), "session-2");
    EXPECT_EQ((std::array{shell.opened[1].width, shell.opened[1].height, shell.opened[1].x}),
              (std::array{1000, 700, 40}));
    EXPECT_EQ(shell.opened[1].url, "/?win=session&wn=session-2");
}

TEST_F(WindowsTest, DetachAndReturnMoveTheTabBetweenWindows) {
    // With no terminal manager both directions fail with the same message and open nothing.
    auto none = call(app, "DetachSessionToWindow", Json::array({"t1", 10, 20}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "terminal manager unavailable");
    EXPECT_EQ(ReturnSessionToMain(app, "t1").error().message(), "terminal manager unavailable");

    std::string id = newTab();
    auto missing = call(app, "DetachSessionToWindow", Json::array({"nope", 10, 20}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no such session");
    EXPECT_TRUE(shell.opened.empty());

    // Without a manager no number was taken; the missing tab used up "session-1".
    ASSERT_TRUE(call(app, "DetachSessionToWindow", Json::array({id, 300, 200})));
    ASSERT_EQ(shell.opened.size(), 1u);
    EXPECT_EQ(shell.opened[0].name, "session-2");
    // The detached window's address carries the tab id as sid, and the manager records the tab as
    // belonging to that window.
    EXPECT_EQ(shell.opened[0].url, "/?win=session&wn=session-2&sid=" + id);
    EXPECT_EQ((std::array{shell.opened[0].x, shell.opened[0].y}), (std::array{300, 200}));
    EXPECT_EQ(app.terms->windowOf(id).first, "session-2");

    // Focusing the tab brings its own window forward.
    ASSERT_TRUE(call(app, "FocusSession", Json::array({id})));
    EXPECT_EQ(shell.windowCalls, (std::vector<std::string>{"focus session-2"}));

    EXPECT_EQ(ReturnSessionToMain(app, "nope").error().message(), "no such session");
    int focused = shell.focused;
    // Returning announces the tab to "main" through an adopt event and focuses the shell exactly
    // once.
    ASSERT_TRUE(call(app, "ReturnSessionToMain", Json::array({id})));
    EXPECT_EQ(app.terms->windowOf(id).first, "main");
    Json adopted = eventData(shell, "vesk:adopt-session");
    EXPECT_EQ(adopted.value("id", ""), id);
    EXPECT_EQ(adopted.value("window", ""), "main");
    EXPECT_EQ(shell.focused, focused + 1);
}

TEST_F(WindowsTest, DraggingOntoTheSideColumnDocksTheLiveTabs) {
    std::string a = newTab(), b = newTab(), gone = newTab(), other = newTab();
    // The main rectangle matches the dock-band test, so the same edges apply to the moves below.
    shell.rects["main"] = WindowRect{100, 100, 1180, 760};
    ASSERT_TRUE(DetachSessionToWindow(app, a, 900, 500));
    std::string win = shell.opened[0].name;
    ASSERT_TRUE(app.terms->setWindow(b, win));
    ASSERT_TRUE(app.terms->setWindow(gone, win));
    type(*app.terms, gone, "exit");
    // Waits up to about 10 s for the shell in "gone" to exit and be marked Exited.
    for (int i = 0; i < 200; ++i) {
        auto all = app.terms->list();
        if (std::any_of(all.begin(), all.end(), [&](auto& s) { return s.ID == gone && s.Exited; })) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(DetachSessionToWindow(app, other, 1000, 500));

    // Collects the hover flags in order. Only changes are announced, not every move.
    auto hovers = [&] {
        std::vector<bool> out;
        for (auto& e : shell.eventsNamed("vesk:dock-hover")) out.push_back(*e.data == "true");
        return out;
    };
    // At x 500 the window's left edge is past the band's right edge at 420.
    shell.moveWindow(win, 500, 400); // not yet over the band
    EXPECT_TRUE(hovers().empty());
    shell.moveWindow(win, 350, 130);
    shell.moveWindow(win, 300, 140); // on within the band: nothing more
    EXPECT_EQ(hovers(), (std::vector<bool>{true}));
    shell.moveWindow(win, 500, 140);
    // Both edges are one pixel inside: x 419 against the band's 420, and the title band from 856
    // to 900 against the main bottom at 860.
    shell.moveWindow(win, 419, 856);
    EXPECT_EQ(hovers(), (std::vector<bool>{true, false, true}));

    // Releasing while over the band clears the hover and sends the live tabs a and b to main in
    // tab order. The exited tab stays in the window, the other window is untouched, and the
    // emptied window stays open.
    shell.handlersOf(win).moveEnded();
    EXPECT_EQ(hovers(), (std::vector<bool>{true, false, true, false}));
    std::vector<std::string> adopted;
    for (size_t i = 0; i < shell.eventsNamed("vesk:adopt-session").size(); ++i)
        adopted.push_back(eventData(shell, "vesk:adopt-session", i).value("id", ""));
    EXPECT_EQ(adopted, (std::vector<std::string>{a, b}));
    EXPECT_EQ(app.terms->windowOf(gone).first, win);
    EXPECT_EQ(app.terms->windowOf(other).first, shell.opened[1].name);
    EXPECT_TRUE(shell.rects.contains(win)); // the emptied window stays open

    // A release away from the band, or a second one, does nothing.
    shell.handlersOf(win).moveEnded();
    shell.handlersOf(shell.opened[1].name).moveEnded();
    EXPECT_EQ(hovers().size(), 4u);
}

TEST_F(WindowsTest, ClosingASessionWindowAsksWhileProgramsRun) {
    struct {
        int busy;
        std::string answer;
        std::string question; // empty: no question
        bool closes;
    } cases[] = {
        {0, "", "", true},
        {1, "Cancel", "This window has a process still running. Close anyway?", false},
        {2, "Cancel", "This window has 2 processes still running. Close anyway?", false},
        {2, "Close", "This window has 2 processes still running. Close anyway?", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.question + " " + c.answer);
        // Each case gets fresh tabs and a fresh window, and closes the tabs at the end, so busy
        // programs do not carry over between cases.
        std::vector<std::string> tabs{newTab(), newTab()};
        std::string win = newSessionWindow(app, "", "", 0, 0);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(app.terms->setWindow(tabs[i], win));
            if (i < c.busy) makeBusy(tabs[i]);
        }
        shell.dialogs.clear();
        shell.dialogAnswer = c.answer;
        shell.closeWindow(win);
        // Results are checked only after waitTasks, so any work the close queued has finished.
        app.waitTasks();
        if (c.question.empty()) {
            EXPECT_TRUE(shell.dialogs.empty());
        } else {
            ASSERT_EQ(shell.dialogs.size(), 1u);
            EXPECT_EQ(shell.dialogs[0].title, "Close window?");
            EXPECT_EQ(shell.dialogs[0].message, c.question);
            EXPECT_EQ(shell.dialogs[0].buttons, (std::vector<std::string>{"Cancel", "Close"}));
            EXPECT_EQ(shell.dialogs[0].defaultButton, "Cancel");
        }
        EXPECT_EQ(!shell.rects.contains(win), c.closes);
        // Closing clears each tab's window membership, as reported by the second member of
        // windowOf. Cancelling keeps it.
        for (auto& t : tabs) EXPECT_EQ(!app.terms->windowOf(t).second, c.closes) << "tab " << t;
        for (auto& t : tabs) app.terms->closeSession(t);
    }
}

TEST_F(WindowsTest, DroppedFilesNameTheirWindow) {
    // An explicit name is used as given instead of the next session-N.
    std::string win = newSessionWindow(app, "session-3", "", 0, 0);
    // A drop with no paths emits no event.
    shell.handlersOf("main").filesDropped({}, {});
    EXPECT_TRUE(shell.eventsNamed("vesk:files-dropped").empty());

    shell.handlersOf("main").filesDropped({"/tmp/a.txt", "/tmp/b c.png"}, {});
    shell.handlersOf(win).filesDropped({"/tmp/x"}, {{"data-drop-target", "documents"}, {"id", "d1"}});
    // The payload names the receiving window, keeps the paths in drop order and passes the
    // target's attributes through. There is an empty object when there are none.
    EXPECT_EQ(eventData(shell, "vesk:files-dropped", 0),
              (Json{{"window", "main"}, {"paths", {"/tmp/a.txt", "/tmp/b c.png"}}, {"target", Json::object()}}));
    EXPECT_EQ(eventData(shell, "vesk:files-dropped", 1),
              (Json{{"window", "session-3"},
                    {"paths", {"/tmp/x"}},
                    {"target", {{"data-drop-target", "documents"}, {"id", "d1"}}}}));
}

TEST_F(WindowsTest, TheFramelessWindowsOwnControls) {
    // Each control is forwarded to the shell for the named window, in call order.
    for (const char* op : {"WindowMinimise", "WindowToggleMaximise", "WindowStartMove"})
        ASSERT_TRUE(call(app, op, Json::array({"main"})));
    EXPECT_EQ(shell.windowCalls, (std::vector<std::string>{"minimise main", "maximise main", "move main"}));
    std::string win = newSessionWindow(app, "", "", 0, 0);
    // A session window with no tabs closes at once, and its rectangle disappears from the fake
    // shell.
    ASSERT_TRUE(call(app, "WindowClose", Json::array({win})));
    EXPECT_FALSE(shell.rects.contains(win));
}

} // namespace

/*
 * Tests link parsing and routing. parseVeskURL is checked on its own against a table of raw
 * strings, then App::handleURL is driven through a fixture whose link handlers only record what
 * they receive. RouterFixture swaps every handler in app.links for a lambda that appends a tag to
 * routed under mu; take() first calls waitTasks, so any routing queued as a task has finished
 * before the list is read and emptied. The last two tests check that a link arriving before both
 * ServiceStartup and FrontendReady have happened is held until both have, in either order.
 */
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "fake_shell.h"
#include "shell/app.h"
#include "shell/links.h"

using namespace vesk;
using test::FakeShell;

TEST(Links, ParseVeskURL) {
    struct { std::string text; std::string want; } cases[] = {
        {"  vesk://card/x \n", "vesk|card|/x|"},
        {"vesk://db/conn?id=7&id=8", "vesk|db|/conn|id=7&id=8"},
        {"VESK://db/conn?id=7", "vesk|db|/conn|id=7"},
        {"vesk://DB/conn", "vesk|DB|/conn|"},
        {"vesk://db/file?path=%2Ftmp%2Fa+b.db", "vesk|db|/file|path=%2Ftmp%2Fa+b.db"},
        {"vesk://document/a%20b", "vesk|document|/a b|"},
        {"https://example.com/x", "error: not a vesk:// link"},
        {"card/x", "error: not a vesk:// link"},
        {"://x", "error: parse \"://x\": missing protocol scheme"},
        {"vesk://card/%zz", "error: parse \"vesk://card/%zz\": invalid URL escape"},
    };
    for (auto& c : cases) {
        auto u = parseVeskURL(c.text);
        // Flattening a success and a failure into one string lets a single table hold both kinds
        // of case.
        std::string got = u ? u->scheme + "|" + u->host + "|" + u->path + "|" + u->rawQuery : "error: " + u.error().message();
        EXPECT_EQ(got, c.want) << c.text;
    }
    // The query is built so each lookup shows one rule: "path" appears twice and the first value
    // wins, decoded ("+" becomes a space, "%2F" becomes "/"). "x" has no "=" and reads as empty.
    // The segment ";y=1" does not give "y" a value, so a semicolon is not taken as a separator.
    auto u = parseVeskURL("vesk://db/file?path=%2Ftmp%2Fa+b.db&x&;y=1&path=2");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->queryValue("path"), "/tmp/a b.db");
    EXPECT_EQ(u->queryValue("x"), "");
    EXPECT_EQ(u->queryValue("y"), "");
}

namespace {
struct RouterFixture {
    FakeShell shell;
    App app{&shell};
    std::mutex mu;
    std::vector<std::string> routed;
    RouterFixture() {
        // The lock is needed because handlers may be called from App's task threads while the test
        // reads routed.
        auto record = [this](std::string what) {
            std::lock_guard lock(mu);
            routed.push_back(std::move(what));
        };
        app.links.card = [record](const std::string& l) { record("card " + l); };
        app.links.document = [record](const std::string& l) { record("document " + l); };
        // dbConn fails on purpose: the routing test still expects exactly one recorded call for a
        // conn link, and no event beyond the three allowed names, so a failing handler adds
        // nothing.
        app.links.dbConn = [record](const std::string& id) -> Result<void> {
            record("conn " + id);
            return fail("no such connection");
        };
        app.links.dbFile = [record](const std::string& p) -> Result<void> {
            record("file " + p);
            return {};
        };
        app.links.verifySignIn = [record](const std::string& t) { record("verify " + t); };
    }
    std::vector<std::string> take() {
        app.waitTasks();
        std::lock_guard lock(mu);
        // exchange hands back the list and leaves routed empty, so each case sees only the calls
        // its own link caused.
        return std::exchange(routed, {});
    }
};
} // namespace

TEST(Links, RoutesByHostAndPath) {
    RouterFixture f;
    (void)f.app.ServiceStartup();
    // The scheme is matched without regard to case but the host is matched exactly ("DB" routes
    // nothing). A trailing slash after the path is accepted. An empty token or id routes nothing.
    // card and document receive the whole link; verify, conn and file receive just the decoded
    // parameter. An unknown host or path is ignored.
    struct { std::string link; std::string want; } cases[] = {
        {"vesk://auth/verify?token=abc", "verify abc"},
        {"vesk://auth/verify/?token=abc", "verify abc"},
        {"vesk://auth/verify", ""},
        {"vesk://auth/verify?token=", ""},
        {"vesk://card/c1?project=p", "card vesk://card/c1?project=p"},
        {"vesk://document/d1", "document vesk://document/d1"},
        {"vesk://db/conn?id=7", "conn 7"},
        {"vesk://db/conn/?id=7", "conn 7"},
        {"vesk://db/conn?id=", ""},
        {"VESK://db/conn?id=7", "conn 7"},
        {"vesk://DB/conn?id=7", ""},
        {"vesk://db/file?path=%2Ftmp%2Fa+b.db", "file /tmp/a b.db"},
        {"vesk://db/other?id=7", ""},
        {"vesk://nothing/here", ""},
        {"https://card/x", ""},
        {" vesk://card/x", ""}, // the router does not trim
    };
    for (auto& c : cases) {
        f.app.handleURL(c.link);
        auto got = f.take();
        EXPECT_EQ(got, c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want}) << c.link;
    }
    // Routing sends nothing; the only events are the change watcher's first pass.
    std::lock_guard lock(f.shell.mu);
    // Any other event name, such as an error from the failing dbConn handler, fails the test.
    for (auto& e : f.shell.events) EXPECT_TRUE(e.name == "vesk:state" || e.name == "vesk:progress" || e.name == "vesk:keepawake") << e.name;
}

// Uses the App's own verifySignIn handler, not a fixture: a verify link with no sign-in under way
// is answered with exactly one vesk:cloud-signin-error event whose data is kNoSignInPending dumped
// as JSON.
TEST(Links, SignInLinkWithoutAPendingSignInIsAnswered) {
    FakeShell shell;
    App app(&shell);
    (void)app.ServiceStartup();
    app.handleURL("vesk://auth/verify?token=t0k");
    auto ev = shell.eventsNamed("vesk:cloud-signin-error");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].data, dumpJson(Json(kNoSignInPending)));
}

TEST(Links, LinksBeforeStartUpWaitForThePage) {
    RouterFixture f;
    f.app.handleURL("vesk://db/conn?id=1");
    f.app.handleURL("vesk://db/conn?id=2");
    EXPECT_TRUE(f.take().empty());
    (void)f.app.ServiceStartup();
    EXPECT_TRUE(f.take().empty()); // parked until the page is ready
    f.app.FrontendReady();
    // Only "conn 2" arrives: the second parked link replaced the first, so at most one link is
    // held.
    EXPECT_EQ(f.take(), std::vector<std::string>{"conn 2"});
    f.app.FrontendReady();
    // A second FrontendReady delivers nothing, so the parked link is cleared once it has been
    // routed.
    EXPECT_TRUE(f.take().empty());
    f.app.handleURL("vesk://db/conn?id=3"); // after start-up: at once
    EXPECT_EQ(f.take(), std::vector<std::string>{"conn 3"});
}

// The reverse order: the page is ready first, and the parked link goes out as soon as
// ServiceStartup completes.
TEST(Links, PageReadyBeforeStartUpEndsStillGetsTheParkedLink) {
    RouterFixture f;
    f.app.FrontendReady();
    f.app.handleURL("vesk://db/conn?id=9");
    EXPECT_TRUE(f.take().empty());
    (void)f.app.ServiceStartup();
    EXPECT_EQ(f.take(), std::vector<std::string>{"conn 9"});
}

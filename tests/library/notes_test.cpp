// Notes in a real vault: names, orders, moves in the tree, deletes of pages, icons, pins and
// sticky notes; then the bound operations as the page calls them.
#include <gtest/gtest.h>

#include "../shell/fake_shell.h"
#include "../store/vault_fixture.h"
#include "base/json_record.h"
#include "library/notes.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/config.h"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

// Fixture over an opened vault. Its helpers read notes columns by row id and return "" or -1 once
// the row is gone, which is how the tests detect deleted pages.
class NotesTest : public test::OpenVaultTest {
protected:
    // Adds a page through addNotePage with empty extra fields and no sticky flag. A failure is
    // flagged and an empty NoteMeta is returned so the test can continue.
    NoteMeta add(const std::string& name, const std::string& parent = "", const std::string& project = "p1") {
        auto n = addNotePage(v(), project, parent, name, "", "", false);
        EXPECT_TRUE(n) << n.error().message();
        return n ? *n : NoteMeta{};
    }
    std::string name(const std::string& id) { return field(id, "name"); }
    // The column name is pasted into the SQL text, so only fixed column names from the tests
    // should pass through here.
    std::string field(const std::string& id, const std::string& column) {
        auto rows = v().db().query("SELECT " + column + " FROM notes WHERE id = ?", {id});
        return rows && !rows->empty() ? (*rows)[0].text(0) : "";
    }
    int64_t num(const std::string& id, const std::string& column) {
        auto rows = v().db().query("SELECT " + column + " FROM notes WHERE id = ?", {id});
        return rows && !rows->empty() ? (*rows)[0].integer(0) : -1;
    }
    double order(const std::string& id) {
        auto rows = v().db().query("SELECT sort_order FROM notes WHERE id = ?", {id});
        return rows && !rows->empty() ? (*rows)[0].real(0) : -1;
    }
    // Row ids of the pages under a page ('' for the top level), by order.
    std::vector<std::string> under(const std::string& parentId, const std::string& project = "p1") {
        // Children point at their parent by client id, not row id, so the parent's client id is
        // looked up first; the top level is stored as ''.
        std::string cid = parentId.empty() ? "" : *noteClientID(v(), project, parentId);
        auto rows = v().db().query("SELECT id FROM notes WHERE project_id = ? AND parent_cid = ? ORDER BY sort_order",
                                   {project, cid});
        std::vector<std::string> out;
        for (const auto& r : *rows) out.push_back(r.text(0));
        return out;
    }
    // Sets a known updated_at and dirty flag so the next call's effect on both can be read back.
    void stamp(const std::string& id, int64_t at, int dirty) {
        ASSERT_TRUE(v().db().exec("UPDATE notes SET updated_at = ?, dirty = ? WHERE id = ?", {at, dirty, id}));
    }
};

// Names are compared trimmed and ignoring case within one project. A clash gets the next free
// number appended to the name as given.
TEST_F(NotesTest, NamesAreUniqueWithinTheProjectIgnoringCase) {
    auto a = add("Ideas"), b = add("Ideas"), c = add(" ideas ");
    EXPECT_EQ(a.name, "Ideas");
    EXPECT_EQ(b.name, "Ideas 2");
    EXPECT_EQ(c.name, "ideas 3"); // the number follows the name as given, trimmed
    EXPECT_EQ(add("Ideas", "", "p2").name, "Ideas"); // another project
    // A blank name becomes "Untitled", and the next blank name is numbered after it.
    EXPECT_EQ(add("  ").name, "Untitled");
    EXPECT_EQ(add("").name, "Untitled 2");

    struct Case {
        std::string id, to, name, error;
    } cases[] = {
        {c.id, "Ideas", "Ideas 3", ""},  // collides with Ideas and Ideas 2, leaves itself out
        {a.id, "IDEAS", "IDEAS", ""},    // its own name in other letters: no number
        {b.id, "  Plans  ", "Plans", ""},
        {b.id, " \t", "Plans", "a note needs a name"},
        {"missing", "X", "", "no such note"},
    };
    // The cases run in order and build on each other: b is renamed to "Plans" before the blank
    // rename is refused, so its name stays "Plans".
    for (const auto& k : cases) {
        auto r = updateNoteMeta(v(), k.id, k.to);
        if (k.error.empty()) {
            ASSERT_TRUE(r) << k.to << ": " << r.error().message();
            EXPECT_EQ(name(k.id), k.name) << k.to;
        } else {
            ASSERT_FALSE(r) << k.to;
            EXPECT_EQ(r.error().message(), k.error);
        }
    }
}

// A new page's order is one more than the largest order among its siblings, and the first page
// under a parent gets 1.
TEST_F(NotesTest, ANewPageGoesAfterItsSiblings) {
    auto top1 = add("One"), top2 = add("Two");
    EXPECT_EQ(top1.order, 1);
    EXPECT_EQ(top2.order, 2);
    auto child = add("Child", top1.id);
    EXPECT_EQ(child.order, 1); // the first page under a parent
    EXPECT_EQ(child.parentId, top1.id);
    ASSERT_TRUE(moveNote(v(), top2.id, "", 7.5));
    // After Two moves to order 7.5, the next top-level page gets 7.5 + 1 = 8.5.
    EXPECT_EQ(add("Three").order, 8.5);

    auto foreign = add("Elsewhere", "", "p2");
    // A parent from another project is refused as not found in this one.
    auto r = addNotePage(v(), "p1", foreign.id, "X", "", "", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no such page in this project");
}

// moveNote refuses a parent that is the page itself or any page below it, and ends its upward walk
// even when synced rows form a loop.
TEST_F(NotesTest, MovesKeepTheTreeATree) {
    auto a = add("A"), b = add("B", a.id), c = add("C", b.id), other = add("Other", "", "p2");
    struct Case {
        std::string id, parent, error;
    } cases[] = {
        {a.id, a.id, "a page cannot go inside itself"},
        {a.id, c.id, "a page cannot go inside one of its own pages"},
        {a.id, b.id, "a page cannot go inside one of its own pages"},
        {a.id, other.id, "no such page in this project"},
        {"missing", "", "no such note"},
        {c.id, "", ""},
        {c.id, a.id, ""},
    };
    // Every case moves to order 3; the last two put C at the top level and then back under A as
    // B's sibling.
    for (const auto& k : cases) {
        auto r = moveNote(v(), k.id, k.parent, 3);
        EXPECT_EQ(r ? "" : r.error().message(), k.error) << k.id << " -> " << k.parent;
    }
    // Under A: B (order 1) then C (order 3).
    EXPECT_EQ(under(a.id), (std::vector<std::string>{b.id, c.id}));
    EXPECT_EQ(order(c.id), 3); // exactly as given

    // Synced rows that already loop (X under Y, Y under X): the walk ends.
    auto x = add("X"), y = add("Y");
    ASSERT_TRUE(v().db().exec("UPDATE notes SET parent_cid = ? WHERE id = ?", {y.id, x.id}));
    ASSERT_TRUE(v().db().exec("UPDATE notes SET parent_cid = ? WHERE id = ?", {x.id, y.id}));
    // A is not part of the X-Y loop, so the move succeeds once the walk stops.
    EXPECT_TRUE(moveNote(v(), a.id, x.id, 1));
}

// Deleting a page without its pages moves its children to its parent, after every remaining
// sibling and in their old order.
TEST_F(NotesTest, DeletingAPageWithoutItsPagesMovesThemUpAfterItsSiblings) {
    auto top = add("Top"), sib1 = add("Sib1", top.id), page = add("Page", top.id), sib2 = add("Sib2", top.id);
    auto k1 = add("K1", page.id), k2 = add("K2", page.id);
    ASSERT_TRUE(moveNote(v(), k1.id, page.id, 5)); // K2 (1) before K1 (5)
    ASSERT_TRUE(deleteNotePage(v(), page.id, false));
    EXPECT_EQ(under(top.id), (std::vector<std::string>{sib1.id, sib2.id, k2.id, k1.id}));
    // Sib2 had order 3 under Top (Sib1 1, Page 2, Sib2 3), so K2 and K1 are renumbered to 4 and 5.
    EXPECT_EQ(order(k2.id), 4);
    EXPECT_EQ(order(k1.id), 5);
    // An empty name shows that the page's row is gone.
    EXPECT_EQ(name(page.id), "");

    auto r = deleteNotePage(v(), "missing", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no such note");
}

// Deleting with its pages removes the whole subtree and leaves one "note" tombstone per page; for
// pages added here the tombstone's client id equals the row id.
TEST_F(NotesTest, DeletingAPageWithItsPagesRemovesTheSubtreeWithTombstones) {
    auto top = add("Top"), a = add("A", top.id), b = add("B", a.id), keep = add("Keep");
    ASSERT_TRUE(deleteNotePage(v(), top.id, true));
    for (const auto& id : {top.id, a.id, b.id}) EXPECT_EQ(name(id), "") << id;
    EXPECT_EQ(name(keep.id), "Keep");
    auto stones = v().db().query("SELECT client_id, kind FROM tombstones ORDER BY client_id");
    ASSERT_TRUE(stones);
    std::vector<std::string> want{top.id, a.id, b.id}, got;
    // Sorted to match the query's ORDER BY client_id.
    std::sort(want.begin(), want.end());
    for (const auto& r : *stones) {
        got.push_back(r.text(0));
        EXPECT_EQ(r.text(1), "note");
    }
    EXPECT_EQ(got, want);
}

TEST_F(NotesTest, DeletingInALoopedTreeEnds) {
    auto x = add("X"), y = add("Y");
    ASSERT_TRUE(v().db().exec("UPDATE notes SET parent_cid = ? WHERE id = ?", {y.id, x.id}));
    ASSERT_TRUE(v().db().exec("UPDATE notes SET parent_cid = ? WHERE id = ?", {x.id, y.id}));
    // With X and Y each the other's parent, deleting X with its pages still returns and takes Y
    // too.
    ASSERT_TRUE(deleteNotePage(v(), x.id, true));
    EXPECT_EQ(name(y.id), "");

    // Without its pages: the child that is also the page's parent goes to the top level.
    auto p = add("P"), q = add("Q");
    ASSERT_TRUE(v().db().exec("UPDATE notes SET parent_cid = ? WHERE id = ?", {q.id, p.id}));
    ASSERT_TRUE(v().db().exec("UPDATE notes SET parent_cid = ? WHERE id = ?", {p.id, q.id}));
    ASSERT_TRUE(deleteNotePage(v(), p.id, false));
    EXPECT_EQ(field(q.id, "parent_cid"), "");
}

// Changes that sync mark the row dirty and move updated_at; pins touch neither.
TEST_F(NotesTest, WhatTravelsMarksTheRowAndPinsDoNot) {
    auto n = add("Note");
    struct Case {
        const char* what;
        std::function<Result<void>()> op;
        bool travels;
    } cases[] = {
        {"pin", [&] { return setNoteSticky(v(), n.id, "/work/a"); }, false},
        {"unpin by path", [&]() -> Result<void> { clearStickyForPath(v(), "/work/a"); return {}; }, false},
        {"icon", [&] { return setNoteIcon(v(), n.id, "rocket"); }, true},
        {"body", [&] { return saveNote(v(), n.id, "# Hello"); }, true},
        {"rename", [&] { return updateNoteMeta(v(), n.id, "Renamed"); }, true},
        {"move", [&] { return moveNote(v(), n.id, "", 4); }, true},
    };
    for (const auto& k : cases) {
        // Each case starts with updated_at 5 and a clean row, and the clock moves so that any new
        // stamp differs from 5.
        stamp(n.id, 5, 0);
        clock.advance(10s);
        ASSERT_TRUE(k.op()) << k.what;
        EXPECT_EQ(num(n.id, "dirty") == 1, k.travels) << k.what;
        EXPECT_EQ(num(n.id, "updated_at") != 5, k.travels) << k.what;
    }
    // The unpin by path cleared the pin set in the first case.
    EXPECT_EQ(field(n.id, "sticky_path"), "");
    EXPECT_EQ(*noteContent(v(), n.id), "# Hello");
    // The stored content is sealed: the column is not empty, yet it holds no plain "Hello".
    std::string sealed = field(n.id, "content");
    EXPECT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find("Hello"), std::string::npos);

    // Icons are capped at 64 characters: 64 passes and 65 is refused.
    EXPECT_TRUE(setNoteIcon(v(), n.id, std::string(64, 'i')));
    auto r = setNoteIcon(v(), n.id, std::string(65, 'i'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "that icon is not one Vesk knows");

    // Updates of a missing row change nothing and are no error; reading one is.
    EXPECT_TRUE(saveNote(v(), "missing", "x"));
    EXPECT_TRUE(setNoteIcon(v(), "missing", "x"));
    EXPECT_TRUE(setNoteSticky(v(), "missing", "/x"));
    EXPECT_EQ(noteContent(v(), "missing").error().message(), "no such note");
}

// listNotes puts the most recently updated note first and maps each parent_cid back to the
// parent's row id.
TEST_F(NotesTest, ListsJoinTheParentByClientID) {
    EXPECT_TRUE(listNotes(v(), "p1")->empty());
    auto parent = add("Parent"), child = add("Child", parent.id);
    clock.advance(5s);
    ASSERT_TRUE(saveNote(v(), parent.id, "newer"));
    auto list = *listNotes(v(), "p1");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, parent.id); // the most recently updated first
    EXPECT_EQ(list[1].parentId, parent.id);

    // The parent page deleted on another device: the child's parent is ''.
    ASSERT_TRUE(v().db().exec("DELETE FROM notes WHERE id = ?", {parent.id}));
    list = *listNotes(v(), "p1");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].parentId, "");

    // stickyNotes spans all projects but returns only pinned notes, so the unpinned note in p2 is
    // left out.
    ASSERT_TRUE(setNoteSticky(v(), child.id, "/work/a"));
    add("Loose", "", "p2");
    auto sticky = *stickyNotes(v());
    ASSERT_EQ(sticky.size(), 1u);
    EXPECT_EQ(sticky[0].stickyPath, "/work/a");
    // The full JSON form of an entry; parentId is "" because the parent row was deleted above.
    EXPECT_EQ(Json(sticky[0]).dump(),
              Json({{"id", child.id}, {"projectId", "p1"}, {"name", "Child"}, {"stickyPath", "/work/a"},
                    {"updatedAt", child.updatedAt}, {"createdAt", child.createdAt}, {"parentId", ""}, {"icon", ""},
                    {"order", 1.0}})
                  .dump());
}

// A sticky note is named by the last folder of its path, ignoring a trailing slash, then a middle
// dot and the local month, day and 24-hour time. TZ is pinned to UTC and restored afterwards so
// the expected times are fixed.
TEST(StickyNoteName, LastFolderAndLocalTime) {
    const char* was = getenv("TZ");
    std::string saved = was ? was : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // 2023-03-05 09:07:00 UTC
    EXPECT_EQ(stickyNoteName("/home/me/src/harbour/", 1678007220), "harbour \u00b7 Mar 5, 09:07");
    // 3 h 52 min after the first stamp, 09:07 becomes 12:59.
    EXPECT_EQ(stickyNoteName("/home/me/src/harbour", 1678007220 + 3 * 3600 + 52 * 60), "harbour \u00b7 Mar 5, 12:59");
    if (was) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// Runs the bound calls through a full App over a fake shell with one created project. Startup
// tasks are awaited before the project is created, and pending tasks are awaited before teardown.
class NotesBoundTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        ASSERT_TRUE(app.ServiceStartup());
        app.waitTasks();
        auto p = app.config->createProject("Harbour", "");
        ASSERT_TRUE(p);
        project = *p;
        ASSERT_TRUE(app.config->load()); // the Global project comes with the next load
    }
    void TearDown() override {
        app.waitTasks();
        TempHomeTest::TearDown();
    }
    // Bound functions are looked up by the FNV-1a 32-bit hash of "App." plus the name.
    Result<Json> call(const std::string& name, Json args) { return callBound(app, fnv1a32("App." + name), args); }
    Json ok(const std::string& name, Json args) {
        auto r = call(name, args);
        EXPECT_TRUE(r) << name << ": " << r.error().message();
        return r ? *r : Json();
    }

    test::FakeShell shell;
    App app{&shell};
    Project project;
};

// The page's round trip: add pages, save and read content, set an icon, move, rename, list, then
// delete a page with its pages and a loose note.
TEST_F(NotesBoundTest, ThePageEditsNotes) {
    Json page = ok("AddNotePage", {project.id, "", "Plans"});
    std::string id = page["id"];
    Json sub = ok("AddNotePage", {project.id, id, "Week 1"});
    EXPECT_EQ(sub["parentId"], id);
    ok("SaveNoteContent", {id, "# Plans\n\n- ship"});
    EXPECT_EQ(ok("GetNoteContent", {id}), "# Plans\n\n- ship");
    ok("SetNoteIcon", {id, "map"});
    ok("MoveNote", {sub["id"], "", 2.5});
    ok("UpdateNoteMeta", {id, "Roadmap"});
    Json list = ok("ListNotes", {project.id});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "Roadmap");
    EXPECT_EQ(list[0]["icon"], "map");
    EXPECT_EQ(list[1]["order"], 2.5);
    Json made = ok("AddNote", {project.id, "Scratch", "text", ""});
    EXPECT_EQ(ok("GetNoteContent", {made["id"]}), "text");
    ok("DeleteNotePage", {id, true});
    ok("DeleteNote", {made["id"]});
    // Only "Week 1" remains, because it had moved to the top level before "Plans" was deleted with
    // its pages.
    EXPECT_EQ(ok("ListNotes", {project.id}).size(), 1u);
    // A library error reaches the caller with its message intact.
    EXPECT_EQ(call("MoveNote", {sub["id"], sub["id"], 1}).error().message(), "a page cannot go inside itself");
}

// A sticky note for a path inside a project's repo goes to that project and is not local-only; any
// other path goes to the Global project with local_only set.
TEST_F(NotesBoundTest, StickyNotesLandInTheFolderProjectElseGlobalLocalOnly) {
    std::string repo = home() + "/src/harbour";
    ASSERT_TRUE(app.config->updateProject(project.id, [&](Project& p) -> Result<void> {
        p.repos = {repo};
        return {};
    }));
    Json inside = ok("CreateStickyNote", {repo + "/lib"});
    EXPECT_EQ(inside["projectId"], project.id);
    EXPECT_EQ(inside["stickyPath"], repo + "/lib");
    // The name starts with the last folder, "lib", followed by a middle dot.
    EXPECT_EQ(inside["name"].get<std::string>().rfind("lib \u00b7 ", 0), 0u) << inside["name"];
    Json outside = ok("CreateStickyNote", {"/tmp/elsewhere"});
    auto global = app.config->globalProject();
    ASSERT_TRUE(global);
    EXPECT_EQ(outside["projectId"], global->id);
    Vault& v = **app.needVault();
    auto local = [&](const Json& n) {
        return (*v.db().query("SELECT local_only FROM notes WHERE id = ?", {n["id"].get<std::string>()}))[0].integer(0);
    };
    EXPECT_EQ(local(inside), 0);
    EXPECT_EQ(local(outside), 1);
    EXPECT_EQ(ok("ListStickyNotes", Json::array()).size(), 2u);
    // Unpinning by path and clearing one note's sticky path together empty the list.
    ok("ClearStickyForPath", {"/tmp/elsewhere"});
    ok("SetNoteSticky", {inside["id"], ""});
    EXPECT_EQ(ok("ListStickyNotes", Json::array()).size(), 0u);
}

// With the vault dropped, every listed call fails with errVaultUnavailable, while
// ClearStickyForPath still succeeds.
TEST_F(NotesBoundTest, WithoutTheVaultEveryOperationButClearingPinsRefuses) {
    app.dropVault();
    const std::pair<const char*, Json> ops[] = {
        {"ListNotes", {"p"}},
        {"ListStickyNotes", Json::array()},
        {"GetNoteContent", {"i"}},
        {"SaveNoteContent", {"i", "c"}},
        {"AddNote", {"p", "n", "c", ""}},
        {"CreateStickyNote", {"/tmp"}},
        {"UpdateNoteMeta", {"i", "n"}},
        {"SetNoteSticky", {"i", "/tmp"}},
        {"DeleteNote", {"i"}},
        {"AddNotePage", {"p", "", "n"}},
        {"MoveNote", {"i", "", 1.0}},
        {"SetNoteIcon", {"i", "x"}},
        {"DeleteNotePage", {"i", false}},
    };
    for (const auto& [name, args] : ops) {
        auto r = call(name, args);
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().is(errVaultUnavailable)) << name << ": " << r.error().message();
    }
    EXPECT_TRUE(call("ClearStickyForPath", {"/tmp"}));
}

} // namespace

#!/usr/bin/env python3
"""The notes page and sticky notes in the real window: pages made and renamed in place (unique
names), text typed into the editor kept across a restart, pages dragged with the pointer (a drop
onto one of its own pages refused with the store's message), a parent deleted without its pages,
the editor's font size, and a sticky note stuck to a tab from the session's menu. Saves
screenshots in a light and a dark theme.

Usage (inside dbus-run-session): notes_e2e.py <vesk> <artifacts dir>
"""
import json, os, sqlite3, sys

from harness import CTRL, ELEMENT, ENTER, first_tab, harbour_project, main, unlock_keyring
from look_e2e import AXE, AXE_RUN, FAIL_RULES

THEMES = [("light", "vesk-crisp"), ("dark", "vesk")]

OPEN = """
const [page, done] = arguments;
if (!window.__veskPages) return done(false);
window.__veskPages.open(page);
done(true);
"""
CLICK = """
const [selector, text, scope, done] = arguments;
const root = scope ? document.querySelector(scope) : document;
if (!root) return done(false);
const el = [...root.querySelectorAll(selector)].find((e) =>
  !e.disabled && (e.textContent.trim() === text || e.getAttribute('aria-label') === text));
if (el) el.click();
done(!!el);
"""
# The tree's rows as "depth:name", in the order drawn.
ROWS = """
const done = arguments[0];
done([...document.querySelectorAll('.notes-row')].map((r) =>
  (r.style.paddingLeft.match(/\\((\\d+) \\*/) || [0, 0])[1] + ':' + (r.querySelector('.notes-row-name, .notes-row-rename').textContent || r.querySelector('input')?.value)));
"""
ROW = """
const [name, done] = arguments;
done([...document.querySelectorAll('.notes-row')].find((r) => r.querySelector('.notes-row-name')?.textContent === name) || null);
"""
DRAGGING = "const done = arguments[0]; done(!!document.querySelector('.notes-row.dragging'));"
# The drop zone the page marks on a row while a page is dragged over it.
DROP = """
const [name, done] = arguments;
const r = [...document.querySelectorAll('.notes-row')].find((r) => r.querySelector('.notes-row-name')?.textContent === name);
const m = r && r.className.match(/\\bdrop-(\\w+)/);
done(m ? m[1] : null);
"""
TITLE = "const done = arguments[0]; const t = document.querySelector('.notes-title'); done(t ? t.value : null);"
EDITOR_TEXT = "const done = arguments[0]; const e = document.querySelector('.notes-page-body .note-editor[data-ready] .note-editor-text'); done(e ? e.innerText : null);"
FONT = ("const done = arguments[0]; const e = document.querySelector('.note-editor-text');"
        " done([localStorage.getItem('vesk-editor-fs'), e ? getComputedStyle(e).fontSize : null]);")
STICKY = "const done = arguments[0]; done([...document.querySelectorAll('.sticky-column .sticky-note')].map((n) => n.querySelector('.sticky-note-name').textContent));"
THEME = ("const [theme, done] = arguments; localStorage.setItem('vesk-theme-mode', 'single');"
         " localStorage.setItem('vesk-theme', theme); window.__old = true; setTimeout(() => location.reload(), 20); done(true);")
RELOADED = ("const [theme, done] = arguments;"
            " done(!window.__old && document.readyState === 'complete' && document.documentElement.dataset.theme === theme);")


def before_start(run, vesk):
    keyring = unlock_keyring(run.env)  # the vault's key
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))
    run.env["SHELL"] = "/bin/bash"
    harbour_project(run, vesk)


def body(run, vesk, artifacts):
    d, check = run.d, run.check
    axe = open(AXE).read()

    def state():
        return json.loads(d.call("App.GetState")["ok"]) or []

    def open_notes(pid):
        d.wait("the notes page", lambda: d.script(OPEN, {"kind": "project", "project": pid, "page": "notes"}), 30)

    def click(selector, text, scope=None):
        d.wait(f"{text!r} to click", lambda: d.script(CLICK, selector, text, scope), 20)

    def keys(*ks):
        acts = [{"type": "keyDown", "value": k} for k in ks] + [{"type": "keyUp", "value": k} for k in reversed(ks)]
        d.s("POST", "/actions", {"actions": [{"type": "key", "id": "keys", "actions": acts}]})
        d.s("DELETE", "/actions")

    def type_text(text):
        acts = []
        for ch in text:
            acts += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
        d.s("POST", "/actions", {"actions": [{"type": "key", "id": "keys", "actions": acts}]})
        d.s("DELETE", "/actions")

    def notes(pid):
        return json.loads(d.call("App.ListNotes", pid)["ok"] or "[]")

    def rows():
        return d.script(ROWS)

    def row(name):
        return d.wait(f"the row {name}", lambda: d.script(ROW, name), 20)

    def pointer(*acts, release=True):
        d.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                              "actions": list(acts)}]})
        if release:
            d.s("DELETE", "/actions")

    def drag(name, onto, zone, dy=0):
        """Drags the row `name` by the pointer onto the row `onto`, dy pixels from its middle, and
        lets go once the page marks the drop `zone` there. Each step waits for the page, so a slow
        page does not lose the drop."""
        src = row(name)
        pointer({"type": "pointerMove", "origin": {ELEMENT: src[ELEMENT]}, "x": 0, "y": 0},
                {"type": "pointerDown", "button": 0},
                {"type": "pointerMove", "origin": "pointer", "x": 0, "y": 8, "duration": 100}, release=False)
        d.wait(f"{name} to be dragged", lambda: d.script(DRAGGING), 20)
        dst = row(onto)
        nudge = [0]

        def over():
            nudge[0] ^= 1  # a move to the same spot sends no event
            pointer({"type": "pointerMove", "origin": {ELEMENT: dst[ELEMENT]}, "x": nudge[0], "y": dy, "duration": 50},
                    release=False)
            return d.script(DROP, onto) == zone
        d.wait(f"{onto} to show the drop {zone}", over, 20)
        pointer({"type": "pointerUp", "button": 0})

    def find(what, using, value):
        return d.wait(what, lambda: d.s("POST", "/element", {"using": using, "value": value}), 20)

    def menu_item(text):
        item = find(f"the menu item {text!r}", "xpath", f"//*[@role='menuitem'][normalize-space()='{text}']")
        d.s("POST", f"/element/{item[ELEMENT]}/click", {})

    def row_menu(name, item):
        more = find(f"the menu of {name}", "css selector", f"button[aria-label='More for {name}']")
        d.s("POST", f"/element/{more[ELEMENT]}/click", {})
        menu_item(item)

    def new_page(name, inside=None):
        if inside:
            row_menu(inside, "New page inside")
        else:
            click("button", "New page", ".kit-page-header")
        d.wait("the new page's title", lambda: d.script(TITLE) == "Untitled", 20)
        d.wait("the title field to take the typing", lambda: d.script(
            "const done = arguments[0]; done(document.activeElement?.classList.contains('notes-title'));"), 10)
        type_text(name + ENTER)

    first_tab(d)  # the window's own tab in the home folder, before a page takes the pane
    ids = {p["name"]: p["id"] for p in state()}
    pid = ids["Harbour"]
    open_notes(pid)
    d.wait_text("the empty notes page", "Pages you write for this project")

    # Three pages named Ideas.
    for _ in range(3):
        new_page("Ideas")
        d.wait("the rename", lambda: "0:Untitled" not in rows(), 20)
    got = d.wait("three rows", lambda: (lambda r: r if len(r) == 3 else None)(rows()), 20)
    check(got == ["0:Ideas", "0:Ideas 2", "0:Ideas 3"], f"three pages named Ideas show as Ideas, Ideas 2, Ideas 3 ({got})")

    # Text typed into Ideas 2 is saved soon after typing stops.
    click(".notes-row-name", "Ideas 2")
    d.wait("Ideas 2 open", lambda: d.script(TITLE) == "Ideas 2", 20)
    editor = d.wait("the editor", lambda: d.s("POST", "/element", {"using": "css selector",
                                                                   "value": ".notes-page-body .note-editor[data-ready] .note-editor-text"}), 20)
    d.s("POST", f"/element/{editor[ELEMENT]}/click", {})
    type_text("Shipping list")
    ideas2 = next(n["id"] for n in notes(pid) if n["name"] == "Ideas 2")
    saved = d.wait("the saved body", lambda: "Shipping list" in (d.call("App.GetNoteContent", ideas2).get("ok") or ""), 20)
    check(bool(saved), "typed text is saved without leaving the page")

    # Pages inside Ideas; Ideas dragged onto its own child is refused with the store's message.
    new_page("Plan", inside="Ideas")
    new_page("Risks", inside="Ideas")
    got = d.wait("the children", lambda: (lambda r: r if len(r) == 5 and "1:Untitled" not in r else None)(rows()), 20)
    check(got == ["0:Ideas", "1:Plan", "1:Risks", "0:Ideas 2", "0:Ideas 3"], f"pages made inside a page show under it ({got})")
    drag("Ideas", "Plan", "inside")
    d.wait_text("the refusal", "A page cannot go inside one of its own pages", 20)
    check(True, "a page dragged onto its child shows \"a page cannot go inside one of its own pages\"")
    d.screenshot(artifacts, "notes-drop-refused.png")

    # A drag to the top edge of a row puts the page before it.
    drag("Ideas 3", "Ideas", "before", dy=-11)
    got = d.wait("Ideas 3 moved", lambda: (lambda r: r if r and r[0] == "0:Ideas 3" else None)(rows()), 20)
    check(got == ["0:Ideas 3", "0:Ideas", "1:Plan", "1:Risks", "0:Ideas 2"], f"a page dropped on a row's top edge goes before it ({got})")

    # Deleting Ideas but not its pages moves them up, in order, after its former siblings.
    row_menu("Ideas", "Delete…")
    d.wait_text("the question", "Delete Ideas?", 20)
    click("button", "Keep its pages", "[role=dialog]")
    got = d.wait("the pages moved up", lambda: (lambda r: r if len(r) == 4 else None)(rows()), 20)
    check(got == ["0:Ideas 3", "0:Ideas 2", "0:Plan", "0:Risks"], f"deleting a parent but not its pages moves them up in order ({got})")

    # The editor's font size: Ctrl++ stops at 20, on a page.
    click(".notes-row-name", "Ideas 2")
    d.wait("Ideas 2 open", lambda: d.script(TITLE) == "Ideas 2", 20)
    for _ in range(8):
        keys(CTRL, "+")
    font = d.wait("the font size", lambda: (lambda f: f if f[0] == "20" else None)(d.script(FONT)), 10)
    check(font == ["20", "20px"], f"Ctrl++ raises the editor's font up to 20 and no further ({font})")
    for _ in range(5):
        keys(CTRL, "-")
    d.wait("the smaller font", lambda: d.script(FONT) == ["15", "15px"], 10)
    d.screenshot(artifacts, "notes-page.png")

    # An icon from the picker.
    click("button", "Choose icon", ".notes-page-body")
    d.wait_text("the icon picker", "Icon of Ideas 2", 20)
    d.screenshot(artifacts, "notes-icons.png")
    click("button", "anchor", "[role=dialog]")
    icon = d.wait("the icon stored", lambda: next((n["icon"] for n in notes(pid) if n["name"] == "Ideas 2" and n["icon"]), None), 20)
    check(icon == "anchor", f"an icon picked for a page is stored by its name ({icon!r})")

    # A restart opens the last opened page, with its text.
    d.restart(vesk)
    tab = first_tab(d)  # restored
    open_notes(pid)
    d.wait("the last opened page", lambda: d.script(TITLE) == "Ideas 2", 30)
    text = d.wait("its text", lambda: d.script(EDITOR_TEXT), 30)
    check("Shipping list" in text, f"typed text survives a restart, and the last page opens again ({text!r})")

    # A sticky note from the first tab's menu (its folder, the home folder, is in no project).

    def session_row():
        click("button", "Sessions")
        return d.wait("the session's row", lambda: d.s(
            "POST", "/element", {"using": "css selector", "value": f".side .session[data-session='{tab}']"}), 20)

    pointer({"type": "pointerMove", "origin": {ELEMENT: session_row()[ELEMENT]}, "x": 0, "y": 0},
            {"type": "pointerDown", "button": 2}, {"type": "pointerUp", "button": 2})
    menu_item("Stick a note")
    stuck = d.wait("the sticky note beside the tab", lambda: d.script(STICKY), 20)
    check(len(stuck) == 1 and stuck[0].startswith(os.path.basename(run.home) + " · "),
          f"a sticky note from a tab's menu shows beside it, named after the folder ({stuck})")
    sticky = json.loads(d.call("App.ListStickyNotes")["ok"] or "[]")
    global_id = next(p["id"] for p in state() if p["global"])
    check(len(sticky) == 1 and sticky[0]["projectId"] == global_id and sticky[0]["stickyPath"] == run.home,
          f"a sticky note for a folder outside every project lands in Global ({sticky})")
    db = sqlite3.connect(os.path.join(run.data, "vault.db"))
    local = db.execute("SELECT local_only FROM notes WHERE id = ?", (sticky[0]["id"] if sticky else "",)).fetchone()
    db.close()
    check(local == (1,), f"that sticky note is local-only ({local})")
    for kind, theme in THEMES:
        d.script(THEME, theme)
        d.wait("the page after the theme change", lambda: d.script(RELOADED, theme), 30)
        d.s("POST", f"/element/{session_row()[ELEMENT]}/click", {})
        d.wait("the sticky note after the reload", lambda: d.script(STICKY), 30)
        d.screenshot(artifacts, f"notes-sticky-{kind}.png")
        open_notes(pid)
        d.wait("the open page", lambda: d.script(TITLE) == "Ideas 2", 30)
        d.screenshot(artifacts, f"notes-{kind}.png")
        # the page with its tree and the sticky note beside the tab, as the look check does
        d.s("POST", "/execute/sync", {"script": axe + "\nreturn true;", "args": []})
        bad = [v for v in d.script(AXE_RUN) if v["id"] in FAIL_RULES or v["id"] == "axe-failed"]
        check(not bad, f"the notes page and the sticky note in {theme}: no contrast or naming problems" +
              "".join(f"\n    {v['id']}: {v['help']}\n      " + "\n      ".join(v["nodes"]) for v in bad))

    # Unpinned, it leaves the tab and stays a note of Global.
    d.s("POST", f"/element/{session_row()[ELEMENT]}/click", {})
    click("button", f"Unpin {stuck[0]}", ".sticky-column")
    d.wait("the sticky note gone", lambda: d.script(STICKY) == [], 20)
    left = [n for n in notes(global_id) if n["name"] == stuck[0]]
    check(len(left) == 1 and left[0]["stickyPath"] == "", f"an unpinned sticky note stays a note of its project ({left})")


if __name__ == "__main__":
    main(body, lambda run: before_start(run, sys.argv[1]))

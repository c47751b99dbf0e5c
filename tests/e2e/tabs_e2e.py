#!/usr/bin/env python3
"""A tab's view in the real window: it survives moves between panes and the zoom without
recording its commands twice; Ctrl+R opens the command history, which types or runs a command;
the shell's folder titles the tab; a long command that ends unseen marks its tab; the clipboard
keys and the Alt wheel. Saves screenshots of the history and of the marked tab.

Usage (inside dbus-run-session): tabs_e2e.py <vesk> <artifacts dir>
"""
import os, sqlite3, time

from harness import ALT, CTRL, ELEMENT, ENTER, NULL, SHIFT, Tab, main, unlock_keyring

MARKED = "printf '\\033]133;A\\007\\033]633;E;{0}\\007\\033]133;C\\007'; {0}; printf '\\033]133;D;%s\\007' $?"
JS = "const done = arguments[arguments.length - 1];"


def before_start(run):
    run.env["SHELL"] = "/bin/bash"
    keyring = unlock_keyring(run.env)  # the command history lives in the vault
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))


def history_rows(run, like):
    db = sqlite3.connect(f"file:{os.path.join(run.data, 'vault.db')}?mode=ro", uri=True)
    try:
        return db.execute("SELECT cmd FROM command_history WHERE cmd LIKE ? ORDER BY ran_at", (like,)).fetchall()
    finally:
        db.close()


def body(run, vesk, artifacts):
    d, check = run.d, run.check
    tab = Tab(run)
    last = lambda: [l for l in tab.lines() if l.strip()][-1]
    js = lambda code, *args: d.script(JS + code, *args)
    d.wait("the sessions mode", lambda: js("const b = [...document.querySelectorAll('.mode-switch button')]"
                                           ".find((e) => e.textContent === 'Sessions'); b && b.click(); done(!!b);"))

    # Three marked commands, then the tab moves to other panes and back and is zoomed.
    for word in ("first", "second", "third"):
        tab.keys(MARKED.format(f"echo {word}") + ENTER)
        tab.shows(f"echo {word}", lambda t, w=word: w in t.split("\n"))
    d.wait("three history rows", lambda: len(history_rows(run, "echo %")) == 3, 30)
    js("document.querySelector(`.term-view[data-session='${arguments[0]}']`).dataset.probe = 'kept'; done(true);", tab.id)
    row = f".session[data-session='{tab.id}']"
    # Where the view is: its pane's id, and the panes on show.
    where = lambda: js("const v = document.querySelector(`.term-view[data-session='${arguments[0]}']`);"
                       " const p = v && v.closest('[data-pane]');"
                       " done({pane: p ? p.dataset.pane : null, panes: document.querySelectorAll('[data-pane]').length,"
                       " zoomed: !!document.querySelector('[aria-label=\"Show every pane\"]')});", tab.id)
    for i in range(2):  # Alt-click: the tab moves to a new split
        before = where()["pane"]
        js(f"document.querySelector(\"{row}\").dispatchEvent(new MouseEvent('click', {{bubbles: true, altKey: true}})); done(true);")
        try:
            moved = d.wait(f"move {i + 1}", lambda: (lambda w: w if w["pane"] not in (None, before) and w["panes"] >= 2 else None)(where()), 10)
        except AssertionError as e:
            moved = None
            print(e, flush=True)
        check(moved is not None, f"Alt-click moves the tab to a new pane (move {i + 1}: {moved or where()})")
    panes = where()["panes"]
    tab.keys(CTRL + SHIFT + ENTER + NULL)  # the zoom
    try:
        zoomed = d.wait("the zoom", lambda: (lambda w: w if w["zoomed"] and w["panes"] == 1 and w["pane"] else None)(where()), 10)
    except AssertionError as e:
        zoomed = None
        print(e, flush=True)
    check(zoomed is not None, f"the zoom shows the tab's pane alone ({zoomed or where()})")
    tab.keys(CTRL + SHIFT + ENTER + NULL)  # and back
    try:
        back = d.wait("every pane again", lambda: (lambda w: w if not w["zoomed"] and w["panes"] == panes else None)(where()), 10)
    except AssertionError as e:
        back = None
        print(e, flush=True)
    check(back is not None, f"the zoom again shows every pane ({back or where()})")
    kept = js("const v = document.querySelector(`.term-view[data-session='${arguments[0]}']`); done(v && v.dataset.probe);", tab.id)
    check(kept == "kept", f"the tab keeps one view through moves and the zoom ({kept})")
    rows = history_rows(run, "echo %")
    check(len(rows) == 3, f"the history holds three rows, not one more per move ({rows})")

    # The command history: Enter types the command, Ctrl+Enter runs it.
    tab.keys(CTRL + "r" + NULL)
    listed = d.wait("the command history", lambda: js(
        "done([...document.querySelectorAll('.term-history [role=option] .cmd')].map((e) => e.textContent));"), 15)
    check(listed[:3] == ["echo third", "echo second", "echo first"], f"Ctrl+R lists the commands, newest first ({listed})")
    d.screenshot(artifacts, "terminal-history.png")
    field = d.s("POST", "/element", {"using": "css selector", "value": ".term-history input"})
    d.s("POST", f"/element/{field[ELEMENT]}/value", {"text": "seco"})
    d.wait("the filtered history", lambda: js(
        "const o = [...document.querySelectorAll('.term-history [role=option] .cmd')].map((e) => e.textContent);"
        " done(o.length === 1 && o[0] === 'echo second');"), 15)
    d.s("POST", f"/element/{field[ELEMENT]}/value", {"text": ENTER})
    check(tab.shows("the typed command", lambda t: t.rstrip().endswith("echo second")) and
          not js("done(!!document.querySelector('.term-history'));"),
          "Enter types the chosen command without running it and closes the history")
    tab.keys(CTRL + "u" + NULL)
    tab.shows("the line cleared", lambda t: not [l for l in t.split("\n") if l.strip()][-1].rstrip().endswith("echo second"))
    tab.keys(CTRL + "r" + NULL)
    field = d.wait("the command history again", lambda: d.s("POST", "/element", {"using": "css selector", "value": ".term-history input"}), 15)
    d.s("POST", f"/element/{field[ELEMENT]}/value", {"text": "first"})
    d.wait("the history filtered to the first command", lambda: js(
        "const o = [...document.querySelectorAll('.term-history [role=option] .cmd')].map((e) => e.textContent);"
        " done(o.length === 1 && o[0] === 'echo first');"), 15)
    d.s("POST", f"/element/{field[ELEMENT]}/value", {"text": CTRL + ENTER + NULL})
    check(tab.shows("the command run", lambda t: t.split("\n").count("first") == 2), "Ctrl+Enter runs the chosen command")

    # The shell's folder titles the tab.
    tab.keys("printf '\\033]7;file://localhost/tmp\\007'" + ENTER)
    name = lambda: js(f"const e = document.querySelector(\"{row} .session-name\"); done(e && e.textContent);")
    d.wait("the tab's new title", lambda: name() == "tmp", 15)
    check(name() == "tmp", "the folder the shell reports titles the tab")

    # The clipboard keys.
    tab.keys("echo copy-me" + ENTER)
    tab.shows("copy-me", lambda t: "copy-me" in t.split("\n"))
    clip = lambda: d.script("const done = arguments[0]; navigator.clipboard.readText().then(done, (e) => done('error: ' + e));")
    setclip = lambda text: d.script("const [t, done] = arguments; navigator.clipboard.writeText(t).then(() => done(true), () => done(false));", text)
    sel = lambda: d.script("const [id, done] = arguments; done(window.__veskTerminals.selection(id));", tab.id)
    select = lambda: d.script("const [id, done] = arguments; done(window.__veskTerminals.select(id, 'copy-me'));", tab.id)
    setclip("nothing")
    select()
    tab.keys(CTRL + SHIFT + "c" + NULL)
    check(d.wait("the copy", lambda: clip() == "copy-me", 10) and sel() == "copy-me",
          "Ctrl+Shift+C copies the selection and keeps it")
    setclip("nothing")
    select()
    tab.keys(CTRL + "c" + NULL)
    # Keys reach the shell in order: once a marker typed after it shows, whatever Ctrl+C sent has too.
    tab.keys("#after-copy")
    tab.shows("the marker typed after Ctrl+C", lambda t: t.rstrip().endswith("#after-copy"))
    check(d.wait("the copy", lambda: clip() == "copy-me", 10) and sel() == "" and "^C" not in tab.text(),
          "Ctrl+C with a selection copies it, clears it and does not interrupt")
    tab.keys(CTRL + "u" + NULL)
    tab.shows("the line cleared", lambda t: not t.rstrip().endswith("#after-copy"))
    tab.keys(CTRL + "c" + NULL)
    check(tab.shows("the interrupt", lambda t: "^C" in t, 10), "Ctrl+C without a selection goes to the shell")
    tab.keys(CTRL + SHIFT + "v" + NULL)
    check(tab.shows("the paste", lambda t: t.rstrip().endswith("copy-me") and not t.rstrip().endswith("echo copy-me"), 10),
          "Ctrl+Shift+V pastes the clipboard at the prompt")
    tab.keys(CTRL + "u" + NULL)

    # The Alt wheel: arrow keys (the default) recall the last command; "scroll" leaves the line alone.
    wheel = ("const [id, done] = arguments; document.querySelector(`.term-view[data-session='${id}'] .xterm-screen`)"
             ".dispatchEvent(new WheelEvent('wheel', {deltaY: -40, deltaMode: 0, altKey: true, bubbles: true, cancelable: true}));"
             " done(true);")
    tab.keys("echo wheel-up" + ENTER)
    tab.shows("wheel-up", lambda t: "wheel-up" in t.split("\n"))
    d.script(wheel, tab.id)
    check(tab.shows("the recalled command", lambda t: t.rstrip().endswith("echo wheel-up"), 10), "Alt with the wheel sends arrow keys")
    tab.keys(CTRL + "u" + NULL)
    js("localStorage.setItem('vesk-term-alt-wheel', 'scroll'); done(true);")
    tab.shows("the line cleared", lambda t: not t.rstrip().endswith("echo wheel-up"))
    d.script(wheel, tab.id)
    # A marker typed after the wheel shows once whatever the wheel sent has reached the shell.
    tab.keys("#after-wheel")
    tab.shows("the marker typed after the wheel", lambda t: t.rstrip().endswith("#after-wheel"))
    check(not last().rstrip().endswith("echo wheel-up#after-wheel"),
          f"set to scroll, Alt with the wheel sends nothing ({last()!r})")
    tab.keys(CTRL + "u" + NULL)

    # A long command finishing in a tab that is not shown marks it.
    # It runs 12 s at least and ends only once the other tab shows, however slow the machine.
    go = os.path.join(run.home, "go")
    tab.keys(MARKED.format(f"sleep 12.5; until [ -e {go} ]; do sleep 0.1; done") + ENTER)
    tab.keys(CTRL + ALT + SHIFT + "t" + NULL)  # a new tab takes the pane (Ctrl+Shift+T is a new worktree)
    d.wait("a second tab", lambda: len(d.script("const done = arguments[0]; done(window.__veskTerminals.ids());")) == 2, 30)
    d.wait("the first tab out of view", lambda: js(
        f"const v = document.querySelector(`.term-view[data-session='{tab.id}']`); done(!v || getComputedStyle(v).visibility === 'hidden');"), 30)
    open(go, "w").close()
    attention = lambda: js(f"const e = document.querySelector(\"{row}\"); done(e && e.dataset.attention === 'true');")
    try:
        d.wait("the attention mark", attention, 30)
    except AssertionError:
        pass
    check(attention(), f"a long command that finished unseen marks its tab ({history_rows(run, 'sleep%')})")
    d.screenshot(artifacts, "terminal-attention.png")
    js(f"document.querySelector(\"{row}\").click(); done(true);")
    d.wait("the mark to go", lambda: not attention(), 10)
    check(not attention(), "showing the tab clears its mark")


if __name__ == "__main__":
    main(body, before_start)

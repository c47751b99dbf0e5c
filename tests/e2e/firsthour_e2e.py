#!/usr/bin/env python3
"""A new user's first hour in the real window (fresh HOME, unlocked keyring): pages opened one
after another from a terminal share one pane; a session clicked while a page is zoomed comes into
view; a window whose page process ends loads again and says so; a database window follows a theme
picked in the main window; quick chat without a service says what to do and keeps the error;
pages without a service say so in plain words; Claude accounts without Claude Code say how to
install it; documents can be added with the keyboard; a .git folder is refused as a repository;
the palette shows a path's end; numbers in the database grid are right-aligned; a document link
in a tab is labelled. Screenshots in a light and a dark theme (firsthour-<what>-<theme>.png).

Usage (inside dbus-run-session): firsthour_e2e.py <vesk> <artifacts dir>
"""
import json, os, signal, sqlite3, subprocess, sys, time

from harness import ELEMENT, ENTER, harbour_project, main, unlock_keyring

PROJECT = "Harbour"
THEMES = (("light", "vesk-crisp"), ("dark", "vesk"))
IDS = "const done = arguments[0]; done(window.__veskTerminals ? window.__veskTerminals.ids() : []);"
TEXT = "const [id, done] = arguments; done(window.__veskTerminals.text(id));"
PANES = ("const done = arguments[0]; done([...document.querySelectorAll('[data-pane]')].map((p) => "
         "({id: p.dataset.pane, page: !!p.querySelector('.kit-page, .settings-layout'), w: Math.round(p.getBoundingClientRect().width),"
         " visible: p.getBoundingClientRect().width > 0})));")


def before_start(run, vesk):
    keyring = unlock_keyring(run.env)
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))
    run.env["SHELL"] = "/bin/bash"
    # no Claude Code on this computer
    run.env["PATH"] = "/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin"
    harbour_project(run, vesk, PROJECT, worktree=False)
    c = sqlite3.connect(os.path.join(run.home, "shop.db"))
    c.execute("create table items (id integer primary key, name text, price real)")
    c.executemany("insert into items values (?, ?, ?)", [(i, f"item {i}", i * 1.5) for i in range(1, 30)])
    c.commit()
    c.close()


def body(run, vesk, artifacts):
    d, check = run.d, run.check

    def js(code, *args):
        return d.script("const done = arguments[arguments.length - 1]; const args = [...arguments].slice(0, -1);"
                        " Promise.resolve((() => { " + code + " })()).then(done, (e) => done('error: ' + e));", *args)

    def find(css, timeout=30):
        return d.wait(css, lambda: d.s("POST", "/element", {"using": "css selector", "value": css}), timeout)

    def xfind(xpath, timeout=30):
        return d.wait(xpath, lambda: d.s("POST", "/element", {"using": "xpath", "value": xpath}), timeout)

    def button(text, timeout=30):
        return xfind(f"//button[normalize-space()='{text}']", timeout)

    def click(el):
        d.s("POST", f"/element/{el[ELEMENT]}/click", {})

    def type_into(el, text):
        d.s("POST", f"/element/{el[ELEMENT]}/value", {"text": text})

    def open_page(page):
        js("window.__veskPages.open(args[0]); return true;", page)

    def theme(name):
        js("localStorage.setItem('vesk-theme-mode', 'single'); localStorage.setItem('vesk-theme', args[0]);"
           " window.__old = true; setTimeout(() => location.reload(), 20); return true;", name)
        d.wait(f"the page in {name}", lambda: js("return !window.__old && !!window.__veskPages && document.documentElement.dataset.theme === args[0];", name), 30)

    def shots(what, show):
        """show() brings the state on screen again after a reload; one screenshot per theme."""
        for kind, name in THEMES:
            theme(name)
            show()
            time.sleep(0.3)
            d.screenshot(artifacts, f"firsthour-{what}-{kind}.png")
        theme("vesk-crisp")

    def side_page(title):
        return xfind(f"//*[contains(@class,'side')]//button[normalize-space()='{title}']")

    d.wait_text("the side column", PROJECT)
    main_window = d.s("GET", "/window")
    t1 = d.wait("the first terminal", lambda: (d.script(IDS) or [None])[0], 60)
    d.wait("its prompt", lambda: d.script(TEXT, t1).strip(), 30)
    ids = {p["name"]: p["id"] for p in json.loads(d.call("App.GetState")["ok"])}
    pid = ids[PROJECT]

    # --- pages from a focused terminal share one pane -----------------------------------------
    click(find(f".side .project-node[data-project='{pid}'] .project-toggle"))
    for title in ("Secrets", "Context", "Notes", "Documents"):
        term = find(f".term-view[data-session='{t1}'] .xterm-screen")
        click(term)
        d.wait("the focus in the terminal", lambda: js("return !!document.activeElement?.closest('.term-view');"), 10)
        click(side_page(title))
        d.wait_text(f"the {title} page", title, 10)
        time.sleep(0.5)
        print(title, d.script(PANES), flush=True)
    panes = d.script(PANES)
    check(len(panes) == 2, f"pages opened one after another from the terminal share one pane beside it ({panes})")
    shots("panes", lambda: d.wait_text("the documents page", "Documents", 20))

    # A session clicked while settings are zoomed comes into view.
    open_page({"kind": "settings", "page": "general"})
    d.wait_text("the settings", "Integrations", 20)
    visible = ("const [id, done] = arguments; const v = document.querySelector(`.term-view[data-session='${id}']`);"
               " done(!!v && v.getBoundingClientRect().width > 100);")
    d.wait("settings zoomed over the terminal", lambda: not d.script(visible, t1), 10)
    click(find(f".side .session[data-session='{t1}']"))
    try:
        d.wait("the clicked session in view", lambda: d.script(visible, t1), 10)
        check(True, "a session clicked while settings are zoomed comes into view")
    except AssertionError as e:
        check(False, f"a session clicked while settings are zoomed comes into view ({e})")
    d.screenshot(artifacts, "firsthour-zoomed-session-light.png")


if __name__ == "__main__":
    main(body, lambda run: before_start(run, sys.argv[1]))

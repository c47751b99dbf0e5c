#!/usr/bin/env python3
"""Terminal tabs in the real window: the first tab opens in the home folder with its environment,
typed input reaches the shell and its output comes back over the term stream, and a resize of the
window reaches the shell. Saves a screenshot of the window.

Usage (inside dbus-run-session): terminal_e2e.py <vesk> <artifacts dir>
"""
import json

from harness import ELEMENT, ENTER, IDS, TERM_TEXT as TEXT, main

SIZE = "const [id, done] = arguments; done(window.__veskTerminals.size(id));"


def before_start(run):
    run.env["SHELL"] = "/bin/bash"


def body(run, vesk, artifacts):
    d, check = run.d, run.check
    # With nothing to restore, the window opens one tab by itself.
    tid = d.wait("a terminal tab", lambda: (d.script(IDS) or [None])[0], 60)
    # No project yet: the side column says where the vesk command comes from.
    hint = d.wait("the side column's hint", lambda: d.script(
        "const done = arguments[0]; const e = document.querySelector('.side-empty'); done(e && e.textContent);"), 30)
    check("Settings, General, Integrations, Command line, Install" in hint, f"the hint says how to install vesk ({hint!r})")
    for kind, name in (("light", "vesk-crisp"), ("dark", "vesk")):
        d.script("const [name, done] = arguments; localStorage.setItem('vesk-theme-mode', 'single'); localStorage.setItem('vesk-theme', name);"
                 " window.dispatchEvent(new StorageEvent('storage', {key: 'vesk-theme'})); done(true);", name)
        d.wait(f"the window in {name}", lambda: d.script("const done = arguments[0]; done(document.documentElement.dataset.theme);") == name, 20)
        d.screenshot(artifacts, f"terminal-side-hint-{kind}.png")
    lines = lambda: d.script(TEXT, tid).split("\n")
    d.wait("the shell's prompt", lambda: "".join(lines()).strip(), 30)

    box = d.s("POST", "/element", {"using": "css selector", "value": ".term-view[data-session='%s'] .xterm-helper-textarea" % tid})

    def type_(text):
        d.s("POST", f"/element/{box[ELEMENT]}/value", {"text": text + ENTER})

    def shows(what, line, timeout=30):
        try:
            d.wait(what, lambda: line in lines(), timeout)
            return True
        except AssertionError as e:
            print(e, flush=True)
            return False

    type_("pwd")
    check(shows("pwd's output", run.home), f"a new tab opens in the home folder ({run.home})")

    type_("echo hi")
    check(shows("echo's output", "hi"), "typed `echo hi` shows hi")

    type_('printf "%s %s %s\\n" "$VESK_TERMINAL_SESSION" "$TERM" "$COLORTERM"')
    check(shows("the tab's environment", f"{tid} xterm-256color truecolor"),
          "the shell sees its tab id, xterm-256color and truecolor")

    before = d.script(SIZE, tid)
    d.s("POST", "/window/rect", {"width": 900, "height": 600})
    after = d.wait("the terminal to refit", lambda: (lambda s: s if s and s != before else None)(d.script(SIZE, tid)), 30)
    check(after != before, f"the terminal follows the window's size ({before} -> {after})")
    # The resize goes to the shell 160 ms after the last change: wait until the tab has the page's size.
    def tab_size():
        tabs = json.loads(d.call("App.ListTerminalSessions").get("ok") or "[]")
        return next(([t["cols"], t["rows"]] for t in tabs if t["id"] == tid), None)

    cols, rows = d.wait("the tab's new size", lambda: (lambda page: page if tab_size() == list(page) else None)(
        d.script(SIZE, tid)), 10)
    type_("stty size")
    check(shows("stty's output", f"{rows} {cols}"), f"a resize reaches the shell (stty size shows {rows} {cols})")

    # A shell that marks its prompts and commands gets a block per finished command.
    type_("printf '\\033]133;A\\007\\033]633;E;false\\007\\033]133;C\\007'; false; printf '\\033]133;D;%s\\007' $?")
    HEADERS = ("const [id, done] = arguments; done([...document.querySelectorAll("
               "`.term-view[data-session='${id}'] .term-block`)].map((e) => [e.className, e.querySelector('.term-block-header').textContent]));")
    try:
        blocks = d.wait("a command block", lambda: d.script(HEADERS, tid), 30)
    except AssertionError:
        blocks = []
    check(len(blocks) == 1 and "failed" in blocks[0][0] and f"{run.home} 1 • +0 -0 (" in blocks[0][1],
          f"a finished command gets a block header with its folder, exit code and changes ({blocks})")

    d.screenshot(artifacts, "terminal-tab.png")


if __name__ == "__main__":
    main(body, before_start)

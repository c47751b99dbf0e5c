#!/usr/bin/env python3
"""Where the keyboard focus goes in the real window: Escape closes the palette, the find bar, the
session menu and the New project and New worktree dialogs, and the focus goes back to where it
was; after a pane switch typed text reaches the highlighted pane; settings opened from a terminal
get the whole pane area, also at the minimum window size. Then a table of action -> focused element
(the first-start question, a created context file, Enter in a note's title, quick chat, the
questions that delete), each row checked and printed. Saves a screenshot of each state.

Usage (inside dbus-run-session): focus_e2e.py <vesk> <artifacts dir>
"""
import json, os, subprocess, sys

from harness import harbour_project, main, unlock_keyring

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
CTRL, SHIFT, ALT, ESC, ENTER = "\ue009", "\ue008", "\ue00a", "\ue00c", "\ue007"
PROJECT = "Harbour"

IDS = "const done = arguments[0]; done(window.__veskTerminals ? window.__veskTerminals.ids() : []);"
TEXT = "const [id, done] = arguments; done(window.__veskTerminals.text(id));"
# Where the focus is: the terminal it is in, the pane, and the element.
ACTIVE = """
const done = arguments[0];
const a = document.activeElement;
const view = a && a.closest('.term-view');
done({session: view ? view.dataset.session : null, pane: a && a.closest('[data-pane]') ? a.closest('[data-pane]').dataset.pane : null,
      tag: a ? a.tagName : null, text: a ? (a.textContent || '').trim().slice(0, 40) : '', body: a === document.body});
"""
FOCUSED_PANE_SESSION = ("const done = arguments[0]; const p = document.querySelector('.pane.focused [data-session]');"
                        " done(p ? p.dataset.session : null);")
OPEN_DIALOG = "const done = arguments[0]; const d = document.querySelector('[role=dialog]'); done(d ? d.textContent.slice(0, 60) : null);"
OPEN_MENU = "const done = arguments[0]; done(!!document.querySelector('[role=menu]'));"
SIDEWAYS = """
const done = arguments[0];
const out = [];
for (const el of [document.scrollingElement, ...document.querySelectorAll('.kit-page-scroll, .pane-body, .settings-layout')])
  if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'hidden') out.push(el.className || el.tagName);
done(out);
"""
WIDTHS = ("const done = arguments[0]; const s = document.querySelector('.settings-layout'); const a = document.querySelector('.pane-area');"
          " done(s && a ? [s.getBoundingClientRect().width, a.getBoundingClientRect().width] : null);")


def before_start(run, vesk):
    run.env["SHELL"] = "/bin/bash"
    keyring = unlock_keyring(run.env)
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))
    repo = harbour_project(run, vesk, PROJECT, worktree=False)
    subprocess.run([os.path.abspath(vesk), "add-secret", "OLD_TOKEN", "-v", "tok_0000000000"], cwd=repo, env=run.env,
                   timeout=60, check=True, stdout=subprocess.DEVNULL)
    # the first-start question is asked this time
    os.remove(os.path.join(run.data, "telemetry.json"))


def body(run, vesk, artifacts):
    d, check = run.d, run.check

    def press(*keys):
        acts = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
        d.s("POST", "/actions", {"actions": [{"type": "key", "id": "keys", "actions": acts}]})
        d.s("DELETE", "/actions")

    def type_here(text):
        el = d.s("GET", "/element/active")
        d.s("POST", f"/element/{el[ELEMENT]}/value", {"text": text})

    def button(text):
        return d.wait(f"the {text} button", lambda: d.s(
            "POST", "/element", {"using": "xpath", "value": f"//button[normalize-space()='{text}']"}), 30)

    def click(el):
        d.s("POST", f"/element/{el[ELEMENT]}/click", {})

    def active():
        return d.script(ACTIVE)

    def gone(what, script):
        try:
            d.wait(what + " to close", lambda: not d.script(script), 10)
            return True
        except AssertionError:
            return False

    def terminal_shows(tid, needle):
        try:
            d.wait(f"{needle} in {tid}", lambda: needle in d.script(TEXT, tid), 20)
            return True
        except AssertionError:
            return False

    # The focus table: what each action leaves focused, checked and printed at the end.
    table = []

    def record(action, expected, got, ok):
        table.append((action, expected, got, ok))
        check(ok, f"focus after {action}: {expected} ({got})")

    # With nothing to restore, the window opens its first tab by itself; the first-start question
    # comes over it with neither answer looking preselected, the focus on the one that sends nothing.
    t1 = d.wait("the first terminal", lambda: (d.script(IDS) or [None])[0], 60)
    d.wait("its prompt", lambda: d.script(TEXT, t1).strip(), 30)
    d.wait("the first-start question", lambda: "Share anonymous usage data?" in (d.script(OPEN_DIALOG) or ""), 30)
    answers = d.script("const done = arguments[0]; done([...document.querySelectorAll('[role=dialog] button')]"
                       ".filter((b) => /^(Share|Don't share)$/.test(b.textContent.trim())).map((b) => b.className));")
    a = active()
    record("the first-start question opens", "Don't share", a["text"], a["text"] == "Don't share")
    check(len(answers) == 2 and answers[0] == answers[1], f"neither answer looks like the default ({answers})")
    d.screenshot(artifacts, "focus-first-start.png")
    click(d.wait("the Don't share button", lambda: d.s(
        "POST", "/element", {"using": "xpath", "value": "//button[normalize-space()=\"Don't share\"]"}), 10))
    gone("the first-start question", OPEN_DIALOG)
    try:
        d.wait("the focus in the terminal", lambda: active()["session"] == t1, 10)
    except AssertionError:
        pass
    a = active()
    record("Don't share on the first-start question", "the terminal", a, a["session"] == t1)

    # The palette: Escape closes it and the focus goes back to the terminal it came from.
    press(CTRL, SHIFT, "k")
    d.wait("the palette", lambda: d.script(OPEN_DIALOG) is not None, 10)
    d.screenshot(artifacts, "focus-palette.png")
    press(ESC)
    check(gone("the palette", OPEN_DIALOG), "Escape closes the palette")
    a = d.wait("the focus after the palette", lambda: (lambda x: x if not x["body"] else None)(active()), 5)
    check(a["session"] == t1, f"after the palette the focus is back in the terminal ({a})")

    # Two panes: a pane switch moves the keyboard focus with the highlight.
    press(CTRL, SHIFT, "d")
    t2 = d.wait("the second terminal", lambda: next((x for x in d.script(IDS) if x != t1), None), 60)
    d.wait("its prompt", lambda: d.script(TEXT, t2).strip(), 30)
    d.wait("the focus in the new pane", lambda: active()["session"] == t2, 10)
    press(CTRL, ALT, SHIFT, "[")  # the previous pane, from inside a terminal
    d.wait("the highlight on the first pane", lambda: d.script(FOCUSED_PANE_SESSION) == t1, 10)
    check(active()["session"] == t1, f"after Ctrl+Shift+[ the focus is in the highlighted pane ({active()})")
    type_here("echo left-$((2+2))" + ENTER)
    check(terminal_shows(t1, "left-4"), "typed text reaches the highlighted pane")
    check("left-4" not in d.script(TEXT, t2), "and not the other one")
    d.screenshot(artifacts, "focus-two-panes.png")

    # The find bar opens in the focused terminal and Escape gives the focus back to it.
    press(CTRL, SHIFT, "f")
    find = f"const done = arguments[0]; done(!!document.querySelector(\".term-view[data-session='{t1}'] .term-find\"));"
    d.wait("the find bar of the focused terminal", lambda: d.script(find), 10)
    press(ESC)
    check(gone("the find bar", find), "Escape closes the find bar")
    check(active()["session"] == t1, f"after the find bar the focus is back in the terminal ({active()})")

    # The session menu (right-click in the side column): Escape closes it, the terminal keeps the focus.
    click(button("Sessions"))
    # a click on a session shows it and puts the focus in its terminal
    click(d.wait("the first session's row", lambda: d.s(
        "POST", "/element", {"using": "css selector", "value": f".side .session[data-session='{t1}']"}), 10))
    d.wait("the focus in the clicked session", lambda: active()["session"] == t1, 10)
    check(True, "a click on a session in the side column puts the focus in its terminal")
    row = d.wait("the second session's row", lambda: d.s(
        "POST", "/element", {"using": "css selector", "value": f".side .session[data-session='{t2}']"}), 10)
    d.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
        {"type": "pointerMove", "origin": {ELEMENT: row[ELEMENT]}, "x": 0, "y": 0},
        {"type": "pointerDown", "button": 2}, {"type": "pointerUp", "button": 2}]}]})
    d.s("DELETE", "/actions")
    d.wait("the session menu", lambda: d.script(OPEN_MENU), 10)
    d.screenshot(artifacts, "focus-session-menu.png")
    press(ESC)
    check(gone("the session menu", OPEN_MENU), "Escape closes the session menu")
    check(active()["session"] == t1, f"after the session menu the focus is back in the terminal ({active()})")

    # Settings from a terminal get the whole pane area, at the default and the minimum size.
    press(CTRL, ",")
    d.wait_text("the settings page", "Worktrees", 10)
    for size, w, h in (("1400x900", 1400, 900), ("880x560", 880, 560)):
        d.s("POST", "/window/rect", {"width": w, "height": h})
        d.wait(f"the window at {size}", lambda: d.script("const done = arguments[0]; done(Math.abs(innerWidth - %d) <= 2);" % w), 20)
        widths = d.wait("the settings' width", lambda: d.script(WIDTHS), 10)
        check(widths[0] >= widths[1] - 2, f"settings opened from a terminal fill the pane area at {size} ({widths})")
        sideways = d.script(SIDEWAYS)
        check(not sideways, f"nothing scrolls sideways at {size} ({sideways})")
        d.screenshot(artifacts, f"focus-settings-{size}.png")
    d.s("POST", "/window/rect", {"width": 1400, "height": 900})

    # The New project dialog: Escape closes it and the focus goes back to its button.
    new_project = button("New project")
    click(new_project)
    d.wait("the New project dialog", lambda: "New project" in (d.script(OPEN_DIALOG) or ""), 10)
    d.screenshot(artifacts, "focus-new-project.png")
    press(ESC)
    check(gone("the New project dialog", OPEN_DIALOG), "Escape closes the New project dialog")
    check(active()["text"] == "New project", f"the focus goes back to the New project button ({active()})")

    # The New worktree dialog, likewise.
    ids = {p["name"]: p["id"] for p in json.loads(d.call("App.GetState")["ok"])}
    d.script("const [p, done] = arguments; window.__veskPages.open(p); done(true);",
             {"kind": "project", "project": ids[PROJECT], "page": "worktrees"})
    click(button("New worktree"))
    d.wait("the New worktree dialog", lambda: "New worktree" in (d.script(OPEN_DIALOG) or ""), 10)
    d.screenshot(artifacts, "focus-new-worktree.png")
    press(ESC)
    check(gone("the New worktree dialog", OPEN_DIALOG), "Escape closes the New worktree dialog")
    check(active()["text"] == "New worktree", f"the focus goes back to the New worktree button ({active()})")

    def page(p):
        d.script("const [p, done] = arguments; window.__veskPages.open(p); done(true);", p)

    def label_of_active():
        return d.script("const done = arguments[0]; const a = document.activeElement; done(a ? (a.getAttribute('aria-label') || a.textContent.trim().slice(0, 30)) : '');")

    # Create in the context page: the new file's text takes the typing.
    page({"kind": "project", "project": ids[PROJECT], "page": "context"})
    click(button("New file"))
    d.wait("the New context file dialog", lambda: "New context file" in (d.script(OPEN_DIALOG) or ""), 10)
    type_here("Architecture")
    click(button("Create"))
    gone("the New context file dialog", OPEN_DIALOG)
    try:
        d.wait("the focus in the new file's text", lambda: label_of_active().lower() == "content of architecture", 10)
    except AssertionError:
        pass
    got = label_of_active()
    record("Create in the context page", "the new file's text", got, got.lower() == "content of architecture")
    d.screenshot(artifacts, "focus-context-created.png")

    # Enter in a note page's title: the text below takes the typing, nothing is lost.
    page({"kind": "project", "project": ids[PROJECT], "page": "notes"})
    click(button("New page"))
    d.wait("the new page's title", lambda: label_of_active() == "Page title", 10)
    type_here("Plan" + ENTER)
    try:
        d.wait("the focus in the note's text", lambda: label_of_active().startswith("Text of"), 10)
    except AssertionError:
        pass
    got = label_of_active()
    record("Enter in a note page's title", "the note's text", got, got.startswith("Text of"))
    type_here("first line")
    body_text = d.script("const done = arguments[0]; done(document.querySelector('.notes-page-body .note-editor-text')?.innerText ?? '');")
    check("first line" in body_text, f"text typed after Enter lands in the note ({body_text!r})")
    d.screenshot(artifacts, "focus-note-title-enter.png")

    # Questions that delete open on Cancel.
    def confirm_focus(action, open_it):
        open_it()
        d.wait(f"the question of {action}", lambda: d.script(OPEN_DIALOG) is not None, 10)
        got = active()["text"]
        record(action, "Cancel", got, got == "Cancel")
        d.screenshot(artifacts, "focus-confirm-" + action.split()[0].lower() + ".png")
        press(ESC)
        gone("the question", OPEN_DIALOG)

    def delete_secret():
        page({"kind": "project", "project": ids[PROJECT], "page": "secrets"})
        click(d.wait("the secret", lambda: d.s("POST", "/element", {"using": "css selector", "value": ".secret-key-button"}), 20))
        click(button("Delete"))

    def remove_project():
        page({"kind": "project", "project": ids[PROJECT], "page": "settings"})
        click(button("Remove project"))

    def uninstall():
        page({"kind": "settings", "page": "uninstall"})
        click(button("Uninstall Vesk…"))

    confirm_focus("Delete on a secret", delete_secret)
    confirm_focus("Remove project", remove_project)
    confirm_focus("Uninstall Vesk", uninstall)

    # Quick chat opens with the focus in its message field.
    main_window = d.s("GET", "/window")
    d.call("App.OpenChatWindow")
    hs = d.wait("the chat window", lambda: (lambda h: h if len(h) == 2 else None)(d.s("GET", "/window/handles")), 30)
    d.s("POST", "/window", {"handle": [h for h in hs if h != main_window][0]})
    try:
        d.wait("the focus in the message field", lambda: label_of_active() == "Message", 10)
    except AssertionError:
        pass
    got = label_of_active()
    record("quick chat opens", "its message field", got, got == "Message")
    d.screenshot(artifacts, "focus-quick-chat.png")
    # closed from a script after it answers: the window may be gone before a call returns
    d.script("const done = arguments[0]; const b = document.querySelector('button[aria-label=Close]');"
             " setTimeout(() => b.click(), 50); done(!!b);")
    d.s("POST", "/window", {"handle": main_window})

    print("\naction | expected focus | focused | result", flush=True)
    for action, expected, got, ok in table:
        print(f"{action} | {expected} | {got} | {'ok' if ok else 'FAIL'}", flush=True)


if __name__ == "__main__":
    main(body, lambda run: before_start(run, sys.argv[1]))

#!/usr/bin/env python3
"""Claude accounts in the real window, with the stand-in claude on the PATH: the default account
with its login and usage, adding an account (its command follows the alias) and logging in through
the tab that opens, a deleted command and "Put command back", moving a waiting session to the
account (the tab then shows the alias), logging out and removing with their
confirmations. Screenshots in a light and a dark theme (accounts-*.png).

Usage (inside dbus-run-session): accounts_e2e.py <vesk> <artifacts dir>
"""
import json, os, time

from harness import main

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(HERE, "..", "standins")
IDS = "const done = arguments[0]; done(window.__veskTerminals ? window.__veskTerminals.ids() : []);"
TEXT = "const [id, done] = arguments; done(window.__veskTerminals.text(id));"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
ENTER = "\ue007"
PAGE = {"kind": "settings", "page": "ai-claude-accounts"}
OPEN = "const [p, done] = arguments; window.__veskPages.open(p); done(true);"
FOCUS = "const done = arguments[0]; window.dispatchEvent(new Event('focus')); done(true);"


def before_start(run):
    run.env["SHELL"] = "/bin/bash"
    run.bin = os.path.join(run.home, ".local", "bin")
    os.makedirs(run.bin)
    run.env["VESK_BIN_DIRS"] = run.bin
    run.env["PATH"] = os.path.abspath(STANDINS) + ":" + run.bin + ":" + run.env["PATH"]
    run.log = os.path.join(run.home, "claude-runs.jsonl")
    run.env["CLAUDE_STANDIN_LOG"] = run.log
    # The default account is signed in, with the usage Claude Code cached.
    os.makedirs(os.path.join(run.home, ".claude"))
    with open(os.path.join(run.home, ".claude", ".standin-auth.json"), "w") as f:
        json.dump({"email": "me@home.example", "orgName": "Home Org", "subscriptionType": "pro"}, f)
    now = time.time() * 1000
    with open(os.path.join(run.home, ".claude.json"), "w") as f:
        json.dump({"theme": "dark", "cachedUsageUtilization": {"fetchedAtMs": int(now - 120000), "utilization": {
            "five_hour": {"utilization": 41.5, "resets_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now / 1000 + 7200))},
            "seven_day": {"utilization": 12, "resets_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now / 1000 + 3 * 86400))},
        }}}, f)


def runs(run):
    try:
        return [json.loads(l) for l in open(run.log) if l.strip()]
    except FileNotFoundError:
        return []


def body(run, vesk, artifacts):
    d, check = run.d, run.check

    def find(xpath, what=None, timeout=30):
        return d.wait(what or xpath, lambda: d.s("POST", "/element", {"using": "xpath", "value": xpath}), timeout)

    def click(el):
        d.s("POST", f"/element/{el[ELEMENT]}/click", {})

    def button(text, inside=""):
        return find(f"({inside}//button[normalize-space()='{text}'])[last()]", f"the {text} button")

    def shows(what, needle, timeout=30):
        try:
            d.wait_text(what, needle, timeout)
            return True
        except AssertionError as e:
            print(e, flush=True)
            return False

    def gone(what, needle, timeout=30):
        try:
            d.wait(what, lambda: needle not in d.text(), timeout)
            return True
        except AssertionError as e:
            print(e, flush=True)
            return False

    def terminal(tid, needle, timeout=30):
        try:
            d.wait(f"{needle!r} in {tid}", lambda: needle in d.script(TEXT, tid), timeout)
            return True
        except AssertionError as e:
            print(e, flush=True)
            return False

    def type_into(tid, text):
        box = d.s("POST", "/element", {"using": "css selector", "value": ".term-view[data-session='%s'] .xterm-helper-textarea" % tid})
        d.s("POST", f"/element/{box[ELEMENT]}/value", {"text": text})

    d.wait("the page", lambda: d.script("const done = arguments[0]; done(!!window.__veskPages);"), 60)
    first = d.wait("the tab that opens at start", lambda: (d.script(IDS) or [None])[0], 60)
    d.script(OPEN, PAGE)
    check(shows("the default account", "me@home.example · Pro · Home Org", 60), "the default account shows e-mail · Plan · org")
    check(shows("its usage", "5 hours 42%, resets "), "and its usage, rounded, with the reset time")
    check("(seen 2 minutes ago)" in d.text(), "and when the usage was seen")
    check(shows("the hint without accounts", "Add an account to run it with a command of its own, beside claude."),
          "without added accounts the page says what adding one does")
    d.screenshot(artifacts, "accounts-default.png")

    # Adding: the command follows the alias until edited by hand.
    click(button("Add account"))
    alias = find("//label[normalize-space()='Alias']/following::input[1]", "the Alias field")
    command = find("//label[normalize-space()='Command']/following::input[1]", "the Command field")
    d.s("POST", f"/element/{alias[ELEMENT]}/value", {"text": "Work Laptop!"})
    proposed = d.s("GET", f"/element/{command[ELEMENT]}/property/value")
    check(proposed == "claude-work-laptop", f"the command follows the alias ({proposed})")
    d.screenshot(artifacts, "accounts-add-dialog.png")
    d.s("POST", f"/element/{alias[ELEMENT]}/clear", {})
    d.s("POST", f"/element/{alias[ELEMENT]}/value", {"text": "work"})
    d.s("POST", f"/element/{command[ELEMENT]}/clear", {})
    d.s("POST", f"/element/{command[ELEMENT]}/value", {"text": "work"})
    before = set(d.script(IDS) or [])
    click(button("Add and log in"))
    login = d.wait("the login tab", lambda: next((t for t in (d.script(IDS) or []) if t not in before), None), 60)
    check(terminal(login, "Type the e-mail address"), "Add and log in opens a tab running the login")
    accounts = json.loads(d.call("App.ClaudeAccountsConfigured")["ok"])
    work = accounts[0]["id"] if accounts else ""
    check(len(accounts) == 1 and accounts[0]["command"] == "work", f"the account is added ({accounts})")
    type_into(login, "me@work.example" + ENTER)
    check(terminal(login, "Login successful"), "the e-mail typed in the tab logs the account in")
    d.script(OPEN, PAGE)
    row = f"//li[@data-account='{work}']"
    try:
        find(f"{row}[@data-state='logged-in']", "the account's row logged in", 30)
        check(True, "polling turns the row to Logged in")
    except AssertionError as e:
        check(False, f"polling turns the row to Logged in ({e})")
    check(shows("the account's line", "me@work.example · Max · me's Organization"), "the row shows the new login")
    d.screenshot(artifacts, "accounts-logged-in.png")

    # A deleted script is shown as missing and put back.
    os.remove(os.path.join(run.bin, "work"))
    d.script(FOCUS)
    check(shows("the missing command", "command missing"), "a deleted script shows command missing")
    d.screenshot(artifacts, "accounts-command-missing.png")
    click(button("Put command back", row))
    check(gone("the missing mark", "command missing"), "Put command back clears the mark")
    check(os.path.exists(os.path.join(run.bin, "work")), "and writes the script again")

    # The login tab now runs Claude on the default account; the session menu moves it to work.
    type_into(login, "claude" + ENTER)
    d.wait("Claude's session record", lambda: d.call("App.ClaudeTabAccounts").get("ok") and
           json.loads(d.call("App.ClaudeTabAccounts")["ok"]).get(login) == "default", 30)
    session_id = json.load(open(os.path.join(run.data, "claude-sessions", login + ".json")))["session_id"]
    # The session menu's item calls this operation; the menu itself is checked in the page's tests.
    moved = d.call("App.ContinueClaudeOnAccount", login, work)
    check("err" not in moved, f"the conversation moves to work ({moved})")
    profile = os.path.join(run.data, "claude-accounts", work)
    try:
        d.wait("the resumed session", lambda: any(r.get("argv") == ["--resume", session_id] and r.get("configDir") == profile
                                                  for r in runs(run)), 30)
        check(True, "the session menu resumes the conversation with work's command on its profile")
    except AssertionError as e:
        check(False, f"the session menu resumes the conversation on work ({e}; {runs(run)[-3:]})")
    try:
        find(f"//*[@data-session='{login}']//*[normalize-space()='work']", "the alias on the tab", 30)
        check(True, "the tab shows the alias")
    except AssertionError as e:
        check(False, f"the tab shows the alias ({e})")
    d.screenshot(artifacts, "accounts-tab-moved.png")

    # Log out, then remove, each after its confirmation.
    d.script(OPEN, PAGE)
    click(button("Log out", row))
    check(shows("the log-out question", "Log work out?"), "Log out asks first")
    check("Sessions started with work will ask you to log in again." in d.text(), "and says what it means")
    d.screenshot(artifacts, "accounts-logout-confirm.png")
    click(button("Log out", "//*[@role='alertdialog' or @role='dialog']"))
    try:
        find(f"{row}[@data-state='logged-out']", "the row logged out", 30)
        check(True, "the account is logged out")
    except AssertionError as e:
        check(False, f"the account is logged out ({e})")
    click(button("Remove", row))
    check(shows("the removal question", "Remove work?"), "Remove asks first")
    click(button("Remove", "//*[@role='alertdialog' or @role='dialog']"))
    check(shows("the list without it", "Add an account to run it with a command of its own"), "the account is removed")
    check(not os.path.exists(os.path.join(run.bin, "work")) and not os.path.exists(profile),
          "its script and profile are gone")

    # The page in a dark theme, with an account again.
    d.call("App.AddClaudeAccount", "Spare", "spare")
    d.script("const done = arguments[0]; localStorage.setItem('vesk-theme-mode', 'single');"
             " localStorage.setItem('vesk-theme', 'vesk'); window.__old = true; setTimeout(() => location.reload(), 20); done(true);")
    d.wait("the page after the theme change", lambda: d.script(
        "const done = arguments[0]; done(!window.__old && !!window.__veskPages);"), 60)
    d.script(OPEN, PAGE)
    check(shows("the page in the dark theme", "Spare"), "the page draws in the dark theme")
    time.sleep(0.5)
    d.screenshot(artifacts, "accounts-dark.png")


if __name__ == "__main__":
    main(body, before_start)

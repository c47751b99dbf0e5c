#!/usr/bin/env python3
"""Claude's replies as actions, the transcript scan and keep-awake in the real window: the
stand-in Claude's "Run `! touch ran`, then copy `API_URL`." gives a run button that makes the file
and an underlined copy that copies; a secret the stand-in prints becomes a "scan" exposure with its
notification (a stand-in notification service records it); `vesk awake hold` shows in the status bar (the power request goes to a stand-in
logind) and "Clear agent holds" ends it. Saves screenshots in a light and a dark theme.

Usage (inside dbus-run-session): actions_e2e.py <vesk> <artifacts dir>
"""
import json, os, subprocess

from harness import ELEMENT, ENTER, SETTLED, Tab, harbour_project, main, unlock_keyring

STANDINS = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "standins"))
POWER_STANDIN = os.path.join(STANDINS, "power", "power_standin.py")
NOTIFY_STANDIN = os.path.join(STANDINS, "notifications", "notify_standin.py")
THEMES = [("light", "vesk-crisp"), ("dark", "vesk")]
VALUE = "tok-9f8e7d6c5b4a3921"
REPLY = "Run `! touch ran`, then copy `API_URL`."
# A bus with no service folders: nothing real starts on demand.
BUS_CONFIG = """<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""
THEME = ("const [theme, done] = arguments; localStorage.setItem('vesk-theme-mode', 'single');"
         " localStorage.setItem('vesk-theme', theme); window.__old = true; setTimeout(() => location.reload(), 20); done(true);")
# The Sessions list of the side column, then the tab's row in it.
OPEN_TAB = """
const [id, done] = arguments;
const list = [...document.querySelectorAll('button')].find((e) => e.textContent === 'Sessions');
if (list) list.click();
const row = document.querySelector(`.side .session[data-session='${id}']`);
if (row) row.click();
done(!!row);
"""
VISIBLE_BUTTONS = ("const done = arguments[0]; done([...document.querySelectorAll('.term-action')]"
                   ".filter((b) => b.getBoundingClientRect().width > 0 && b.closest('.term-parking') === null).length);")
BUTTONS = "const done = arguments[0]; done([...document.querySelectorAll('.term-action')].map((b) => b.textContent));"
STATUS = "const done = arguments[0]; const b = document.querySelector('.status-keepawake'); done(b ? b.textContent : null);"
MENU_ITEMS = "const done = arguments[0]; done([...document.querySelectorAll('[role=menu] [role^=menuitem]')].map((e) => e.textContent.trim()));"
CLICK_ITEM = """
const [text, done] = arguments;
const el = [...document.querySelectorAll('[role=menu] [role^=menuitem]')].find((e) => e.textContent.trim() === text);
if (el) el.click();
done(!!el);
"""
# xterm marks its screen while the pointer is over a link it underlines.
HOVERED = "const [id, done] = arguments; done(!!document.querySelector(`.term-view[data-session='${id}'] .xterm-cursor-pointer`));"
LOCATE = "const [id, text, done] = arguments; done(window.__veskTerminals.locate(id, text));"
CLIP = "const done = arguments[0]; navigator.clipboard.readText().then(done, (e) => done('error: ' + e));"
SET_CLIP = "const [t, done] = arguments; navigator.clipboard.writeText(t).then(() => done(true), () => done(false));"

power_log = None


def before_start(run):
    global power_log
    keyring = unlock_keyring(run.env)  # the vault's key
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))
    run.env["SHELL"] = "/bin/bash"
    run.env["PATH"] = STANDINS + os.pathsep + run.env.get("PATH", "")
    os.makedirs(os.path.join(run.home, ".claude"), exist_ok=True)  # Vesk installs its hooks there

    # logind on a private system bus, the portal and the screen saver on this session bus.
    conf = os.path.join(run.home, "bus.conf")
    with open(conf, "w") as f:
        f.write(BUS_CONFIG)
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    run.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
    power_log = os.path.join(run.home, "power.log")
    standin = start_standin(run, POWER_STANDIN, power_log)
    # The desktop's notification service, recording what it is asked to show.
    notifier = start_standin(run, NOTIFY_STANDIN, os.path.join(run.home, "notify.log"))
    for p in (notifier, standin, bus):
        run.cleanups.append(lambda p=p: (p.terminate(), p.wait()))


def start_standin(run, script, log):
    p = subprocess.Popen(["/usr/bin/python3", script, "--log", log], env=run.env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ready = p.stdout.readline().decode().strip()
    if ready != "ready":
        raise RuntimeError(f"{os.path.basename(script)} did not start: {ready}")
    return p


def notifications(run):
    try:
        return [json.loads(l) for l in open(os.path.join(run.home, "notify.log"))]
    except FileNotFoundError:
        return []


def power_events():
    try:
        return [json.loads(l)["event"] for l in open(power_log)]
    except FileNotFoundError:
        return []


def body(run, vesk, artifacts):
    d, check = run.d, run.check
    repo = harbour_project(run, vesk, worktree=False)
    pid = {p["name"]: p["id"] for p in json.loads(d.call("App.GetState")["ok"]) or []}["Harbour"]
    check("err" not in d.call("App.PutSecret", pid, "API_TOKEN", VALUE, ""), "a secret is stored")

    tab = Tab(run)
    tab.keys(f"cd {repo} && claude" + ENTER)
    d.wait("the tab's Claude session record",
           lambda: os.path.exists(os.path.join(run.data, "claude-sessions", tab.id + ".json")), 30)
    # The first sight of a transcript sends nothing; a change after it sends the tab's actions.
    tab.keys("say Ready." + ENTER)
    tab.shows("the first answer", lambda t: "Ready." in t.split("\n"))
    log = os.path.join(run.home, "webdriver.log")
    d.wait("the watcher's first sight of the transcript",
           lambda: f"watcher: tab {tab.id}: first sight of its transcript" in open(log, errors="replace").read(), 30)
    tab.keys("say " + REPLY + ENTER)
    buttons = d.wait("the run button", lambda: d.script(BUTTONS), 30)
    check(buttons == ["\u25b6 touch ran"], f"the reply's run action has a button showing the command ({buttons})")

    # The copy action: underlined under the pointer, copied by a click.
    d.script(SET_CLIP, "nothing")
    at = d.wait("API_URL on screen", lambda: d.script(LOCATE, tab.id, "API_URL"), 10)
    move = {"type": "pointerMove", "origin": "viewport", "x": int(at[0]), "y": int(at[1])}
    d.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                          "actions": [move]}]})
    d.wait("the pointer over API_URL", lambda: d.script(HOVERED, tab.id), 10)
    d.script(SETTLED)  # and its underline drawn
    d.screenshot(artifacts, "actions-copy-hover.png")
    d.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                          "actions": [move, {"type": "pointerDown", "button": 0},
                                                      {"type": "pointerUp", "button": 0}]}]})
    d.s("DELETE", "/actions")
    copied = d.wait("the copy", lambda: (lambda c: c if c != "nothing" else None)(d.script(CLIP)), 10)
    check(copied == "API_URL", f"a click on the underlined API_URL copies it ({copied!r})")

    # The run button types "!touch ran" and Enter at Claude's prompt.
    button = d.s("POST", "/element", {"using": "css selector", "value": ".term-action"})
    d.s("POST", f"/element/{button[ELEMENT]}/click", {})
    ran = os.path.join(repo, "ran")
    d.wait("the file ran", lambda: os.path.exists(ran), 20)
    check(os.path.exists(ran), "the run button runs the command at Claude's prompt")

    # A secret in Claude's reply: a "scan" exposure and its notification.
    tab.keys(f"say The token is {VALUE} here." + ENTER)
    exposures = d.wait("the scan's exposure", lambda: [e for e in json.loads(d.call("App.ListSecretExposures")["ok"]) or []
                                                     if e.get("source") == "scan"], 30)
    check(exposures[0].get("key") == "API_TOKEN", f"the printed secret gives a scan exposure ({exposures})")
    shown = d.wait("the notification", lambda: [n for n in notifications(run) if n["summary"] == "Secret exposed: API_TOKEN"], 20)
    check(shown[0]["body"].startswith("Its value showed up where it should not have."),
          f"the exposure shows the notification \"Secret exposed: API_TOKEN\" ({shown})")

    # An agent's hold from the tab keeps the computer awake.
    tab.keys(f"! {os.path.abspath(vesk)} awake hold 'Nightly build'" + ENTER)
    status = d.wait("the hold in the status bar", lambda: (lambda s: s if s and "1 agent hold" in s else None)(d.script(STATUS)), 20)
    check(status.startswith("Awake"), f"the status bar shows the agent's hold and the mode ({status!r})")
    check(power_events()[:1] == ["inhibit"], f"the hold takes logind's inhibitor ({power_events()})")

    for kind, theme in THEMES:
        d.script(THEME, theme)
        d.wait("the page after the theme change", lambda: d.script(
            "const done = arguments[0]; done(!window.__old && !!window.__veskPages && document.documentElement.dataset.theme);") == theme)
        # After the reload the home page shows: the tab again, with its button.
        d.wait("the tab again", lambda: d.script(OPEN_TAB, tab.id), 30)
        d.wait("the run button again", lambda: d.script(VISIBLE_BUTTONS), 30)
        d.screenshot(artifacts, f"actions-{kind}-run-button.png")
        d.s("POST", f"/element/{d.s('POST', '/element', {'using': 'css selector', 'value': '.status-keepawake'})[ELEMENT]}/click", {})
        items = d.wait("the keep-awake menu", lambda: d.script(MENU_ITEMS), 10)
        d.screenshot(artifacts, f"actions-{kind}-keepawake-menu.png")
        if kind == "dark":
            check("Nightly build" in items and "Clear agent holds" in items, f"the menu lists the hold ({items})")
            d.script(CLICK_ITEM, "Clear agent holds")
        else:
            d.s("POST", "/actions", {"actions": [{"type": "key", "id": "keys", "actions": [
                {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})
            d.wait("the menu closed", lambda: not d.script(MENU_ITEMS), 10)

    status = d.wait("the hold gone", lambda: (lambda s: s if s and "agent hold" not in s else None)(d.script(STATUS)), 20)
    check(status == "Sleep allowed", f"\"Clear agent holds\" removes the hold and the mode ({status!r})")
    d.wait("the inhibitor closed", lambda: "fd-closed" in power_events(), 10)
    check(power_events() == ["inhibit", "fd-closed"], f"the inhibitor's descriptor is closed ({power_events()})")
    d.screenshot(artifacts, "actions-dark-after-clear.png")


if __name__ == "__main__":
    main(body, before_start)

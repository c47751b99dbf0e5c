#!/usr/bin/env python3
"""Tabs across a restart in the real window: with nothing to restore one tab opens in the home
folder; a tab whose Claude (the stand-in) wrote its session record comes back after a restart
with its output and the offer to resume, Enter resumes that very session, and closing a tab
removes its record. Saves a screenshot of the restored tab.

Usage (inside dbus-run-session): restore_e2e.py <vesk> <artifacts dir>
"""
import json, os, shutil, sys, time

from harness import CTRL, ENTER, IDS, NULL, SHIFT, Tab, unlock_keyring, window

STANDINS = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "standins"))
BANNER = "── restored · press Enter to resume the Claude session ──"


keyring = None


def before_start(run):
    global keyring
    keyring = unlock_keyring(run.env)  # the saved output is sealed with the vault's key
    run.env["SHELL"] = "/bin/bash"
    run.env["PATH"] = STANDINS + os.pathsep + run.env.get("PATH", "")
    run.env["CLAUDE_STANDIN_LOG"] = os.path.join(run.home, "claude-runs.log")
    os.makedirs(os.path.join(run.home, ".claude"), exist_ok=True)  # Vesk installs its hooks there


def record(run, tab):
    return os.path.join(run.data, "claude-sessions", tab + ".json")


def claude_runs(run):
    try:
        return [json.loads(l)["argv"] for l in open(run.env["CLAUDE_STANDIN_LOG"]) if l.strip()]
    except FileNotFoundError:
        return []


def first_run(run):
    d, check = run.d, run.check
    tab = Tab(run)
    check(len(d.script(IDS)) == 1, "with nothing to restore, one tab opens at start")
    tab.keys("pwd" + ENTER)
    check(tab.shows("pwd's output", lambda t: run.home in t.split("\n")), f"the first tab opens in the home folder ({run.home})")

    tab.keys("claude" + ENTER)
    d.wait("the tab's Claude session record", lambda: os.path.exists(record(run, tab.id)), 30)
    session = json.load(open(record(run, tab.id)))["session_id"]
    tab.keys("say hello from before" + ENTER)
    check(tab.shows("Claude's answer", lambda t: "hello from before" in t.split("\n")), "the stand-in Claude answers in the tab")
    # Claude is interrupted: no SessionEnd, so its record stays, as after a crash.
    tab.keys(CTRL + "c" + NULL)
    tab.idle()
    check(os.path.exists(record(run, tab.id)), "the record stays while the tab lives")
    try:
        d.call("App.WindowClose", "main")
    except Exception:
        pass  # the page goes with the window
    saved = os.path.join(run.data, "restore", "sessions.json")
    d.wait("the restore state written at quit", lambda: os.path.exists(saved), 30)
    return session


def second_run(run, session):
    d, check = run.d, run.check
    tab = Tab(run)
    resume = f"claude --resume '{session}'"
    check(tab.shows("the restored output", lambda t: "hello from before" in t), "the restored tab shows the output of the last run")
    check(tab.shows("the resume banner", lambda t: BANNER in t and f"   or run: {resume}" in t),
          f"the restored tab offers to resume the Claude session ({resume})")
    # The command is typed for the user after a moment, so that Enter resumes.
    check(tab.shows("the typed resume command", lambda t: sum(l.endswith(resume) for l in t.split("\n")) >= 2),
          "the resume command is typed at the prompt")
    d.screenshot(sys.argv[2], "terminal-restored.png")
    tab.keys(ENTER)
    try:
        d.wait("Claude resumed", lambda: ["--resume", session] in claude_runs(run), 30)
        resumed = True
    except AssertionError:
        resumed = False
    check(resumed, f"Enter runs the resume command ({claude_runs(run)})")
    d.wait("the new tab's record", lambda: os.path.exists(record(run, tab.id)), 30)
    check(json.load(open(record(run, tab.id)))["session_id"] == session, "the resumed session is the same one")

    tab.keys(CTRL + "c" + NULL)
    tab.idle()
    tab.keys(CTRL + SHIFT + "w" + NULL)  # closes the focused pane's session
    try:
        d.wait("the record to go with the tab", lambda: not os.path.exists(record(run, tab.id)), 30)
    except AssertionError:
        pass
    check(not os.path.exists(record(run, tab.id)), "closing the tab removes its session record")


def vesk_running(vesk, home):
    """Whether a vesk of this home still runs (a second start would hand over to it)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            argv0 = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[0].decode()
            env = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
        except OSError:
            continue
        if os.path.realpath(argv0) == os.path.realpath(vesk) and f"HOME={home}".encode() in env:
            return True
    return False


def main():
    vesk = sys.argv[1]
    failures = ["the window did not start"]
    home = None
    try:
        with window(vesk, before_start, keep=True) as first:
            home = first.home
            failures = first.failures
            session = first_run(first)
        if failures:
            sys.exit(1)
        end = time.time() + 30
        while vesk_running(vesk, home) and time.time() < end:
            time.sleep(0.2)
        failures = ["the window did not start again"]
        with window(vesk, again=first) as second:
            failures = second.failures
            second_run(second, session)
    finally:
        if keyring:
            keyring.terminate()
            keyring.wait()
        if home:
            shutil.rmtree(home, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

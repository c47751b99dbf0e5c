#!/usr/bin/env python3
"""Terminal mirroring in the real window, as a new user, against the cloud stand-in's relay: after
signing in and setting a passphrase, a browser (peer.mjs) pairs by the code typed into the prompt,
opens the tab list with the master key it got, attaches to the first tab and types into it; the
tab shows a chip naming the browser, and its "Disconnect" (or the session menu's) cuts the browser
off (the relay tells it, the chip goes). Screenshots in a light and a dark theme.

Usage (inside dbus-run-session): mirror_e2e.py <vesk> <artifacts dir>
"""
import json, os, subprocess, sys, threading

from cloud_standin import CloudStandin
from harness import ELEMENT, Tab, main, unlock_keyring

EMAIL = "ann@example.com"
LABEL = "Firefox on the laptop"
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins", "cloud", "peer.mjs")
CLOUD = None


def before_start(run, vesk):
    run.env["VESK_CLOUD_API_BASE"] = CLOUD.base
    run.env["SHELL"] = "/bin/bash"
    keyring = unlock_keyring(run.env)
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))


class Peer:
    """`node peer.mjs <op>`: the first line in, JSON lines out (read on a thread of their own)."""

    def __init__(self, op, request):
        self.p = subprocess.Popen(["node", PEER, op], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines, self.lock = [], threading.Lock()
        self.send(request)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.lines.append(msg)

    def send(self, obj):
        self.p.stdin.write(json.dumps(obj) + "\n")
        self.p.stdin.flush()

    def find(self, pred, start=0):
        with self.lock:
            return next((m for m in self.lines[start:] if pred(m)), None)

    def count(self):
        with self.lock:
            return len(self.lines)

    def close(self):
        self.p.terminate()
        self.p.wait()


def body(run, vesk, artifacts):
    d, check = run.d, run.check

    def ok(r, what):
        check("err" not in r, f"{what} ({r.get('err')})")
        return json.loads(r["ok"]) if r.get("ok") else None

    def click(xpath, what):
        el = d.wait(what, lambda: d.s("POST", "/element", {"using": "xpath", "value": xpath}), 30)
        d.s("POST", f"/element/{el[ELEMENT]}/click", {})

    def theme(name):
        d.script("const done = arguments[0]; localStorage.setItem('vesk-theme-mode', 'single');"
                 " localStorage.setItem('vesk-theme', %r); window.__old = true; setTimeout(() => location.reload(), 20); done(true);" % name)
        d.wait("the page after the theme change", lambda: d.script(
            "const done = arguments[0]; done(!window.__old && !!window.__veskPages && document.documentElement.dataset.theme);") == name)

    def show_tab():
        click("//button[normalize-space()='Sessions']", "the Sessions list")
        el = d.wait("the tab in the side column", lambda: d.s("POST", "/element", {"using": "css selector",
                    "value": ".side .session[data-session='%s']" % tab.id}), 30)
        d.s("POST", f"/element/{el[ELEMENT]}/click", {})
        d.wait("the tab in view", lambda: d.script(
            "const [id, done] = arguments; done(!!document.querySelector(`[data-pane] [data-session='${id}']`));", tab.id), 30)

    d.wait("the window", lambda: d.script("const done = arguments[0]; done(!!window.__veskPages);"), 60)
    tab = Tab(run)
    ok(d.call("App.CloudRequestLink", EMAIL), "a sign-in link is requested")
    link = CLOUD.admin("GET", "/mail?to=" + EMAIL)["mail"][-1]["link"]
    ok(d.call("App.CloudVerify", link), "the link signs in")
    ok(d.call("App.CloudSetupEncryption", "harbour lights"), "the passphrase is set")
    theme("vesk-crisp")

    # The host joins the relay on its own (mirroring is on when unset; it looks every 5 s).
    device = d.wait("the mirror host on the relay", lambda: next(
        (k for k, v in CLOUD.admin("GET", "/relay").items() if v["host"]), None), 60)

    # A browser pairs with the code typed into the prompt, and so gets the master key.
    d.wait("the event stream", lambda: CLOUD.admin("GET", "/events")["streams"] >= 1, 60)
    pairing = Peer("pair", {"base": CLOUD.base, "email": EMAIL})
    req = d.wait("the pairing request", lambda: pairing.find(lambda m: "code" in m), 30)
    d.wait_text("the pairing prompt", "Pair a browser?", 90)
    field = d.wait("the code field", lambda: d.s("POST", "/element", {"using": "xpath",
                   "value": "//label[normalize-space()='Code shown in the browser']/following::input[1]"}), 30)[ELEMENT]
    d.s("POST", f"/element/{field}/value", {"text": req["code"]})
    d.screenshot(artifacts, "mirror-pairing-light.png")
    click("//button[normalize-space()='Pair browser' and not(@disabled)]", "the pair button")
    master = d.wait("the browser's master key", lambda: pairing.find(lambda m: "masterKey" in m), 30)["masterKey"]
    pairing.close()
    d.wait("the prompt to close", lambda: "Pair a browser?" not in d.text(), 30)

    token = CLOUD.admin("POST", "/sessions", {"email": EMAIL, "client": "web", "label": "browser"})["token"]
    viewer = Peer("viewer", {"base": CLOUD.base, "token": token, "deviceId": device, "masterKey": master, "label": LABEL})
    try:
        d.wait("the tab in the browser's list", lambda: viewer.find(
            lambda m: m.get("type") == "sessions" and any(x["session_id"] == tab.id for x in m.get("descriptors", []))), 30)

        def watch(shot, from_menu=False):
            start = viewer.count()
            viewer.send({"op": "attach", "session_id": tab.id})
            d.wait("the snapshot in the browser", lambda: viewer.find(
                lambda m: m.get("type") == "output" and m.get("frame", {}).get("type") == 0, start), 30)
            d.wait_text("the viewer chip", LABEL, 30)
            check(d.s("POST", "/element", {"using": "xpath",
                  "value": "//button[@aria-label='Disconnect %s']" % LABEL}) is not None, "the chip offers Disconnect")
            if from_menu:
                # The session's menu in the side column names the browser too.
                row = d.wait("the tab's row", lambda: d.s("POST", "/element", {
                    "using": "css selector", "value": ".side .session[data-session='%s']" % tab.id}), 30)
                d.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                      "actions": [{"type": "pointerMove", "origin": row, "x": 0, "y": 0},
                                                                  {"type": "pointerDown", "button": 2},
                                                                  {"type": "pointerUp", "button": 2}]}]})
                d.s("DELETE", "/actions")
                d.wait_text("the session menu", "Disconnect " + LABEL, 30)
            d.screenshot(artifacts, shot)
            start = viewer.count()
            if from_menu:
                click("//*[@role='menuitem'][normalize-space()='Disconnect %s']" % LABEL, "the menu's Disconnect")
            else:
                click("//button[@aria-label='Disconnect %s']" % LABEL, "the Disconnect button")
            d.wait("the browser cut off", lambda: viewer.find(
                lambda m: m.get("type") == "detach" and m.get("session_id") == tab.id, start), 30)
            d.wait("the chip to go", lambda: LABEL not in d.text(), 30)

        # The browser types into the tab.
        show_tab()
        start = viewer.count()
        viewer.send({"op": "attach", "session_id": tab.id})
        d.wait_text("the viewer chip", LABEL, 30)
        viewer.send({"op": "input", "session_id": tab.id, "data": "echo from-the-browser-$((6*7))\n"})
        check(tab.shows("the browser's command", lambda t: "from-the-browser-42" in t), "the browser's typing reaches the tab")
        check(viewer.find(lambda m: m.get("type") == "output" and "from-the-browser-42" in m.get("frame", {}).get("text", ""),
                          start) is not None, "the browser sees the tab's output")
        viewer.send({"op": "detach", "session_id": tab.id})
        d.wait("the chip to go after detach", lambda: LABEL not in d.text(), 30)

        watch("mirror-chip-light.png")
        theme("vesk")
        show_tab()
        watch("mirror-menu-dark.png", from_menu=True)
    finally:
        viewer.close()


if __name__ == "__main__":
    with CloudStandin() as cloud:
        CLOUD = cloud
        main(body, lambda run: before_start(run, sys.argv[1]))

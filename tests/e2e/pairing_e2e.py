#!/usr/bin/env python3
"""Browser pairing and the mirror switch in the real window, as a new user, against the cloud
stand-in: after signing in and setting a passphrase, a browser files a pairing request; the event
stream brings the prompt with the browser's key fingerprint, the typed code (with spaces) pairs
it, and the browser holds a sealed master key. The mirror switch on the account page turns
mirroring off. Screenshots in a light and a dark theme.

Usage (inside dbus-run-session): pairing_e2e.py <vesk> <artifacts dir>
"""
import base64, hashlib, json, os, sys

from cloud_standin import CloudStandin
from harness import main, unlock_keyring

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
EMAIL = "ann@example.com"
CLOUD = None

OPEN = """
const [page, done] = arguments;
if (!window.__veskPages) return done(false);
window.__veskPages.open(page);
setTimeout(() => done(true), 50);
"""


def before_start(run, vesk):
    run.env["VESK_CLOUD_API_BASE"] = CLOUD.base
    keyring = unlock_keyring(run.env)
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))


def fingerprint(key):
    h = hashlib.sha256(key).hexdigest()[:8]
    return h[:4] + " " + h[4:]


def body(run, vesk, artifacts):
    d, check = run.d, run.check

    def ok(r, what):
        check("err" not in r, f"{what} ({r.get('err')})")
        return json.loads(r["ok"]) if r.get("ok") else None

    def page(p):
        d.wait(f"the {p} page", lambda: d.script(OPEN, {"kind": "settings", "page": p}), 30)

    def click(text, within=""):
        el = d.wait(f"the button {text}", lambda: d.s(
            "POST", "/element", {"using": "xpath", "value": f"{within}//button[normalize-space()='{text}' and not(@disabled)]"}), 30)
        d.s("POST", f"/element/{el[ELEMENT]}/click", {})

    def theme(name):
        d.script("const done = arguments[0]; localStorage.setItem('vesk-theme-mode', 'single');"
                 " localStorage.setItem('vesk-theme', %r); window.__old = true; setTimeout(() => location.reload(), 20); done(true);" % name)
        d.wait("the page after the theme change", lambda: d.script(
            "const done = arguments[0]; done(!window.__old && !!window.__veskPages && document.documentElement.dataset.theme);") == name)

    def pair(shot):
        pub = os.urandom(32)
        req = CLOUD.admin("POST", "/pairings", {"email": EMAIL, "pair_pub": base64.b64encode(pub).decode()})
        d.wait_text("the pairing prompt", "Pair a browser?", 90)
        d.wait_text("the browser's key fingerprint", fingerprint(pub))
        d.screenshot(artifacts, shot)
        code = req["code"]  # "ABCD EFGH", typed with spaces around
        el = d.wait("the code field", lambda: d.s("POST", "/element", {"using": "xpath",
                    "value": "//label[normalize-space()='Code shown in the browser']/following::input[1]"}), 30)[ELEMENT]
        d.s("POST", f"/element/{el}/value", {"text": "  " + code + " "})
        click("Pair browser")
        d.wait("the fulfilled request", lambda: CLOUD.admin("GET", "/pairings/" + req["id"])["status"] == "fulfilled", 30)
        out = CLOUD.admin("GET", "/pairings/" + req["id"])
        check(len(base64.b64decode(out["wrapped_mk"])) == 60 and len(base64.b64decode(out["ephemeral_pub"])) == 64,
              "the browser got a sealed master key")
        d.wait("the prompt to close", lambda: "Pair a browser?" not in d.text(), 30)

    d.wait("the window", lambda: d.script("const done = arguments[0]; done(!!window.__veskPages);"), 60)
    ok(d.call("App.CloudRequestLink", EMAIL), "a sign-in link is requested")
    link = CLOUD.admin("GET", "/mail?to=" + EMAIL)["mail"][-1]["link"]
    ok(d.call("App.CloudVerify", link), "the link signs in")
    ok(d.call("App.CloudSetupEncryption", "harbour lights"), "the passphrase is set")

    # The event stream connects once signed in and unlocked (it looks every 15 s).
    d.wait("the event stream", lambda: CLOUD.admin("GET", "/events")["streams"] >= 1, 60)
    theme("vesk-crisp")
    pair("pairing-light.png")
    page("cloud")
    d.wait_text("the mirror switch", "Mirror terminal tabs to paired browsers")
    check(json.loads(d.call("App.GetMirrorEnabled")["ok"]) is True, "mirroring is on when unset")
    d.screenshot(artifacts, "pairing-mirror-switch-light.png")
    sw = d.wait("the switch", lambda: d.s("POST", "/element", {"using": "css selector", "value": "button.kit-switch[role='switch']"}), 30)
    d.s("POST", f"/element/{sw[ELEMENT]}/click", {})
    d.wait("mirroring off", lambda: json.loads(d.call("App.GetMirrorEnabled")["ok"]) is False, 30)

    theme("vesk")
    pair("pairing-dark.png")
    page("cloud")
    d.wait_text("the mirror switch", "Mirror terminal tabs to paired browsers")
    d.screenshot(artifacts, "pairing-mirror-switch-dark.png")


if __name__ == "__main__":
    with CloudStandin() as cloud:
        CLOUD = cloud
        main(body, lambda run: before_start(run, sys.argv[1]))

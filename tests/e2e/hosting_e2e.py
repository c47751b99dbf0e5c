#!/usr/bin/env python3
"""The Hosting page in the real window, as a new user, against the cloud stand-in: signing in
makes the Hosting page appear; it lists the project's app with its environment's state and
price; the variables dialog shows a setting and a secret link; the live log shows lines the app
prints while the view is open. Saves screenshots in a light and a dark theme
(hosting-<theme>.png, hosting-<theme>-variables.png, hosting-<theme>-log.png).

Usage (inside dbus-run-session): hosting_e2e.py <vesk> <artifacts dir>
"""
import json, os, subprocess, sys, time

from cloud_standin import CloudStandin
from harness import ELEMENT, OPEN, main, unlock_keyring

EMAIL = "ann@example.com"
PROJECT_ID = "0123456789abcdef"
CLOUD = None
THEMES = [("light", "vesk-crisp"), ("dark", "vesk")]

def before_start(run, vesk):
    run.env["VESK_CLOUD_API_BASE"] = CLOUD.base
    keyring = unlock_keyring(run.env)
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))
    cfg = {"version": 2, "projects": [{"id": PROJECT_ID, "name": "Harbour", "description": "", "repos": [],
                                       "createdAt": 1, "updatedAt": 1}]}
    with open(os.path.join(run.data, "config.json"), "w") as f:
        json.dump(cfg, f)


def body(run, vesk, artifacts):
    d, check = run.d, run.check

    def open_page(ref):
        d.wait(f"the page {ref}", lambda: d.script(OPEN, ref), 30)

    def field(label):
        return d.wait(f"the field {label}", lambda: d.s(
            "POST", "/element", {"using": "xpath", "value": f"//label[normalize-space()='{label}']/following::input[1]"}), 30)[ELEMENT]

    def click(text, within=""):
        el = d.wait(f"the button {text}", lambda: d.s(
            "POST", "/element", {"using": "xpath", "value": f"{within}//button[normalize-space()='{text}' and not(@disabled)]"}), 30)
        d.s("POST", f"/element/{el[ELEMENT]}/click", {})

    d.wait_text("the window", "Harbour")
    toggle = d.wait("the project in the side column", lambda: d.s("POST", "/element", {
        "using": "xpath", "value": "//button[contains(@class,'project-toggle') and contains(normalize-space(),'Harbour')]"}), 30)
    d.s("POST", f"/element/{toggle[ELEMENT]}/click", {})
    d.wait_text("the project's pages", "Databases")
    check("Hosting" not in d.text(), "no Hosting page before signing in")

    # Sign in by e-mail, opening the link from the mail.
    open_page({"kind": "settings", "page": "cloud"})
    el = field("E-mail")
    d.s("POST", f"/element/{el}/value", {"text": EMAIL})
    click("Send sign-in link")
    d.wait_text("the check-your-mail notice", "We sent a sign-in link to " + EMAIL)
    link = CLOUD.admin("GET", "/mail?to=" + EMAIL)["mail"][-1]["link"]
    r = subprocess.run([vesk, link], env=run.env, timeout=60, capture_output=True)
    check(r.returncode == 0, "`vesk <link>` hands the link over")
    d.wait_text("the signed-in account", "This computer")

    # An app of the project, running an image, with a setting and a log line.
    token = CLOUD.admin("POST", "/sessions", {"email": EMAIL})["token"]
    st, made = CLOUD.request("POST", "/v1/hosting/apps", {"name": "harbour-web", "project": PROJECT_ID,
                                                           "mode": "always_on", "size": "xs"}, token=token)
    check(st == 201, f"the app is made ({st} {made})")
    st, _ = CLOUD.request("POST", "/v1/hosting/apps/harbour-web/environments/production/deploys",
                          {"image": "nginx:1"}, token=token)
    check(st == 202, "the image is deployed")
    CLOUD.request("GET", "/v1/hosting/apps/harbour-web/environments/production", token=token)
    CLOUD.request("GET", "/v1/hosting/apps/harbour-web/environments/production", token=token)

    d.wait("the Hosting page in the side column", lambda: "Hosting" in d.text(), 60)
    for kind, theme in THEMES:
        d.script("const done = arguments[0]; localStorage.setItem('vesk-theme-mode', 'single');"
                 " localStorage.setItem('vesk-theme', %r); window.__old = true; setTimeout(() => location.reload(), 20); done(true);" % theme)
        d.wait("the page after the theme change", lambda: d.script(
            "const done = arguments[0]; done(!window.__old && !!window.__veskPages && document.documentElement.dataset.theme);") == theme)
        open_page({"kind": "project", "project": PROJECT_ID, "page": "hosting"})
        d.wait_text("the app", "harbour-web")
        d.wait_text("its state", "running")
        text = d.text()
        check("https://harbour-web.apps.vesk.test" in text, "the environment's address is shown")
        check("a month" in text, "the price is shown")
        d.screenshot(artifacts, f"hosting-{kind}.png")

        click("Variables")
        d.wait_text("the variables dialog", "Values are sealed on this computer")
        d.screenshot(artifacts, f"hosting-{kind}-variables.png")
        click("Close", "//*[@role='dialog']")

        click("Live log")
        d.wait_text("the log view", "live log")
        CLOUD.admin("POST", "/hosting/logs", {"app": "harbour-web", "environment": "production", "lines": [
            {"at": "2026-12-15T10:00:00Z", "source": "app", "instance": "production-1", "level": "info",
             "text": f"GET / 200 ({kind})"}]})
        d.wait_text("a live line", f"GET / 200 ({kind})", 30)
        d.screenshot(artifacts, f"hosting-{kind}-log.png")
        click("Close", "//*[@role='dialog']")

    # A setting made on the page reaches the cluster sealed, and opens there.
    click("Variables")
    d.wait_text("the variables dialog", "Values are sealed on this computer")
    el = field("Name")
    d.s("POST", f"/element/{el}/value", {"text": "NODE_ENV"})
    el = field("Value")
    d.s("POST", f"/element/{el}/value", {"text": "production"})
    click("Set")
    d.wait("the cluster's variable", lambda: CLOUD.admin("GET", "/hosting/cluster")["harbour-web"]["production"]["vars"].get("NODE_ENV") == "production", 30)
    d.wait_text("the variable in the list", "NODE_ENV")
    check(True, "a setting set on the page opens in the cluster")


if __name__ == "__main__":
    with CloudStandin() as cloud:
        CLOUD = cloud
        main(body, lambda run: before_start(run, sys.argv[1]))

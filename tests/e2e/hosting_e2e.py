#!/usr/bin/env python3
"""The Hosting page in the real window, as a new user, against the cloud stand-in: signing in
makes the Hosting page appear, whose empty state says in plain words how an app comes; it lists
the project's app with its environment's state and price; the variables dialog shows a setting and
a secret link; the live log shows lines the app prints while the view is open; a bucket is added,
found on the Buckets page and deleted; the deploy chooser may make folders; a secret's editor
names the variables linked to it. Saves screenshots in a light and a dark theme
(hosting-<theme>.png, hosting-<theme>-empty.png, -variables, -log, -bucket).

Usage (inside dbus-run-session): hosting_e2e.py <vesk> <artifacts dir>
"""
import json, os, subprocess, sys, time

THEME = ("const [theme, done] = arguments; localStorage.setItem('vesk-theme-mode', 'single');"
         " localStorage.setItem('vesk-theme', theme); window.__old = true; setTimeout(() => location.reload(), 20); done(true);")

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

    def set_theme(theme):
        d.script(THEME, theme)
        d.wait("the page after the theme change", lambda: d.script(
            "const done = arguments[0]; done(!window.__old && !!window.__veskPages && document.documentElement.dataset.theme);") == theme)

    # No app yet: the page says how one comes, in words, with one thing to do.
    for kind, theme in reversed(THEMES):
        set_theme(theme)
        open_page({"kind": "project", "project": PROJECT_ID, "page": "hosting"})
        text = d.wait_text("the empty hosting page", "No apps yet")
        check("hosting_" not in text and "Copy the request for your agent" in text,
              f"the empty state speaks the user's words ({kind})")
        d.screenshot(artifacts, f"hosting-{kind}-empty.png")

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

        if kind == "light":
            # A bucket made on the page is kept in the project's Buckets, reached from here.
            click("Add a bucket…")
            el = field("Name")
            d.s("POST", f"/element/{el}/value", {"text": "uploads"})
            click("Create", "//*[@role='dialog']")
            d.wait_text("the new bucket", "harbour-web production uploads is ready.", 60)
            d.screenshot(artifacts, f"hosting-{kind}-bucket.png")
            click("Open Buckets")
            d.wait_text("the Buckets page", "Saved buckets", 30)
            check("harbour-web production uploads" in d.text(), "the Buckets page lists the new bucket")
            click("Hosting")
            d.wait_text("the hosting page again", "Live log")  # the Buckets page names harbour-web too
            # The bucket's variables roll the app out again; move the stand-in's rollout on.
            for _ in range(2):
                CLOUD.request("GET", "/v1/hosting/apps/harbour-web/environments/production", token=token)
        else:
            d.wait_text("the environment's bucket", "uploads")
            d.screenshot(artifacts, f"hosting-{kind}-bucket.png")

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
    click("Close", "//*[@role='dialog']")

    # Deleting the bucket removes it on the service and forgets its key here.
    click("Delete…")
    click("Delete bucket", "//*[@role='alertdialog' or @role='dialog']")
    d.wait("the bucket gone on the service", lambda: "uploads" not in CLOUD.admin("GET", "/hosting/cluster")["harbour-web"]["production"]["buckets"], 30)
    saved = d.wait("the saved bucket forgotten", lambda: (lambda r: r if r.get("ok") == "[]" else None)(
        d.call("App.HostingSavedBuckets", PROJECT_ID)), 30)
    check(saved.get("ok") == "[]", "the bucket's key is forgotten on this computer")

    # The deploy chooser picks a folder and may make one.
    with open(os.path.join(run.data, "automation-file-dialog.json"), "w") as f:
        json.dump({"cancel": True}, f)
    click("Deploy a folder…")
    asked = d.wait("the deploy chooser", lambda: json.load(open(os.path.join(run.data, "automation-file-dialog.asked.json"))), 30)
    check(asked["kind"] == "folder" and asked["createFolders"], f"the deploy chooser may make a folder ({asked})")

    # A secret linked to a variable: its editor says so and what saving does.
    check("ok" in d.call("App.PutSecret", PROJECT_ID, "STRIPE_KEY", "sk_1", ""), "a secret is stored")
    r = d.call("App.HostingVarsApply", PROJECT_ID, "harbour-web", "production", [{"name": "STRIPE_KEY", "secret": "STRIPE_KEY"}], [])
    check("ok" in r, f"a variable links it ({r})")
    open_page({"kind": "project", "project": PROJECT_ID, "page": "secrets"})
    click("New secret")
    el = field("Key")
    d.s("POST", f"/element/{el}/value", {"text": "STRIPE_KEY"})
    el = field("Value")
    d.s("POST", f"/element/{el}/value", {"text": "sk_2"})
    d.wait_text("the linked variables", "Linked to hosting: STRIPE_KEY in harbour-web (production)", 30)
    check("Save and restart its app" in d.text(), "the save button says the app restarts")
    d.screenshot(artifacts, "hosting-dark-secret-links.png")


if __name__ == "__main__":
    with CloudStandin() as cloud:
        CLOUD = cloud
        main(body, lambda run: before_start(run, sys.argv[1]))

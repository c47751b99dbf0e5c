#!/usr/bin/env python3
"""Cloud sync in the real window, as a new user, against the cloud stand-in: sign in and set a
passphrase, turn on sync in a project's settings (the first sync runs at once and no plaintext
secret reaches the cloud), then the cloud-storage page: the project listed, "Sync now" with its
summary, and letting the project go naming what would be lost (answered no: nothing changes);
a project another user shares with this one shows its role and owner in its settings.
Screenshots in a light and a dark theme (storage-<theme>-*.png).

Usage (inside dbus-run-session): storage_e2e.py <vesk> <artifacts dir>
"""
import json, os, sys

from cloud_standin import CloudStandin
from harness import ELEMENT, OPEN, main, unlock_keyring

EMAIL = "ann@example.com"
SECRET = "harbour-e2e-plaintext-9137"
CLOUD = None
SHARED = "fedcba9876543210"
THEMES = [("light", "vesk-crisp"), ("dark", "vesk")]

def before_start(run, vesk):
    run.env["VESK_CLOUD_API_BASE"] = CLOUD.base
    keyring = unlock_keyring(run.env)
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))
    # Bea owns "Docs" and shares it with Ann as editor; this computer already has its copy.
    CLOUD.admin("POST", "/users", {"email": EMAIL})
    bea = CLOUD.admin("POST", "/users", {"email": "bea@example.com", "display_name": "Bea"})
    status, made = CLOUD.request("POST", "/v1/projects", {"name": "Docs", "description": "", "name_ct": "",
                                                          "wrapped_pk": "AAAA", "shareable": True}, token=bea["token"])
    assert status == 201, made
    invite = CLOUD.admin("POST", "/invites", {"project_id": made["id"], "email": EMAIL, "role": "editor"})
    CLOUD.admin("POST", "/invites/" + invite["id"] + "/accept")
    cfg = {"version": 2, "projects": [{"id": "0123456789abcdef", "name": "Harbour", "description": "Boats",
                                       "repos": [], "createdAt": 1, "updatedAt": 1},
                                      {"id": SHARED, "name": "Docs", "description": "", "repos": [],
                                       "createdAt": 1, "updatedAt": 1, "cloudSync": True,
                                       "cloudProjectId": made["id"], "role": "editor"}]}
    with open(os.path.join(run.data, "config.json"), "w") as f:
        json.dump(cfg, f)


def body(run, vesk, artifacts):
    d, check = run.d, run.check

    def open_page(ref):
        d.wait(f"the page {ref}", lambda: d.script(OPEN, ref), 30)

    def click(text, within=""):
        el = d.wait(f"the button {text}", lambda: d.s(
            "POST", "/element", {"using": "xpath", "value": f"{within}//button[normalize-space()='{text}' and not(@disabled)]"}), 30)
        d.s("POST", f"/element/{el[ELEMENT]}/click", {})

    def switch(label):
        el = d.wait(f"the switch {label}", lambda: d.s(
            "POST", "/element", {"using": "xpath", "value": f"//label[normalize-space()='{label}']/preceding::button[@role='switch'][1]"}), 30)
        d.s("POST", f"/element/{el[ELEMENT]}/click", {})

    def ok(r, what):
        check("err" not in r, f"{what} ({r})")
        return json.loads(r["ok"]) if r.get("ok") else None

    def theme(name):
        d.script("const done = arguments[0]; localStorage.setItem('vesk-theme-mode', 'single');"
                 " localStorage.setItem('vesk-theme', %r); window.__old = true; setTimeout(() => location.reload(), 20); done(true);" % name)
        d.wait("the page after the theme change", lambda: d.script(
            "const done = arguments[0]; done(!window.__old && !!window.__veskPages && document.documentElement.dataset.theme);") == name)

    d.wait_text("the window", "Harbour")
    project = "0123456789abcdef"

    # Before signing in, the storage page says what to do.
    open_page({"kind": "settings", "page": "cloud-storage"})
    d.wait_text("the signed-out notice", "Sign in on the Account page")

    # Sign in with the mailed link and set a passphrase.
    CLOUD.request("POST", "/v1/auth/magic-link/request", {"email": EMAIL})
    link = CLOUD.admin("GET", "/mail?to=" + EMAIL)["mail"][-1]["link"]
    ok(d.call("App.CloudVerify", link), "signed in with the mailed link")
    ok(d.call("App.CloudSetupEncryption", "harbour lights"), "a passphrase set")
    ok(d.call("App.PutSecret", project, "API_TOKEN", SECRET, "the harbour key"), "a secret made")

    # Turn sync on in the project's settings: the first sync runs at once.
    open_page({"kind": "project", "project": project, "page": "settings"})
    switch("Sync this project with Vesk Cloud")
    d.wait_text("sync on", "Turning it off keeps the cloud copy", 90)
    scan = CLOUD.admin("POST", "/scan", {"needle": SECRET})
    check(not scan["found"], f"no plaintext secret reached the cloud ({scan})")
    items = CLOUD.admin("GET", "/counts")["routes"].get("POST /v1/projects/:p/items", 0)
    check(items == 1, f"the first sync pushed once ({items})")

    for kind, name in THEMES:
        theme(name)
        open_page({"kind": "settings", "page": "cloud-storage"})
        d.wait_text(f"the project listed in {kind}", "Keep on this computer", 60)
        check("Harbour" in d.text(), "the storage page lists Harbour")
        click("Sync now")
        text = d.wait_text(f"the summary in {kind}", "Sync finished", 90)
        check("0 removed here" in text, f"the summary says what moved ({text[:300]!r})")
        d.screenshot(artifacts, f"storage-{kind}-page.png")

        # Letting it go names what would be lost and asks; no keeps everything.
        switch("Keep on this computer")
        dialog = "//*[@role='alertdialog' or @role='dialog']"
        d.wait_text(f"the let-go question in {kind}", "Let Harbour go on this computer?")
        d.screenshot(artifacts, f"storage-{kind}-let-go.png")
        click("Cancel", dialog)
        state = ok(d.call("App.GetState"), "the state")
        mine = [p for p in state if p["id"] == project]
        check(mine and mine[0]["cloudSync"], "answering no keeps the project syncing")

        open_page({"kind": "project", "project": project, "page": "settings"})
        d.wait_text(f"the project's switch in {kind}", "Turning it off keeps the cloud copy")
        d.screenshot(artifacts, f"storage-{kind}-project-settings.png")

        # The shared project: its role and owner, and no sync switch of its own.
        open_page({"kind": "project", "project": SHARED, "page": "settings"})
        text = d.wait_text(f"the shared project's owner in {kind}", "Owned by Bea", 60)
        check("Shared with you" in text and "Editor" in text, f"role and owner shown ({text[:300]!r})")
        check("Sync this project with Vesk Cloud" not in text, "a member has no sync switch")
        d.screenshot(artifacts, f"storage-{kind}-shared-project.png")


if __name__ == "__main__":
    with CloudStandin() as cloud:
        CLOUD = cloud
        main(body, lambda run: before_start(run, sys.argv[1]))

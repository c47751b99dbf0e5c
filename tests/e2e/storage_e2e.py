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
from harness import ALT, CTRL, ELEMENT, IDS, NULL, OPEN, SHIFT, Tab, main, unlock_keyring

EMAIL = "ann@example.com"
SECRET = "harbour-e2e-plaintext-9137"
CLOUD = None
SHARED = "fedcba9876543210"
THEMES = [("light", "vesk-crisp"), ("dark", "vesk")]

def before_start(run, vesk):
    run.env["VESK_CLOUD_API_BASE"] = CLOUD.base
    run.env["VESK_BIN_DIRS"] = os.path.join(run.home, "bin")  # where the command line goes
    os.makedirs(run.env["VESK_BIN_DIRS"])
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

    def theme_in_place(name):
        d.script("const [name, done] = arguments; localStorage.setItem('vesk-theme-mode', 'single'); localStorage.setItem('vesk-theme', name);"
                 " window.dispatchEvent(new StorageEvent('storage', {key: 'vesk-theme'})); done(true);", name)
        d.wait(f"the window in {name}", lambda: d.script("const done = arguments[0]; done(document.documentElement.dataset.theme);") == name, 20)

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

    # A link asked for while the cloud cannot be reached: what to do, and Try again.
    shots = lambda what: [(theme_in_place(name), d.screenshot(artifacts, f"storage-{kind}-{what}.png")) for kind, name in THEMES]
    open_page({"kind": "settings", "page": "cloud"})
    box = d.wait("the e-mail field", lambda: d.s("POST", "/element", {
        "using": "xpath", "value": "//label[normalize-space()='E-mail']/following::input[1]"}), 30)[ELEMENT]
    d.s("POST", f"/element/{box}/value", {"text": EMAIL})
    CLOUD.admin("POST", "/faults", {"method": "POST", "path": "/v1/auth/magic-link/request", "drop": "before", "times": 20})
    click("Send sign-in link")
    text = d.wait_text("the link's failure", "Could not send the link", 90)
    check("Check the connection, then try again." in text and "Syncing picks up" not in text,
          f"a link that could not be sent says what to do ({text[-300:]!r})")
    shots("signin-offline")
    CLOUD.admin("DELETE", "/faults")
    click("Try again")
    d.wait_text("the link sent on a new try", "We sent a sign-in link to " + EMAIL, 60)
    check(True, "Try again sends the link once the cloud answers")

    # Sign in with the mailed link; before a passphrase is set the storage page says how to set one.
    link = CLOUD.admin("GET", "/mail?to=" + EMAIL)["mail"][-1]["link"]
    ok(d.call("App.CloudVerify", link), "signed in with the mailed link")
    open_page({"kind": "settings", "page": "cloud-storage"})
    text = d.wait_text("the storage page before a passphrase", "Encryption is not set up yet", 60)
    check("Set a passphrase" in text and "is locked" not in text, f"the storage page says how to set a passphrase ({text[-300:]!r})")
    shots("no-passphrase")

    # Installing the command line says so in a sentence that leaves by itself.
    open_page({"kind": "settings", "page": "general"})
    install = d.wait("Install of the command line", lambda: d.s("POST", "/element", {
        "using": "xpath", "value": "//li[@data-state='not installed'][.//strong[text()='Command line']]//button[normalize-space()='Install']"}), 30)
    d.s("POST", f"/element/{install[ELEMENT]}/click", {})
    link_path = os.path.join(run.env["VESK_BIN_DIRS"], "vesk")
    d.wait_text("the install notice", f"The vesk command is installed at {link_path}. Terminals opened from now on can run vesk.", 30)
    d.screenshot(artifacts, "storage-dark-cli-notice.png")
    toasts = lambda: d.script("const done = arguments[0]; done(document.querySelectorAll('.kit-toast').length);")
    d.wait("the notice to leave by itself", lambda: toasts() == 0, 30)
    check(True, "the install notice leaves by itself")
    ok(d.call("App.CloudSetupEncryption", "harbour lights"), "a passphrase set")
    ok(d.call("App.PutSecret", project, "API_TOKEN", SECRET, "the harbour key"), "a secret made")

    panes_beside_pages(run, artifacts)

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


# Each pane's kind and its share of the pane area's width.
SHARES = """const done = arguments[0]; const area = document.querySelector('.pane-area').getBoundingClientRect().width;
done([...document.querySelectorAll('[data-pane]')].map((p) => ({id: p.dataset.pane, page: !p.querySelector('.term-view, .starting'),
  focused: p.classList.contains('focused'), share: Math.round(p.getBoundingClientRect().width / area * 100) / 100})));"""


def panes_beside_pages(run, artifacts):
    """Two and three terminal panes, split right and below, then Settings, Secrets, Board and
    Hosting from the side column: the page keeps its share of the width (0.3 to 0.62)."""
    d, check = run.d, run.check
    js = lambda code: d.script("const done = arguments[0]; " + code)
    toggle = d.wait("Harbour in the side column", lambda: d.s("POST", "/element", {
        "using": "xpath", "value": "//button[contains(@class,'project-toggle') and contains(normalize-space(),'Harbour')]"}), 30)
    d.s("POST", f"/element/{toggle[ELEMENT]}/click", {})
    d.wait("the Hosting page in the side column", lambda: js(
        "done([...document.querySelectorAll('.page-link')].some((e) => e.textContent === 'Hosting'));"), 60)
    # a page has the area: Ctrl+T opens a session in its place
    js("window.dispatchEvent(new KeyboardEvent('keydown', {key: 't', code: 'KeyT', ctrlKey: true})); done(true);")
    first = Tab(run, d.wait("the first terminal", lambda: (d.script(IDS) or [None])[0], 120))
    # Inside a terminal Ctrl+Shift+D splits below, as on a page; Ctrl+Alt+Shift+D splits right.
    keys = {"right": CTRL + ALT + SHIFT + "d" + NULL, "below": CTRL + SHIFT + "d" + NULL}
    table = []
    for where in ("right", "below"):
        for count in (2, 3):
            # the other panes close one by one (a close renders the panes anew)
            d.wait("one pane", lambda: js(f"const ps = [...document.querySelectorAll('[data-pane]')].filter((p) =>"
                                          f" !p.querySelector(\".term-view[data-session='{first.id}']\")); ps.length &&"
                                          " ps[0].querySelector('.pane-bar [aria-label=\"Close pane\"]').click(); done(!ps.length);"), 30)
            tab = first
            for n in range(2, count + 1):
                before = set(d.script(IDS))
                tab.keys(keys[where])
                new = d.wait(f"terminal pane {n} {where}", lambda: (set(d.script(IDS)) - before) and js(
                    "done(document.querySelectorAll('[data-pane] .term-view').length)") == n and (set(d.script(IDS)) - before).pop(), 30)
                tab = Tab(run, new)
            for page in ("Settings", "Secrets", "Board", "Hosting"):
                js(f"const v = document.querySelector(\".term-view[data-session='{tab.id}']\"); v.closest('[data-pane]')"
                   ".dispatchEvent(new MouseEvent('mousedown', {bubbles: true})); done(true);")
                js(f"[...document.querySelectorAll('.page-link')].find((e) => e.textContent === '{page}').click(); done(true);")
                shares = d.wait(f"{page} beside {count} panes {where}", lambda: (lambda s: s if [x for x in s if x["page"]] and
                                len(s) == count + 1 else None)(d.script(SHARES)), 30)
                share = [x for x in shares if x["page"]][0]["share"]
                table.append((count, where, page, share))
                if count == 3 and where == "right" and page == "Secrets":
                    for kind, name in THEMES:  # switched in place: a reload would start over
                        js("localStorage.setItem('vesk-theme-mode', 'single'); localStorage.setItem('vesk-theme', %r);"
                           " window.dispatchEvent(new StorageEvent('storage', {key: 'vesk-theme'})); done(true);" % name)
                        d.wait(f"the window in {name}", lambda: js("done(document.documentElement.dataset.theme)") == name, 20)
                        d.screenshot(artifacts, f"storage-{kind}-panes-secrets.png")
                js("[...document.querySelectorAll('[data-pane]')].find((p) => !p.querySelector('.term-view'))"
                   ".querySelector('.pane-bar [aria-label=\"Close pane\"]').click(); done(true);")
                d.wait("the page closed", lambda: len(d.script(SHARES)) == count, 30)
    for row in table:
        print("panes %d %-5s %-8s share %.2f" % row, flush=True)
    bad = [row for row in table if not 0.3 <= row[3] <= 0.62]
    check(len(table) == 16 and not bad, f"a page beside 2 or 3 terminal panes keeps its share, right and below ({bad or len(table)})")
    mode = lambda m: js(f"[...document.querySelectorAll('.mode-switch button')].find((b) => b.textContent === '{m}').click(); done(true);")
    mode("Sessions")
    names = d.wait("the sessions list", lambda: js("done([...document.querySelectorAll('.session .session-name')].map((e) => e.textContent))"), 30)
    check(len(names) >= 3 and len(set(names)) == len(names), f"tabs of one folder are told apart in the side column ({names})")
    d.screenshot(artifacts, "storage-dark-session-names.png")

    # Splitting is found in the palette and in a session's menu.
    js("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', code: 'KeyK', ctrlKey: true})); done(true);")
    box = d.wait("the palette", lambda: d.s("POST", "/element", {"using": "css selector", "value": "[cmdk-input]"}), 20)
    d.s("POST", f"/element/{box[ELEMENT]}/value", {"text": "split"})
    found = d.wait("split in the palette", lambda: (lambda t: t if "split to the right" in t else None)(js(
        "done([...document.querySelectorAll('[cmdk-item]')].map((e) => e.textContent).join(' | '))")), 20)
    check("split below" in found, f"the palette offers both splits ({found})")
    d.screenshot(artifacts, "storage-dark-palette-split.png")
    d.s("POST", f"/element/{box[ELEMENT]}/value", {"text": "\ue00c"})  # Escape
    panes = len(d.script(SHARES))
    js("const r = document.querySelector('.session').getBoundingClientRect(); document.querySelector('.session').dispatchEvent("
       "new MouseEvent('contextmenu', {bubbles: true, clientX: r.left + 20, clientY: r.top + 8})); done(true);")
    item = d.wait("Split right in the session's menu", lambda: d.s("POST", "/element", {
        "using": "xpath", "value": "//*[@role='menuitem'][starts-with(normalize-space(), 'Split right')]"}), 20)
    d.screenshot(artifacts, "storage-dark-session-menu.png")
    d.s("POST", f"/element/{item[ELEMENT]}/click", {})
    d.wait("a split from the menu", lambda: len(d.script(SHARES)) == panes + 1, 30)
    check(True, "Split right in a session's menu opens a new session beside it")
    mode("Projects")


if __name__ == "__main__":
    with CloudStandin() as cloud:
        CLOUD = cloud
        main(body, lambda run: before_start(run, sys.argv[1]))

#!/usr/bin/env python3
"""Starting a card from the board page in the real window, as a new user, against the cloud
stand-in: the project has two repositories (each cloned from a bare origin), so "Start" asks in
which one; the answer makes the card's branch and worktree, and a terminal tab opens there with
the card's reference on it; closing the tab hands the card back. Saves screenshots in a light and
a dark theme (cardstart-<theme>-<state>.png). A card link opened with xdg-open, through the handler
registered as scripts/register-links does for this fresh HOME, reaches the running window and opens
the card's worktree in a tab bound to the card; links that are not one card id are refused. Then a
tab opened by hand in the other repository is
bound to the card through its session menu's "Bind to a card…" (cardbind-<theme>-<state>.png).

Usage (inside dbus-run-session): cardstart_e2e.py <vesk> <artifacts dir>
"""
import json, os, subprocess, sys, time

from boards_e2e import EMAIL, OPEN, PASSPHRASE, cloud_project, peer
import boards_e2e
from cloud_standin import CloudStandin
from harness import git, main, unlock_keyring
from look_e2e import THEMES

IDS = {}


def repo_with_origin(home, name):
    src = os.path.join(home, "src", name + "-src")
    os.makedirs(src)
    git(src, "init", "-q", "-b", "main")
    with open(os.path.join(src, "README.md"), "w") as f:
        f.write(name + "\n")
    git(src, "add", "README.md")
    git(src, "commit", "-q", "-m", "First light")
    subprocess.run(["git", "clone", "-q", "--bare", src, os.path.join(home, "src", name + ".git")], check=True)
    repo = os.path.join(home, "src", name)
    subprocess.run(["git", "clone", "-q", os.path.join(home, "src", name + ".git"), repo], check=True)
    return repo


def before_start(run, vesk):
    cloud = boards_e2e.CLOUD
    run.env["VESK_CLOUD_API_BASE"] = cloud.base
    keyring = unlock_keyring(run.env)
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))
    user = cloud.user(EMAIL)
    token = user["token"]
    master = bytes.fromhex(peer("member", {"base": cloud.base, "token": token, "passphrase": PASSPHRASE,
                                           "iterations": 1000})["masterKey"])
    harbour, _ = cloud_project(token, "Harbour", master)
    status, made = cloud.request("POST", f"/v1/projects/{harbour}/boards", {"name": "Board"}, token=token)
    assert status in (200, 201), made
    status, card = cloud.request("POST", f"/v1/boards/{made['board']['id']}/cards", {"title": "Fix the quay lights"},
                                 token=token)
    assert status in (200, 201), card
    IDS.update(card=card["id"], ref=f"{card['project_key']}-{card['seq']}", harbour=harbour, token=token)
    repos = [repo_with_origin(run.home, "web"), repo_with_origin(run.home, "api")]
    IDS["repos"] = repos
    cfg = {"version": 2, "projects": [
        {"id": "0123456789abcdef", "name": "Harbour", "description": "", "repos": repos, "cloudSync": True,
         "cloudProjectId": harbour, "createdAt": 1, "updatedAt": 1}]}
    with open(os.path.join(run.data, "config.json"), "w") as f:
        json.dump(cfg, f)


def body(run, vesk, artifacts):
    d, check = run.d, run.check
    cloud = boards_e2e.CLOUD

    def board():
        d.wait("the board page", lambda: d.script(OPEN, {"kind": "project", "project": "0123456789abcdef", "page": "board"}), 30)

    def theme(name):
        d.script("const done = arguments[0]; localStorage.setItem('vesk-theme-mode', 'single');"
                 " localStorage.setItem('vesk-theme', %r); window.__old = true; setTimeout(() => location.reload(), 20); done(true);" % name)
        d.wait("the page after the theme change", lambda: d.script(
            "const done = arguments[0]; done(!window.__old && !!window.__veskPages && document.documentElement.dataset.theme);") == name)

    def click(xpath, what):
        el = d.wait(what, lambda: d.s("POST", "/element", {"using": "xpath", "value": xpath}), 30)
        d.s("POST", f"/element/{list(el.values())[0]}/click", {})

    d.wait_text("the window", "Harbour")
    check("ok" in d.call("App.CloudRequestLink", EMAIL), "a sign-in link was asked for")
    link = cloud.admin("GET", "/mail?to=" + EMAIL)["mail"][-1]["link"]
    check("ok" in d.call("App.CloudVerify", link), "signed in")
    check("ok" in d.call("App.CloudUnlock", PASSPHRASE), "unlocked")

    (light, light_name), (dark, dark_name) = THEMES[0], THEMES[-1]
    theme(light_name)
    board()
    d.wait_text("the card on the board", "Fix the quay lights", 60)
    d.screenshot(artifacts, f"cardstart-{light}-board.png")

    # Start: two repositories, so the page asks which one.
    click(f"//button[@aria-label='Start {IDS['ref']} on this computer']", "the Start button")
    d.wait_text("the repository question", "In which repository", 60)
    check("web" in d.text() and "api" in d.text(), "both repositories are offered")
    d.screenshot(artifacts, f"cardstart-{light}-choose-repo.png")
    click("//div[@role='dialog']//button[normalize-space()='api']", "the api choice")

    # The tab opens in the card's worktree with the card on it.
    def bound_tab():
        r = d.call("App.ListTerminalSessions")
        tabs = json.loads(r.get("ok") or "null") or []
        return next((t for t in tabs if (t.get("card") or {}).get("cardId") == IDS["card"]), None)
    tab = d.wait("the card's tab", bound_tab, 60)
    check(tab["path"].startswith(os.path.join(run.home, "src", "api-worktrees")), f"the tab runs in the api worktree ({tab['path']})")
    check(os.path.isdir(tab["path"]), "the worktree exists")
    click("//button[normalize-space()='Sessions']", "the side column's sessions")
    d.wait_text("the card chip on the tab", IDS["ref"], 30)
    status, now = cloud.request("GET", f"/v1/cards/{IDS['card']}", token=IDS["token"])
    check(now["card"]["claimed_by"] is not None and now["card"]["claimed_by"]["session"] == tab["id"], "the card is claimed for the tab")
    check((now["card"]["work"] or {}).get("repo") == "api", "the work record names the repository")
    for kind, name in ((light, light_name), (dark, dark_name)):
        if name != light_name:
            theme(name)
            click("//button[normalize-space()='Sessions']", "the side column's sessions")
        d.wait_text("the card chip on the tab", IDS["ref"], 30)
        time.sleep(0.3)
        d.screenshot(artifacts, f"cardstart-{kind}-tab.png")

    # Closing the tab hands the card back.
    check("ok" in d.call("App.CloseTerminalSession", tab["id"]), "the tab closed")
    def released():
        _, c = cloud.request("GET", f"/v1/cards/{IDS['card']}", token=IDS["token"])
        return c["card"]["claimed_by"] is None
    d.wait("the card handed back", released, 60)
    check(True, "the card is free again")

    # A card link through the registered handler: xdg-open runs `vesk <link>`, whose second start
    # hands the link to this window, which opens the card's worktree in a tab bound to the card.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    reg = subprocess.run(["bash", os.path.join(root, "scripts", "register-links"), vesk], env=run.env, timeout=60,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    check(reg.returncode == 0, f"vesk registered as the handler of vesk:// links ({reg.stdout.strip()})")
    # No desktop session here: xdg-open takes its generic road, the handler registered for the scheme.
    xenv = {k: v for k, v in run.env.items()
            if k not in ("XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                         "GNOME_DESKTOP_SESSION_ID", "BROWSER")}
    handler = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/vesk"], env=xenv, timeout=30,
                             stdout=subprocess.PIPE, text=True).stdout.strip()
    check(handler == "vesk.desktop", f"xdg-mime names vesk.desktop for vesk:// ({handler!r})")

    def xdg_open(link):
        return subprocess.run(["xdg-open", link], env=xenv, timeout=60, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)

    def tabs():
        return json.loads(d.call("App.ListTerminalSessions").get("ok") or "[]")

    before = {t["id"] for t in tabs()}
    r = xdg_open(f"vesk://card/{IDS['card']}?project={IDS['harbour']}")
    check(r.returncode == 0, f"xdg-open hands the card link over ({r.returncode}: {r.stdout.strip()})")
    linked = d.wait("the tab the card link opens", lambda: next(
        (t for t in tabs() if t["id"] not in before and (t.get("card") or {}).get("cardId") == IDS["card"]), None), 60)
    check(linked["path"] == tab["path"], f"the card link opens the card's worktree ({linked['path']})")

    # Links that are not one card id open nothing; the window logs each as not a card link.
    log = os.path.join(run.home, "webdriver.log")
    refused = ["vesk://card/abc/comments", "vesk://card/..", "vesk://card/%2E%2E", "vesk://card/abc%3Fx=1",
               "vesk://card/abc%00"]
    count = lambda: open(log, errors="replace").read().count("card link: not a card link")
    seen = count()
    for link in refused:
        r = xdg_open(link)
        check(r.returncode == 0, f"xdg-open hands {link} over ({r.returncode})")
    d.wait("every refused link logged", lambda: count() - seen == len(refused), 30)
    check(count() - seen == len(refused), f"each of {refused} is refused as not a card link")
    check({t["id"] for t in tabs()} == before | {linked["id"]}, "the refused links open no tab")
    check("ok" in d.call("App.CloseTerminalSession", linked["id"]), "the link's tab closed")
    d.wait("the link's tab gone", lambda: linked["id"] not in {t["id"] for t in tabs()}, 30)

    # A tab opened by hand in the web repository, bound to the card through its session menu.
    made = d.call("App.CreateTerminalSession", IDS["repos"][0], 80, 24, "main", "")
    check("ok" in made, f"a tab opened in the web repository ({made})")
    hand = json.loads(made["ok"])["id"]
    chip = (f"//*[contains(@class,'session')][@data-session='{hand}']"
            f"//*[contains(@class,'kit-badge')][normalize-space()='{IDS['ref']}']")

    def open_bind_dialog():
        click("//button[normalize-space()='Sessions']", "the side column's sessions")
        row = d.wait("the tab's row", lambda: d.s("POST", "/element", {
            "using": "css selector", "value": f".side .session[data-session='{hand}']"}), 30)
        d.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                              "actions": [{"type": "pointerMove", "origin": row, "x": 0, "y": 0},
                                                          {"type": "pointerDown", "button": 2},
                                                          {"type": "pointerUp", "button": 2}]}]})
        d.s("DELETE", "/actions")
        click("//*[@role='menuitem'][normalize-space()='Bind to a card…']", "the menu's Bind to a card…")
        d.wait_text("the card in the picker", f"{IDS['ref']} Fix the quay lights", 30)

    check(not d.script("const [xp, done] = arguments; done(!!document.evaluate(xp, document, null, 9, null).singleNodeValue);", chip),
          "the hand-opened tab carries no card yet")
    open_bind_dialog()
    time.sleep(0.3)
    d.screenshot(artifacts, f"cardbind-{dark}-picker.png")
    click("//div[@role='dialog']//button[normalize-space()='Cancel']", "Cancel")
    theme(light_name)
    open_bind_dialog()
    click("//div[@role='dialog']//button[@role='radio']", "the card's choice")
    time.sleep(0.3)
    d.screenshot(artifacts, f"cardbind-{light}-picker.png")
    click("//div[@role='dialog']//button[normalize-space()='Bind']", "Bind")
    d.wait("the card chip on the hand-opened tab", lambda: d.s("POST", "/element", {"using": "xpath", "value": chip}), 30)
    _, c = cloud.request("GET", f"/v1/cards/{IDS['card']}", token=IDS["token"])
    check((c["card"]["claimed_by"] or {}).get("session") == hand, f"the card is claimed for the bound tab ({c['card']['claimed_by']})")
    r = d.call("App.ListTerminalSessions")
    bound = next((t for t in json.loads(r.get("ok") or "[]") if t["id"] == hand), {})
    check((bound.get("card") or {}).get("cardId") == IDS["card"], f"the tab is bound to the card ({bound.get('card')})")
    time.sleep(0.3)
    d.screenshot(artifacts, f"cardbind-{light}-tab.png")
    theme(dark_name)
    click("//button[normalize-space()='Sessions']", "the side column's sessions")
    d.wait("the card chip after a reload", lambda: d.s("POST", "/element", {"using": "xpath", "value": chip}), 30)
    time.sleep(0.3)
    d.screenshot(artifacts, f"cardbind-{dark}-tab.png")


if __name__ == "__main__":
    with CloudStandin() as cloud:
        boards_e2e.CLOUD = cloud
        main(body, lambda run: before_start(run, sys.argv[1]))

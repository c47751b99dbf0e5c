#!/usr/bin/env python3
"""Starting a card from the board page in the real window, as a new user, against the cloud
stand-in: the project has two repositories (each cloned from a bare origin), so "Start" asks in
which one; the answer makes the card's branch and worktree, and a terminal tab opens there with
the card's reference on it; closing the tab hands the card back. Saves screenshots in a light and
a dark theme (cardstart-<theme>-<state>.png).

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


if __name__ == "__main__":
    with CloudStandin() as cloud:
        boards_e2e.CLOUD = cloud
        main(body, lambda run: before_start(run, sys.argv[1]))

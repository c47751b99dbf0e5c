#!/usr/bin/env python3
"""The board page in the real window, as a new user, against the cloud stand-in: signed out, the
page explains sign-in and sync; signed in and unlocked, a synced project's board shows its
columns and the cards the web sealed under the project key (the done column's last 12), claim and
progress on a card, members and devices; the cards are reached with the keyboard; a card that
another member makes shows once the board is pulled; a project without a board gets the default
one with one click. Axe finds no contrast or naming problem. Saves screenshots in a light and a
dark theme (board-<theme>-<state>.png).

Usage (inside dbus-run-session): boards_e2e.py <vesk> <artifacts dir>
"""
import base64, json, os, subprocess, sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from cloud_standin import CloudStandin
from harness import SETTLED, main, unlock_keyring
from look_e2e import AXE, AXE_RUN, FAIL_RULES, SIDEWAYS, THEMES

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "standins", "cloud", "peer.mjs")
EMAIL = "ann@example.com"
PASSPHRASE = "harbour lights"
CLOUD = None
IDS = {}

OPEN = """
const [page, done] = arguments;
if (!window.__veskPages) return done(false);
window.__veskPages.open(page);
setTimeout(() => done(true), 50);
"""

FOCUSED = """
const done = arguments[0];
const el = document.activeElement;
done(el && el.classList.contains('board-card') ? el.textContent : '');
"""


def peer(op, req):
    r = subprocess.run(["node", PEER, op], input=json.dumps(req), capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError(f"peer {op}: {r.stdout} {r.stderr}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def cloud_project(token, name, master):
    pk = os.urandom(32)
    nonce = os.urandom(12)
    wrapped = nonce + AESGCM(master).encrypt(nonce, pk, None)
    status, made = CLOUD.request("POST", "/v1/projects", {"name": name, "description": "", "name_ct": "",
                                                         "wrapped_pk": base64.b64encode(wrapped).decode(), "shareable": True},
                                 token=token)
    assert status == 201, made
    return made["id"], pk


def before_start(run, vesk):
    run.env["VESK_CLOUD_API_BASE"] = CLOUD.base
    keyring = unlock_keyring(run.env)
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))
    user = CLOUD.user(EMAIL)
    IDS["token"] = user["token"]
    master = bytes.fromhex(peer("member", {"base": CLOUD.base, "token": user["token"], "passphrase": PASSPHRASE,
                                           "iterations": 1000})["masterKey"])
    harbour, pk = cloud_project(user["token"], "Harbour", master)
    dinghy, _ = cloud_project(user["token"], "Dinghy", master)
    IDS["harbour"], IDS["dinghy"] = harbour, dinghy
    cards = [{"title": "Secret plan", "column": 0}, {"title": "Fix the quay lights", "column": 0, "priority": "urgent"},
             {"title": "Paint the hull", "column": 1}, {"title": "Check the moorings", "column": 2}]
    cards += [{"title": f"Shipped thing {i}", "column": 3, "position": i} for i in range(1, 15)]
    seeded = peer("seed-board", {"base": CLOUD.base, "projectId": harbour, "key": pk.hex(), "cards": cards})
    # Ann works one card: claimed, half done.
    card = seeded["cards"][2]["id"]
    CLOUD.request("POST", f"/v1/cards/{card}/claim", {"session": "tab-1", "force": False, "agent": "claude-code"}, token=user["token"])
    CLOUD.request("POST", f"/v1/cards/{card}/progress", {"session": "tab-1", "state": "running", "percent": 50,
                                                          "label": "sanding"}, token=user["token"])
    IDS["board"] = seeded["board"]["id"]
    cfg = {"version": 2, "projects": [
        {"id": "0123456789abcdef", "name": "Harbour", "description": "", "repos": [], "cloudSync": True,
         "cloudProjectId": harbour, "createdAt": 1, "updatedAt": 1},
        {"id": "fedcba9876543210", "name": "Dinghy", "description": "", "repos": [], "cloudSync": True,
         "cloudProjectId": dinghy, "createdAt": 1, "updatedAt": 1}]}
    with open(os.path.join(run.data, "config.json"), "w") as f:
        json.dump(cfg, f)


def body(run, vesk, artifacts):
    d, check = run.d, run.check
    axe = open(AXE).read()

    def board(project_id):
        d.wait("the board page", lambda: d.script(OPEN, {"kind": "project", "project": project_id, "page": "board"}), 30)

    def away():
        d.wait("another page", lambda: d.script(OPEN, {"kind": "settings", "page": "general"}), 30)

    def theme(name):
        d.script("const done = arguments[0]; localStorage.setItem('vesk-theme-mode', 'single');"
                 " localStorage.setItem('vesk-theme', %r); window.__old = true; setTimeout(() => location.reload(), 20); done(true);" % name)
        d.wait("the page after the theme change", lambda: d.script(
            "const done = arguments[0]; done(!window.__old && !!window.__veskPages && document.documentElement.dataset.theme);") == name)
        d.s("POST", "/execute/sync", {"script": axe + "\nreturn true;", "args": []})

    def look(what, shot):
        d.script(SETTLED)
        bad = [v for v in d.script(AXE_RUN) if v["id"] in FAIL_RULES or v["id"] == "axe-failed"]
        check(not bad, f"{what}: no contrast or naming problems" +
              "".join(f"\n    {v['id']}: {v['help']}\n      " + "\n      ".join(v["nodes"]) for v in bad))
        d.screenshot(artifacts, shot)

    def click(text):
        el = d.wait(f"the button {text}", lambda: d.s(
            "POST", "/element", {"using": "xpath", "value": f"//button[normalize-space()='{text}' and not(@disabled)]"}), 30)
        d.s("POST", f"/element/{list(el.values())[0]}/click", {})

    d.wait_text("the window", "Harbour")

    # A new user, signed out: the page says how boards come to be.
    for kind, name in THEMES:
        theme(name)
        board("0123456789abcdef")
        d.wait_text("the signed-out board", "Sign in to see this board")
        look(f"signed-out board in {name}", f"board-{kind}-signed-out.png")

    # Sign in with the mailed link and unlock with the passphrase.
    check("ok" in d.call("App.CloudRequestLink", EMAIL), "a sign-in link was asked for")
    link = CLOUD.admin("GET", "/mail?to=" + EMAIL)["mail"][-1]["link"]
    r = d.call("App.CloudVerify", link)
    check("ok" in r, f"signed in ({r})")
    r = d.call("App.CloudUnlock", PASSPHRASE)
    check("ok" in r, f"unlocked ({r})")

    for kind, name in THEMES:
        theme(name)
        board("0123456789abcdef")
        text = d.wait_text("the board with its sealed cards", "Secret plan", 60)
        check("Showing the last 12 of 14." in text, "the done column shows its last 12 cards")
        check("Shipped thing 14" in text and "Shipped thing 2\n" not in text, "the oldest done cards are left out")
        d.wait_text("the claimed card", "Claimed by", 30)
        check("Running, 50 %: sanding" in d.text(), "the card's progress shows")
        check("Urgent" in d.text(), "a card's priority shows")
        d.wait_text("the members", EMAIL, 30)
        look(f"board in {name}", f"board-{kind}-columns.png")

    # At the window's smallest size the columns scroll in their own box, not the page.
    d.s("POST", "/window/rect", {"width": 880, "height": 560})
    d.wait("the small window", lambda: d.script("const done = arguments[0]; done(Math.abs(innerWidth - 880) <= 2);"), 20)
    d.script(SETTLED)
    sideways = d.script(SIDEWAYS)
    check(not sideways, f"the small board: nothing scrolls sideways {sideways}")
    d.screenshot(artifacts, "board-dark-columns-small.png")
    d.s("POST", "/window/rect", {"width": 1180, "height": 760})

    # The cards are reached with the keyboard.
    reached = ""
    for _ in range(80):
        d.s("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": [
            {"type": "keyDown", "value": "\ue004"}, {"type": "keyUp", "value": "\ue004"}]}]})
        reached = d.script(FOCUSED)
        if reached:
            break
    check(bool(reached), f"Tab reaches a card ({reached[:60]!r})")

    # Another member makes a card through the service; the page shows it after the next pull.
    bo = CLOUD.user("bo@example.com")
    invite = CLOUD.admin("POST", "/invites", {"project_id": IDS["harbour"], "email": "bo@example.com", "role": "editor"})
    CLOUD.admin("POST", f"/invites/{invite['id']}/accept")
    status, made = CLOUD.request("POST", f"/v1/boards/{IDS['board']}/cards", {"title": "Card from Bo"}, token=bo["token"])
    check(status == 201, f"Bo made a card ({status})")
    # Opened inside the last pull's window, the board pulls when the window ends and the page
    # loads again on that pull's event.
    away()
    board("0123456789abcdef")
    d.wait_text("the other member's card", "Card from Bo", 60)
    check(True, "the other member's card shows")

    # A project without a board: the default board with one click.
    board("fedcba9876543210")
    d.wait_text("the empty board", "No board yet")
    look("empty board", "board-dark-empty.png")
    click("Create the default board")
    text = d.wait_text("the default board", "In progress", 60)
    check(all(c in text for c in ("Backlog", "Review", "Done")), "the default board has its four columns")
    # Its empty columns say where cards come from, and the last column ends inside the page.
    text = d.wait_text("the note on where cards come from", "No cards yet", 30)
    check("vesk card create" in text, "the new board says where cards come from")
    inside = ("const done = arguments[0]; const cols = [...document.querySelectorAll('.board-column')];"
              " const page = cols[0] && cols[0].closest('.kit-page');"
              " done(cols.length === 4 && cols.every((c) => c.getBoundingClientRect().right <= page.getBoundingClientRect().right + 1));")
    for kind, name in reversed(THEMES):
        if kind != "dark":
            theme(name)
            board("fedcba9876543210")
            d.wait_text("the default board again", "No cards yet", 60)
        check(d.wait("the columns laid out", lambda: d.script(inside), 10), f"every column of the new board is whole in {name}")
        look(f"new board in {name}", f"board-{kind}-new.png")


if __name__ == "__main__":
    with CloudStandin() as cloud:
        CLOUD = cloud
        main(body, lambda run: before_start(run, sys.argv[1]))

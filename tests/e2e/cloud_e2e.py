#!/usr/bin/env python3
"""The cloud account in the real window, as a new user, against the cloud stand-in: a link with
nothing pending changes nothing; sign in by e-mail, opening the link with `vesk <link>`; set a
passphrase; turn on two-factor sign-in, sign out, sign in with a code; the stand-in revokes the
session, the notice shows, and signing in again unlocks without the passphrase; create an agent
token. Saves screenshots of the cloud pages.

Usage (inside dbus-run-session): cloud_e2e.py <vesk> <artifacts dir>
"""
import base64, json, os, subprocess, sys

from cloud_standin import CloudStandin
from harness import ELEMENT, OPEN, main, unlock_keyring

EMAIL = "ann@example.com"
CLOUD = None

def before_start(run, vesk):
    run.env["VESK_CLOUD_API_BASE"] = CLOUD.base
    keyring = unlock_keyring(run.env)  # the session and the cloud keys live in the credential store
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))
    # A project synced to a cloud project of the account, for agent tokens.
    user = CLOUD.user(EMAIL)
    status, made = CLOUD.request("POST", "/v1/projects", {"name": "Harbour", "description": "", "name_ct": "",
                                                         "wrapped_pk": base64.b64encode(os.urandom(60)).decode(), "shareable": True}, token=user["token"])
    assert status == 201, made
    cfg = {"version": 2, "projects": [{"id": "0123456789abcdef", "name": "Harbour", "description": "", "repos": [],
                                       "cloudSync": True, "cloudProjectId": made["id"], "createdAt": 1, "updatedAt": 1}]}
    with open(os.path.join(run.data, "config.json"), "w") as f:
        json.dump(cfg, f)


def body(run, vesk, artifacts):
    d, check = run.d, run.check

    def page(p):
        d.wait(f"the {p} page", lambda: d.script(OPEN, {"kind": "settings", "page": p}), 30)

    def field(label):
        return d.wait(f"the field {label}", lambda: d.s(
            "POST", "/element", {"using": "xpath", "value": f"//label[normalize-space()='{label}']/following::input[1]"}), 30)[ELEMENT]

    def type_into(label, text):
        el = field(label)
        d.s("POST", f"/element/{el}/clear", {})
        d.s("POST", f"/element/{el}/value", {"text": text})

    def click(text, within=""):
        el = d.wait(f"the button {text}", lambda: d.s(
            "POST", "/element", {"using": "xpath", "value": f"{within}//button[normalize-space()='{text}' and not(@disabled)]"}), 30)
        d.s("POST", f"/element/{el[ELEMENT]}/click", {})

    def open_link(link):
        r = subprocess.run([vesk, link], env=run.env, timeout=60, capture_output=True)
        check(r.returncode == 0, f"`vesk <link>` hands the link over ({r.returncode} {r.stderr[-300:]!r})")

    def verifies():
        return CLOUD.admin("GET", "/counts")["routes"].get("POST /v1/auth/magic-link/verify", 0)

    def mail_link(to):
        return CLOUD.admin("GET", "/mail?to=" + to)["mail"][-1]["link"]

    def sign_in_with_code(what):
        type_into("E-mail", EMAIL)
        click("Send sign-in link")
        d.wait_text("the notice", "We sent a sign-in link")
        open_link(mail_link(EMAIL))
        d.wait_text("the code step", "Enter your code")
        type_into("Code", CLOUD.admin("GET", "/totp?email=" + EMAIL)["code"])
        click("Sign in")
        d.wait_text(what, "This computer")

    d.wait_text("the window", "Harbour")
    page("cloud")
    d.wait_text("the account page", "Send sign-in link")
    d.screenshot(artifacts, "cloud-signed-out.png")

    # Someone else's link while nothing is pending: no request, nothing stored.
    CLOUD.request("POST", "/v1/auth/magic-link/request", {"email": "eve@example.com"})
    open_link(mail_link("eve@example.com"))
    d.wait_text("the refusal", "No sign-in is waiting")
    check(verifies() == 0, "the stand-in saw no verify for a link with nothing pending")

    # Sign in by e-mail, opening the link from the mail.
    type_into("E-mail", EMAIL)
    click("Send sign-in link")
    d.wait_text("the check-your-mail notice", "We sent a sign-in link to " + EMAIL)
    open_link(mail_link(EMAIL))
    d.wait_text("the signed-in account", "This computer")
    check(verifies() == 1, "the link was verified once")
    stored = "const done = arguments[0]; done(localStorage.getItem('vesk-account-email'));"
    d.wait("the account's e-mail kept in the page", lambda: d.script(stored) == EMAIL, 30)
    d.screenshot(artifacts, "cloud-signed-in.png")

    # A passphrase, then two-factor sign-in.
    page("cloud-security")
    d.wait_text("the security page", "Set a passphrase")
    type_into("Passphrase", "harbour lights")
    type_into("Again", "harbour lights")
    click("Set passphrase")
    d.wait_text("the unlocked vault", "The cloud vault is unlocked on this computer.", 90)
    click("Set up two-factor sign-in")
    d.wait_text("the enrolment", "Scan the code with your authenticator app")
    d.screenshot(artifacts, "cloud-security-enrol.png")
    type_into("Code", CLOUD.admin("GET", "/totp?email=" + EMAIL)["code"])
    click("Turn on")
    d.wait_text("the recovery codes", "Your recovery codes")
    d.screenshot(artifacts, "cloud-security-codes.png")

    page("cloud")
    click("Sign out")
    click("Sign out", "//*[@role='alertdialog' or @role='dialog']")  # the confirmation
    d.wait_text("signed out", "Send sign-in link")
    d.wait("the account's e-mail forgotten", lambda: d.script(stored) is None, 30)
    sign_in_with_code("signed in with a code")
    check(True, "signed in with a code from the authenticator")
    # Signing out forgot the keys: the passphrase unlocks the vault again.
    page("cloud-security")
    d.wait_text("the locked vault", "Unlock the cloud vault")
    type_into("Passphrase", "harbour lights")
    click("Unlock")
    d.wait_text("the unlocked vault", "The cloud vault is unlocked on this computer.", 90)
    page("cloud")
    d.wait_text("the account page", "This computer")

    # The stand-in revokes the session: the notice, and signing in again opens the vault.
    status = d.call("App.GetCloudStatus")
    check(json.loads(status["ok"])["unlocked"], "the vault is unlocked before the refusal")
    token = None
    for s in json.loads(d.call("App.CloudSessions")["ok"]):
        if s["current"]:
            token = s["id"]
    CLOUD.admin("DELETE", "/sessions/" + token)
    d.call("App.CloudAccountInfo")
    d.wait_text("the lost-session notice", "Vesk Cloud signed this computer out")
    d.screenshot(artifacts, "cloud-signed-out-notice.png")
    sign_in_with_code("signed in again")
    st = json.loads(d.call("App.GetCloudStatus")["ok"])
    check(st["signedIn"] and st["unlocked"], f"signing in again unlocks without the passphrase ({st})")

    # An agent token.
    page("ai-tokens")
    d.wait_text("the tokens page", "New token")
    type_into("Agent name", "ci bot")
    click("Create token")
    text = d.wait_text("the bundle", "VESK_BOARDS_TOKEN=")
    check("VESK_BOARDS_PROJECT=" in text, "the bundle names the project")
    d.screenshot(artifacts, "cloud-agent-token.png")


if __name__ == "__main__":
    with CloudStandin() as cloud:
        CLOUD = cloud
        main(body, lambda run: before_start(run, sys.argv[1]))

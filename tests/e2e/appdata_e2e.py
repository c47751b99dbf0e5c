#!/usr/bin/env python3
"""Custom themes, usage data and feedback in the real window, against the cloud stand-in's
analytics and feedback service: a YAML theme imported through the scripted file dialog recolours
the terminal, survives a restart and is deleted; with the privacy switch on, the service sees
"app_launched" at the next start; the feedback page shows the quota and the service's error
text. Saves screenshots of each.

Usage (inside dbus-run-session): appdata_e2e.py <vesk> <artifacts dir>
"""
import json, os, sys

from cloud_standin import CloudStandin
from harness import main

KEY = "11111111-2222-3333-4444-555555555555"
THEME = """name: Sea Breeze
accent: '#ff8800'
background: '#0b2a3a'
foreground: '#e0f0f8'
terminal_colors:
  normal: {black: '#0b2a3a', red: '#ff5566', green: '#66dd88', yellow: '#ffcc44', blue: '#55aaff', magenta: '#cc88ff', cyan: '#44dddd', white: '#e0f0f8'}
"""

cloud = None

CLICK = """
const [selector, text, done] = arguments;
const el = [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
if (el) el.click();
done(!!el);
"""
OPEN = """
const [ref, done] = arguments;
if (!window.__veskPages) return done(false);
window.__veskPages.open(ref);
done(true);
"""
# The aria-checked state of the switch a label names.
SWITCH = """
const [label, done] = arguments;
const l = [...document.querySelectorAll('label')].find((e) => e.textContent.trim() === label);
const el = l && document.getElementById(l.htmlFor);
done(el && el.getAttribute('role') === 'switch' ? el.getAttribute('aria-checked') : null);
"""
THEME_NOW = "const done = arguments[0]; done(document.documentElement.dataset.theme || '');"
TERM_BG = """
const done = arguments[0];
const host = document.querySelector('.term-host');
done(host && host.querySelector('.xterm') ? getComputedStyle(host).backgroundColor : '');
"""


def before_start(run):
    global cloud
    cloud = CloudStandin()
    cloud.admin("POST", "/config", {"analyticsKey": KEY})
    os.remove(os.path.join(run.data, "telemetry.json"))  # a new user: the question is asked
    with open(os.path.join(run.home, "sea_breeze.yml"), "w") as f:
        f.write(THEME)
    dialogs = os.path.join(run.home, "dialogs.txt")
    with open(dialogs, "w") as f:
        f.write(os.path.join(run.home, "sea_breeze.yml") + "\n")
    run.env.update(VESK_ANALYTICS_URL=cloud.base, VESK_ANALYTICS_KEY=KEY, VESK_TEST_DIALOGS=dialogs)


def settings(d, page, text):
    d.wait(f"the {page} settings", lambda: d.script(OPEN, {"kind": "settings", "page": page}))
    return d.wait_text(f"the {page} settings drawn", text)


def events():
    return [e["event_name"] for e in cloud.admin("GET", "/analytics")["events"]]


def body(run, vesk, artifacts):
    d, check = run.d, run.check
    # First start: the question about usage data; share.
    d.wait_text("the usage data question", "Share anonymous usage data?")
    d.screenshot(artifacts, "appdata-consent-question.png")
    d.wait("the Share button", lambda: d.script(CLICK, "button", "Share"))
    d.wait("consent_granted at the service", lambda: "consent_granted" in events(), 20)
    check(True, "sharing sends consent_granted")

    # Import the theme through the scripted dialog and use it.
    settings(d, "appearance", "Custom themes")
    d.wait("the import button", lambda: d.script(CLICK, "button", "Import theme file…"))
    d.wait_text("the imported theme listed", "Sea Breeze")
    theme = d.wait("the imported theme in use", lambda: (lambda t: t if t.startswith("custom-") else None)(d.script(THEME_NOW)), 20)
    check(os.path.exists(os.path.join(run.data, "themes", theme + ".json")), "the theme is stored in the data folder")
    d.screenshot(artifacts, "appdata-custom-theme-appearance.png")

    # A terminal takes the theme's colours.
    d.wait("the start page", lambda: d.script(OPEN, {"kind": "start"}))
    d.wait("a new session", lambda: d.script(CLICK, "button", "New session"), 20)
    bg = d.wait("the terminal's background", lambda: d.script(TERM_BG) or None, 30)
    check("11, 42, 58" in bg, f"the terminal takes the theme's background ({bg})")
    d.screenshot(artifacts, "appdata-custom-theme-terminal.png")

    # Privacy shows the switch on.
    text = settings(d, "privacy", "Share anonymous usage data")
    switch = d.wait("the privacy switch", lambda: d.script(SWITCH, "Share anonymous usage data"), 10)
    check(switch == "true", f"the privacy switch is on after sharing (aria-checked {switch})")
    d.screenshot(artifacts, "appdata-privacy.png")

    # Feedback: the quota, then the service's own error text.
    text = settings(d, "feedback", "Sent")
    check("0 of 20" in text, "the feedback page shows the quota")
    cloud.admin("POST", "/faults", {"method": "POST", "path": "/api/v1/feedback", "status": 429,
                                    "message": "Slow down: try again tomorrow.", "times": 1})
    d.script("const done = arguments[0]; const t = document.querySelector('textarea');"
             " const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;"
             " set.call(t, 'The update row is great'); t.dispatchEvent(new Event('input', {bubbles: true})); done(true);")
    d.wait("the send button", lambda: d.script(CLICK, "button", "Send feedback"))
    d.wait_text("the service's error text", "Slow down: try again tomorrow.")
    d.screenshot(artifacts, "appdata-feedback-error.png")
    d.wait("the send button again", lambda: d.script(CLICK, "button", "Send feedback"))
    text = d.wait_text("the feedback sent", "Your feedback was sent")
    check("1 of 20" in text, "the quota counts the message")
    d.screenshot(artifacts, "appdata-feedback-sent.png")

    # Restart: the theme is still in use, and the service sees app_launched.
    d.restart(vesk)
    d.wait("the theme after a restart", lambda: d.script(THEME_NOW) == theme, 30)
    check(True, "the custom theme survives a restart")
    d.wait("app_launched at the service", lambda: "app_launched" in events(), 30)
    check(True, "with the switch on, the next start sends app_launched")

    # Delete it: the pick falls back to a built-in theme.
    settings(d, "appearance", "Sea Breeze")
    d.wait("the delete button", lambda: d.script(CLICK, ".custom-theme button", "Delete"))
    d.wait("the confirmation", lambda: d.script(CLICK, "[role=alertdialog] button, [role=dialog] button", "Delete"), 10)
    d.wait("the theme gone", lambda: not d.script(THEME_NOW).startswith("custom-"), 20)
    check(not os.path.exists(os.path.join(run.data, "themes", theme + ".json")), "deleting removes the theme's file")


if __name__ == "__main__":
    try:
        main(body, before_start)
    finally:
        if cloud:
            cloud.close()

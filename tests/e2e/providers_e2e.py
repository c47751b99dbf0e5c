#!/usr/bin/env python3
"""Model providers in the real window, as a new user, against the
provider stand-in: add a custom provider, store its key (the models appear), tick a model, pick
it as the start model; `vesk claude --list` prints it and no key is in config.json. A built-in
provider comes back from hiding with its key and ticks; Codex, without a sign-in, shows no key.
Saves screenshots of the page in a light and a dark theme.

Usage (inside dbus-run-session): providers_e2e.py <vesk> <artifacts dir>
"""
import json, os, subprocess, sys

from harness import ELEMENT, OPEN, first_tab, main, unlock_keyring

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = None
UP = ""

# A click in the page itself: WebDriver finds the kit's checkbox and picker not interactable in the
# scrolled page.
JS_CLICK = """
const [xp, done] = arguments;
const el = document.evaluate(xp, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
if (!el) return done(false);
el.scrollIntoView({block: 'center'});
el.click();
done(true);
"""


# Opens a kit picker the way a mouse press does.
JS_PRESS = """
const [xp, done] = arguments;
const el = document.evaluate(xp, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
if (!el) return done(false);
el.scrollIntoView({block: 'center'});
el.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, cancelable: true, button: 0, pointerType: 'mouse'}));
done(true);
"""


def start_standin():
    global STANDIN, UP
    STANDIN = subprocess.Popen(["node", os.path.join(HERE, "..", "standins", "provider", "server.js")],
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    UP = "http://127.0.0.1:%d" % json.loads(STANDIN.stdout.readline())["port"]


def before_start(run):
    run.env["VESK_VENDOR_HOST"] = UP  # the built-in vendors, on the stand-in
    keyring = unlock_keyring(run.env)  # the keys live in the credential store
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))


def body(run, vesk, artifacts):
    d, check = run.d, run.check

    def card(name):
        return f"//section[.//*[normalize-space()='{name}']][1]"

    def find(what, xpath, timeout=30):
        return d.wait(what, lambda: d.s("POST", "/element", {"using": "xpath", "value": xpath}), timeout)[ELEMENT]

    def click(what, xpath, timeout=30):
        d.s("POST", f"/element/{find(what, xpath, timeout)}/click", {})

    def tick(what, xpath):
        d.wait(what, lambda: d.script(JS_CLICK, xpath), 30)

    def button(text, within=""):
        click(f"the button {text}", f"{within}//button[normalize-space()='{text}' and not(@disabled)]")

    def type_into(what, xpath, text):
        el = find(what, xpath)
        d.s("POST", f"/element/{el}/clear", {})
        d.s("POST", f"/element/{el}/value", {"text": text})

    def field(label):
        return f"//label[normalize-space()='{label}']/following::input[1]"

    def vesk_cli(*args):
        return subprocess.run([vesk, *args], env=run.env, timeout=60, capture_output=True, text=True)

    def stored():
        with open(os.path.join(run.data, "config.json")) as f:
            return f.read()

    # The start page shows only until the window's own first tab covers it: wait on the tab instead.
    first_tab(d)  # the tab opened at start, before the page is opened over it
    d.wait("the providers page", lambda: d.script(OPEN, {"kind": "settings", "page": "ai-providers"}), 30)
    d.wait_text("the providers page", "Add a provider")
    check("OpenAI Codex" in d.text(), "the built-in providers are listed")
    codex = d.s("POST", "/element", {"using": "xpath", "value": "//section[.//h2[normalize-space()='OpenAI Codex']]"})
    codex_text = d.s("GET", f"/element/{codex[ELEMENT]}/text") if codex else ""
    check("codex login" in codex_text and "API key" not in codex_text, "Codex without a sign-in shows how to sign in, no key field")

    # A custom provider on the stand-in; its key lists its models.
    type_into("the name", field("Name"), "Stand In")
    type_into("the base URL", field("Base URL"), UP + "/v1")
    button("Add provider")
    stand_in = "//section[.//h2[normalize-space()='Stand In']]"
    type_into("the key of Stand In", f"{stand_in}//input[@type='password']", "test-key")
    button("Save key", stand_in)
    d.wait_text("the listed models", "stand-in/gpt-test", 40)
    check("Key stored" in d.s("GET", f"/element/{find('Stand In', stand_in)}/text"), "the card shows the stored key")

    tick("the model's tick", f"{stand_in}//li[.//code[normalize-space()='stand-in/gpt-test']]//button[@role='checkbox']")
    d.wait("the tick stored", lambda: '"inMenu":true' in stored().replace(" ", ""), 20)

    d.wait("the start-model picker", lambda: d.script(JS_PRESS, "//section[.//h2[normalize-space()='Start model']]//button[@role='combobox']"), 30)
    tick("the model in the picker", "//*[@role='option'][normalize-space()='Stand In · GPT Test']")
    d.wait("the start model stored", lambda: '"startModel":"stand-in/gpt-test"' in stored().replace(" ", ""), 20)

    listed = vesk_cli("claude", "--list")
    check(listed.returncode == 0 and "stand-in/gpt-test" in listed.stdout, f"vesk claude --list prints the model ({listed.stdout!r})")
    check("test-key" not in stored(), "no key in config.json")

    # A built-in provider: key, tick, hide, show.
    openai = "//section[.//h2[normalize-space()='OpenAI']]"
    type_into("the OpenAI key", f"{openai}//input[@type='password']", "test-key")
    button("Save key", openai)
    d.wait_text("the OpenAI models", "openai/gpt-test", 40)
    tick("the OpenAI tick", f"{openai}//li[.//code[normalize-space()='openai/gpt-test']]//button[@role='checkbox']")
    d.wait("the OpenAI tick stored", lambda: stored().replace(" ", "").count('"inMenu":true') == 2, 20)
    button("Hide", openai)
    d.wait_text("the hidden list", "Show OpenAI")
    button("Show OpenAI")
    d.wait("OpenAI back with its key and tick", lambda: d.s("POST", "/element", {"using": "xpath", "value":
           f"{openai}//li[.//code[normalize-space()='openai/gpt-test']]//button[@role='checkbox' and @aria-checked='true']"}), 20)
    check("Key stored" in d.s("GET", f"/element/{find('OpenAI', openai)}/text"), "OpenAI is back with its key")

    for kind, theme in (("light", "vesk-crisp"), ("dark", "vesk")):
        d.script("const done = arguments[0]; localStorage.setItem('vesk-theme-mode', 'single');"
                 " localStorage.setItem('vesk-theme', %r); window.__old = true; setTimeout(() => location.reload(), 20); done(true);" % theme)
        d.wait("the page after the theme change", lambda: d.script(
            "const done = arguments[0]; done(!window.__old && !!window.__veskPages && document.documentElement.dataset.theme);") == theme)
        d.wait("the providers page", lambda: d.script(OPEN, {"kind": "settings", "page": "ai-providers"}), 30)
        d.wait_text("the providers page", "stand-in/gpt-test")
        d.screenshot(artifacts, f"providers-{kind}.png")


if __name__ == "__main__":
    start_standin()
    try:
        main(body, before_start)
    finally:
        STANDIN.terminate()
        STANDIN.wait()

#!/usr/bin/env python3
"""Quick chat in the real window, against the provider stand-in as the Anthropic API: an own key
the stand-in rejects is refused on the AI settings page and a good one saved; Ctrl+Enter opens
"Quick Chat" from a terminal and from a page, and a second press opens no other window; a reply
grows while it streams; Stop keeps the partial text without an error; after a restart the chat and
its messages are still there. The chat window passes axe in a light and a dark theme and is saved
as chat-<theme>.png.

Usage (inside dbus-run-session): chat_e2e.py <vesk> <artifacts dir>
"""
import json, os, subprocess, sys, time

from harness import CTRL, ELEMENT, ENTER, main, unlock_keyring
from look_e2e import AXE, AXE_RUN, FAIL_RULES

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "..", "standins", "provider", "server.js")
SLOW = "standin: slow 80 every 100"


def before_start(run):
    keyring = unlock_keyring(run.env)  # the chats live in the vault, the key in the credential store
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))
    p = subprocess.Popen(["node", STANDIN, "--port", "0"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, text=True)
    port = json.loads(p.stdout.readline())["port"]
    run.env["VESK_ANTHROPIC_API_BASE"] = f"http://127.0.0.1:{port}"
    run.cleanups.append(lambda: (p.terminate(), p.wait(10)))


def ok(reply):
    return json.loads(reply["ok"]) if reply.get("ok") else None


def body(run, vesk, artifacts):
    d, check = run.d, run.check

    def press(*keys):
        acts = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
        d.s("POST", "/actions", {"actions": [{"type": "key", "id": "keys", "actions": acts}]})
        d.s("DELETE", "/actions")

    def find(css):
        return d.wait(css, lambda: d.s("POST", "/element", {"using": "css selector", "value": css}), 30)

    def button(text):
        return d.wait(f"the {text} button", lambda: d.s(
            "POST", "/element", {"using": "xpath", "value": f"//button[normalize-space()='{text}']"}), 30)

    def click(el):
        d.s("POST", f"/element/{el[ELEMENT]}/click", {})

    def type_into(el, text):
        d.s("POST", f"/element/{el[ELEMENT]}/value", {"text": text})

    def handles():
        return d.s("GET", "/window/handles")

    def js(code):
        return d.script("const done = arguments[0]; done((() => { " + code + " })());")

    d.wait("the page", lambda: d.s("GET", "/url").startswith("vesk-app://"))
    main_window = d.s("GET", "/window")
    d.wait("the focus in the first terminal", lambda: js("return !!document.activeElement?.closest('.xterm')"), 60)

    # Ctrl+Enter in a terminal opens the chat window.
    press(CTRL, ENTER)
    d.wait("the chat window from a terminal", lambda: (lambda h: h if len(h) == 2 else None)(handles()), 30)
    d.call("App.WindowClose", "chat")
    d.wait("the chat window to close", lambda: (lambda h: h if len(h) == 1 else None)(handles()), 30)

    # The own key, on the AI settings page.
    d.wait("the pages", lambda: js("return !!window.__veskPages"), 30)
    js("window.__veskPages.open({kind: 'settings', page: 'ai'}); return true;")
    d.wait_text("the AI settings page", "Your Anthropic API key", 30)
    field = find("input[type=password]")
    type_into(field, "wrong-key")
    click(button("Save key"))
    d.wait_text("the refusal", "Anthropic rejected this API key. Check it and try again.", 30)
    prefs = ok(d.call("App.GetChatPrefs"))
    check(prefs and not prefs["hasOwnKey"], f"a rejected key is not stored ({prefs})")
    d.s("POST", f"/element/{field[ELEMENT]}/clear", {})
    type_into(field, "test-key")
    click(button("Save key"))
    prefs = d.wait("the key saved", lambda: (lambda p: p if p and p["ownKeyProvider"] == "anthropic" else None)(
        ok(d.call("App.GetChatPrefs"))), 30)
    check(prefs["hasOwnKey"], f"the key is saved and answers ({prefs})")
    d.wait_text("the page re-read", "Remove key", 20)

    # Ctrl+Enter from the page (the focus in its key field) opens the chat window once.
    click(find("input[type=password]"))
    press(CTRL, ENTER)
    hs = d.wait("the chat window", lambda: (lambda h: h if len(h) == 2 else None)(handles()), 30)
    chat = [h for h in hs if h != main_window][0]
    press(CTRL, ENTER)
    # The same call once more, from here: its answer comes after the window it would open (the
    # window shell's main loop runs both in order), so a window opened again shows by then.
    check("err" not in d.call("App.OpenChatWindow"), "the chat window opens again without an error")
    check(len(handles()) == 2, f"a second Ctrl+Enter opens no other window ({len(handles())})")
    d.s("POST", "/window", {"handle": chat})
    url = d.wait("the chat page", lambda: (lambda u: u if "win=chat" in u else None)(d.s("GET", "/url")), 30)
    check(url.endswith("/?win=chat"), f"the chat window's address ({url})")
    d.wait_text("its title", "Quick Chat", 30)
    # The document's title follows the page's heading a moment later.
    title = d.wait("the window's title", lambda: (lambda t: t if t == "Quick Chat" else None)(d.s("GET", "/title")), 30)
    check(title == "Quick Chat", f"the window is titled Quick Chat ({title})")

    # A reply that grows while the user watches; Stop keeps what came.
    box = find("textarea[aria-label=Message]")
    type_into(box, SLOW)
    press(ENTER)
    live = "const el = document.querySelector('[data-live] .chat-md'); return el ? el.innerText : '';"
    first = d.wait("the reply to start", lambda: js(live), 30)
    grows = lambda t: len(t) > len(first) and t.startswith(first.strip())
    second = d.wait("the reply to grow", lambda: (lambda t: t if grows(t) else None)(js(live)), 30)
    check(grows(second), f"the reply grows ({first!r} then {second!r})")
    click(button("Stop"))
    d.wait("the turn to end", lambda: js("return !document.querySelector('[data-live]') && "
                                         "[...document.querySelectorAll('button')].some((b) => b.textContent === 'Send')"), 30)
    kept = js("return [...document.querySelectorAll('.chat-message.assistant')].map((m) => m.innerText).join('|');")
    check(kept.startswith("w0 w1") and "w79" not in kept, f"the partial reply is kept ({kept!r})")
    check(not js("return !!document.querySelector('[data-chat-error]')"), "no error after Stop")

    # A whole reply, as Markdown.
    box = find("textarea[aria-label=Message]")
    type_into(box, "**bold** and `code`")
    press(ENTER)
    d.wait("the echo", lambda: js("return !!document.querySelector('.chat-message.assistant strong')"), 30)

    # Axe and a screenshot in a light and a dark theme.
    axe = open(AXE).read()
    for kind, theme in (("light", "vesk-crisp"), ("dark", "vesk")):
        js("localStorage.setItem('vesk-theme-mode', 'single'); localStorage.setItem('vesk-theme', '%s');"
           " window.__old = true; setTimeout(() => location.reload(), 20); return true;" % theme)
        d.wait(f"the chat in {theme}", lambda: js("return !window.__old && document.documentElement.dataset.theme === '%s'"
                                                  " && !!document.querySelector('.chat-message.assistant strong')" % theme), 30)
        d.s("POST", "/execute/sync", {"script": axe + "\nreturn true;", "args": []})
        time.sleep(0.3)
        bad = [v for v in d.script(AXE_RUN) if v["id"] in FAIL_RULES or v["id"] == "axe-failed"]
        check(not bad, f"the chat window in {theme}: no contrast or naming problems" +
              "".join(f"\n    {v['id']}: {v['help']}\n      " + "\n      ".join(v["nodes"]) for v in bad))
        d.screenshot(artifacts, f"chat-{kind}.png")

    # After a restart the chat and its messages are there.
    d.restart(vesk)
    d.wait("the page again", lambda: d.s("GET", "/url").startswith("vesk-app://"))
    d.call("App.OpenChatWindow")
    hs = d.wait("the chat window again", lambda: (lambda h: h if len(h) == 2 else None)(handles()), 30)
    main_window = d.s("GET", "/window")
    d.s("POST", "/window", {"handle": [h for h in hs if h != main_window][0]})
    d.wait_text("the chat after the restart", SLOW, 30)
    msgs = d.wait("its messages", lambda: js("return document.querySelectorAll('.chat-message').length"), 30)
    check(msgs == 4, f"both turns are stored ({msgs} messages)")


if __name__ == "__main__":
    main(body, before_start)

#!/usr/bin/env python3
"""Windows in the real window: a session window opens as a second window with its own page, a
tab detached to a window opens a third at the given place, dragging a session window onto the
main window's side column is noticed, project icons come from /vesk-icon/ with the one-year
immutable header while other names are refused, and the window preferences are clamped.

Usage (inside dbus-run-session): windows_e2e.py <vesk> <artifacts dir>
"""
import json, os

from harness import main

PNG = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"
                    "0000000b49444154789c6360000200000500017a5eab3f0000000049454e44ae426082")

FETCH = """
const [url, done] = arguments;
fetch(url).then(async (r) => done({status: r.status, cache: r.headers.get('cache-control'),
                                   type: r.headers.get('content-type'), size: (await r.arrayBuffer()).byteLength}),
                (e) => done({error: String(e)}));
"""

# Keeps every event the page receives in window.__seen.
RECORD = """
const done = arguments[0];
if (!window.__seen) {
  window.__seen = [];
  const inner = window.__vesk.dispatch;
  window.__vesk.dispatch = (name, data) => { window.__seen.push([name, data]); inner(name, data); };
}
done(true);
"""
SEEN = "const done = arguments[0]; done(window.__seen || []);"


def before(run):
    icons = os.path.join(run.data, "icons")
    os.makedirs(os.path.join(icons, "sub"), exist_ok=True)
    with open(os.path.join(icons, "p1.png"), "wb") as f:
        f.write(PNG)
    with open(os.path.join(icons, "sub", "b.png"), "wb") as f:
        f.write(PNG)
    with open(os.path.join(run.data, "outside.png"), "wb") as f:
        f.write(PNG)


def ok(reply):
    return json.loads(reply["ok"]) if reply.get("ok") else None


def body(run, vesk, artifacts):
    d, check = run.d, run.check
    d.wait("the page", lambda: d.s("GET", "/url").startswith("vesk-app://"))
    d.wait_text("the app's frame", "Vesk")
    main = d.s("GET", "/window")
    d.script(RECORD)

    # Icons.
    for v in ("abc", "def"):
        got = d.script(FETCH, f"/vesk-icon/p1.png?v={v}")
        check(got.get("status") == 200 and got.get("size") == len(PNG) and got.get("type") == "image/png",
              f"the icon is served with ?v={v} ({got})")
        check(got.get("cache") == "private, max-age=31536000, immutable", f"with the one-year immutable header ({got})")
    for path in ("/vesk-icon/", "/vesk-icon/.p1.png", "/vesk-icon/sub/b.png", "/vesk-icon/sub%2Fb.png",
                 "/vesk-icon/..%2Foutside.png", "/vesk-icon/x%00y", "/vesk-icon/missing.png"):
        got = d.script(FETCH, path)
        check(got.get("status") == 404, f"{path} is refused ({got})")

    # Preferences.
    check(ok(d.call("App.SetWindowPrefs", {"opacity": 5, "blur": 12, "customSize": False, "width": 10000,
                                           "height": 700})) is None, "SetWindowPrefs answers")
    prefs = ok(d.call("App.GetWindowPrefs"))
    check(prefs and prefs["opacity"] == 10 and prefs["width"] == 6000, f"the preferences are clamped ({prefs})")
    seen = d.wait("vesk:window-prefs", lambda: [e for e in d.script(SEEN) if e[0] == "vesk:window-prefs"], 10)
    check(json.loads(seen[0][1])["opacity"] == 10, f"vesk:window-prefs carries the stored preferences ({seen})")
    d.call("App.SetWindowPrefs", {"opacity": 100, "blur": 12, "customSize": False, "width": 920, "height": 620})

    # A session window for a folder.
    d.call("App.OpenSessionWindow", "/tmp")
    handles = d.wait("a second window", lambda: (lambda h: h if len(h) == 2 else None)(d.s("GET", "/window/handles")), 30)
    session = [h for h in handles if h != main][0]
    d.s("POST", "/window", {"handle": session})
    url = d.wait("the session page", lambda: (lambda u: u if "win=session" in u else None)(d.s("GET", "/url")), 30)
    check(url == "vesk-app://app/?win=session&wn=session-1&dir=%2Ftmp", f"the session window's page address ({url})")
    rect = d.s("GET", "/window/rect")
    check((rect["width"], rect["height"]) == (920, 620), f"the session window's size ({rect})")

    # Dragging it over the main window's side column.
    d.s("POST", "/window", {"handle": main})
    main_rect = d.s("GET", "/window/rect")
    hovers = lambda: [e[1] for e in d.script(SEEN) if e[0] == "vesk:dock-hover"]

    def move_session(x, y):
        d.s("POST", "/window", {"handle": session})
        d.s("POST", "/window/rect", {"x": x, "y": y})
        d.s("POST", "/window", {"handle": main})

    move_session(main_rect["x"] + 600, main_rect["y"] + 200)
    d.wait("the session window away from the side column", lambda: hovers()[-1:] != ["true"], 15)
    before_drag = len(hovers())
    move_session(main_rect["x"] + 100, main_rect["y"] + 20)
    got = d.wait("vesk:dock-hover", lambda: hovers()[before_drag:], 15)
    check(got == ["true"], f"the main window hears the session window over its side column ({got})")

    # A tab detached to a window of its own, and back.
    tab = ok(d.call("App.CreateTerminalSession", "", 80, 24, "main", ""))
    check(tab and tab.get("id"), f"a tab starts ({tab})")
    if tab:
        det = d.call("App.DetachSessionToWindow", tab["id"], 500, 300)
        check("err" not in det, f"DetachSessionToWindow answers ({det})")
        handles = d.wait("a third window",
                         lambda: (lambda h: h if len(h) == 3 else None)(d.s("GET", "/window/handles")), 30)
        third = [h for h in handles if h not in (main, session)][0]
        d.s("POST", "/window", {"handle": third})
        url = d.wait("the detached tab's page",
                     lambda: (lambda u: u if "win=session" in u else None)(d.s("GET", "/url")), 30)
        check(url == f"vesk-app://app/?win=session&wn=session-2&sid={tab['id']}", f"its page shows the tab ({url})")
        rect = d.s("GET", "/window/rect")
        check((rect["x"], rect["y"]) == (500, 300), f"placed where it was dropped ({rect})")
        d.s("POST", "/window", {"handle": main})
        back = d.call("App.ReturnSessionToMain", tab["id"])
        check("err" not in back, f"ReturnSessionToMain answers ({back})")
        adopt = d.wait("vesk:adopt-session", lambda: [e for e in d.script(SEEN) if e[0] == "vesk:adopt-session"], 15)
        check(json.loads(adopt[0][1])["window"] == "main", f"the main window adopts the tab ({adopt})")
        bad = d.call("App.ReturnSessionToMain", "nope")
        check(bad.get("err") == "no such session", f"an unknown tab is refused with its text ({bad})")
        d.call("App.CloseTerminalSession", tab["id"])

    # Closing a session window without running programs closes it at once.
    d.call("App.WindowClose", "session-1")
    d.wait("the session window to close",
           lambda: (lambda h: h if session not in h else None)(d.s("GET", "/window/handles")), 30)
    d.screenshot(artifacts, "windows-main-window.png")


if __name__ == "__main__":
    main(body, before)

#!/usr/bin/env python3
"""Drives the real desktop window: the built vesk under Xvfb, through WebKitWebDriver.

Checks that the page loads from the app scheme, that a bound call returns its result and a
failing one rejects with its exact text, that an event reaches the page, and that a second
`vesk vesk://...` start focuses the first and routes its link. Saves a screenshot of the window.

Usage (inside dbus-run-session): desktop_e2e.py <vesk> <artifacts dir>
"""
import base64, json, os, shutil, socket, subprocess, sys, tempfile, time, urllib.request, urllib.error

VESK, ARTIFACTS = sys.argv[1], sys.argv[2]
NO_SIGN_IN = ("No sign-in is waiting for this link on this computer. "
              "Start signing in from Vesk, then open the link from the newest e-mail.")


def fnv1a32(s):
    h = 2166136261
    for b in s.encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.sid = None

    def req(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        r = urllib.request.Request(self.base + path, data=data, method=method,
                                   headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(r, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}")

    def s(self, method, path, body=None):
        return self.req(method, f"/session/{self.sid}{path}", body)

    def script(self, code, *args):
        return self.s("POST", "/execute/async", {"script": code, "args": list(args)})

    def wait(self, what, fn, timeout=60):
        end = time.time() + timeout
        last = None
        while time.time() < end:
            try:
                last = fn()
                if last:
                    return last
            except Exception as e:  # the page may still be loading
                last = e
            time.sleep(0.2)
        raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


CALL = """
const [id, args, done] = arguments;
window.webkit.messageHandlers.vesk.postMessage({id, args}).then(
  (r) => done({ok: r === undefined ? null : r}),
  (e) => done({err: typeof e === 'string' ? e : (e && e.message) || String(e)}));
"""
TEXT = "const done = arguments[arguments.length - 1]; done(document.body ? document.body.innerText : '');"


def main():
    failures = []

    def check(cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            failures.append(what)

    home = tempfile.mkdtemp(prefix="vesk-e2e-")
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    display = ":" + xvfb.stdout.readline().decode().strip()
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_DATA_HOME=home + "/data",
               XDG_CONFIG_HOME=home + "/config", NO_AT_BRIDGE="1", GDK_BACKEND="x11")
    for k in list(env):
        if k.startswith("VESK_"):
            del env[k]
    port = free_port()
    driver_log = open(os.path.join(home, "webdriver.log"), "w")
    wd = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], env=env,
                          stdout=driver_log, stderr=subprocess.STDOUT)
    d = Driver(port)
    try:
        d.wait("WebKitWebDriver", lambda: d.req("GET", "/status", timeout=2) is not None, 30)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": VESK, "args": []}}}}
        d.sid = d.req("POST", "/session", caps, timeout=120)["sessionId"]

        url = d.wait("the page", lambda: (lambda u: u if u.startswith("vesk-app://") else None)(d.s("GET", "/url")))
        check(url == "vesk-app://app/", f"the page loads from the app scheme ({url})")
        text = d.wait("the app's frame", lambda: (lambda t: t if "0.5.16-experimental.1" in t else None)(d.script(TEXT)))
        check("Vesk" in text, "the frame shows the app name and version from GetAppInfo")

        info = d.script(CALL, fnv1a32("App.GetAppInfo"), [])
        check(info.get("ok") and json.loads(info["ok"]) == {"name": "Vesk", "version": "0.5.16-experimental.1", "dev": False},
              f"a bound call returns its result ({info})")
        err = d.script(CALL, fnv1a32("App.OpenInFinder"), ["/no/such/folder"])
        check(err.get("err") == 'cannot open "/no/such/folder": /no/such/folder does not exist',
              f"a failing bound call rejects with its exact text ({err})")
        bad = d.script(CALL, fnv1a32("App.OpenURL"), [])
        check(bad.get("err") == "OpenURL: missing argument 1", f"a call without its argument is refused ({bad})")

        # A second start hands its link to the first and ends.
        second = subprocess.run([VESK, "vesk://auth/verify?token=abc"], env=env, timeout=60,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check(second.returncode == 0, f"the second start ends with 0 ({second.returncode})")
        got = d.wait("the routed link's event on the page",
                     lambda: (lambda t: t if NO_SIGN_IN in t else None)(d.script(TEXT)), 30)
        check(NO_SIGN_IN in got, "the second start's link is routed and its event reaches the page")
        handles = d.s("GET", "/window/handles")
        check(len(handles) == 1, f"still one window ({handles})")

        nav = d.script("const done = arguments[0]; location.href = 'https://example.com/'; setTimeout(() => done(location.href), 500);")
        check(str(nav).startswith("vesk-app://"), f"the page cannot navigate away from the app ({nav})")

        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(os.path.abspath(ARTIFACTS), "desktop-main-window.png")
        with open(shot, "wb") as f:
            f.write(base64.b64decode(d.s("GET", "/screenshot")))
        print("screenshot: " + shot, flush=True)
    except Exception as e:
        failures.append(str(e))
        print("FAIL " + str(e), flush=True)
    finally:
        if d.sid:
            try:
                d.req("DELETE", f"/session/{d.sid}", timeout=30)
            except Exception:
                pass
        wd.terminate()
        try:
            wd.wait(10)
        except subprocess.TimeoutExpired:
            wd.kill()
        xvfb.terminate()
        xvfb.wait()
        driver_log.close()
        if failures:
            print(open(os.path.join(home, "webdriver.log")).read()[-4000:])
        shutil.rmtree(home, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

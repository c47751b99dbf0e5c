"""Shared pieces of the real-window checks: the built vesk under Xvfb in a temp HOME, driven
through WebKitWebDriver. Each *_e2e.py file is its own ctest run (inside dbus-run-session) with
the arguments <vesk> <artifacts dir>."""
import base64, contextlib, json, os, shutil, socket, subprocess, sys, tempfile, time, urllib.request, urllib.error


def fnv1a32(s):
    h = 2166136261
    for b in s.encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Calls a bound method by name from the page: d.script(CALL, fnv1a32("App.Name"), [args...])
CALL = """
const [id, args, done] = arguments;
window.webkit.messageHandlers.vesk.postMessage({id, args}).then(
  (r) => done({ok: r === undefined ? null : r}),
  (e) => done({err: typeof e === 'string' ? e : (e && e.message) || String(e)}));
"""
TEXT = "const done = arguments[arguments.length - 1]; done(document.body ? document.body.innerText : '');"
# The terminal views' own read-out (window.__veskTerminals of the page).
IDS = "const done = arguments[0]; done(window.__veskTerminals ? window.__veskTerminals.ids() : []);"
TERM_TEXT = "const [id, done] = arguments; done(window.__veskTerminals.text(id));"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
# Opens a page of the window: d.script(OPEN, {"kind": "settings", "page": "general"}).
OPEN = """
const [page, done] = arguments;
if (!window.__veskPages) return done(false);
window.__veskPages.open(page);
setTimeout(() => done(true), 50);
"""
# The page has drawn what it shows: fonts loaded, transitions that end ended, two frames painted.
SETTLED = ("const done = arguments[0]; document.fonts.ready.then(() => Promise.all(document.getAnimations()"
           ".filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity).map((a) => a.finished.catch(() => null))))"
           ".then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));")
# WebDriver's keys: a modifier stays down until NULL.
ENTER, CTRL, SHIFT, ALT, NULL = "\ue007", "\ue009", "\ue008", "\ue00a", "\ue000"


def git(cwd, *args):
    subprocess.run(["git", "-C", cwd, *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.com",
                            GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.com"))


def harbour_project(run, vesk, name="Harbour", worktree=True, description="Boats and docks"):
    """A git repository ~/src/harbour with one commit ("First light"), a linked worktree on
    feature/quay in ~/src/harbour-quay when asked, made a project with `vesk init`. Returns the
    repository's folder."""
    repo = os.path.join(run.home, "src", "harbour")
    os.makedirs(repo)
    git(repo, "init", "-q", "-b", "main")
    with open(os.path.join(repo, "README.md"), "w") as f:
        f.write("harbour\n")
    git(repo, "add", "README.md")
    git(repo, "commit", "-q", "-m", "First light")
    if worktree:
        git(repo, "worktree", "add", "-q", "-b", "feature/quay", os.path.join(run.home, "src", "harbour-quay"))
    made = subprocess.run([os.path.abspath(vesk), "init", name, "-d", description], cwd=repo, env=run.env, timeout=60,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if made.returncode != 0:
        raise RuntimeError("vesk init: " + made.stdout)
    return repo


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

    def call(self, method, *args):
        """A bound method by name; returns {"ok": json text or None} or {"err": text}."""
        return self.script(CALL, fnv1a32(method), list(args))

    def text(self):
        return self.script(TEXT)

    def start(self, vesk):
        """A WebDriver session running vesk."""
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": vesk, "args": []}}}}
        self.sid = self.req("POST", "/session", caps, timeout=120)["sessionId"]

    def restart(self, vesk):
        """Ends the application and starts it again with the same HOME and data."""
        try:
            self.req("DELETE", f"/session/{self.sid}", timeout=30)
        except RuntimeError:
            pass  # the window may already have gone with its process
        self.sid = None
        # A start while the old process still holds the single-instance name would only hand its
        # command line to it.
        self.wait("the old window to give up its name", lambda: "boolean false" in subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:dev.vesk.Vesk"], capture_output=True, text=True).stdout, 60)
        self.start(vesk)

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

    def wait_text(self, what, needle, timeout=60):
        seen = [None]

        def shows():
            seen[0] = self.text()
            return seen[0] if needle in seen[0] else None
        try:
            return self.wait(what, shows, timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}; the page showed: {str(seen[0])[-600:]!r}") from None

    def screenshot(self, artifacts, name):
        os.makedirs(artifacts, exist_ok=True)
        shot = os.path.join(os.path.abspath(artifacts), name)
        with open(shot, "wb") as f:
            f.write(base64.b64decode(self.s("GET", "/screenshot")))
        print("screenshot: " + shot, flush=True)
        return shot


def window_ready(d, timeout=120):
    """The page's script is up; a window starting beside others may take long under load."""
    return d.wait("the window", lambda: d.script("const done = arguments[0]; done(!!window.__veskPages);"), timeout)


def first_tab(d, timeout=120):
    """The tab the window opens by itself when nothing is restored; pages opened after it stay."""
    return d.wait("the first terminal", lambda: (d.script(IDS) or [None])[0], timeout)


class Tab:
    """A terminal tab of the page: its text, typing into it, waiting for what it shows."""

    def __init__(self, run, id=None):
        self.run, self.d = run, run.d
        self.id = id or self.d.wait("a terminal tab", lambda: (self.d.script(IDS) or [None])[0], 60)
        self.d.wait("the shell's prompt", lambda: self.text().strip(), 30)

    def text(self):
        return self.d.script(TERM_TEXT, self.id)

    def lines(self):
        return self.text().split("\n")

    def keys(self, text):
        box = self.d.s("POST", "/element", {"using": "css selector",
                                            "value": ".term-view[data-session='%s'] .xterm-helper-textarea" % self.id})
        self.d.s("POST", f"/element/{box[ELEMENT]}/value", {"text": text})

    def shows(self, what, pred, timeout=30):
        try:
            self.d.wait(what, lambda: pred(self.text()), timeout)
            return True
        except AssertionError as e:
            print(e, flush=True)
            return False

    def idle(self):
        return self.d.wait("the tab to be idle", lambda: self.d.call("App.SessionBusy", self.id).get("ok") == "false", 30)


def unlock_keyring(env):
    """An unlocked gnome-keyring with its files in env's HOME, on this script's session bus, so
    that the vault opens (a keyring that is only activated has no login collection). Returns the
    daemon's process; the caller ends it."""
    p = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"], env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.stdin.write(b"pw")
    p.stdin.close()
    # Asking the service before this daemon owns its name would start another one (D-Bus
    # activation) without the login collection: first the name, then the collection.
    def owned():
        names = subprocess.run(["busctl", "--user", "list", "--no-legend"], env=env, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        return any(l.split()[:2] == ["org.freedesktop.secrets", str(p.pid)] for l in names.splitlines())

    def login():
        return subprocess.run(["busctl", "--user", "get-property", "org.freedesktop.secrets",
                               "/org/freedesktop/secrets/collection/login", "org.freedesktop.Secret.Collection",
                               "Label"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    end = time.time() + 30
    while time.time() < end and not (owned() and login()):
        time.sleep(0.2)
    return p


class Run:
    """One real-window run: failures collected by check(), the temp HOME and the environment."""

    def __init__(self):
        self.failures = []
        self.home = tempfile.mkdtemp(prefix="vesk-e2e-")
        self.data = os.path.join(self.home, "data", "Vesk")
        self.env = None
        self.d = None
        self.cleanups = []  # run when the window's run ends

    def check(self, cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            self.failures.append(what)


@contextlib.contextmanager
def window(vesk, before_start=None, size="1400x900x24", again=None, keep=False):
    """Starts Xvfb, WebKitWebDriver and a session running vesk; yields a Run with .d (Driver),
    .env, .home and .data. before_start(run) may write files into the data folder first.
    again: a Run whose home (and environment) this start uses once more, as a restart would.
    With keep or again the home is left for the caller to remove."""
    run = Run()
    if again:
        shutil.rmtree(run.home, ignore_errors=True)
        run.home, run.data = again.home, again.data
    os.makedirs(run.data, exist_ok=True)
    # The first-start question about usage data counts as answered; a check of it removes this.
    with open(os.path.join(run.data, "telemetry.json"), "w") as f:
        json.dump({"decided": True, "granted": False, "dontAskAgain": True}, f)
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", size, "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    display = ":" + xvfb.stdout.readline().decode().strip()
    env = dict(again.env if again else os.environ, DISPLAY=display, HOME=run.home, XDG_DATA_HOME=run.home + "/data",
               XDG_CONFIG_HOME=run.home + "/config", NO_AT_BRIDGE="1", GDK_BACKEND="x11",
               # no accessibility bus: started on demand, it can hold the page 25 s on a busy machine
               AT_SPI_BUS_ADDRESS="unix:path=" + run.home + "/no-a11y-bus")
    for k in list(env):
        if k.startswith("VESK_"):
            del env[k]
    run.env = env
    if before_start:
        before_start(run)
    port = free_port()
    log_path = os.path.join(run.home, "webdriver.log")
    driver_log = open(log_path, "w")
    wd = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], env=env,
                          stdout=driver_log, stderr=subprocess.STDOUT)
    d = run.d = Driver(port)
    try:
        d.wait("WebKitWebDriver", lambda: d.req("GET", "/status", timeout=2) is not None, 30)
        d.start(vesk)
        yield run
    except Exception as e:
        run.failures.append(str(e))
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
        for fn in run.cleanups:
            fn()
        if run.failures:
            print(open(log_path).read()[-4000:])
        if not (again or keep):
            shutil.rmtree(run.home, ignore_errors=True)


def main(body, before_start=None):
    """Runs body(run, vesk, artifacts) in a window; exits 1 when any check failed."""
    vesk, artifacts = sys.argv[1], sys.argv[2]
    failures = ["the window did not start"]
    with window(vesk, before_start) as run:
        failures = run.failures
        try:
            body(run, vesk, artifacts)
        except Exception:
            name = os.path.basename(sys.argv[0]).removesuffix(".py").removesuffix("_e2e")
            with contextlib.suppress(Exception):
                run.d.screenshot(artifacts, f"{name}-at-failure.png")
            raise
    sys.exit(1 if failures else 0)

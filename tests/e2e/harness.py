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
        return self.wait(what, lambda: (lambda t: t if needle in t else None)(self.text()), timeout)

    def screenshot(self, artifacts, name):
        os.makedirs(artifacts, exist_ok=True)
        shot = os.path.join(os.path.abspath(artifacts), name)
        with open(shot, "wb") as f:
            f.write(base64.b64decode(self.s("GET", "/screenshot")))
        print("screenshot: " + shot, flush=True)
        return shot


class Run:
    """One real-window run: failures collected by check(), the temp HOME and the environment."""

    def __init__(self):
        self.failures = []
        self.home = tempfile.mkdtemp(prefix="vesk-e2e-")
        self.data = os.path.join(self.home, "data", "Vesk")
        self.env = None
        self.d = None

    def check(self, cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            self.failures.append(what)


@contextlib.contextmanager
def window(vesk, before_start=None, size="1400x900x24"):
    """Starts Xvfb, WebKitWebDriver and a session running vesk; yields a Run with .d (Driver),
    .env, .home and .data. before_start(run) may write files into the data folder first."""
    run = Run()
    os.makedirs(run.data, exist_ok=True)
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", size, "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    display = ":" + xvfb.stdout.readline().decode().strip()
    env = dict(os.environ, DISPLAY=display, HOME=run.home, XDG_DATA_HOME=run.home + "/data",
               XDG_CONFIG_HOME=run.home + "/config", NO_AT_BRIDGE="1", GDK_BACKEND="x11")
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
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": vesk, "args": []}}}}
        d.sid = d.req("POST", "/session", caps, timeout=120)["sessionId"]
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
        if run.failures:
            print(open(log_path).read()[-4000:])
        shutil.rmtree(run.home, ignore_errors=True)


def main(body, before_start=None):
    """Runs body(run, vesk, artifacts) in a window; exits 1 when any check failed."""
    vesk, artifacts = sys.argv[1], sys.argv[2]
    failures = ["the window did not start"]
    with window(vesk, before_start) as run:
        failures = run.failures
        body(run, vesk, artifacts)
    sys.exit(1 if failures else 0)

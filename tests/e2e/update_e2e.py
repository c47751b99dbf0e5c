#!/usr/bin/env python3
"""An update in the real window. scripts/pack installs the built Vesk into a temp install root
(versions/<version> and current) and the release stand-in offers the same bundle, signed with the
test key, as 0.6.0. The Updates row shows "Update available:", then the 20-segment bar, then
"Installing… Vesk will relaunch."; current switches while the old process runs, and the new
version comes up from versions/0.6.0 after the old one has quit. Saves screenshots of the row.

Usage (inside dbus-run-session): update_e2e.py <vesk> <artifacts dir>
"""
import glob, json, os, shutil, signal, subprocess, sys, tempfile, time, urllib.request

from harness import first_tab, unlock_keyring, window

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
NEW = "0.6.0"

OPEN = """
const [ref, done] = arguments;
if (!window.__veskPages) return done(false);
window.__veskPages.open(ref);
done(true);
"""
CLICK = """
const [selector, text, done] = arguments;
const el = [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
if (el) el.click();
done(!!el);
"""
WATCH = """
const done = arguments[0];
window.__seen = [];
const note = () => {
  for (const sel of ['.update-line', '.status-bar']) {
    const el = document.querySelector(sel);
    const t = el ? sel + ': ' + el.textContent : '';
    if (t && window.__seen[window.__seen.length - 1] !== t) window.__seen.push(t);
  }
  if (document.querySelector('.update-bar')) window.__bar = document.querySelectorAll('.update-bar > span').length;
};
new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});
done(true);
"""
SEEN = "const done = arguments[0]; done({seen: window.__seen || [], bar: window.__bar || 0});"


def post(base, path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def running_from(folder):
    """Pids of processes whose program lies in folder."""
    out = []
    for exe in glob.glob("/proc/[0-9]*/exe"):
        try:
            if os.readlink(exe).startswith(folder + "/"):
                out.append(int(exe.split("/")[2]))
        except OSError:
            pass
    return out


def body(run, root, artifacts):
    d, check = run.d, run.check
    first_tab(d)
    d.wait("the general settings", lambda: d.script(OPEN, {"kind": "settings", "page": "general"}))
    text = d.wait_text("the update offer", f"Update available: {NEW}", 60)
    check("you're on" in text, "the row names the running version")
    d.screenshot(artifacts, "update-available.png")
    d.script(WATCH)
    d.wait("the update button", lambda: d.script(CLICK, "button", f"Update to {NEW}"))

    seen, bar, shot_bar, shot_install = [], 0, False, False
    end = time.time() + 120
    while time.time() < end:
        try:
            got = d.script(SEEN)
        except Exception:
            break  # the window is gone: Vesk quit
        seen, bar = got["seen"], got["bar"]
        if not shot_bar and any("Downloading update" in s for s in seen) and bar:
            d.screenshot(artifacts, "update-downloading.png")
            shot_bar = True
        if not shot_install and any("Installing… Vesk will relaunch." in s for s in seen):
            try:
                d.screenshot(artifacts, "update-installing.png")
                shot_install = True
            except Exception:
                break
        time.sleep(0.1)
    print("row and status bar:", seen, flush=True)
    check(any("Downloading update" in s for s in seen) and bar == 20, "the row shows the download with a 20-segment bar")
    check(any(s.startswith(".status-bar: Downloading ") for s in seen), "the status bar shows the download's percentage")
    check(any("Installing… Vesk will relaunch." in s for s in seen), "the row shows the install")

    check(os.readlink(os.path.join(root, "current")) == f"versions/{NEW}", "current points at the new version")
    check(len(os.listdir(os.path.join(root, "versions"))) == 2, "the old version is still there beside the new one")
    new_dir = os.path.join(root, "versions", NEW)
    pids = []
    end = time.time() + 120
    while time.time() < end and not pids:
        pids = running_from(new_dir)
        time.sleep(0.3)
    if not pids:
        # What is left of the old version and of the waiter that starts the new one.
        ps = subprocess.run(["ps", "-eo", "pid,ppid,stat,etime,args"], capture_output=True, text=True).stdout
        print("\n".join(l for l in ps.splitlines() if root in l or "vesk-relaunch" in l or "PID" in l), flush=True)
        print("old version's processes:", running_from(os.path.join(root, "versions")), flush=True)
    check(bool(pids), "the new version comes up after the old one quit")
    if pids:
        time.sleep(3)
        check(all(os.path.exists(f"/proc/{p}") for p in pids), "the new version keeps running")
        for p in pids:
            try:
                os.kill(p, signal.SIGTERM)
            except OSError:
                pass


def main():
    vesk, artifacts = sys.argv[1], sys.argv[2]
    tmp = tempfile.mkdtemp(prefix="vesk-e2e-install-")
    stand_in = None
    failures = ["the window did not start"]
    try:
        pack = os.path.join(REPO, "scripts", "pack")
        subprocess.run([pack, "--build", os.path.dirname(vesk), os.path.join(tmp, "out")], check=True)
        bundle = glob.glob(os.path.join(tmp, "out", "*.tar.gz"))[0]
        root = os.path.join(tmp, "root")
        subprocess.run([pack, "--install", root, bundle], check=True)
        stand_in = subprocess.Popen(["node", os.path.join(REPO, "tests", "standins", "releases", "server.mjs")],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        base = "http://127.0.0.1:%d" % json.loads(stand_in.stdout.readline())["port"]
        post(base, "/_release", {"version": NEW, "file": bundle, "mode": "slow", "notes": "Faster starts."})
        key = open(os.path.join(REPO, "tests", "standins", "releases", "test-key.pub")).read().strip()

        def before_start(run):
            run.env.update(VESK_RELEASES_URL=base + "/vesk-releases/releases/experimental/releases.json",
                           VESK_RELEASE_KEY=key, TMPDIR=tmp)
            # An unlocked keyring of this run's own: one only activated on demand has no login
            # collection, and the vault key could not be kept.
            keyring = unlock_keyring(run.env)
            run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))

        with window(os.path.join(root, "current", "vesk"), before_start) as run:
            failures = run.failures
            body(run, root, artifacts)
    finally:
        for p in running_from(tmp):
            os.kill(p, signal.SIGKILL)
        if stand_in:
            stand_in.terminate()
            stand_in.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

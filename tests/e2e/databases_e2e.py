#!/usr/bin/env python3
"""Databases in the real window, against the PostgreSQL of scripts/test-services: a SQLite and a
PostgreSQL connection made in the connection form, tested and saved; the PostgreSQL one opened in
its window while its server is away ("Could not connect.") and connected with "Retry" once it is
back; closing the window ends its server sessions; `vesk db open t.db` twice gives one window
"t.db — Vesk". Screenshots in a light and a dark theme.

Usage (inside dbus-run-session): databases_e2e.py <vesk> <artifacts dir>
"""
import json, os, socket, subprocess, sys, threading, time

from harness import ELEMENT, OPEN, harbour_project, main, unlock_keyring

PROJECT = "Harbour"
def services():
    path = os.environ.get("VESK_SERVICES_ENV", "")
    if not path or not os.path.exists(path):
        return None
    out = {}
    for line in open(path):
        key, _, value = line.rstrip("\n").partition("=")
        out[key] = subprocess.run(["sh", "-c", f"printf %s {value}"], stdout=subprocess.PIPE, text=True).stdout
    return out


class Forwarder:
    """A TCP relay to the database server that can go away and come back on the same port, and
    counts the connections passing through it."""

    def __init__(self, target_port):
        self.target = target_port
        self.port = None
        self.live = set()
        self.lock = threading.Lock()
        self.listener = None

    def start(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port or 0))
        self.port = self.listener.getsockname()[1]
        self.listener.listen(16)
        threading.Thread(target=self._accept, args=(self.listener,), daemon=True).start()

    def stop(self):
        # A close alone leaves a listener blocked in accept() open.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            for s in list(self.live):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
            self.live.clear()

    def count(self):
        with self.lock:
            return len(self.live)

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            with self.lock:
                self.live.add(client)
            threading.Thread(target=self._pump, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, False), daemon=True).start()

    def _pump(self, src, dst, owner):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if owner:
            with self.lock:
                self.live.discard(src)


class UI:
    """The few WebDriver element steps the form needs."""

    def __init__(self, d):
        self.d = d

    def find(self, xpath, timeout=30):
        def look():
            try:
                found = self.d.s("POST", "/element", {"using": "xpath", "value": xpath})
            except RuntimeError:
                return None
            return found.get(ELEMENT) if isinstance(found, dict) else None
        return self.d.wait(xpath, look, timeout)

    def click(self, xpath):
        self.d.s("POST", f"/element/{self.find(xpath)}/click", {})

    def type(self, label, text):
        el = self.find(f"//input[@id=//label[normalize-space()='{label}']/@for]")
        self.d.s("POST", f"/element/{el}/clear", {})
        self.d.s("POST", f"/element/{el}/value", {"text": text})

    def choose(self, label, option):
        self.click(f"//button[@aria-labelledby=//label[normalize-space()='{label}']/@id]")
        self.click(f"//*[@role='option'][normalize-space()='{option}']")

    def button(self, text, within="//"):
        self.click(f"{within}button[normalize-space()='{text}']")


# The open dialog fits the window: its Test and Save buttons in view, its fields scrolling inside.
DIALOG_FITS = """
const done = arguments[0];
const dlg = document.querySelector('[role=dialog]');
const body = dlg && dlg.querySelector('.kit-dialog-body');
const buttons = dlg ? [...dlg.querySelectorAll('button')].filter((b) => ['Test', 'Save'].includes(b.textContent.trim())) : [];
done(!!body && buttons.length === 2 && buttons.every((b) => b.getBoundingClientRect().bottom <= innerHeight)
     && body.scrollHeight > body.clientHeight);
"""
SSH_SWITCH = ("const done = arguments[0]; const s = document.querySelector(\"[role=dialog] [role=switch][id='\" +"
              " [...document.querySelectorAll('[role=dialog] label')].find((l) => l.textContent.trim() === 'Connect through an SSH tunnel').htmlFor + \"']\");"
              " s.click(); done(s.getAttribute('aria-checked'));")


def tall_dialog(d, check, artifacts, shot):
    """The connection dialog with its SSH fields open in a 760 px high window."""
    d.s("POST", "/window/rect", {"width": 1180, "height": 760})
    d.wait("the 760 px window", lambda: d.script("const done = arguments[0]; done(Math.abs(innerHeight - 760) <= 40);"), 20)
    d.wait("the SSH fields", lambda: d.script(SSH_SWITCH) == "true", 10)
    check(d.wait("the dialog to fit", lambda: d.script(DIALOG_FITS), 10), "a tall dialog scrolls inside the window, Test and Save in view")
    d.screenshot(artifacts, shot)
    d.wait("the SSH fields closed", lambda: d.script(SSH_SWITCH) == "false", 10)
    d.s("POST", "/window/rect", {"width": 1400, "height": 900})


def set_theme(d, theme):
    d.script("const done = arguments[0]; localStorage.setItem('vesk-theme-mode', 'single');"
             " localStorage.setItem('vesk-theme', %r); window.__old = true; setTimeout(() => location.reload(), 20); done(true);" % theme)
    d.wait("the page after the theme change", lambda: d.script(
        "const done = arguments[0]; done(!window.__old && document.readyState === 'complete' && document.documentElement.dataset.theme);") == theme)


def before_start(run, vesk):
    keyring = unlock_keyring(run.env)  # saved connections live in the vault
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))
    harbour_project(run, vesk, PROJECT)
    subprocess.run(["python3", "-c", "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute('create table boats(name text)'); c.commit()",
                    os.path.join(run.home, "t.db")], check=True)
    os.makedirs(os.path.join(run.home, "bin"))
    with open(os.path.join(run.home, "bin", "xdg-open"), "w") as f:
        f.write(f"#!/bin/sh\nexec {os.path.abspath(vesk)} \"$1\"\n")
    os.chmod(os.path.join(run.home, "bin", "xdg-open"), 0o755)


def body(run, vesk, artifacts):
    d, check = run.d, run.check
    svc = services()
    if not svc:
        check(os.environ.get("CI") != "true", "the test servers are running (scripts/test-services)")
        print("skip: no test servers", flush=True)
        return
    ui = UI(d)
    d.wait_text("the side column", PROJECT)
    main = d.s("GET", "/window")
    ids = {p["name"]: p["id"] for p in json.loads(d.call("App.GetState")["ok"]) or []}
    page = {"kind": "project", "project": ids[PROJECT], "page": "databases"}
    d.wait("the Databases page", lambda: d.script(OPEN, page))
    d.wait_text("the empty Databases page", "No saved connections")

    # A SQLite connection, tested and saved.
    dialog = "//div[@role='dialog']//"
    ui.button("New connection")
    ui.type("Name", "Boat log")
    ui.choose("Engine", "SQLite")
    ui.type("Database file", os.path.join(run.home, "t.db"))
    ui.button("Test", dialog)
    got = d.wait_text("the SQLite test", "Server version 3.")
    check("Connected" in got, "the SQLite test connects")
    ui.button("Save", dialog)
    d.wait_text("the SQLite connection in the list", "SQLite · " + os.path.join(run.home, "t.db"))

    # A PostgreSQL connection through a relay that can go away.
    relay = Forwarder(int(svc["PG_PORT"]))
    relay.start()
    ui.button("New connection")
    ui.type("Name", "Shop db")
    ui.type("Host", "127.0.0.1")
    ui.type("Port", str(relay.port))
    ui.type("Database", "t")
    ui.type("User", "u")
    ui.type("Password", svc["PG_PASSWORD"])
    ui.choose("Colour", "Green")
    ui.button("Test", dialog)
    got = d.wait_text("the PostgreSQL test", "Server version 15.")
    check("Connected" in got, "the PostgreSQL test connects")
    time.sleep(0.5)  # the dialog scrolls down to the answer: let it paint
    d.screenshot(artifacts, "databases-form-light.png")
    tall_dialog(d, check, artifacts, "databases-form-tall-light.png")
    ui.button("Save", dialog)
    d.wait_text("the PostgreSQL connection in the list", f"PostgreSQL · u@127.0.0.1:{relay.port}/t")
    d.screenshot(artifacts, "databases-page-light.png")
    conns = json.loads(d.call("App.ListDBConnections", ids[PROJECT])["ok"])
    shop = [c for c in conns if c["name"] == "Shop db"][0]
    check(shop["hasPassword"] and shop["options"]["color"] == "#57ab5a", f"saved with its password and colour ({shop})")

    # Edit shows that the password is kept.
    ui.click(f"//li[.//*[normalize-space()='Shop db']]//button[normalize-space()='Edit']")
    pw = ui.find("//input[@id=//label[normalize-space()='Password']/@for]")
    placeholder = d.s("GET", f"/element/{pw}/attribute/placeholder")
    check(placeholder == "Kept if left empty", f"an existing connection's password field is kept if left empty ({placeholder})")
    ui.button("Cancel", dialog)

    # Opened while the server is away: "Could not connect.", then "Retry" once it is back.
    relay.stop()
    ui.click(f"//li[.//*[normalize-space()='Shop db']]//button[normalize-space()='Open']")
    handles = d.wait("the database window", lambda: (lambda h: h if len(h) == 2 else None)(d.s("GET", "/window/handles")), 30)
    dbwin = [h for h in handles if h != main][0]
    d.s("POST", "/window", {"handle": dbwin})
    d.wait_text("the failure", "Could not connect.", 60)
    d.screenshot(artifacts, "databases-window-failed-light.png")
    relay.start()
    ui.button("Retry")
    got = d.wait_text("the connected window", "15.", 60)
    check("Read-only" not in got and "Shop db" in got, "connected after Retry")
    check(d.s("GET", "/title") == "Shop db — Vesk", f"the window's title ({d.s('GET', '/title')})")
    held = 0
    try:
        held = d.wait("a server session", relay.count, 15)
    except AssertionError:
        pass
    check(held >= 1, f"the window holds a server session ({held})")
    d.screenshot(artifacts, "databases-window-light.png")

    # Closing the window ends its server sessions (clicked from a script after it answers: the
    # window may be gone before a driver's click returns).
    d.script("const done = arguments[0]; const b = document.querySelector('button[aria-label=Close]');"
             " setTimeout(() => b.click(), 50); done(!!b);")
    d.s("POST", "/window", {"handle": main})
    d.wait("the database window to close", lambda: len(d.s("GET", "/window/handles")) == 1, 30)
    d.wait("the server sessions to end", lambda: relay.count() == 0, 30)
    check(relay.count() == 0, "closing the window ended its server sessions")

    # `vesk db open t.db` twice: one window.
    env = dict(run.env, PATH=os.path.join(run.home, "bin") + ":" + run.env.get("PATH", ""))
    for _ in range(2):
        out = subprocess.run([vesk, "db", "open", "t.db"], cwd=run.home, env=env, timeout=60,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        check(out.returncode == 0 and out.stdout.startswith("Opening "), f"vesk db open t.db ({out.stdout.strip()})")
    handles = d.wait("the file's window", lambda: (lambda h: h if len(h) == 2 else None)(d.s("GET", "/window/handles")), 30)
    time.sleep(2)
    handles = d.s("GET", "/window/handles")
    check(len(handles) == 2, f"one window for the file ({len(handles)} windows)")
    filewin = [h for h in handles if h != main][0]
    d.s("POST", "/window", {"handle": filewin})
    d.wait_text("the file's session", "3.")
    check(d.s("GET", "/title") == "t.db — Vesk", f"its title ({d.s('GET', '/title')})")

    # The same in a dark theme.
    set_theme(d, "vesk")
    d.wait_text("the file's session, dark", "3.")
    d.screenshot(artifacts, "databases-window-dark.png")
    d.s("POST", "/window", {"handle": main})
    set_theme(d, "vesk")
    d.wait("the page's pages", lambda: d.script("const done = arguments[0]; done(!!window.__veskPages);"))
    d.wait("the Databases page", lambda: d.script(OPEN, page))
    d.wait_text("the list, dark", "Shop db")
    d.screenshot(artifacts, "databases-page-dark.png")
    ui.click(f"//li[.//*[normalize-space()='Shop db']]//button[normalize-space()='Edit']")
    ui.find(dialog + "button[normalize-space()='Test']")
    d.screenshot(artifacts, "databases-form-dark.png")
    tall_dialog(d, check, artifacts, "databases-form-tall-dark.png")


if __name__ == "__main__":
    main(body, lambda run: before_start(run, sys.argv[1]))

#!/usr/bin/env python3
"""The secrets and context pages in the real window, with the vesk command line in the same HOME:
a new secret shows masked, reveal and copy (read back with xclip), hiding from agents, recent use,
exposure warnings, typing a run into a session; context files made, renamed and turned off; an
export from the page imported in a second HOME. Saves screenshots in a light and a dark theme.

Usage (inside dbus-run-session): secrets_e2e.py <vesk> <artifacts dir>
"""
import base64, json, os, shutil, subprocess, sys, tempfile, time

from harness import harbour_project, unlock_keyring, window, window_ready

PROJECT = "Harbour"
VALUE = "sk-live-4242424242"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
THEMES = [("light", "vesk-crisp"), ("dark", "vesk")]

OPEN = """
const [page, done] = arguments;
if (!window.__veskPages) return done(false);
window.__veskPages.open(page);
done(true);
"""

# Clicks the first element matching the selector whose text or accessible name is the given text,
# inside the given scope (a selector) when there is one.
CLICK = """
const [selector, text, scope, done] = arguments;
const root = scope ? document.querySelector(scope) : document;
if (!root) return done(false);
const el = [...root.querySelectorAll(selector)].find((e) =>
  !e.disabled && (e.textContent.trim() === text || e.getAttribute('aria-label') === text));
if (el) el.click();
done(!!el);
"""

# The input a dialog's label names, as a WebDriver element.
FIELD = """
const [label, done] = arguments;
const l = [...document.querySelectorAll('[role=dialog] label')].find((e) => e.textContent.trim() === label);
done(l ? document.getElementById(l.htmlFor) : null);
"""

ROW_TEXT = """
const [key, done] = arguments;
const row = [...document.querySelectorAll('[data-secret-row]')].find((r) => r.querySelector('.secret-key-button')?.textContent === key);
done(row ? [...row.cells].map((c) => c.textContent).join(' | ') : null);
"""

# A click or double click on the context file row of that name.
ROW_CLICK = """
const [name, kind, done] = arguments;
const b = [...document.querySelectorAll('.context-row-main')].find((e) => e.querySelector('.context-row-name').textContent === name);
if (b) b.dispatchEvent(new MouseEvent(kind, {bubbles: true}));
done(!!b);
"""

BADGE = """
const [key, done] = arguments;
const row = [...document.querySelectorAll('[data-secret-row]')].find((r) => r.querySelector('.secret-key-button')?.textContent === key);
done(!!row && [...row.querySelectorAll('.secret-key-line *')].some((e) => e.textContent === 'exposed'));
"""

SIDE_TEXT = "const done = arguments[0]; const s = document.querySelector('.secrets-side'); done(s ? s.innerText : '');"
FOCUS = "const done = arguments[0]; window.dispatchEvent(new Event('focus')); done(true);"
TERM_IDS = "const done = arguments[0]; done(window.__veskTerminals ? window.__veskTerminals.ids() : []);"
TERM_TEXT = "const [id, done] = arguments; done(window.__veskTerminals.text(id));"
THEME = ("const [theme, done] = arguments; localStorage.setItem('vesk-theme-mode', 'single');"
         " localStorage.setItem('vesk-theme', theme); window.__old = true; setTimeout(() => location.reload(), 20); done(true);")


def cli(run, vesk, *args, cwd=None):
    r = subprocess.run([os.path.abspath(vesk), *args], cwd=cwd or run.home, env=run.env, timeout=60,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return r.returncode, r.stdout, r.stderr


def clipboard(run):
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=run.env, timeout=10,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return r.stdout if r.returncode == 0 else None


class Page:
    def __init__(self, run):
        self.run, self.d = run, run.d

    def click(self, selector, text, scope=None, what=None):
        self.d.wait(what or f"{text!r} to click", lambda: self.d.script(CLICK, selector, text, scope), 20)

    def button(self, text, scope=None):
        self.click("button", text, scope)

    def type_into(self, label, text):
        el = self.d.wait(f"the field {label!r}", lambda: self.d.script(FIELD, label), 20)
        self.d.s("POST", f"/element/{el[ELEMENT]}/clear", {})
        self.d.s("POST", f"/element/{el[ELEMENT]}/value", {"text": text})

    def text(self):
        return self.d.text()

    def wait_text(self, what, needle, timeout=60):
        return self.d.wait_text(what, needle, timeout)

    def wait_gone(self, what, needle, timeout=30):
        return self.d.wait(what, lambda: needle not in self.d.text(), timeout)

    def row(self, key):
        return self.d.script(ROW_TEXT, key) or ""

    def exposed(self, key):
        return self.d.script(BADGE, key)

    def open(self, page):
        self.d.wait(f"the page {page}", lambda: self.d.script(OPEN, page), 30)


def project_ids(d):
    return {p["name"]: p["id"] for p in json.loads(d.call("App.GetState")["ok"]) or []}


def set_theme(d, theme):
    d.script(THEME, theme)
    d.wait("the page after the theme change", lambda: d.script(
        "const done = arguments[0]; done(!window.__old && !!window.__veskPages && document.documentElement.dataset.theme);") == theme)


def secrets_checks(run, vesk, artifacts, repo, pid):
    d, check, p = run.d, run.check, Page(run)
    secrets = {"kind": "project", "project": pid, "page": "secrets"}

    p.open(secrets)
    p.wait_text("the empty secrets page", "No secrets yet")
    p.button("New secret")
    p.type_into("Key", "API_KEY")
    p.type_into("Value", VALUE)
    p.type_into("Description", "Payments")
    p.button("Add secret", "[role=dialog]")
    row = d.wait("the new secret's row", lambda: p.row("API_KEY"), 20)
    d.screenshot(artifacts, "secrets-new-secret.png")
    check("sk-l\u2026****" in row and VALUE not in row, f"a new secret shows masked ({row!r})")
    check("not used yet" in row, "a new secret is not used yet")
    check("Payments" in d.script(SIDE_TEXT), "the new secret is selected and shows in the side panel")

    # Reveal: shown, hidden at once by a second click, and hidden by itself after 10 seconds.
    reveal = lambda: p.click("[data-secret-row] button", "Reveal for 10 seconds")
    reveal()
    d.wait("the revealed value", lambda: VALUE in p.row("API_KEY"), 10)
    p.click("[data-secret-row] button", "Hide")
    check(VALUE not in p.row("API_KEY"), "a second click hides the value at once")
    # Each look at the row is placed in time by the clock before and after it, and the reveal
    # started after the click began and before the value first showed: only what those bounds
    # prove is checked, so a slow machine makes a look tell less, never fail.
    clicked = time.time()
    reveal()
    d.wait("the revealed value", lambda: VALUE in p.row("API_KEY"), 10)
    shown = time.time()
    seen_late, hidden_at = None, None
    while hidden_at is None and time.time() < shown + 40:
        before = time.time()
        visible = VALUE in p.row("API_KEY")
        after = time.time()
        if visible:
            seen_late = before  # shown at a moment after this
        else:
            hidden_at = after  # hidden at a moment before this
        time.sleep(0.2)
    check(hidden_at is not None, "a revealed value hides again by itself")
    check(hidden_at is None or hidden_at >= clicked + 10,
          f"a revealed value shows for 10 seconds (hidden within {hidden_at - clicked if hidden_at else 0:.1f} s of the click)")
    check(seen_late is None or seen_late <= shown + 10 + 3,
          f"a revealed value hides after 10 seconds (still shown {seen_late - shown if seen_late else 0:.1f} s after it showed)")

    # Copy reaches the clipboard; a secret copied with a clear time goes, unless other text came since.
    p.click("[data-secret-row] button", "Copy the value (clears in 30 seconds)")
    got = d.wait("the copied value", lambda: clipboard(run) == VALUE or None, 10)
    check(got, "copying puts the value on the clipboard")
    copied = time.time()
    answer = d.call("App.CopyText", "short-lived", 2)
    check("err" not in answer, f"CopyText answers ({answer})")
    check(clipboard(run) == "short-lived", "CopyText puts its text on the clipboard")
    d.wait("the short-lived copy to clear", lambda: not clipboard(run), 30)
    check(time.time() >= copied + 2, "a copy with 2 seconds is cleared after them")
    copied = time.time()
    d.call("App.CopyText", "short-lived", 2)
    other = subprocess.Popen(["xclip", "-i", "-selection", "clipboard", "-loops", "2"], stdin=subprocess.PIPE, env=run.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    other.stdin.write(b"copied elsewhere")
    other.stdin.close()
    d.wait("the text copied elsewhere", lambda: clipboard(run) == "copied elsewhere", 10)
    # The clearing timer is due by then (with 1.5 s to spare for a busy main loop); an answer
    # from the app is delivered by the window's main loop, which ran the timer on its way.
    time.sleep(max(0, copied + 3.5 - time.time()))
    d.call("App.GetAppInfo")
    check(clipboard(run) == "copied elsewhere", "text copied since is left on the clipboard")
    try:
        other.wait(5)
    except subprocess.TimeoutExpired:
        other.kill()

    # A run that names the key shows under "Recent use", marked.
    rc, out, err = cli(run, vesk, "exec", "echo $API_KEY", cwd=repo)
    check(rc == 0 and out.strip() == "${API_KEY}", f"vesk exec gets the secret and scrubs it ({rc} {out!r} {err!r})")
    d.script(FOCUS)
    side = d.wait("the run under Recent use", lambda: (lambda t: t if "names $API_KEY" in t else None)(d.script(SIDE_TEXT)), 30)
    check("echo $API_KEY · names $API_KEY" in side, "a run naming $API_KEY shows under Recent use with · names $API_KEY")
    check("Revealed or copied in Vesk" in side, "reveals show under Recent use")
    check("named in a run" in p.row("API_KEY"), f"the row's last use is the run ({p.row('API_KEY')!r})")

    # Hidden from agents: vesk exec no longer has it.
    p.button("Hide from agents", ".secrets-side")
    d.wait("the hidden mark", lambda: "hidden from agents" in p.row("API_KEY"), 10)
    rc, out, err = cli(run, vesk, "exec", "echo $API_KEY", cwd=repo)
    check(rc == 0 and out.strip() == "", f"a hidden secret is not given to vesk exec ({rc} {out!r})")
    run_tool = d.script("const done = arguments[0]; const b = document.querySelector('[data-secret-row] button[aria-label^=\"Hidden from agents\"]');"
                        " done(b ? b.disabled : null);")
    check(run_tool is True, "the run tool of a hidden secret is disabled")
    p.button("Let agents use it", ".secrets-side")
    d.wait("agents may use it again", lambda: "hidden from agents" not in p.row("API_KEY"), 10)

    # An agent's report brings the badge; Dismiss takes it off.
    rc, out, err = cli(run, vesk, "report-exposed", "API_KEY", "--how", f"printed {VALUE} in a log", cwd=repo)
    check(rc == 0, f"vesk report-exposed ({rc} {err!r})")
    d.script(FOCUS)
    d.wait("the exposed badge", lambda: p.exposed("API_KEY"), 30)
    side = d.script(SIDE_TEXT)
    check("printed •••• in a log" in side and VALUE not in side, f"the side panel shows the report, masked ({side!r})")
    check("Rotate it:" in side, "the side panel says how to rotate it")
    for kind, theme in THEMES:
        set_theme(d, theme)
        p.open(secrets)
        d.wait("the secret again", lambda: p.exposed("API_KEY"), 30)
        p.click(".secret-key-button", "API_KEY")
        p.wait_text("the side panel", "Recent use")
        d.screenshot(artifacts, f"secrets-{kind}.png")
    p.button("Dismiss", ".secrets-side")
    d.wait("the badge to go", lambda: not p.exposed("API_KEY"), 20)
    check(True, "Dismiss takes the exposed badge off")

    # Typing a run leaves the command at the prompt without running it: a session, the page beside it.
    before = set(d.script(TERM_IDS) or [])  # a tab may have opened by itself at start
    p.open({"kind": "start"})
    p.button("New session")
    tid = d.wait("a new terminal tab", lambda: next((t for t in d.script(TERM_IDS) or [] if t not in before), None), 60)
    d.wait("the shell's prompt", lambda: d.script(TERM_TEXT, tid).strip(), 30)
    p.open(secrets)
    p.click("[data-secret-row] button", "Start a vesk exec run in the active session")
    try:
        d.wait("the typed run", lambda: "vesk exec ''" in d.script(TERM_TEXT, tid), 20)
    finally:
        d.screenshot(artifacts, "secrets-typed-run.png")
    # Typed after it (at the end of the line: the run leaves the cursor between its quotes): had
    # the run been entered, this would stand on a new prompt line of its own.
    d.call("App.WriteTerminal", tid, base64.b64encode(b"\x05 #typed-after").decode())
    seen = [""]

    def typed_after():
        seen[0] = d.script(TERM_TEXT, tid) or ""
        return seen[0].rstrip().endswith("#typed-after")
    try:
        d.wait("the text typed after the run", typed_after, 20)
    except AssertionError as e:
        raise AssertionError(f"{e}; the tab showed {seen[0].rstrip()[-200:]!r}") from None
    text = d.script(TERM_TEXT, tid)
    last = [l for l in text.split("\n") if l.strip()][-1]
    check(last.rstrip().endswith("vesk exec '' #typed-after"), f"the run waits at the prompt ({last!r})")
    check("usage" not in text.lower() and "not found" not in text, "nothing was run")


def context_checks(run, vesk, artifacts, repo, pid):
    d, check, p = run.d, run.check, Page(run)
    p.open({"kind": "project", "project": pid, "page": "context"})
    p.wait_text("the empty context page", "Agents see each file's name and description")
    p.button("New file")
    p.type_into("Name", "Deploy notes")
    p.button("Create", "[role=dialog]")
    d.wait("the new file open", lambda: d.script(
        "const done = arguments[0]; const t = document.querySelector('.context-title');"
        " done(!!t && t.value === 'Deploy notes' && !document.querySelector('[role=dialog]'));"), 20)
    rc, out, err = cli(run, vesk, "context", "-f", "Deploy notes", cwd=repo)
    check(rc == 0 and out.startswith("# Deploy notes"), f"the new file holds its heading ({rc} {out!r} {err!r})")

    # Rename by a double click; a clash shows the store's error in the dialog.
    d.wait("the row to rename", lambda: d.script(ROW_CLICK, "Deploy notes", "dblclick"), 20)
    p.type_into("Name", "Deploy guide")
    p.type_into("Description", "How we ship")
    p.button("Save", "[role=dialog]")
    p.wait_text("the renamed file", "How we ship")
    names = d.script("const done = arguments[0]; done([...document.querySelectorAll('.context-row-name')].map((e) => e.textContent));")
    check("Deploy notes" not in names and "Deploy guide" in names, f"the file is renamed ({names})")
    p.button("New context file")
    p.type_into("Name", "Style")
    p.button("Create", "[role=dialog]")
    # Its row shows while the dialog still closes: the rename starts once the file is open and
    # no dialog is left.
    d.wait("the second file open", lambda: d.script(
        "const done = arguments[0]; const t = document.querySelector('.context-title');"
        " done(!!t && t.value === 'Style' && !document.querySelector('[role=dialog]'));"), 20)
    d.wait("the second file", lambda: d.script(ROW_CLICK, "Style", "dblclick"), 20)
    p.type_into("Name", "Deploy guide")
    p.button("Save", "[role=dialog]")
    err = d.wait("the clash", lambda: d.script(
        "const done = arguments[0]; const e = document.querySelector('[role=dialog] .kit-error'); done(e ? e.textContent : null);"), 20)
    check("UNIQUE" in err, f"a rename to an existing name shows the store's error ({err!r})")
    p.button("Cancel", "[role=dialog]")

    # Turning a file off keeps it from agents.
    d.wait("the guide", lambda: d.script(ROW_CLICK, "Deploy guide", "click"), 20)
    d.wait("the guide open", lambda: d.script(
        "const done = arguments[0]; const t = document.querySelector('.context-title'); done(t && t.value === 'Deploy guide');"), 20)
    d.script("const done = arguments[0]; document.querySelector('.context-file [role=switch]').click(); done(true);")
    p.wait_text("the file turned off", "Off: agents cannot read it")
    rc, out, err = cli(run, vesk, "context", "-f", "Deploy guide", cwd=repo)
    check(rc != 0 and "vesk: context file is disabled" in err, f"vesk context -f says the file is off ({rc} {err!r})")

    # A title typed with runs of blanks is stored with single ones.
    title = d.s("POST", "/element", {"using": "css selector", "value": ".context-title"})
    d.s("POST", f"/element/{title[ELEMENT]}/clear", {})
    d.s("POST", f"/element/{title[ELEMENT]}/value", {"text": "  Deploy    the   guide \ue007"})
    names = lambda: [f["name"] for f in json.loads(d.call("App.ListContextFiles", pid)["ok"])]
    d.wait("the tidy title", lambda: "Deploy the guide" in names(), 20)
    check(True, "a title with runs of blanks is stored with single blanks")
    for kind, theme in THEMES:
        set_theme(d, theme)
        p.open({"kind": "project", "project": pid, "page": "context"})
        p.wait_text("the context page", "Deploy the guide")
        d.screenshot(artifacts, f"context-{kind}.png")


def export_from(run, vesk, artifacts, out_path):
    d, check, p = run.d, run.check, Page(run)
    p.open({"kind": "settings", "page": "general"})
    p.button("Export projects…")
    p.type_into("Encryption password (at least 4 characters)", "harbour-pass")
    p.type_into("Confirm password", "harbour-typo")
    p.button("Export…", "[role=dialog]")
    p.wait_text("the mismatch", "Passwords do not match.")
    p.type_into("Confirm password", "harbour-pass")
    with open(os.path.join(run.data, "automation-file-dialog.json"), "w") as f:
        json.dump({"paths": [out_path]}, f)
    p.button("Export…", "[role=dialog]")
    p.wait_text("the export notice", "Export complete")
    check(out_path in p.text(), "the notice names the written file")
    asked = json.load(open(os.path.join(run.data, "automation-file-dialog.asked.json")))
    check(asked["title"] == "Export Vesk projects" and asked["defaultName"].startswith("vesk-export-"),
          f"the save dialog asks with the title and a proposed name ({asked})")
    check(os.stat(out_path).st_mode & 0o777 == 0o600, "the export is written with mode 0600")
    d.screenshot(artifacts, "export-complete.png")


def import_into(run, vesk, artifacts, path):
    d, check, p = run.d, run.check, Page(run)
    window_ready(d)  # the start page may already be covered by a tab of its own
    p.open({"kind": "settings", "page": "general"})
    p.button("Import projects…")
    p.wait_text("the import dialog", "merges by project name")
    p.type_into("Export password", "harbour-pass")
    with open(os.path.join(run.data, "automation-file-dialog.json"), "w") as f:
        json.dump({"paths": [path]}, f)
    p.button("Choose file and import…", "[role=dialog]")
    text = p.wait_text("the import notice", "Import complete")
    # This HOME had no Global project yet, so the exported one is made too.
    check("2 new projects, 1 secret, 2 context files." in text, f"the notice gives the counts ({text[-300:]!r})")
    d.wait_text("the imported project in the side column", PROJECT)
    d.screenshot(artifacts, "import-complete.png")
    ids = project_ids(d)
    check(PROJECT in ids, "the imported project is there")
    listed = json.loads(d.call("App.ListSecrets", ids.get(PROJECT, ""))["ok"] or "[]")
    value = d.call("App.RevealSecret", listed[0]["id"]) if listed else {}
    check(value.get("ok") in (VALUE, json.dumps(VALUE)), f"the imported secret has its value ({value})")


def main():
    vesk, artifacts = sys.argv[1], sys.argv[2]
    failures = []
    shared = tempfile.mkdtemp(prefix="vesk-e2e-export-")
    out_path = os.path.join(shared, "harbour.veskexport")
    try:
        state = {}

        def keyring(run):  # the vault key goes into the run's own unlocked keyring
            daemon = unlock_keyring(run.env)
            run.cleanups.append(lambda: (daemon.terminate(), daemon.wait()))

        def first(run):
            keyring(run)
            run.env["SHELL"] = "/bin/bash"
            state["repo"] = harbour_project(run, vesk, PROJECT, worktree=False)

        with window(vesk, first) as run:
            failures = run.failures
            run.d.wait_text("the side column", PROJECT)
            pid = project_ids(run.d)[PROJECT]
            secrets_checks(run, vesk, artifacts, state["repo"], pid)
            context_checks(run, vesk, artifacts, state["repo"], pid)
            export_from(run, vesk, artifacts, out_path)
        with window(vesk, keyring) as run2:
            import_into(run2, vesk, artifacts, out_path)
            failures = failures + run2.failures
    finally:
        shutil.rmtree(shared, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

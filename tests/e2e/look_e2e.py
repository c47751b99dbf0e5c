#!/usr/bin/env python3
"""Every page in the real window, in one light and one dark theme, at the default size and at the
window's minimum size: axe-core finds no contrast problem and no control without a name or label,
and no page scrolls sideways. The vault is open (an unlocked keyring): its pages show a project
with secrets and context files and one without. Saves a screenshot of each
(look-<theme>-<size>-<page>.png).

A new page joins by one line in PAGES.

Usage (inside dbus-run-session): look_e2e.py <vesk> <artifacts dir>
"""
import json, os, sys, time

import subprocess

from harness import git, harbour_project, main, unlock_keyring

HERE = os.path.dirname(os.path.abspath(__file__))
AXE = os.path.join(HERE, "..", "..", "frontend", "node_modules", "axe-core", "axe.min.js")
PROJECT = "Harbour"  # with secrets and context files
EMPTY = "Dinghy"     # with none

THEMES = [("light", "vesk-crisp"), ("dark", "vesk")]
SIZES = [("1400x900", 1400, 900), ("880x560", 880, 560)]


def project(page, name=PROJECT):
    return {"kind": "project", "project": name, "page": page}


def settings(page):
    return {"kind": "settings", "page": page}


# (file name, page address, a text the page shows once drawn)
PAGES = [
    ("start", {"kind": "start"}, "New session"),
    ("project-home", project("home"), "feature/quay"),
    ("project-worktrees", project("worktrees"), "Prune missing worktrees"),
    ("project-settings", project("settings"), "Branch prefix"),
    ("project-notes", project("notes"), "Pages you write for this project"),
    ("global-notes", project("notes", "Global"), "Pages of no one project"),
    ("project-databases", project("databases"), "Open SQLite file"),
    ("project-secrets", project("secrets"), "STRIPE_KEY"),
    ("project-secrets-empty", project("secrets", EMPTY), "No secrets yet"),
    ("project-context", project("context"), "Release checklist"),
    ("project-context-empty", project("context", EMPTY), "Agents see each file"),
    ("project-documents", project("documents"), "Drop files here to add them"),
    ("project-board", project("board"), "This project is not synced yet"),
    ("global-home", project("home", "Global"), "ride along"),
    ("settings-general", settings("general"), "Integrations"),
    ("settings-appearance", settings("appearance"), "Terminal text"),
    ("settings-sessions", settings("sessions"), "Keyboard shortcuts"),
    ("settings-overview", settings("overview"), "How agents reach Vesk"),
    ("settings-vault", settings("vault"), "Context files"),
    ("settings-projects", settings("projects"), "The Global project"),
    ("settings-claude", settings("claude"), "What gets installed"),
    ("settings-uninstall", settings("uninstall"), "What is removed"),
    ("settings-ai-claude-accounts", settings("ai-claude-accounts"), "Run more than one Claude subscription"),
    ("settings-cloud", settings("cloud"), "Send sign-in link"),
    ("settings-cloud-security", settings("cloud-security"), "Sign in to Vesk Cloud in Account first."),
    ("settings-cloud-storage", settings("cloud-storage"), "Sign in on the Account page"),
    ("settings-ai-providers", settings("ai-providers"), "Add a provider"),
    ("settings-ai", settings("ai"), "Your Anthropic API key"),
    ("settings-ai-tokens", settings("ai-tokens"), "Turn on cloud sync for a project"),
    ("settings-privacy", settings("privacy"), "Anonymous usage data"),
    ("settings-feedback", settings("feedback"), "Messages you can send"),
]

# axe rules whose violations fail the check: contrast, and controls without a name or label.
FAIL_RULES = {
    "color-contrast", "label", "label-title-only", "button-name", "link-name", "input-button-name", "select-name",
    "image-alt", "role-img-alt", "svg-img-alt", "frame-title", "aria-input-field-name", "aria-toggle-field-name",
    "aria-command-name", "aria-dialog-name", "aria-progressbar-name", "aria-tooltip-name", "aria-meter-name",
    "aria-treeitem-name",
}

AXE_RUN = """
const done = arguments[arguments.length - 1];
axe.run(document, {resultTypes: ['violations']}).then(
  (r) => done(r.violations.map((v) => ({id: v.id, help: v.help,
    nodes: v.nodes.slice(0, 6).map((n) => n.target.join(' ') + ': ' + (n.failureSummary || '').split('\\n').slice(1).join(' '))}))),
  (e) => done([{id: 'axe-failed', help: String(e), nodes: []}]));
"""

# Elements that scroll sideways: the document, and every page or pane body wider than its box.
SIDEWAYS = """
const done = arguments[arguments.length - 1];
const out = [];
const root = document.scrollingElement;
if (root.scrollWidth > root.clientWidth + 1) out.push('document ' + root.scrollWidth + '>' + root.clientWidth);
for (const el of document.querySelectorAll('.kit-page-scroll, .pane-body, .side-body, .settings-layout')) {
  const style = getComputedStyle(el);
  if (el.scrollWidth > el.clientWidth + 1 && style.overflowX !== 'hidden')
    out.push((el.className || el.tagName) + ' ' + el.scrollWidth + '>' + el.clientWidth);
}
done(out);
"""

OPEN = """
const [page, text, done] = arguments;
if (!window.__veskPages) return done(false);
window.__veskPages.open(page);
setTimeout(() => done(true), 50);
"""


def before_start(run, vesk):
    keyring = unlock_keyring(run.env)
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))
    repo = harbour_project(run, vesk, PROJECT)
    with open(os.path.join(repo, "NOTES.md"), "w") as f:
        f.write("a change\n")
    cli = lambda cwd, *args: subprocess.run([os.path.abspath(vesk), *args], cwd=cwd, env=run.env, timeout=60, check=True,
                                            stdout=subprocess.DEVNULL)
    cli(repo, "add-secret", "STRIPE_KEY", "-v", "sk_test_51Hx0000000000", "--description", "Payments in test mode")
    cli(repo, "add-secret", "DATABASE_URL", "-v", "postgres://app:pw@db.internal/harbour")
    cli(repo, "add-context", "Release checklist", "-c", "1. Tag\n2. Build\n3. Announce", "--description",
        "Steps before a release")
    empty = os.path.join(run.home, "src", "dinghy")
    os.makedirs(empty)
    git(empty, "init", "-q", "-b", "main")
    cli(empty, "init", EMPTY)


def project_ids(d):
    state = d.call("App.GetState")
    return {p["name"]: p["id"] for p in json.loads(state["ok"]) or []}


def body(run, vesk, artifacts):
    d, check = run.d, run.check
    axe = open(AXE).read()
    d.wait_text("the side column", PROJECT)
    ids = project_ids(d)
    check(PROJECT in ids and EMPTY in ids and "Global" in ids, f"the projects are there ({sorted(ids)})")

    for theme_kind, theme in THEMES:
        d.script("const done = arguments[0]; localStorage.setItem('vesk-theme-mode', 'single');"
                 " localStorage.setItem('vesk-theme', %r); window.__old = true; setTimeout(() => location.reload(), 20); done(true);" % theme)
        d.wait("the page after the theme change", lambda: d.script(
            "const done = arguments[0]; done(!window.__old && !!window.__veskPages && document.documentElement.dataset.theme);") == theme)
        d.s("POST", "/execute/sync", {"script": axe + "\nreturn true;", "args": []})
        for size, w, h in SIZES:
            d.s("POST", "/window/rect", {"width": w, "height": h})
            d.wait(f"the window at {size}", lambda: d.script(
                "const done = arguments[0]; done(Math.abs(innerWidth - %d) <= 2 && Math.abs(innerHeight - %d) <= 2);" % (w, h)), 20)
            for name, page, text in PAGES:
                ref = dict(page)
                if ref.get("kind") == "project":
                    ref["project"] = ids.get(ref["project"], ref["project"])
                what = f"{name} in {theme} at {size}"
                try:
                    d.wait(f"{what}: opened", lambda: d.script(OPEN, ref, text), 20)
                    d.wait_text(f"{what}: drawn", text, 20)
                except AssertionError as e:
                    check(False, str(e))
                    continue
                time.sleep(0.25)
                shown = d.text()
                failed = "did not open" in shown
                check(not failed, f"{what}: no failure notice" + (f" ({shown[:300]!r})" if failed else ""))
                violations = d.script(AXE_RUN)
                bad = [v for v in violations if v["id"] in FAIL_RULES or v["id"] == "axe-failed"]
                for v in violations:
                    if v not in bad:
                        print(f"note {what}: {v['id']} ({v['help']})", flush=True)
                check(not bad, f"{what}: no contrast or naming problems" +
                      "".join(f"\n    {v['id']}: {v['help']}\n      " + "\n      ".join(v["nodes"]) for v in bad))
                sideways = d.script(SIDEWAYS)
                check(not sideways, f"{what}: nothing scrolls sideways {sideways}")
                d.screenshot(artifacts, f"look-{theme_kind}-{size}-{name}.png")


if __name__ == "__main__":
    main(body, lambda run: before_start(run, sys.argv[1]))

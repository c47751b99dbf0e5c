#!/usr/bin/env python3
"""The page in the real window: a project made with `vesk init` in a git repository that has a
linked worktree shows in the side column; its home page lists both worktrees, the worktrees page
and the settings pages open, and the side column's width and mode come back after a reload.
Saves a screenshot of the main window with the project open.

Usage (inside dbus-run-session): page_e2e.py <vesk> <artifacts dir>
"""
import os

from harness import harbour_project, main

PROJECT = "Harbour"


def before_start(run, vesk):
    harbour_project(run, vesk, PROJECT)


CLICK = """
const [selector, text, done] = arguments;
const el = [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
if (el) el.click();
done(!!el);
"""


def body(run, vesk, artifacts):
    d, check = run.d, run.check
    d.wait_text("the side column", PROJECT)
    check(True, "the project made on the command line shows in the side column")

    d.wait("the project's node", lambda: d.script(CLICK, ".project-name", PROJECT))
    d.wait("its home page link", lambda: d.script(CLICK, ".page-link", "Home"))
    text = d.wait_text("the project's home page", "feature/quay")
    check("First light" in text, "the home page shows the worktrees' last commit")
    check(os.path.join(run.home, "src", "harbour-quay") in text, "the home page lists the linked worktree's folder")
    check("main worktree" in text, "the home page marks the main worktree")
    pages = d.script("const done = arguments[0]; done([...document.querySelectorAll('.page-link')].map((e) => e.textContent));")
    check(pages == ["Home", "Notes", "Secrets", "Worktrees", "Context", "Databases", "Board", "Documents", "Settings"],
          f"an owned project lists its pages in order ({pages})")
    d.screenshot(artifacts, "main-window-project.png")

    # No keyring runs in this session: the secrets page says what is missing and offers nothing
    # that needs the vault.
    d.wait("the secrets page", lambda: d.script(CLICK, ".page-link", "Secrets"))
    text = d.wait_text("the vault's problem", "The vault is not open")
    check("login keyring" in text and "keychain" not in text, f"the secrets page says what is missing ({text[-400:]!r})")
    shut = d.script("const done = arguments[0]; done([...document.querySelectorAll('button')]"
                    ".filter((b) => b.textContent === 'New secret').map((b) => b.disabled));")
    check(shut and all(shut), f"New secret cannot be clicked without a vault ({shut})")
    for kind, name in (("light", "vesk-crisp"), ("dark", "vesk")):
        d.script("const [name, done] = arguments; localStorage.setItem('vesk-theme-mode', 'single'); localStorage.setItem('vesk-theme', name);"
                 " window.dispatchEvent(new StorageEvent('storage', {key: 'vesk-theme'})); done(true);", name)
        d.wait(f"the window in {name}", lambda: d.script("const done = arguments[0]; done(document.documentElement.dataset.theme);") == name, 20)
        d.screenshot(artifacts, f"secrets-no-keyring-{kind}.png")

    d.wait("the worktrees page", lambda: d.script(CLICK, ".page-link", "Worktrees"))
    d.wait_text("the worktrees page", "Worktrees")

    # The side column remembers its mode, width and open project across a reload.
    d.wait("the sessions mode", lambda: d.script(CLICK, ".mode-switch button", "Sessions"))
    d.script("const done = arguments[0]; localStorage.setItem('vesk-side-w', '500'); window.__old = true;"
             " setTimeout(() => location.reload(), 50); done(true);")
    width = d.wait("the side column after a reload", lambda: d.script(
        "const done = arguments[0]; const s = document.querySelector('.side');"
        " const mode = s && s.querySelector('.mode-switch [aria-selected=\"true\"]');"
        " done(!window.__old && mode && mode.textContent === 'Sessions' ? s.style.width : null);"))
    check(width == "420px", f"a stored side width of 500 opens at 420, in the sessions mode ({width})")
    d.wait("the projects mode", lambda: d.script(CLICK, ".mode-switch button", "Projects"))
    d.wait_text("the remembered open project", "Worktrees")
    check(True, "the project node opened before the reload is open again")


if __name__ == "__main__":
    import sys
    main(body, lambda run: before_start(run, sys.argv[1]))

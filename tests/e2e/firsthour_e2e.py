#!/usr/bin/env python3
"""A new user's first hour in the real window (fresh HOME, unlocked keyring): pages opened one
after another from a terminal share one pane; a session clicked while a page is zoomed comes into
view; a window whose page process ends loads again and says so; a database window follows a theme
picked in the main window; quick chat without a service says what to do and keeps the error;
pages without a service say so in plain words; Claude accounts without Claude Code say how to
install it; documents can be added with the keyboard; a .git folder is refused as a repository;
the palette shows a path's end; numbers in the database grid are right-aligned and Run closes
the completion list; a document link in a tab is labelled; terminal chips in narrow panes keep
the branch whole. Screenshots in a light and a dark theme (firsthour-<what>-<theme>.png).

Usage (inside dbus-run-session): firsthour_e2e.py <vesk> <artifacts dir>
"""
import contextlib, ctypes, json, os, signal, sqlite3, struct, subprocess, sys, time, zlib

from harness import ELEMENT, ENTER, SETTLED, Driver, free_port, harbour_project, main, unlock_keyring

PROJECT = "Harbour"
THEMES = (("light", "vesk-crisp"), ("dark", "vesk"))
IDS = "const done = arguments[0]; done(window.__veskTerminals ? window.__veskTerminals.ids() : []);"
TEXT = "const [id, done] = arguments; done(window.__veskTerminals.text(id));"
# The text of the terminals on screen (others wait parked).
SHOWN_TEXT = ("const done = arguments[0]; done([...document.querySelectorAll('.term-view[data-session]')]"
              ".filter((v) => v.getBoundingClientRect().width > 0 && !v.closest('.term-parking'))"
              ".map((v) => window.__veskTerminals.text(v.dataset.session)).join(''));")
PANES = ("const done = arguments[0]; done([...document.querySelectorAll('[data-pane]')].map((p) => "
         "({id: p.dataset.pane, page: !!p.querySelector('.kit-page, .settings-layout'), w: Math.round(p.getBoundingClientRect().width),"
         " visible: p.getBoundingClientRect().width > 0})));")


def before_start(run, vesk):
    keyring = unlock_keyring(run.env)
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))
    run.env["SHELL"] = "/bin/bash"
    # no Claude Code on this computer
    run.env["PATH"] = "/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin"
    harbour_project(run, vesk, PROJECT, worktree=False)
    c = sqlite3.connect(os.path.join(run.home, "shop.db"))
    c.execute("create table items (id integer primary key, name text, price real)")
    c.executemany("insert into items values (?, ?, ?)", [(i, f"item {i}", i * 1.5) for i in range(1, 451)])
    c.commit()
    c.close()


def body(run, vesk, artifacts):
    d, check = run.d, run.check

    def js(code, *args):
        return d.script("const done = arguments[arguments.length - 1]; const args = [...arguments].slice(0, -1);"
                        " Promise.resolve((() => { " + code + " })()).then(done, (e) => done('error: ' + e));", *args)

    def find(css, timeout=30):
        return d.wait(css, lambda: d.s("POST", "/element", {"using": "css selector", "value": css}), timeout)

    def xfind(xpath, timeout=30):
        return d.wait(xpath, lambda: d.s("POST", "/element", {"using": "xpath", "value": xpath}), timeout)

    def button(text, timeout=30):
        return xfind(f"//button[normalize-space()='{text}']", timeout)

    def click(el):
        d.s("POST", f"/element/{el[ELEMENT]}/click", {})

    def type_into(el, text):
        d.s("POST", f"/element/{el[ELEMENT]}/value", {"text": text})

    def open_page(page):
        d.wait("the pages", lambda: js("return !!window.__veskPages;"), 30)
        js("window.__veskPages.open(args[0]); return true;", page)

    def theme(name):
        js("localStorage.setItem('vesk-theme-mode', 'single'); localStorage.setItem('vesk-theme', args[0]);"
           " window.__old = true; setTimeout(() => location.reload(), 20); return true;", name)
        d.wait(f"the page in {name}", lambda: js("return !window.__old && document.documentElement.dataset.theme === args[0];", name), 30)

    def shots(what, show):
        """show() brings the state on screen again after a reload; one screenshot per theme."""
        for kind, name in THEMES:
            theme(name)
            show()
            d.script(SETTLED)
            d.screenshot(artifacts, f"firsthour-{what}-{kind}.png")
        theme("vesk-crisp")

    def side_page(title):
        return xfind(f"//*[contains(@class,'side')]//button[normalize-space()='{title}']")

    d.wait_text("the side column", PROJECT)
    main_window = d.s("GET", "/window")
    t1 = d.wait("the first terminal", lambda: (d.script(IDS) or [None])[0], 60)
    d.wait("its prompt", lambda: d.script(TEXT, t1).strip(), 30)
    ids = {p["name"]: p["id"] for p in json.loads(d.call("App.GetState")["ok"])}
    pid = ids[PROJECT]

    # --- pages from a focused terminal share one pane -----------------------------------------
    click(find(f".side .project-node[data-project='{pid}'] .project-toggle"))
    for title in ("Secrets", "Context", "Notes", "Documents"):
        term = find(f".term-view[data-session='{t1}'] .xterm-screen")
        click(term)
        d.wait("the focus in the terminal", lambda: js("return !!document.activeElement?.closest('.term-view');"), 10)
        click(side_page(title))
        d.wait_text(f"the {title} page", title, 10)
        d.wait(f"the {title} page in a pane", lambda: js(
            "return [...document.querySelectorAll('[data-pane]')].some((p) => p.getBoundingClientRect().width > 0"
            " && (p.querySelector('.kit-page, .settings-layout')?.innerText ?? '').includes(args[0]));", title), 10)
        print(title, d.script(PANES), flush=True)
    panes = d.script(PANES)
    check(len(panes) == 2, f"pages opened one after another from the terminal share one pane beside it ({panes})")
    # after a reload: the terminal shown again from the side column, the page beside it
    shots("panes", lambda: (click(button("Sessions")), click(find(f".side .session[data-session='{t1}']")),
                            d.wait("the terminal again", lambda: js("return !!document.querySelector('[data-pane] [data-session]');"), 20),
                            open_page({"kind": "project", "project": pid, "page": "documents"}),
                            d.wait_text("the documents page", "Choose files", 20), click(button("Projects"))))

    # Without Claude Code the documents page says it is not installed; Fetch without a remote says so.
    open_page({"kind": "project", "project": pid, "page": "documents"})
    d.wait_text("the documents page without Claude Code", "Claude Code is not installed on this computer", 20)
    check(True, "the documents page says Claude Code is not installed, not that it is logged out")
    open_page({"kind": "project", "project": pid, "page": "worktrees"})
    click(button("Fetch"))
    d.wait_text("Fetch without a remote", "This repository has no remote to fetch from.", 30)
    check(True, "Fetch on a repository without a remote says why nothing was fetched")
    for kind, name in THEMES:  # in place: a reload would drop the notice
        js("localStorage.setItem('vesk-theme-mode', 'single'); localStorage.setItem('vesk-theme', args[0]);"
           " window.dispatchEvent(new StorageEvent('storage', {key: 'vesk-theme'})); return true;", name)
        d.wait(f"the window in {name}", lambda: js("return document.documentElement.dataset.theme;") == name, 20)
        d.screenshot(artifacts, f"firsthour-fetch-{kind}.png")
    js("document.querySelectorAll('.kit-toast [aria-label=\"Dismiss\"]').forEach((b) => b.click()); return true;")

    # A session clicked while settings are zoomed comes into view.
    open_page({"kind": "settings", "page": "general"})
    d.wait_text("the settings", "Integrations", 20)
    visible = "const [id, done] = arguments; done(!!document.querySelector(`[data-pane] [data-session='${id}']`));"
    d.wait("settings zoomed over the terminal", lambda: not d.script(visible, t1), 10)
    click(button("Sessions"))
    click(find(f".side .session[data-session='{t1}']"))
    try:
        d.wait("the clicked session in view", lambda: d.script(visible, t1), 10)
        check(True, "a session clicked while settings are zoomed comes into view")
    except AssertionError as e:
        check(False, f"a session clicked while settings are zoomed comes into view ({e})")
    d.screenshot(artifacts, "firsthour-zoomed-session-light.png")

    def dialog_answer(paths):
        with open(os.path.join(run.data, "automation-file-dialog.json"), "w") as f:
            json.dump({"paths": paths}, f)

    def handles():
        return d.s("GET", "/window/handles")

    def other_window(call):
        before = set(handles())
        got = d.call(*call)
        assert "err" not in got, got
        h = d.wait("the new window", lambda: [x for x in handles() if x not in before], 30)[0]
        d.s("POST", "/window", {"handle": h})
        return h

    def back_to_main(name):
        # Clicked from a script after it answers: the window may be gone before a driver's click returns.
        d.script("const done = arguments[0]; const b = document.querySelector('button[aria-label=Close]');"
                 " setTimeout(() => b.click(), 50); done(!!b);")
        d.s("POST", "/window", {"handle": main_window})
        d.wait(f"the {name} window to close", lambda: len(handles()) == 1, 30)

    def press(*keys):
        acts = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
        d.s("POST", "/actions", {"actions": [{"type": "key", "id": "keys", "actions": acts}]})
        d.s("DELETE", "/actions")

    # --- the database window follows a theme picked in the main window; numbers right-aligned --
    db = other_window(("App.OpenSQLiteFileWindow", os.path.join(run.home, "shop.db")))
    d.wait_text("the database window", "items", 30)
    click(xfind("//button[contains(@class,'db-tree-obj')][.//span[normalize-space()='items']]"))
    d.wait("the rows", lambda: js("return document.querySelectorAll('.db-grid-cell').length > 10;"), 30)
    pager = js("return document.querySelector('.db-pager-text')?.textContent ?? '';")
    check("of more" not in pager or "of more than" in pager, f"the pager says how many at least ({pager!r})")
    aligned = js("return [...document.querySelectorAll('.db-grid-row')][0] ? [...[...document.querySelectorAll('.db-grid-row')][0]"
                 ".querySelectorAll('.db-grid-cell')].map((c) => getComputedStyle(c).textAlign) : [];")
    check(aligned[:3] in (["right", "left", "right"], ["right", "start", "right"]), f"id and price right-aligned, name left ({aligned})")
    before = js("return document.documentElement.dataset.theme;")
    d.screenshot(artifacts, "firsthour-dbwindow-light.png")
    # A completion list open while typing goes when the statement runs (Ctrl+Enter).
    click(button("New query"))
    editor = find(".cm-content")
    click(editor)
    type_into(editor, "select * from it")
    completion = "return !!document.querySelector('.cm-tooltip-autocomplete');"
    try:
        d.wait("the completion list", lambda: js(completion), 10)
        press("\ue009", ENTER)
        d.wait("the result", lambda: js("return document.querySelectorAll('.db-query .db-grid-cell').length > 0 || !!document.querySelector('.db-query [role=alert]');"), 20)
        d.wait("the completion list to close", lambda: not js(completion), 10)
        check(True, "Run closes the completion list")
    except AssertionError as e:
        check(False, f"Run closes the completion list ({e})")
    d.screenshot(artifacts, "firsthour-dbquery-light.png")
    d.s("POST", "/window", {"handle": main_window})
    js("localStorage.setItem('vesk-theme-mode', 'single'); localStorage.setItem('vesk-theme', 'vesk'); return true;")
    d.s("POST", "/window", {"handle": db})
    try:
        d.wait("the database window in the new theme", lambda: js("return document.documentElement.dataset.theme;") == "vesk", 20)
        check(True, f"the database window follows the theme picked in the main window ({before} to vesk)")
    except AssertionError as e:
        check(False, f"the database window follows the theme picked in the main window ({e})")
    d.screenshot(artifacts, "firsthour-dbwindow-dark.png")
    back_to_main("db")
    theme("vesk-crisp")

    # --- quick chat without a service: what to do, kept with its turn --------------------------
    chat = other_window(("App.OpenChatWindow",))
    box = find("textarea[aria-label=Message]")
    try:
        d.wait("the focus in the message field",
               lambda: js("return document.activeElement?.getAttribute('aria-label') === 'Message';"), 10)
        check(True, "quick chat opens with the focus in its message field")
    except AssertionError as e:
        check(False, f"quick chat opens with the focus in its message field ({e})")
    type_into(box, "hello")
    press(ENTER)
    error = d.wait("the chat's error", lambda: js("return document.querySelector('[data-chat-error]')?.innerText ?? '';"), 30)
    check("Add your own Anthropic API key" in error, f"the error says what to do ({error!r})")
    back_to_main("chat")
    other_window(("App.OpenChatWindow",))
    again = d.wait("the chat's error again", lambda: js("return document.querySelector('[data-chat-error]')?.innerText ?? '';"), 30)
    check(again == error, f"the error is still there when the chat opens again ({again!r})")
    for kind, name in THEMES:
        theme(name)
        d.wait("the chat's error", lambda: js("return !!document.querySelector('[data-chat-error]');"), 20)
        d.script(SETTLED)
        d.screenshot(artifacts, f"firsthour-chat-error-{kind}.png")
    back_to_main("chat")
    theme("vesk-crisp")

    # --- pages without a service say so in plain words -----------------------------------------
    for page, needle, what in (("feedback", "Feedback is not available in this build", "feedback"),
                               ("general", "this build has no release feed", "updates")):
        open_page({"kind": "settings", "page": page})
        try:
            d.wait_text(f"the {what} notice", needle, 20)
            check(True, f"{what}: says in plain words what is unavailable")
        except AssertionError as e:
            check(False, f"{what}: says in plain words what is unavailable ({e})")
        raw = d.text()
        check("no service address" not in raw and "refusing an address" not in raw, f"{what}: no internal error shown")
        shots(what, lambda: (open_page({"kind": "settings", "page": page}), d.wait_text(what, needle, 20),
                             js("document.querySelector('.update-line')?.scrollIntoView({block: 'center'}); return true;")))

    # --- cloud sign-in: the failure is the attempt's, not the address's -----------------------
    open_page({"kind": "settings", "page": "cloud"})
    field = find("input[type=email]")
    type_into(field, "new@example.com")
    click(button("Send sign-in link"))
    failed = d.wait_text("the sign-in failure", "Could not send the link", 30)
    under = js("return document.querySelector('input[type=email]')?.closest('.kit-form-row, .kit-row, label')?.querySelector('.kit-error')?.textContent ?? '';")
    check(not under, f"the failure is not shown under the e-mail field ({under!r})")
    shots("cloud-signin", lambda: (open_page({"kind": "settings", "page": "cloud"}), type_into(find("input[type=email]"), "new@example.com"),
                                   click(button("Send sign-in link")), d.wait_text("failure", "Could not send the link", 20)))

    # --- Claude accounts without Claude Code ---------------------------------------------------
    open_page({"kind": "settings", "page": "ai-claude-accounts"})
    d.wait_text("the accounts", "Claude Code is not installed", 30)
    text = d.text()
    check("npm install -g @anthropic-ai/claude-code" in text, "the page says how to install Claude Code")
    check("Failed" not in text and "Log in" not in text, "no Failed mark and no Log in button without Claude Code")
    shots("claude-accounts", lambda: (open_page({"kind": "settings", "page": "ai-claude-accounts"}),
                                      d.wait_text("accounts", "Claude Code is not installed", 20)))

    # --- documents from the keyboard --------------------------------------------------------------
    doc = os.path.join(run.home, "brief.md")
    with open(doc, "w") as f:
        f.write("# Brief\n")
    open_page({"kind": "project", "project": pid, "page": "documents"})
    dialog_answer([doc])
    choose = button("Choose files…")
    click(choose)
    d.wait_text("the added document", "Added 1 document.", 30)
    check(True, "Choose files… adds a file through the chooser")
    shots("documents", lambda: (open_page({"kind": "project", "project": pid, "page": "documents"}), d.wait_text("docs", "brief.md", 20)))

    # --- a .git folder is refused as a repository ------------------------------------------------
    repo = os.path.join(run.home, "src", "harbour")
    open_page({"kind": "project", "project": pid, "page": "settings"})
    dialog_answer([os.path.join(repo, ".git")])
    click(button("Add a repository folder…"))
    try:
        d.wait_text("the refusal", "is the inside of a git repository", 20)
        check(True, "a repository's .git folder is refused with what to do")
    except AssertionError as e:
        check(False, f"a repository's .git folder is refused with what to do ({e})")
    state = {p["name"]: p for p in json.loads(d.call("App.GetState")["ok"])}
    paths = [r["path"] for r in state[PROJECT]["repos"]]
    check(paths == [repo], f"nothing was added ({paths})")
    d.screenshot(artifacts, "firsthour-git-folder-light.png")

    # --- the palette shows a path's end in its own order ---------------------------------------------
    deep = os.path.join(run.home, "src", "a-rather-long-folder-name-for-the-palette", "with-more-folders-inside-it", "the-end-that-matters")
    os.makedirs(deep)
    made = d.call("App.CreateTerminalSession", deep, 80, 24, "main", "")
    check("err" not in made, f"a session in a deep folder ({made})")
    press("\ue009", "k")  # Ctrl+K on a page
    d.wait("the palette", lambda: js("return !!document.querySelector('.kit-palette');"), 10)
    type_into(find(".kit-palette-input"), "the-end-that")  # the session, with its folder as the hint
    hint = d.wait("a path in the palette", lambda: js("return document.querySelector('.kit-palette-hint bdi')?.textContent ?? '';"), 10)
    check(hint == deep, f"the palette's path keeps its characters in order ({hint!r})")
    cut = js("const h = document.querySelector('.kit-palette-hint'); return h.scrollWidth > h.clientWidth;")
    check(cut, "the long path is cut (its end shows: see the screenshot)")
    d.screenshot(artifacts, "firsthour-palette-light.png")
    press("\ue00c")

    # --- a document link in a tab is labelled under the pointer ----------------------------------
    d.call("App.AddDocumentFiles", pid, [doc])
    docs = json.loads(d.call("App.ListDocuments", pid)["ok"])
    link = "vesk://document/" + docs[0]["clientId"]
    click(find(f".side .session[data-session='{t1}']"))
    d.wait("the terminal in view", lambda: js("return !!document.querySelector(`[data-pane] [data-session='${args[0]}']`);", t1), 10)
    tab = find(f".term-view[data-session='{t1}'] .xterm-helper-textarea")
    type_into(tab, f"clear; echo {link}" + ENTER)
    d.wait("the link on screen", lambda: d.script("const [id, n, done] = arguments; done(window.__veskTerminals.locate(id, n));", t1, link + "\n") or
           d.script("const [id, n, done] = arguments; done(window.__veskTerminals.locate(id, n));", t1, link), 20)
    at = d.script("const [id, n, done] = arguments; done(window.__veskTerminals.locate(id, n));", t1, link)
    d.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
        {"type": "pointerMove", "origin": "viewport", "x": int(at[0]), "y": int(at[1])},
        {"type": "pointerMove", "origin": "viewport", "x": int(at[0]) + 2, "y": int(at[1])}]}]})
    try:
        label = d.wait("the link's label", lambda: js("return document.querySelector('.term-link-label')?.textContent ?? '';"), 10)
        label = d.wait("the link's label filled in", lambda: (lambda t: t if "Looking" not in t else None)(
            js("return document.querySelector('.term-link-label')?.textContent ?? '';")), 10)
        check("brief.md" in label, f"the document link is labelled with its document ({label!r})")
    except AssertionError as e:
        check(False, f"the document link is labelled with its document ({e})")
    d.screenshot(artifacts, "firsthour-doclink-light.png")
    d.s("DELETE", "/actions")

    # --- terminal chips in narrow panes: the branch shows whole, the rest gives way -----------
    # a session in the repository, then two more beside it (each in the same folder)
    known = set(d.script(IDS))
    click(button("Projects"))
    find(f"button[aria-label='New session in {PROJECT}']")  # shown on hover: clicked from a script
    js("document.querySelector(`button[aria-label='New session in ${args[0]}']`).click(); return true;", PROJECT)
    t2 = d.wait("the session in the repository", lambda: next((x for x in d.script(IDS) if x not in known), None), 30)
    d.wait("its branch chip", lambda: js("return !!document.querySelector(`.term-view[data-session='${args[0]}'] .term-chip.branch`);", t2), 30)
    click(find(f".term-view[data-session='{t2}'] .xterm-screen"))
    for _ in range(2):
        before = len(d.script(IDS))
        press("\ue009", "\ue008", "d")
        d.wait("the split's new terminal", lambda: len(d.script(IDS)) > before, 30)
        d.wait("the focus in a terminal", lambda: js("return !!document.activeElement?.closest('.term-view');"), 10)
    d.wait("three terminals side by side", lambda: js("return document.querySelectorAll('[data-pane] .term-view').length;") >= 3, 30)
    # the page beside them goes, so three terminals share the area (chips sit in the free cells
    # of the prompt's line: a pane too narrow for any shows none)
    js("const p = [...document.querySelectorAll('[data-pane]')].find((x) => !x.querySelector('.term-view'));"
       " p?.querySelector('button[aria-label=\"Close pane\"]')?.click(); return true;")
    d.wait("only terminals in the panes", lambda: js(
        "return [...document.querySelectorAll('[data-pane]')].every((x) => !!x.querySelector('.term-view'));"), 30)
    d.script(SETTLED)
    d.screenshot(artifacts, "firsthour-chips-narrow.png")
    d.wait("their chips", lambda: js("return document.querySelectorAll('[data-pane] .term-chip.branch').length;") >= 1, 30)
    chips = js("""return [...document.querySelectorAll('[data-pane] .term-chips')].map((c) => ({
        width: Math.round(c.getBoundingClientRect().width),
        chips: [...c.querySelectorAll('.term-chip')].map((x) => ({cls: x.className.replace('term-chip ', ''), text: x.textContent,
          cut: (() => { const r = document.createRange(); r.selectNodeContents(x); const cs = getComputedStyle(x);
            return r.getBoundingClientRect().width > x.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) + 1; })(),
          title: x.getAttribute('title') || '' }))}));""")
    print("chips:", chips, flush=True)
    branches = [c for row in chips for c in row["chips"] if c["cls"].startswith("branch")]
    check(branches and all(not b["cut"] for b in branches), f"the branch chip shows whole in every pane ({branches})")
    check(all(c["title"] for row in chips for c in row["chips"]), "every chip carries its whole text on hover")
    for kind, name in THEMES:
        js("localStorage.setItem('vesk-theme-mode', 'single'); localStorage.setItem('vesk-theme', args[0]);"
           " window.dispatchEvent(new StorageEvent('storage', {key: 'vesk-theme'})); return true;", name)
        d.wait(f"the window in {name}", lambda: js("return document.documentElement.dataset.theme;") == name, 20)
        d.script(SETTLED)
        d.screenshot(artifacts, f"firsthour-chips-{kind}.png")

    # --- last: a web process that ends. WebDriver's session ends with it: the shell's log says
    # it loaded the page again, and a second driver, attached to the running application, sees
    # the notice and the terminal; the screenshot is the X server's.
    vesk_pid = next(int(p) for p in os.listdir("/proc") if p.isdigit() and own_vesk(int(p), vesk, run.home))
    web = [p for p in children(vesk_pid) if comm(p).startswith("WebKitWebProces")]
    check(len(web) >= 1, f"the window's web process is found ({web})")
    log = os.path.join(run.home, "webdriver.log")
    for p in web:
        os.kill(p, signal.SIGKILL)
    end = time.time() + 30
    while time.time() < end and "loading it again" not in open(log, errors="replace").read():
        time.sleep(0.2)
    check("loading it again" in open(log, errors="replace").read(), "the shell notices the web process ending and loads the page again")
    with attached(run, vesk, vesk_pid) as again:
        again.wait_text("the notice that the window was loaded again", "This window stopped responding and was loaded again")
        again.wait("the shown terminal's text", lambda: again.script(SHOWN_TEXT).strip(), 30)
        again.script(SETTLED)
        x_screenshot(run.env["DISPLAY"], os.path.join(artifacts, "firsthour-reloaded-light.png"))
    d.sid = None  # gone with the page's process; the application is ended here
    os.kill(vesk_pid, signal.SIGTERM)


@contextlib.contextmanager
def attached(run, vesk, pid):
    """A session of a second WebKitWebDriver on the running application, through the inspector
    address the first driver gave it."""
    env = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
    address = next(e.split(b"=", 1)[1].decode() for e in env if e.startswith(b"WEBKIT_INSPECTOR_SERVER="))
    port = free_port()
    with open(os.path.join(run.home, "webdriver-attached.log"), "w") as log:
        wd = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1", "--target=" + address],
                              env=run.env, stdout=log, stderr=subprocess.STDOUT)
        try:
            d = Driver(port)
            d.wait("the second WebKitWebDriver", lambda: d.req("GET", "/status", timeout=2) is not None, 30)
            d.start(vesk)
            yield d
        finally:
            wd.terminate()
            try:
                wd.wait(10)
            except subprocess.TimeoutExpired:
                wd.kill()
                wd.wait()


def own_vesk(pid, vesk, home):
    try:
        if os.path.realpath(f"/proc/{pid}/exe") != os.path.realpath(vesk):
            return False
        env = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
        return ("HOME=" + home).encode() in env
    except OSError:
        return False


def children(pid):
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            stat = open(f"/proc/{p}/stat").read()
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                out.append(int(p))
        except (OSError, IndexError, ValueError):
            pass
    return out


def comm(pid):
    try:
        return open(f"/proc/{pid}/comm").read().strip()
    except OSError:
        return ""


def x_screenshot(display, path):
    """The whole X screen as a PNG, through Xlib (no screenshot tool needed)."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XGetImage.restype = ctypes.c_void_p
    x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                            ctypes.c_ulong, ctypes.c_int]
    x.XGetPixel.restype = ctypes.c_ulong
    x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    dpy = x.XOpenDisplay(display.encode())
    w, h = x.XDisplayWidth(dpy, 0), x.XDisplayHeight(dpy, 0)
    img = x.XGetImage(dpy, x.XDefaultRootWindow(dpy), 0, 0, w, h, 0xFFFFFFFF, 2)  # ZPixmap

    class XImage(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                    ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                    ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                    ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]
    im = ctypes.cast(img, ctypes.POINTER(XImage)).contents
    raw = ctypes.string_at(im.data, im.bytes_per_line * h)
    rows = bytearray()
    for y in range(h):
        line = raw[y * im.bytes_per_line:y * im.bytes_per_line + w * 4]
        rows.append(0)
        px = bytearray(w * 3)
        px[0::3], px[1::3], px[2::3] = line[2::4], line[1::4], line[0::4]  # BGRX to RGB
        rows += px
    chunk = lambda t, b: struct.pack(">I", len(b)) + t + b + struct.pack(">I", zlib.crc32(t + b) & 0xFFFFFFFF)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))
    print("screenshot: " + path, flush=True)


if __name__ == "__main__":
    main(body, lambda run: before_start(run, sys.argv[1]))

#!/usr/bin/env python3
"""Documents in the real window, for a project made by `vesk init`: a PNG and a PDF added through
AddDocumentFiles show real thumbnails and a folder is refused; Global keeps no documents; the
stand-in claude publishes a page in a tab, which shows without a reload, Save gives it its file and
Open hands the recording xdg-open the copy under documents-open; a document link clicked in the tab
and a second start with vesk://document/<client id> bring that document forward, and a deleted
one shows "The document did not open". Screenshots in a light and a dark theme.

Usage (inside dbus-run-session): documents_e2e.py <vesk> <artifacts dir>
"""
import base64, json, os, struct, subprocess, sys, zlib

from harness import ELEMENT, first_tab, harbour_project, main, unlock_keyring

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.abspath(os.path.join(HERE, "..", "standins"))
PROJECT = "Harbour"
OPEN = "const [p, done] = arguments; window.__veskPages.open(p); setTimeout(() => done(true), 50);"
THUMBS = """const done = arguments[0];
done([...document.querySelectorAll('.doc-thumb img')].map((i) => [i.src.slice(0, 22), i.naturalWidth, i.naturalHeight]));"""
CURRENT = "const done = arguments[0]; const r = document.querySelector('.doc-row.current'); done(r ? r.id : '');"
THEME = """const [theme, done] = arguments; localStorage.setItem('vesk-theme-mode', 'single');
localStorage.setItem('vesk-theme', theme); window.__old = true; setTimeout(() => location.reload(), 20); done(true);"""


def png(w, h, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * w for _ in range(h))

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def pdf():
    content = b"0.1 0.3 0.7 rg 40 40 532 712 re f 1 1 1 rg 120 300 372 200 re f"
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
            b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"]
    out, offsets = b"%PDF-1.4\n", []
    for i, o in enumerate(objs):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + o + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offsets)
    return out + b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)


def before_start(run, vesk):
    keyring = unlock_keyring(run.env)  # documents live in the vault
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))
    run.repo = harbour_project(run, vesk, PROJECT, worktree=False)
    with open(os.path.join(run.repo, "plan.html"), "w") as f:
        f.write("<h1>Launch plan</h1>\n")
    run.files = os.path.join(run.home, "files")
    os.makedirs(os.path.join(run.files, "folder"))
    with open(os.path.join(run.files, "harbour.png"), "wb") as f:
        f.write(png(480, 320, (200, 60, 40)))
    with open(os.path.join(run.files, "chart.pdf"), "wb") as f:
        f.write(pdf())
    # A recording xdg-open first on the PATH, the stand-in claude signed in, bash in the tabs.
    run.bin = os.path.join(run.home, "bin")
    os.makedirs(run.bin)
    run.opened = os.path.join(run.home, "opened.log")
    with open(os.path.join(run.bin, "xdg-open"), "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> {run.opened}\n")
    os.chmod(os.path.join(run.bin, "xdg-open"), 0o755)
    run.env["PATH"] = run.bin + ":" + STANDINS + ":" + run.env["PATH"]
    run.env["SHELL"] = "/bin/bash"
    run.env["CLAUDE_STANDIN_LOG"] = os.path.join(run.home, "claude-runs.jsonl")
    os.makedirs(os.path.join(run.home, ".claude"))
    with open(os.path.join(run.home, ".claude", ".standin-auth.json"), "w") as f:
        json.dump({"email": "me@harbour.example"}, f)


def body(run, vesk, artifacts):
    d, check = run.d, run.check

    def ok(r):
        if "err" in r:
            raise AssertionError(r["err"])
        return json.loads(r["ok"]) if r["ok"] is not None else None

    def find(xpath, what=None, timeout=30):
        return d.wait(what or xpath, lambda: d.s("POST", "/element", {"using": "xpath", "value": xpath}), timeout)

    def click(el):
        d.s("POST", f"/element/{el[ELEMENT]}/click", {})

    def shows(what, needle, timeout=30):
        try:
            d.wait_text(what, needle, timeout)
            return True
        except AssertionError as e:
            print(e, flush=True)
            return False

    def opened():
        try:
            return [l for l in open(run.opened).read().splitlines() if l]
        except FileNotFoundError:
            return []

    def docs():
        return ok(d.call("App.ListDocuments", pid)) or []

    def type_in(tab, text):
        ok(d.call("App.WriteTerminal", tab, base64.b64encode(text.encode()).decode()))

    tab = first_tab(d)
    state = ok(d.call("App.GetState"))
    ids = {p["name"]: p["id"] for p in state}
    pid = ids[PROJECT]
    glob = [p["id"] for p in state if p["global"]][0]
    d.script(OPEN, {"kind": "project", "project": pid, "page": "documents"})
    check(shows("the documents page", "Drop files here to add them"), "the documents page opens")

    # A PNG, a PDF and a folder through AddDocumentFiles: two documents with real thumbnails.
    paths = [os.path.join(run.files, n) for n in ("harbour.png", "chart.pdf", "folder")]
    added = ok(d.call("App.AddDocumentFiles", pid, paths))
    check(added == [{"name": "harbour.png"}, {"name": "chart.pdf"},
                    {"name": "folder", "error": "it is a folder. Drop the files in it instead"}], f"the drop's results {added}")
    try:
        thumbs = d.wait("two thumbnails", lambda: (lambda t: t if len(t) == 2 and all(w for _, w, _ in t) else None)(
            d.script(THUMBS)), 60)
        check(all(s == "data:image/png;base64," and max(w, h) == 192 for s, w, h in thumbs),
              f"the PNG and the PDF show real thumbnails {thumbs}")
    except AssertionError as e:
        check(False, str(e))
    d.screenshot(artifacts, "documents-light.png")

    # Global keeps no documents (its pages, without Documents, are checked by pages.test.ts).
    refused = d.call("App.AddDocumentFiles", glob, paths[:1])
    check(refused.get("err") == "documents are kept in your own projects, not in Global or a project shared with you",
          f"Global refuses documents ({refused})")

    # The stand-in publishes a page in the tab: it shows without a reload.
    type_in(tab, f"cd {run.repo} && claude\r")
    d.wait("the stand-in Claude's session", lambda: os.path.exists(os.path.join(run.data, "claude-sessions", tab + ".json")), 30)
    type_in(tab, "publish plan.html Launch plan\r")
    check(shows("the published page", "Launch plan", 60), "the published page shows without a reload")
    page = next((x for x in docs() if x["title"] == "Launch plan"), None)
    check(page is not None and page["source"] == "page" and page["account"] == "me@harbour.example",
          f"the page is kept with its account ({page})")
    if page:
        row = f"//li[@id='document-{page['id']}']"
        click(find(f"{row}//button[normalize-space()='Save']", "the Save button"))
        try:
            d.wait("the page's file", lambda: find(f"{row}//ul//button[normalize-space()='plan.html']", timeout=2), 30)
            check(True, "Save gives the page its file")
        except AssertionError as e:
            check(False, f"Save gives the page its file ({e})")
        click(find(f"{row}//button[@aria-label='Open Launch plan']", "the Open button"))
        try:
            target = d.wait("xdg-open to be called", lambda: opened(), 20)[-1]
        except AssertionError:
            target = ""
        check(target.startswith(os.path.join(run.data, "documents-open") + "/") and target.endswith("/plan.html")
              and open(target).read() == "<h1>Launch plan</h1>\n", f"Open hands xdg-open the copy ({target})")

    # A document link in the tab, clicked: the page brings that document forward.
    png_doc = next((x for x in docs() if x["title"] == "harbour.png"), None)
    pdf_doc = next((x for x in docs() if x["title"] == "chart.pdf"), None)
    type_in(tab, "/exit\r")
    d.wait("the shell in front again", lambda: not any(
        s["busy"] for s in ok(d.call("App.ListTerminalSessions")) or [] if s["id"] == tab), 30)
    type_in(tab, f"L=vesk://document/{pdf_doc['clientId']}\r")
    type_in(tab, "clear; echo $L\r")
    link = "vesk://document/" + pdf_doc["clientId"]
    try:
        # After clear the screen starts at the buffer's top: the link's row is its line.
        lines = d.wait("the link in the tab", lambda: (lambda t: t if any(l.startswith(link) for l in t) else None)(
            d.script("const [id, done] = arguments; done(window.__veskTerminals.text(id));", tab).split("\n")), 30)
        row = next(i for i, l in enumerate(lines) if l.startswith(link))
        cols, rows = d.script("const [id, done] = arguments; done(window.__veskTerminals.size(id));", tab)
        screen = d.s("POST", "/element", {"using": "css selector", "value": f".term-view[data-session='{tab}'] .xterm-screen"})
        rect = d.s("GET", f"/element/{screen[ELEMENT]}/rect")
        x = int(rect["x"] + rect["width"] / cols * 6.5)
        y = int(rect["y"] + rect["height"] / rows * (row + 0.5))
        d.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                              "actions": [{"type": "pointerMove", "x": x, "y": y},
                                                          {"type": "pause", "duration": 300},
                                                          {"type": "pointerMove", "x": x + 2, "y": y},
                                                          {"type": "pause", "duration": 300},
                                                          {"type": "pointerDown", "button": 0},
                                                          {"type": "pointerUp", "button": 0}]}]})
        d.wait("the linked document", lambda: d.script(CURRENT) == f"document-{pdf_doc['id']}", 20)
        check(True, "a document link clicked in a tab brings that document forward")
    except AssertionError as e:
        check(False, f"a document link clicked in a tab brings that document forward ({e})")

    # A second start with the link: the running window shows that document.
    def second_start(link):
        return subprocess.run([vesk, link], env=run.env, timeout=60, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)

    r = second_start(f"vesk://document/{png_doc['clientId'].upper()}")
    check(r.returncode == 0, f"the second start hands its link over ({r.stdout.strip()})")
    try:
        d.wait("the linked document", lambda: d.script(CURRENT) == f"document-{png_doc['id']}", 30)
        check(True, "a second start with vesk://document/<client id> focuses that document")
    except AssertionError as e:
        check(False, str(e))
    d.screenshot(artifacts, "documents-linked.png")

    # Deleted (asking first): the link says the document did not open.
    click(find(f"//button[@aria-label='Delete harbour.png']", "the Delete button"))
    click(find("//*[@role='alertdialog' or @role='dialog']//button[normalize-space()='Delete']", "the confirmation"))
    d.wait("the row to go", lambda: not any(x["id"] == png_doc["id"] for x in docs()), 20)
    second_start(f"vesk://document/{png_doc['clientId']}")
    check(shows("the failure", "The document did not open") and shows("its reason", "this document is not on this computer"),
          "a deleted document's link shows \"The document did not open\"")

    d.script(THEME, "vesk")
    d.wait("the dark theme", lambda: d.script(
        "const done = arguments[0]; done(!window.__old && !!window.__veskPages && document.documentElement.dataset.theme);") == "vesk")
    d.script(OPEN, {"kind": "project", "project": pid, "page": "documents"})
    d.wait("the documents page", lambda: len(d.script(THUMBS)) >= 1, 30)
    d.wait("the thumbnails drawn", lambda: d.script(
        "const done = arguments[0]; done([...document.querySelectorAll('.doc-thumb img')].every((i) => i.complete));"), 30)
    d.screenshot(artifacts, "documents-dark.png")


if __name__ == "__main__":
    main(body, lambda run: before_start(run, sys.argv[1]))

#!/usr/bin/env python3
"""Inside a database window, in the real window: a SQLite file's table paged, sorted, filtered
(contains 50%_off), a cut cell opened whole; two cells edited, a row added and one deleted, the
preview read and applied; an edit of a row deleted meanwhile refused with nothing changed; a file
of 20,000 tables whose tree draws only the rows in view; on the PostgreSQL of
scripts/test-services a running pg_sleep cancelled, and a read-only connection whose Apply is off
and whose WITH … DELETE the server refuses. Screenshots in a light and a dark theme.

Usage (inside dbus-run-session): dbwindow_e2e.py <vesk> <artifacts dir>
"""
import json, os, sqlite3, sys, time

from databases_e2e import UI, services, set_theme
from harness import ELEMENT, harbour_project, main, unlock_keyring

PROJECT = "Harbour"
BIG = "é" * 12000  # 24,000 bytes: cut in the grid


def make_files(home):
    c = sqlite3.connect(os.path.join(home, "shop.db"))
    c.execute("create table items (id integer primary key, name text, note text)")
    rows = [(i, f"item {i:03d}", None if i % 10 == 0 else f"note {i}") for i in range(1, 251)]
    rows += [(900, "50%_off", "sale"), (901, "50ab_off", "not a sale"), (902, "long", BIG)]
    c.executemany("insert into items values (?, ?, ?)", rows)
    c.commit()
    c.close()
    c = sqlite3.connect(os.path.join(home, "many.db"))
    c.executescript("begin;" + "".join(f"create table t{i:05d} (x);" for i in range(20000)) + "commit;")
    c.commit()
    c.close()


def before_start(run, vesk):
    keyring = unlock_keyring(run.env)
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))
    harbour_project(run, vesk, PROJECT)
    make_files(run.home)


def open_window(d, main, call):
    before = set(d.s("GET", "/window/handles"))
    got = d.call(*call)
    assert "err" not in got, got
    h = d.wait("the database window", lambda: [x for x in d.s("GET", "/window/handles") if x not in before], 30)[0]
    d.s("POST", "/window", {"handle": h})
    return h


def close_window(d, ui, main):
    # Clicked from a script after it answers: the window may be gone before a driver's click returns.
    d.script("const done = arguments[0]; const b = document.querySelector('button[aria-label=Close]');"
             " setTimeout(() => b.click(), 50); done(!!b);")
    d.s("POST", "/window", {"handle": main})
    d.wait("the window to close", lambda: len(d.s("GET", "/window/handles")) == 1, 30)


def double_click(d, el):
    d.script("const [el, done] = arguments; el.dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); done(true);",
             {ELEMENT: el})


def open_table(ui, name):
    ui.click(f"//button[contains(@class,'db-tree-obj')][.//span[normalize-space()='{name}']]")


def count_js(d, selector):
    return d.script("const [s, done] = arguments; done(document.querySelectorAll(s).length);", selector)


def type_sql(d, ui, sql):
    ed = ui.find("//div[contains(@class,'cm-content')]")
    d.s("POST", f"/element/{ed}/click", {})
    d.s("POST", f"/element/{ed}/value", {"text": sql})


def body(run, vesk, artifacts):
    d, check = run.d, run.check
    ui = UI(d)
    d.wait_text("the side column", PROJECT)
    main = d.s("GET", "/window")
    shop = os.path.join(run.home, "shop.db")

    # A SQLite file: the tree starts on main and lists the table.
    open_window(d, main, ("App.OpenSQLiteFileWindow", shop))
    open_table(ui, "items")
    d.wait_text("the first page", "Rows 1–200")
    text = d.text()
    check("of more" in text, "a full page says more rows exist")
    check("NULL" in text, "a NULL cell reads NULL")

    # Next page, then sorted by name descending, then filtered.
    ui.button("Next")
    d.wait_text("the second page", "Rows 201–253")
    ui.click("//button[contains(@class,'db-grid-sort')][normalize-space()='name']")
    ui.click("//button[contains(@class,'db-grid-sort')][starts-with(normalize-space(),'name')]")
    d.wait("descending by name", lambda: d.script(
        "const done = arguments[0]; const c = document.querySelector('[role=gridcell]:nth-child(3)');"
        " done(document.querySelector('[aria-sort=descending]') && c && c.textContent);") == "long")
    ui.button("Add filter")
    ui.click("//button[@aria-label='Column']")
    ui.click("//*[@role='option'][normalize-space()='name']")
    ui.click("//button[@aria-label='Condition']")
    ui.click("//*[@role='option'][normalize-space()='contains']")
    val = ui.find("//input[@aria-label='Value']")
    d.s("POST", f"/element/{val}/value", {"text": "50%_off"})
    ui.button("Apply filters")
    d.wait_text("the filtered page", "Rows 1–1")
    text = d.text()
    check("50%_off" in text and "50ab_off" not in text, "contains 50%_off matches the text, not 50ab_off")
    ui.button("Clear")
    d.wait_text("the unfiltered page", "Rows 1–200")

    # The cut cell opened whole.
    ui.click("//button[contains(@class,'db-grid-sort')][starts-with(normalize-space(),'name')]")  # back to no sort
    ui.button("Add filter")
    ui.click("//button[@aria-label='Column']")
    ui.click("//*[@role='option'][normalize-space()='name']")
    val = ui.find("//input[@aria-label='Value']")
    d.s("POST", f"/element/{val}/value", {"text": "long"})
    ui.button("Apply filters")
    d.wait_text("the long row", "Rows 1–1")
    double_click(d, ui.find("//div[contains(@class,'db-grid-cell') and contains(@class,'cut')]"))
    whole = d.wait("the whole cell", lambda: d.script(
        "const done = arguments[0]; const p = document.querySelector('.db-viewer-text'); done(p && p.textContent.length);"), 30)
    check(whole == len(BIG), f"the cell viewer shows the whole value ({whole} of {len(BIG)} characters)")
    d.screenshot(artifacts, "dbwindow-cell-light.png")
    ui.button("Close", "//div[@role='dialog']//")
    ui.button("Clear")
    d.wait_text("the unfiltered page", "Rows 1–200")

    # Two cells edited, one row added, one deleted: the preview, then Apply.
    def edit(row_id, col, value):
        cell = ui.find(f"//div[@role='row'][div[@role='gridcell'][1][normalize-space()='{row_id}']]/div[@role='gridcell'][{col}]")
        double_click(d, cell)
        box = ui.find("//input[@aria-label='Cell value']")
        # Ctrl+A, the new text, Enter (a clear would blur the editor and end the edit).
        d.s("POST", f"/element/{box}/value", {"text": "\ue009a\ue009" + value + "\ue007"})
    edit("1", 2, "first, renamed")
    edit("2", 3, "O'Brien")
    ui.click("//div[@role='row'][div[@role='gridcell'][1][normalize-space()='3']]//button[@aria-label='Delete this row']")
    ui.button("Add row")  # the new row's fields sit below the page's last row
    box = ui.find("//input[@aria-label='New name']")
    d.s("POST", f"/element/{box}/value", {"text": "brand new"})
    d.wait_text("the pending changes", "4 pending changes")
    d.screenshot(artifacts, "dbwindow-edits-light.png")
    ui.button("Preview")
    pre = d.wait("the preview", lambda: d.script(
        "const done = arguments[0]; const p = document.querySelector('.db-preview'); done(p && p.textContent);"), 30)
    lines = pre.splitlines()
    check([l.split(" ")[0] for l in lines] == ["UPDATE", "UPDATE", "INSERT", "DELETE"], f"the preview lists update, update, insert, delete ({pre})")
    check("'O''Brien'" in pre, "values show quoted in the preview")
    d.screenshot(artifacts, "dbwindow-preview-light.png")
    ui.button("Apply", "//div[@role='dialog']//")
    d.wait("the edits applied", lambda: "pending change" not in d.text(), 30)
    c = sqlite3.connect(shop)
    got = c.execute("select name from items where id = 1").fetchone()[0], c.execute("select note from items where id = 2").fetchone()[0], \
        c.execute("select count(*) from items where id = 3").fetchone()[0], c.execute("select count(*) from items where name = 'brand new'").fetchone()[0]
    check(got == ("first, renamed", "O'Brien", 0, 1), f"Apply committed every change ({got})")

    # A row deleted meanwhile: the row-count error, the statement, nothing changed.
    d.script("const done = arguments[0]; document.querySelector('.db-grid').scrollTop = 0; done(true);")
    edit("5", 2, "too late")
    c.execute("delete from items where id = 5")
    c.commit()
    ui.button("Apply")
    d.wait_text("the refusal", "matched 0 rows")
    check("UPDATE" in d.text(), "the failed statement is shown")
    check(c.execute("select count(*) from items where name = 'too late'").fetchone()[0] == 0, "nothing changed")
    check("1 pending change" in d.text(), "the edits are kept")
    ui.button("Discard")
    close_window(d, ui, main)

    # 20,000 tables: only the rows in view are in the page.
    open_window(d, main, ("App.OpenSQLiteFileWindow", os.path.join(run.home, "many.db")))
    d.wait_text("the big tree", "t00000", 60)
    drawn = count_js(d, ".db-tree-obj")
    check(0 < drawn < 200, f"the tree draws only the rows in view ({drawn} of 20000)")
    close_window(d, ui, main)

    svc = services()
    if not svc:
        check(os.environ.get("CI") != "true", "the test servers are running (scripts/test-services)")
        print("skip: no test servers", flush=True)
        return
    ids = {p["name"]: p["id"] for p in json.loads(d.call("App.GetState")["ok"]) or []}
    meta = {"id": "", "projectId": ids[PROJECT], "name": "Shop pg", "engine": "postgres", "host": "127.0.0.1",
            "port": int(svc["PG_PORT"]), "database": "t", "username": "u",
            "options": {"tls": {"mode": "disable", "caCertPath": "", "clientCertPath": "", "clientKeyPath": ""},
                        "ssh": {"enabled": False, "host": "", "port": 0, "user": "", "auth": "", "keyPath": "", "hostFingerprint": ""},
                        "color": "#57ab5a", "readOnly": False},
            "hasPassword": False, "updatedAt": 0, "lastOpenedAt": 0}
    saved = json.loads(d.call("App.SaveDBConnection", meta, svc["PG_PASSWORD"], "", "")["ok"])

    # pg_sleep cancelled.
    open_window(d, main, ("App.OpenDatabaseWindow", saved["id"]))
    d.wait_text("the connected window", "public")
    ui.button("New query")
    # The new query's editor has the focus: a space typed goes into it, not to the button.
    d.wait("the editor focused", lambda: d.script(
        "const done = arguments[0]; done(!!document.activeElement.closest('.cm-editor'));"), 10)
    d.s("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": [
        {"type": "keyDown", "value": " "}, {"type": "keyUp", "value": " "}]}]})
    check(count_js(d, "[role=tab]") == 1, "typing after New query makes no other tab")
    type_sql(d, ui, "select pg_sleep(30)")
    ui.button("Run")
    ui.find("//button[normalize-space()='Cancel']")
    start = time.time()
    ui.button("Cancel")
    d.wait("the cancelled statement", lambda: "The statement failed." in d.text(), 30)
    took = time.time() - start
    check(took < 10, f"Cancel ended the statement ({took:.1f} s)")
    ui.button("New query")
    type_sql(d, ui, "create table if not exists boats (id int primary key, name text); "
             "insert into boats values (1, 'Ark') on conflict do nothing")
    ui.button("Run")
    d.wait_text("the statement's rows", "affected")
    ui.click("//button[@aria-label='Refresh tables']")
    d.wait("the new table in the tree", lambda: "boats" in d.text())
    d.screenshot(artifacts, "dbwindow-query-light.png")
    close_window(d, ui, main)

    # A wrong password: the server's line once under "Could not connect." (libpq tries TLS, then
    # without, and reports both refusals word for word).
    bad = dict(meta, name="Shop pg (wrong password)", options=dict(meta["options"], tls=dict(meta["options"]["tls"], mode="prefer")))
    wrong = json.loads(d.call("App.SaveDBConnection", bad, "not-the-password", "", "")["ok"])

    def refused(shot):
        open_window(d, main, ("App.OpenDatabaseWindow", wrong["id"]))
        text = d.wait_text("the refusal", "Could not connect.", 60)
        line = d.script("const done = arguments[0]; done(document.querySelector('.db-error').textContent);")
        check("password authentication failed" in line and line.count("password authentication failed") == 1,
              f"the server's refusal shows once ({line!r})")
        d.screenshot(artifacts, shot)
        close_window(d, ui, main)

    refused("dbwindow-refused-light.png")

    # Read-only: Apply off, WITH … DELETE refused by the server.
    meta["name"] = "Shop pg (read-only)"
    meta["options"]["readOnly"] = True
    ro = json.loads(d.call("App.SaveDBConnection", meta, svc["PG_PASSWORD"], "", "")["ok"])
    open_window(d, main, ("App.OpenDatabaseWindow", ro["id"]))
    d.wait_text("the read-only window", "Read-only")
    open_table(ui, "boats")
    d.wait_text("the boats", "Ark")
    edit("1", 2, "Noah")
    apply = ui.find("//div[@aria-label='Pending changes']//button[normalize-space()='Apply']")
    check(d.s("GET", f"/element/{apply}/enabled") is False, "Apply is off on a read-only connection")
    ui.button("Discard")
    ui.button("New query")
    type_sql(d, ui, "with d as (delete from boats returning *) select * from d")
    ui.button("Run")
    d.wait_text("the refusal", "read-only transaction")
    d.screenshot(artifacts, "dbwindow-readonly-light.png")

    set_theme(d, "vesk")
    d.wait("the window, dark", lambda: (lambda t: "Ark" in t and "Loading" not in t)(d.text()))
    d.screenshot(artifacts, "dbwindow-readonly-dark.png")
    open_table(ui, "boats")
    d.wait_text("the boats, dark", "Ark")
    d.screenshot(artifacts, "dbwindow-table-dark.png")
    close_window(d, ui, main)
    refused("dbwindow-refused-dark.png")


if __name__ == "__main__":
    main(body, lambda run: before_start(run, sys.argv[1]))

#!/usr/bin/env python3
"""The Buckets page in the real window as a new user sees it, against moto's S3 server on
loopback: a saved bucket listed, browsed with folders first, a folder opened through its row and
left through the breadcrumbs, a file uploaded through the files chooser and a folder through the
folder chooser (scripted file dialogs) with their results shown, a file deleted after the question, then the same page in a dark theme. Screenshots light and dark.

Usage (inside dbus-run-session): buckets_e2e.py <vesk> <artifacts dir>
"""
import json, os, subprocess, sys

from harness import harbour_project, main, unlock_keyring

PROJECT = "Harbour"
HERE = os.path.dirname(os.path.abspath(__file__))
OPEN = "const [p, done] = arguments; window.__veskPages.open(p); done(true);"
CLICK = """
const [selector, text, done] = arguments;
const el = [...document.querySelectorAll(selector)].find((e) => !e.disabled && e.textContent.trim() === text);
if (el) el.click();
done(!!el);
"""
SELECT = """
const [name, done] = arguments;
const row = [...document.querySelectorAll('.bucket-table tbody tr')].find((r) => r.cells[1].textContent === name);
const box = row && row.querySelector('[role=checkbox]');
if (box) box.click();
done(!!box);
"""
ROWS = "const done = arguments[0]; done([...document.querySelectorAll('.bucket-table tbody tr td:nth-child(2)')].map((c) => c.textContent));"
THEME = ("const [theme, done] = arguments; localStorage.setItem('vesk-theme-mode', 'single');"
         " localStorage.setItem('vesk-theme', theme); window.__old = true; setTimeout(() => location.reload(), 20); done(true);")


def before_start(run, vesk):
    keyring = unlock_keyring(run.env)  # saved buckets live in the vault
    run.cleanups.append(lambda: (keyring.terminate(), keyring.wait()))
    harbour_project(run, vesk, PROJECT)
    moto = subprocess.Popen(["python3", os.path.join(HERE, "..", "buckets", "moto_run.py")], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    run.cleanups.append(lambda: (moto.terminate(), moto.wait()))
    run.moto = moto.stdout.readline().strip()
    import boto3
    s3 = boto3.client("s3", endpoint_url=run.moto, region_name="us-east-1", aws_access_key_id="testing",
                      aws_secret_access_key="testing")
    s3.create_bucket(Bucket="harbour-files-7f3a")
    for key, body in [("photos/", b""), ("photos/quay.jpg", b"\xff\xd8" * 5000), ("docs/manifest.pdf", b"%PDF" * 900),
                      ("README.txt", b"Files of the harbour app.\n"), ("tides.csv", b"time,height\n" * 300)]:
        s3.put_object(Bucket="harbour-files-7f3a", Key=key, Body=body)
    run.s3 = s3
    with open(os.path.join(run.home, "upload-me.txt"), "w") as f:
        f.write("uploaded from the page\n")
    os.makedirs(os.path.join(run.home, "logbook"))
    with open(os.path.join(run.home, "logbook", "day1.txt"), "w") as f:
        f.write("calm seas\n")


def theme(run, name):
    d = run.d
    d.script(THEME, name)
    d.wait("the page after the theme change", lambda: d.script(
        "const done = arguments[0]; done(!window.__old && document.readyState === 'complete' && document.documentElement.dataset.theme);") == name)


def body(run, vesk, artifacts):
    d = run.d
    ids = {p["name"]: p["id"] for p in json.loads(d.call("App.GetState")["ok"]) or []}
    pid = ids.get(PROJECT)
    run.check(bool(pid), "the project is there")
    seed = os.path.join(os.path.dirname(os.path.abspath(vesk)), "vesk-bucket-seed")
    made = subprocess.run([seed, pid, "harbour production files", run.moto, "harbour-files-7f3a", "us-east-1", "testing",
                           "testing"], env=run.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    run.check(made.returncode == 0, "a saved bucket in the vault: " + made.stderr.strip())
    page = {"kind": "project", "project": pid, "page": "buckets"}
    for name, theme_id in [("light", "vesk-crisp"), ("dark", "vesk")]:
        if name == "dark":
            theme(run, theme_id)
        # The page opens once the window has the project; ask again until it shows.
        d.wait_text("the project in the side column", PROJECT)
        d.wait("the saved bucket on the buckets page",
               lambda: "harbour production files" in d.text() or (d.script(OPEN, page) and False), 60)
        d.screenshot(artifacts, f"buckets-list-{name}.png")
        d.wait("Browse", lambda: d.script(CLICK, "button", "Browse"))
        rows = d.wait("the top of the bucket", lambda: d.script(ROWS) or None)
        top = (["docs/", "logbook/", "photos/", "README.txt", "upload-me.txt"] if name == "dark"
               else ["docs/", "photos/", "README.txt", "tides.csv"])
        run.check(rows == top, f"folders first, then files: {rows}")
        if name == "light":
            d.wait("the photos folder", lambda: d.script(CLICK, ".bucket-table button", "photos/"))
            rows = d.wait("the photos folder's rows", lambda: (lambda r: r if r == ["quay.jpg"] else None)(d.script(ROWS)))
            run.check(rows == ["quay.jpg"], "the folder's marker is not a row")
            d.wait("the breadcrumb to the top", lambda: d.script(CLICK, ".bucket-crumbs button", "Top"))
            d.wait("the top again", lambda: d.script(ROWS) == ["docs/", "photos/", "README.txt", "tides.csv"])
            with open(os.path.join(run.data, "automation-file-dialog.json"), "w") as f:
                json.dump({"paths": [os.path.join(run.home, "upload-me.txt")]}, f)
            d.wait("Upload", lambda: d.script(CLICK, "button", "Upload files…"))
            d.wait_text("the upload's result", "Upload done: 1 file")
            asked = json.load(open(os.path.join(run.data, "automation-file-dialog.asked.json")))
            run.check(asked["kind"] == "open" and asked["multiple"], f"files are picked in a files chooser ({asked})")
            body_text = run.s3.get_object(Bucket="harbour-files-7f3a", Key="upload-me.txt")["Body"].read()
            run.check(body_text == b"uploaded from the page\n", "the uploaded file is in the bucket")
            d.wait("the new row", lambda: "upload-me.txt" in (d.script(ROWS) or []))
            # A folder goes through its own chooser, with what is inside it.
            d.wait("Dismiss", lambda: d.script(CLICK, "button", "Dismiss"))
            with open(os.path.join(run.data, "automation-file-dialog.json"), "w") as f:
                json.dump({"paths": [os.path.join(run.home, "logbook")]}, f)
            d.wait("Upload a folder", lambda: d.script(CLICK, "button", "Upload a folder…"))
            d.wait_text("the folder upload's result", "Upload done: 1 file")
            asked = json.load(open(os.path.join(run.data, "automation-file-dialog.asked.json")))
            run.check(asked["kind"] == "folder", f"a folder is picked in a folder chooser ({asked})")
            body_text = run.s3.get_object(Bucket="harbour-files-7f3a", Key="logbook/day1.txt")["Body"].read()
            run.check(body_text == b"calm seas\n", "the folder's file is in the bucket under the folder's name")
            # Delete asks first, then removes the file from the bucket.
            d.wait("the tides row selected", lambda: d.script(SELECT, "tides.csv"))
            d.wait("Delete", lambda: d.script(CLICK, ".bucket-toolbar button", "Delete…"))
            d.wait_text("the question", "Delete tides.csv?", 20)
            d.screenshot(artifacts, "buckets-delete-light.png")
            d.wait("the confirm button", lambda: d.script(CLICK, "[role=dialog] button", "Delete"))
            d.wait("the row to go", lambda: "tides.csv" not in (d.script(ROWS) or ["tides.csv"]))
            left = [o["Key"] for o in run.s3.list_objects_v2(Bucket="harbour-files-7f3a").get("Contents", [])]
            run.check("tides.csv" not in left and "README.txt" in left, f"only the chosen file is deleted: {left}")
        d.screenshot(artifacts, f"buckets-browser-{name}.png")


if __name__ == "__main__":
    main(body, lambda run: before_start(run, sys.argv[1]))

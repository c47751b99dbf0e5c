#!/usr/bin/env python3
"""The window shell in the real window: the page loads from the app scheme, a bound call returns
its result and a failing one rejects with its exact text, an event reaches the page, and a second
`vesk vesk://...` start focuses the first and routes its link. The window starts while the
single-instance name is still held by a process that leaves without answering, as a window that is
quitting does. Saves a screenshot of the window.

Usage (inside dbus-run-session): desktop_e2e.py <vesk> <artifacts dir>
"""
import json, subprocess

from harness import main

NO_SIGN_IN = ("No sign-in is waiting for this link on this computer. "
              "Start signing in from Vesk, then open the link from the newest e-mail.")


# Holds the single-instance name and, asked for its actions by the new start, leaves unanswered.
LEAVING_HOLDER = """
import os, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("dev.vesk.Vesk", bus, do_not_queue=True)
class Leaving(dbus.service.Object):
    @dbus.service.method("org.gtk.Actions", in_signature="", out_signature="a{s(bgav)}")
    def DescribeAll(self):
        print("asked", flush=True)
        os._exit(0)
Leaving(bus, "/dev/vesk/Vesk")
print("ready", flush=True)
GLib.MainLoop().run()
"""


def before_start(run):
    holder = subprocess.Popen(["/usr/bin/python3", "-c", LEAVING_HOLDER], env=run.env, stdout=subprocess.PIPE, text=True)
    run.holder = holder
    run.cleanups.append(lambda: (holder.poll() is None and holder.kill(), holder.wait()))
    assert holder.stdout.readline().strip() == "ready", "the stand-in holder of the name did not start"


def body(run, vesk, artifacts):
    d, check = run.d, run.check
    try:
        run.holder.wait(30)
        asked = run.holder.stdout.read().strip()
    except subprocess.TimeoutExpired:
        asked = "never asked"
    check(asked == "asked", f"the window starts after the name's last holder left without answering ({asked!r})")
    url = d.wait("the page", lambda: (lambda u: u if u.startswith("vesk-app://") else None)(d.s("GET", "/url")))
    check(url == "vesk-app://app/", f"the page loads from the app scheme ({url})")
    text = d.wait_text("the app's frame", "0.5.16-experimental.1")
    check("Vesk" in text, "the frame shows the app name and version from GetAppInfo")

    info = d.call("App.GetAppInfo")
    check(info.get("ok") and json.loads(info["ok"]) == {"name": "Vesk", "version": "0.5.16-experimental.1", "dev": False},
          f"a bound call returns its result ({info})")
    err = d.call("App.OpenInFinder", "/no/such/folder")
    check(err.get("err") == 'cannot open "/no/such/folder": /no/such/folder does not exist',
          f"a failing bound call rejects with its exact text ({err})")
    bad = d.call("App.OpenURL")
    check(bad.get("err") == "OpenURL: missing argument 1", f"a call without its argument is refused ({bad})")

    # A second start hands its link to the first and ends.
    second = subprocess.run([vesk, "vesk://auth/verify?token=abc"], env=run.env, timeout=60,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(second.returncode == 0, f"the second start ends with 0 ({second.returncode})")
    got = d.wait_text("the routed link's event on the page", NO_SIGN_IN, 30)
    check(NO_SIGN_IN in got, "the second start's link is routed and its event reaches the page")
    handles = d.s("GET", "/window/handles")
    check(len(handles) == 1, f"still one window ({handles})")

    nav = d.script("const done = arguments[0]; location.href = 'https://example.com/'; setTimeout(() => done(location.href), 500);")
    check(str(nav).startswith("vesk-app://"), f"the page cannot navigate away from the app ({nav})")
    d.screenshot(artifacts, "desktop-main-window.png")


if __name__ == "__main__":
    main(body, before_start)

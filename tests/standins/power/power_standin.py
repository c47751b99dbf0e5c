#!/usr/bin/python3
"""Stand-in for logind's inhibitor locks and the desktop's idle inhibits, for tests.

Serves org.freedesktop.login1.Manager.Inhibit on the system bus (DBUS_SYSTEM_BUS_ADDRESS, a
private bus in tests) and, on the session bus, org.freedesktop.portal.Inhibit.Inhibit with its
Request objects (unless --no-portal) and org.freedesktop.ScreenSaver's Inhibit/UnInhibit.

Every call and every closed inhibitor descriptor is appended to the log file as one JSON line:
{"seq": n, "event": "inhibit" | "fd-closed" | "portal-inhibit" | "portal-close" |
 "saver-inhibit" | "saver-uninhibit", ...}. Prints "ready" once every name is owned.
"""
import argparse
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

LOGIN = "org.freedesktop.login1"
PORTAL = "org.freedesktop.portal.Desktop"
SAVER = "org.freedesktop.ScreenSaver"


class Log:
    def __init__(self, path):
        self.path = path
        self.seq = 0

    def write(self, event, **fields):
        self.seq += 1
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"seq": self.seq, "event": event, **fields}) + "\n")


class Manager(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/login1")
        self.log = log
        self.next = 1

    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        lock = self.next
        self.next += 1
        read_end, write_end = os.pipe()
        self.log.write("inhibit", lock=lock, what=what, who=who, why=why, mode=mode)

        # The lock lasts while the caller keeps its end open: our end reads end of file then.
        def closed(fd, _cond):
            self.log.write("fd-closed", lock=lock)
            os.close(fd)
            return False

        GLib.io_add_watch(read_end, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, closed)
        handed = dbus.types.UnixFd(write_end)
        os.close(write_end)
        return handed


class Request(dbus.service.Object):
    def __init__(self, bus, path, log, number):
        super().__init__(bus, path)
        self.log = log
        self.number = number

    @dbus.service.method("org.freedesktop.portal.Request", in_signature="", out_signature="")
    def Close(self):
        self.log.write("portal-close", request=self.number)
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.bus = bus
        self.log = log
        self.next = 1
        self.requests = []

    @dbus.service.method("org.freedesktop.portal.Inhibit", in_signature="sua{sv}", out_signature="o")
    def Inhibit(self, window, flags, options):
        number = self.next
        self.next += 1
        path = "/org/freedesktop/portal/desktop/request/standin/%d" % number
        self.requests.append(Request(self.bus, path, self.log, number))
        self.log.write("portal-inhibit", request=number, window=window, flags=int(flags),
                       reason=str(options.get("reason", "")))
        return dbus.ObjectPath(path)


class Saver(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/ScreenSaver")
        self.log = log
        self.next = 1

    @dbus.service.method("org.freedesktop.ScreenSaver", in_signature="ss", out_signature="u")
    def Inhibit(self, app, reason):
        cookie = self.next
        self.next += 1
        self.log.write("saver-inhibit", cookie=cookie, app=app, reason=reason)
        return dbus.UInt32(cookie)

    @dbus.service.method("org.freedesktop.ScreenSaver", in_signature="u", out_signature="")
    def UnInhibit(self, cookie):
        self.log.write("saver-uninhibit", cookie=int(cookie))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--no-portal", action="store_true", help="serve only the screen saver")
    args = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    log = Log(args.log)
    system = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    session = dbus.SessionBus()
    keep = [dbus.service.BusName(LOGIN, system), Manager(system, log),
            dbus.service.BusName(SAVER, session), Saver(session, log)]
    if not args.no_portal:
        keep += [dbus.service.BusName(PORTAL, session), Portal(session, log)]
    print("ready", flush=True)
    GLib.MainLoop().run()
    del keep


if __name__ == "__main__":
    sys.exit(main())

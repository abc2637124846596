#!/usr/bin/python3
"""A desktop portal with only the GlobalShortcuts interface, for desktop tests
on the private session bus (no portal backend that offers it runs headless on
Debian 12). Owns org.freedesktop.portal.Desktop; answers CreateSession,
BindShortcuts and ListShortcuts through Request objects' Response signals as
the portal does, binds each shortcut to its preferred trigger, and appends
every call to a file as one JSON line. Prints "ready" once the name is owned.

    shortcuts_portal.py RECORD_FILE [--refuse]

--refuse answers every BindShortcuts with response 1 (the user declined).
The test's side is the interface net.quillane.test.ShortcutsPortal on the
same object: Activate(shortcut_id) emits Activated and then Deactivated for
the newest open session that bound that id, and returns whether one had.
"""
import itertools
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
CONTROL = "net.quillane.test.ShortcutsPortal"
PROPERTIES = "org.freedesktop.DBus.Properties"
VERSION = 1


def sender_element(sender):
    return str(sender)[1:].replace(".", "_")


class Request(dbus.service.Object):
    """One call's request object: emits its Response once, then goes."""

    def __init__(self, bus, path):
        super().__init__(bus, path)

    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass


class Session(dbus.service.Object):
    def __init__(self, portal, path):
        super().__init__(portal.bus, path)
        self.portal = portal
        self.path = path
        self.bound = {}

    @dbus.service.method("org.freedesktop.portal.Session", in_signature="", out_signature="")
    def Close(self):
        self.portal.record({"call": "Close", "session": self.path})
        self.portal.sessions.pop(self.path, None)
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus, record_file, refuse):
        super().__init__(bus, PATH)
        self.bus = bus
        self.record_file = record_file
        self.refuse = refuse
        self.sessions = {}
        self.tokens = itertools.count(1)

    def record(self, entry):
        with open(self.record_file, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def respond(self, sender, options, response, results):
        token = str(options.get("handle_token", f"t{next(self.tokens)}"))
        path = f"{PATH}/request/{sender_element(sender)}/{token}"
        request = Request(self.bus, path)

        def answer():
            request.Response(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False
        # After the method's reply, as the portal answers once the backend has.
        GLib.idle_add(answer)
        return dbus.ObjectPath(path)

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == SHORTCUTS and name == "version":
            return dbus.UInt32(VERSION)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"version": dbus.UInt32(VERSION)} if interface == SHORTCUTS else {}

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        token = str(options.get("session_handle_token", f"s{next(self.tokens)}"))
        path = f"{PATH}/session/{sender_element(sender)}/{token}"
        self.sessions[path] = Session(self, path)
        self.record({"call": "CreateSession", "session": path})
        return self.respond(sender, options, 0, {"session_handle": dbus.String(path)})

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent_window, options, sender=None):
        entries = [{"id": str(i), "description": str(p.get("description", "")),
                    "preferred_trigger": str(p.get("preferred_trigger", ""))} for i, p in shortcuts]
        self.record({"call": "BindShortcuts", "session": str(session), "shortcuts": entries})
        if self.refuse or str(session) not in self.sessions:
            return self.respond(sender, options, 1 if self.refuse else 2, {})
        bound = self.sessions[str(session)].bound
        for e in entries:
            bound[e["id"]] = e
        listed = dbus.Array([dbus.Struct((e["id"], dbus.Dictionary(
            {"description": e["description"], "trigger_description": e["preferred_trigger"]}, signature="sv")))
            for e in entries], signature="(sa{sv})")
        return self.respond(sender, options, 0, {"shortcuts": listed})

    @dbus.service.method(SHORTCUTS, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def ListShortcuts(self, session, options, sender=None):
        bound = self.sessions.get(str(session))
        listed = dbus.Array([dbus.Struct((i, dbus.Dictionary(
            {"description": e["description"], "trigger_description": e["preferred_trigger"]}, signature="sv")))
            for i, e in (bound.bound.items() if bound else [])], signature="(sa{sv})")
        return self.respond(sender, options, 0 if bound else 2, {"shortcuts": listed})

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session, shortcut_id, timestamp, options):
        pass

    @dbus.service.method(CONTROL, in_signature="s", out_signature="b")
    def Activate(self, shortcut_id):
        for path in reversed(list(self.sessions)):
            if shortcut_id in self.sessions[path].bound:
                stamp = dbus.UInt64(GLib.get_monotonic_time() // 1000)
                self.Activated(dbus.ObjectPath(path), shortcut_id, stamp, dbus.Dictionary({}, signature="sv"))
                self.Deactivated(dbus.ObjectPath(path), shortcut_id, stamp, dbus.Dictionary({}, signature="sv"))
                return True
        return False

    @dbus.service.method(CONTROL, in_signature="os", out_signature="")
    def ActivateIn(self, session, shortcut_id):
        """Activated for any session path, open or not (a closed session's late signal)."""
        stamp = dbus.UInt64(GLib.get_monotonic_time() // 1000)
        self.Activated(session, shortcut_id, stamp, dbus.Dictionary({}, signature="sv"))


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    portal = Portal(bus, sys.argv[1], "--refuse" in sys.argv[2:])
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, portal


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A desktop's portal backend for the portal client's tests: the GlobalShortcuts and
RemoteDesktop implementations that xdg-desktop-portal forwards to, found through a .portal file.

It records what reaches it and is driven over its own control object:
  org.quorin.FakePortal.Activate(id) / Deactivate(id)  the shortcut `id` of the last session
                                                        is pressed / released
  org.quorin.FakePortal.Answer(method, code)            the next call of `method`
                                                        ("GlobalShortcuts.CreateSession",
                                                        "RemoteDesktop.Start", ...) answers `code`
  org.quorin.FakePortal.EndRemoteSessions()             the desktop ends the remote-desktop
                                                        sessions
  org.quorin.FakePortal.Records() -> as                 what reached the backend, in order

Usage: fake_portal_backend.py BUS_NAME
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PORTAL_PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.impl.portal.GlobalShortcuts"
REMOTE = "org.freedesktop.impl.portal.RemoteDesktop"
SESSION = "org.freedesktop.impl.portal.Session"
CONTROL = "org.quorin.FakePortal"
KEYBOARD = 1


class Session(dbus.service.Object):
    def __init__(self, bus, path, on_close):
        super().__init__(bus, path)
        self.on_close = on_close

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        self.on_close(self)
        self.remove_from_connection()

    @dbus.service.signal(SESSION, signature="")
    def Closed(self):
        pass


class RemoteDesktop(dbus.service.Object):
    """The RemoteDesktop half. dbus-python looks a method up by its name along the classes'
    order, skipping one of another interface, so the two CreateSession live in two classes."""

    @dbus.service.method(REMOTE, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        self.record("RemoteDesktop.CreateSession")
        code = self.answer("RemoteDesktop.CreateSession")
        if code == 0:
            self.open_session(session_handle)
            self.remote_sessions.append(session_handle)
        return code, {"session_handle": dbus.String(session_handle)}

    @dbus.service.method(REMOTE, in_signature="oosa{sv}", out_signature="ua{sv}")
    def SelectDevices(self, handle, session_handle, app_id, options):
        self.record(f"RemoteDesktop.SelectDevices types={int(options.get('types', 0))}")
        return self.answer("RemoteDesktop.SelectDevices"), {}

    @dbus.service.method(REMOTE, in_signature="oossa{sv}", out_signature="ua{sv}")
    def Start(self, handle, session_handle, app_id, parent_window, options):
        self.record("RemoteDesktop.Start")
        code = self.answer("RemoteDesktop.Start")
        if code != 0:
            return code, {}
        return code, {"devices": dbus.UInt32(KEYBOARD)}

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeysym(self, session_handle, options, keysym, state):
        self.record(f"keysym {keysym:#x} {'press' if state else 'release'}")

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeycode(self, session_handle, options, keycode, state):
        self.record(f"keycode {keycode} {'press' if state else 'release'}")


class Backend(RemoteDesktop):
    def __init__(self, bus):
        super().__init__(bus, PORTAL_PATH)
        self.bus = bus
        self.records = []
        self.answers = {}
        self.sessions = {}
        self.shortcut_session = None
        self.remote_sessions = []

    def record(self, line):
        self.records.append(line)

    def answer(self, method):
        return dbus.UInt32(self.answers.pop(method, 0))

    def open_session(self, path):
        self.sessions[path] = Session(self.bus, path, self.closed)

    def closed(self, session):
        self.record("Session.Close")
        self.sessions.pop(session._object_path, None)
        if self.shortcut_session == session._object_path:
            self.shortcut_session = None

    # GlobalShortcuts

    @dbus.service.method(SHORTCUTS, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        shortcuts = options.get("shortcuts", [])
        listed = ";".join(f"{sid}|{props.get('description', '')}|{props.get('preferred_trigger', '')}"
                          for sid, props in shortcuts)
        self.record(f"GlobalShortcuts.CreateSession {listed}")
        code = self.answer("GlobalShortcuts.CreateSession")
        if code != 0:
            return code, {}
        self.open_session(session_handle)
        self.shortcut_session = session_handle
        return code, {"session_handle": dbus.String(session_handle),
                      "shortcuts": dbus.Array(shortcuts, signature="(sa{sv})")}

    @dbus.service.method(SHORTCUTS, in_signature="ooa(sa{sv})sa{sv}", out_signature="ua{sv}")
    def BindShortcuts(self, handle, session_handle, shortcuts, parent_window, options):
        self.record("GlobalShortcuts.BindShortcuts")
        return self.answer("GlobalShortcuts.BindShortcuts"), {"shortcuts": shortcuts}

    @dbus.service.method(SHORTCUTS, in_signature="oo", out_signature="ua{sv}")
    def ListShortcuts(self, handle, session_handle):
        return dbus.UInt32(0), {"shortcuts": dbus.Array([], signature="(sa{sv})")}

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="oa(sa{sv})")
    def ShortcutsChanged(self, session_handle, shortcuts):
        pass

    # Properties of both interfaces.

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface == REMOTE:
            return {"version": dbus.UInt32(1), "AvailableDeviceTypes": dbus.UInt32(KEYBOARD)}
        if interface == SHORTCUTS:
            return {"version": dbus.UInt32(1)}
        raise dbus.exceptions.DBusException("no such interface",
                                            name="org.freedesktop.DBus.Error.UnknownInterface")

    # Control

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Activate(self, shortcut_id):
        self.Activated(self.shortcut_session, shortcut_id, dbus.UInt64(0), {})

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Deactivate(self, shortcut_id):
        self.Deactivated(self.shortcut_session, shortcut_id, dbus.UInt64(0), {})

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def EndRemoteSessions(self):
        for path in self.remote_sessions:
            session = self.sessions.pop(path, None)
            if session:
                session.Closed()
                session.remove_from_connection()
        self.remote_sessions = []

    @dbus.service.method(CONTROL, in_signature="su", out_signature="")
    def Answer(self, method, code):
        self.answers[method] = int(code)

    @dbus.service.method(CONTROL, in_signature="", out_signature="as")
    def Records(self):
        return dbus.Array(self.records, signature="s")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Backend(bus)
    name = dbus.service.BusName(sys.argv[1], bus)  # noqa: F841 (held while the loop runs)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()

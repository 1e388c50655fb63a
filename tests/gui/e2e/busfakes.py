"""Stand-ins for the desktop's bus services, on a private bus (python3-dbus):

- watcher:        org.kde.StatusNotifierWatcher, as a tray host's watcher keeps it
- notifications:  org.freedesktop.Notifications, recording what it is asked to show
- screensaver:    org.gnome.ScreenSaver (absent until told otherwise)
- login1:         org.freedesktop.login1 with the caller's session's LockedHint (for a bus that
                  stands in for the system bus; absent until told otherwise)

    busfakes.py --address BUS_ADDRESS --log FILE --roles watcher,notifications,screensaver

Every event is one JSON line in FILE ({"event": "ready"} first). The test steers the fakes
through org.wrenmoore.Test at /org/wrenmoore/Test on the same bus.
"""

import argparse
import json
import sys

import dbus
import dbus.bus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"
SCREENSAVER = "org.gnome.ScreenSaver"
LOGIN1 = "org.freedesktop.login1"
CONTROL = "org.wrenmoore.Test"
PROPS = dbus.PROPERTIES_IFACE


class Log:
    def __init__(self, path):
        self.path = path

    def __call__(self, **event):
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(event) + "\n")


class Watcher(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus, self.log = bus, log
        self.host = True
        self.list_items = True
        self.items = []
        bus.add_signal_receiver(self._owner_changed, "NameOwnerChanged", "org.freedesktop.DBus")

    def _owner_changed(self, name, old, new):
        # An item goes with the connection that registered it, as with a real watcher.
        if name.startswith(":") and not new:
            self.items = [i for i in self.items if not i.startswith(name + "/")]

    def _props(self):
        listed = self.items if self.list_items else []
        return {
            "IsStatusNotifierHostRegistered": dbus.Boolean(self.host),
            "ProtocolVersion": dbus.Int32(0),
            "RegisteredStatusNotifierItems": dbus.Array(listed, signature="s"),
        }

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        entry = sender + service if service.startswith("/") else service + "/StatusNotifierItem"
        if entry not in self.items:
            self.items.append(entry)
        self.log(event="register", item=entry)
        self.StatusNotifierItemRegistered(entry)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostUnregistered(self):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self._props()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._props()


class Notifications(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.log = log
        self.next_id = 1

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.log(event="notify", app=str(app), icon=str(icon), title=str(summary), body=str(body),
                 hints={str(k): str(v) for k, v in hints.items()})
        self.next_id += 1
        return self.next_id - 1

    @dbus.service.method(NOTIFICATIONS, out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NOTIFICATIONS, out_signature="ssss")
    def GetServerInformation(self):
        return ("wrenmoore-tests", "wrenmoore", "1", "1.2")

    @dbus.service.method(NOTIFICATIONS, in_signature="u")
    def CloseNotification(self, ident):
        pass


class ScreenSaver(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/gnome/ScreenSaver")
        self.active = False

    @dbus.service.method(SCREENSAVER, out_signature="b")
    def GetActive(self):
        return dbus.Boolean(self.active)


class Session(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1/session/auto")
        self.locked = False

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == "org.freedesktop.login1.Session" and name == "LockedHint":
            return dbus.Boolean(self.locked)
        raise dbus.exceptions.DBusException("no such property",
                                            name="org.freedesktop.DBus.Error.UnknownProperty")


class Control(dbus.service.Object):
    def __init__(self, bus, watcher, screensaver, session):
        super().__init__(bus, "/org/wrenmoore/Test")
        self.bus, self.watcher, self.screensaver, self.session = bus, watcher, screensaver, session

    def _own(self, name, wanted):
        if wanted:
            self.bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        else:
            self.bus.release_name(name)

    @dbus.service.method(CONTROL, in_signature="b")
    def SetHost(self, present):
        self.watcher.host = bool(present)
        (self.watcher.StatusNotifierHostRegistered if present
         else self.watcher.StatusNotifierHostUnregistered)()

    @dbus.service.method(CONTROL, in_signature="b")
    def SetListItems(self, listed):
        self.watcher.list_items = bool(listed)

    @dbus.service.method(CONTROL, out_signature="as")
    def Items(self):
        return dbus.Array(self.watcher.items, signature="s")

    @dbus.service.method(CONTROL, in_signature="s")
    def SetScreenSaver(self, state):
        """absent, active or inactive."""
        self.screensaver.active = state == "active"
        self._own(SCREENSAVER, state != "absent")

    @dbus.service.method(CONTROL, in_signature="s")
    def SetLogin1(self, state):
        """absent, locked or unlocked."""
        self.session.locked = state == "locked"
        self._own(LOGIN1, state != "absent")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--roles", required=True)
    args = parser.parse_args()
    roles = set(args.roles.split(","))

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    log = Log(args.log)
    watcher = Watcher(bus, log) if "watcher" in roles else None
    notifications = Notifications(bus, log) if "notifications" in roles else None
    screensaver = ScreenSaver(bus) if "screensaver" in roles else None
    session = Session(bus) if "login1" in roles else None
    control = Control(bus, watcher, screensaver, session)
    if watcher:
        bus.request_name(WATCHER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if notifications:
        bus.request_name(NOTIFICATIONS, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    bus.request_name(CONTROL, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    log(event="ready")
    sys.stdout.flush()
    keep = (watcher, notifications, screensaver, session, control)  # noqa: F841
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A stand-in for a desktop's tray on a private session bus.

It owns org.kde.StatusNotifierWatcher, takes the registration of status-notifier items,
reads each item's properties and its menu (com.canonical.dbusmenu GetLayout), and clicks
menu entries (Event(id, "clicked")) on request.

Output: one JSON object per line on stdout:
  {"event": "ready"}
  {"event": "item", "service": ..., "path": ..., "title": ..., "id": ..., "icon_name": ...,
   "icon_theme_path": ..., "status": ..., "menu": ...}
  {"event": "menu", "items": [{"id": 1, "label": "Show Quorbel"}, ...]}   (on every change)
  {"event": "clicked", "label": ..., "id": ...} or {"event": "error", "text": ...}
Commands, one per line, from the FIFO given as the first argument:
  click <label>     clicks the entry with that label
  menu              prints the menu again
Runs with Debian's /usr/bin/python3 (python3-dbus, python3-gi).
"""

import json
import os
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


def emit(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []
        self.menu_owner = None
        self.menu_path = None
        self.entries = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        owner = sender if service.startswith("/") else service
        self.items.append(owner + path)
        self.StatusNotifierItemRegistered(owner + path)
        GLib.idle_add(self.read_item, owner, path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    def read_item(self, owner, path):
        try:
            item = self.bus.get_object(owner, path)
            props = item.GetAll(ITEM, dbus_interface=PROPS)
        except dbus.DBusException as e:
            emit(event="error", text="item properties: " + str(e))
            return False
        menu = str(props.get("Menu", ""))
        emit(event="item", service=owner, path=path, title=str(props.get("Title", "")),
             id=str(props.get("Id", "")), icon_name=str(props.get("IconName", "")),
             icon_theme_path=str(props.get("IconThemePath", "")), status=str(props.get("Status", "")),
             menu=menu)
        if menu and menu != "/":
            self.menu_owner = owner
            self.menu_path = menu
            for signal in ("LayoutUpdated", "ItemsPropertiesUpdated"):
                self.bus.add_signal_receiver(self.on_menu_changed, signal_name=signal, dbus_interface=MENU,
                                             bus_name=owner, path=menu)
            self.read_menu()
        return False

    def on_menu_changed(self, *args):
        GLib.idle_add(self.read_menu)

    def read_menu(self):
        if self.menu_owner is None:
            return False
        try:
            menu = self.bus.get_object(self.menu_owner, self.menu_path)
            _revision, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        except dbus.DBusException as e:
            emit(event="error", text="menu layout: " + str(e))
            return False
        entries = []
        for child in layout[2]:
            entry_id, props, _children = child
            if str(props.get("type", "standard")) == "separator":
                continue
            entries.append({"id": int(entry_id), "label": str(props.get("label", "")),
                            "visible": bool(props.get("visible", True)),
                            "enabled": bool(props.get("enabled", True))})
        if entries != self.entries:
            self.entries = entries
            emit(event="menu", items=entries)
        return False

    def click(self, label):
        self.read_menu()
        for entry in self.entries:
            if entry["label"] == label:
                try:
                    menu = self.bus.get_object(self.menu_owner, self.menu_path)
                    menu.Event(dbus.Int32(entry["id"]), "clicked", dbus.Int32(0, variant_level=1),
                               dbus.UInt32(int(time.time()) & 0xFFFFFFFF), dbus_interface=MENU)
                    emit(event="clicked", label=label, id=entry["id"])
                except dbus.DBusException as e:
                    emit(event="error", text="click: " + str(e))
                return
        emit(event="error", text="no entry " + label)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: fake_tray_host.py <command fifo>\n")
        return 2
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    # Opened read-write so that the FIFO never reports its end while no test writes to it.
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NONBLOCK)
    pending = [b""]

    def on_command(_fd, _condition):
        try:
            pending[0] += os.read(fd, 4096)
        except BlockingIOError:
            return True
        while b"\n" in pending[0]:
            line, pending[0] = pending[0].split(b"\n", 1)
            text = line.decode("utf-8", "replace").strip()
            if text.startswith("click "):
                watcher.click(text[len("click "):])
            elif text == "menu":
                watcher.entries = []
                watcher.read_menu()
        return True

    GLib.io_add_watch(fd, GLib.IO_IN, on_command)
    emit(event="ready", name=str(name.get_name()))
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A scripted desktop portal (RemoteDesktop interface) on a private session bus, with an
EIS server on the socket it hands out. Written from the published interface and protocol
texts, apart from the program's own code, so the two can disagree in a test.

Usage: fake_portal.py SCRIPT.json RECORD.jsonl

SCRIPT keys (all optional):
  version          the interface version property (default 2)
  create_code      Response code of CreateSession (default 0)
  start_code       Response code of Start (default 0)
  start_token      restore_token in Start's results (absent: none)
  start_silent     never answer Start (default false)
  start_delay_ms   answer Start only after this many ms, as a user who answers the
                   consent dialog late (default: at once)
  foreign_first    before each Response, send a Response with code 1 from another bus
                   connection on the same path (must be ignored)
  eis              "serve" (default): handshake, one seat, one device with pointer, button,
                   scroll and keyboard, resumed; "hangup": close the socket after the
                   handshake_version event
RECORD gets one JSON object per line: {"call": name, "options": {...}} for each portal
call, and {"ei": interface, "request": name, "args": [...]} for each EI request after the
handshake. "ready" is printed on stdout once the bus name is owned.
"""
import json
import os
import socket
import struct
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.portal.RemoteDesktop"
REQUEST = "org.freedesktop.portal.Request"
PATH = "/org/freedesktop/portal/desktop"

script = json.load(open(sys.argv[1]))
record = open(sys.argv[2], "a", buffering=1)


def note(entry):
    record.write(json.dumps(entry) + "\n")


def plain(value):
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.UInt32, dbus.Int32, dbus.UInt64, dbus.Int64, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass


# --- EI server ------------------------------------------------------------------------
# Messages: object id u64, length u32, opcode u32, then arguments, native byte order.

def pack_str(text):
    data = text.encode() + b"\0"
    data += b"\0" * ((4 - len(data) % 4) % 4)
    return struct.pack("=I", len(text) + 1) + data


def message(obj, opcode, args=b""):
    return struct.pack("=QII", obj, 16 + len(args), opcode) + args


CONN, SEAT, DEV = 0xFF00000000000001, 0xFF00000000000002, 0xFF00000000000010
SUBS = {0xFF00000000000011: "ei_pointer", 0xFF00000000000012: "ei_button",
        0xFF00000000000013: "ei_scroll", 0xFF00000000000014: "ei_keyboard"}
REQUEST_NAMES = {
    "ei_handshake": ["handshake_version", "finish", "context_type", "name", "interface_version"],
    "ei_connection": ["sync", "disconnect"],
    "ei_pingpong": ["done"],
    "ei_seat": ["release", "bind"],
    "ei_device": ["release", "start_emulating", "stop_emulating", "frame", "ready"],
    "ei_pointer": ["release", "motion_relative"],
    "ei_button": ["release", "button"],
    "ei_scroll": ["release", "scroll", "scroll_discrete", "scroll_stop"],
    "ei_keyboard": ["release", "key"],
}


class Eis:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.objects = {0: "ei_handshake"}
        self.serial = 500
        if script.get("eis", "serve") == "hangup":
            sock.send(message(0, 0, struct.pack("=I", 1)))
            sock.close()
            return
        sock.send(message(0, 0, struct.pack("=I", 1)))
        GLib.io_add_watch(sock.fileno(), GLib.IO_IN | GLib.IO_HUP, self.readable)

    def next_serial(self):
        self.serial += 1
        return self.serial

    def readable(self, fd, cond):
        try:
            data = self.sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            return False
        self.buf += data
        while len(self.buf) >= 16:
            obj, length, opcode = struct.unpack("=QII", self.buf[:16])
            if len(self.buf) < length:
                break
            body, self.buf = self.buf[16:length], self.buf[length:]
            self.request(obj, opcode, body)
        return True

    def request(self, obj, opcode, body):
        interface = self.objects.get(obj, "unknown")
        names = REQUEST_NAMES.get(interface, [])
        name = names[opcode] if opcode < len(names) else "op%d" % opcode
        if interface == "ei_handshake":
            if name == "finish":
                for iface, version in [("ei_connection", 1), ("ei_callback", 1), ("ei_pingpong", 1),
                                       ("ei_seat", 1), ("ei_device", 2), ("ei_pointer", 1),
                                       ("ei_button", 1), ("ei_scroll", 1), ("ei_keyboard", 1)]:
                    self.sock.send(message(0, 1, pack_str(iface) + struct.pack("=I", version)))
                self.sock.send(message(0, 2, struct.pack("=IQI", self.next_serial(), CONN, 1)))
                self.objects[CONN] = "ei_connection"
                # A seat offering the four capabilities.
                self.sock.send(message(CONN, 1, struct.pack("=QI", SEAT, 1)))
                self.objects[SEAT] = "ei_seat"
                for mask, iface in [(1, "ei_pointer"), (2, "ei_keyboard"), (4, "ei_scroll"), (8, "ei_button")]:
                    self.sock.send(message(SEAT, 2, struct.pack("=Q", mask) + pack_str(iface)))
                self.sock.send(message(SEAT, 3))
            return
        args = list(struct.unpack("=" + "I" * (len(body) // 4), body)) if len(body) % 4 == 0 else []
        if name == "scroll_discrete":
            args = list(struct.unpack("=ii", body))
        elif name == "motion_relative":
            args = list(struct.unpack("=ff", body))
        elif name in ("bind", "done"):
            args = list(struct.unpack("=Q", body))
        elif name == "frame":
            serial, stamp = struct.unpack("=IQ", body)
            args = [serial, "t" if stamp > 0 else 0]
        note({"ei": interface, "request": name, "args": args})
        if interface == "ei_seat" and name == "bind":
            self.sock.send(message(SEAT, 4, struct.pack("=QI", DEV, 2)))
            self.objects[DEV] = "ei_device"
            for sub, iface in SUBS.items():
                self.sock.send(message(DEV, 5, struct.pack("=Q", sub) + pack_str(iface) + struct.pack("=I", 1)))
                self.objects[sub] = iface
            self.sock.send(message(DEV, 6))
            self.sock.send(message(DEV, 7, struct.pack("=I", self.next_serial())))


servers = []


class Portal(dbus.service.Object):
    def __init__(self, bus, other_bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.other_bus = other_bus
        self.requests = []

    def respond(self, sender, options, code, results, silent=False, delay_ms=20):
        token = str(options["handle_token"])
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        req = Request(self.bus, path)
        self.requests.append(req)
        if silent:
            return dbus.ObjectPath(path)

        def fire():
            if script.get("foreign_first"):
                impostor = Request(self.other_bus, path)
                self.requests.append(impostor)
                impostor.Response(dbus.UInt32(1), dbus.Dictionary({}, signature="sv"))
            req.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            return False

        GLib.timeout_add(delay_ms, fire)
        return dbus.ObjectPath(path)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if interface == IFACE and prop == "version":
            return dbus.UInt32(script.get("version", 2))
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        note({"call": "CreateSession", "options": plain(options)})
        session = "/org/freedesktop/portal/desktop/session/%s/%s" % (
            sender[1:].replace(".", "_"), str(options["session_handle_token"]))
        return self.respond(sender, options, script.get("create_code", 0),
                            {"session_handle": dbus.String(session)})

    @dbus.service.method(IFACE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session, options, sender=None):
        note({"call": "SelectDevices", "session": str(session), "options": plain(options)})
        return self.respond(sender, options, 0, {})

    @dbus.service.method(IFACE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        note({"call": "Start", "parent": str(parent), "options": plain(options)})
        results = {}
        if "start_token" in script:
            results["restore_token"] = dbus.String(script["start_token"])
        return self.respond(sender, options, script.get("start_code", 0), results,
                            silent=script.get("start_silent", False),
                            delay_ms=script.get("start_delay_ms", 20))

    @dbus.service.method(IFACE, in_signature="oa{sv}", out_signature="h")
    def ConnectToEIS(self, session, options):
        note({"call": "ConnectToEIS", "options": plain(options)})
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        servers.append(Eis(ours))
        fd = dbus.types.UnixFd(theirs.fileno())
        theirs.close()
        return fd


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    bus = dbus.bus.BusConnection(address)
    other = dbus.bus.BusConnection(address)
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus, do_not_queue=True)
    portal = Portal(bus, other)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, portal


if __name__ == "__main__":
    main()

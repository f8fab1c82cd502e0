"""A notification-area host of our own for the end-to-end tests.

The program's tray icon is a StatusNotifierItem: it only shows up once some
process owns org.kde.StatusNotifierWatcher on the session bus and says a host
is there. `Watcher` runs a minimal one in a child process (this file run as a
script), and the functions below read the registered item and its
com.canonical.dbusmenu menu, and click its entries, the way a panel would.

Start the watcher before the program, so the program's indicator finds it at
once instead of falling back to anything else.
"""

import os
import subprocess
import sys
import time

from gi.repository import Gio, GLib

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


# ------------------------------------------------------------ the watcher itself

def _serve(host, takes_items=True):
    """Runs the watcher until killed. Prints "ready" once the name is ours.
    `host` says whether a host is registered; a line "host 1" or "host 0" on
    standard input changes that (with the watcher's signal), answered "ok".
    With takes_items False, a registration is never answered, as from a
    host that hangs."""
    loop = GLib.MainLoop()
    items = []  # "bus-name/object/path", in registration order
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    state = {"host": host}
    unanswered = []  # kept, so that GDBus never answers them for us

    def command(channel, _condition):
        line = channel.readline().strip()
        if not line:
            loop.quit()
            return False
        if line in ("host 1", "host 0"):
            state["host"] = line == "host 1"
            emit(state["conn"], "StatusNotifierHostRegistered" if state["host"] else "StatusNotifierHostUnregistered",
                 None)
        print("ok", flush=True)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, command)

    def emit(conn, signal, args):
        conn.emit_signal(None, WATCHER_PATH, WATCHER_NAME, signal, args)

    def forget_owner(conn, sender, path, iface, signal, params):
        gone_name, _old, new = params.unpack()
        if new:
            return
        for entry in [e for e in items if e.split("/", 1)[0] == gone_name]:
            items.remove(entry)
            emit(conn, "StatusNotifierItemUnregistered", GLib.Variant("(s)", (entry,)))

    def method_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem" and not takes_items:
            unanswered.append(invocation)
        elif method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            # A bare object path means "this path on the caller's connection".
            if service.startswith("/"):
                entry = sender + service
            else:
                entry = service + "/StatusNotifierItem"
            if entry not in items:
                items.append(entry)
                emit(conn, "StatusNotifierItemRegistered", GLib.Variant("(s)", (entry,)))
            invocation.return_value(None)
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def get_property(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", list(items))
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", state["host"])
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def bus_acquired(conn, name):
        state["conn"] = conn
        conn.register_object(WATCHER_PATH, node.interfaces[0], method_call, get_property, None)
        conn.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                              "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, forget_owner)

    def name_acquired(conn, name):
        if state["host"]:
            emit(conn, "StatusNotifierHostRegistered", None)
        print("ready", flush=True)

    def name_lost(conn, name):
        print("name lost", flush=True)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, WATCHER_NAME, Gio.BusNameOwnerFlags.NONE,
                     bus_acquired, name_acquired, name_lost)
    loop.run()


class Watcher:
    """The watcher in a child process of ours. Use as a context manager.
    host=False: the watcher runs but says no host is registered;
    takes_items=False: it never answers an item's registration."""

    def __init__(self, env=None, host=True, takes_items=True):
        self.env = dict(env or os.environ)
        self.proc = None
        self.host = host
        self.takes_items = takes_items

    def start(self, timeout=10):
        args = [sys.executable, os.path.abspath(__file__)] + ([] if self.host else ["--no-host"])
        args += [] if self.takes_items else ["--takes-no-items"]
        self.proc = subprocess.Popen(args, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            self.stop()
            raise AssertionError(f"the notification watcher did not start: {line!r}")
        return self

    def set_host(self, registered):
        """A host registers (True) or goes away (False), with the watcher's signal."""
        self.proc.stdin.write("host 1\n" if registered else "host 0\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline().strip()
        if line != "ok":
            raise AssertionError(f"the notification watcher did not answer: {line!r}")

    def stop(self):
        # Imported here: this file also runs on its own as the watcher process.
        from support.app import end_process
        if self.proc:
            end_process(self.proc)
            for stream in (self.proc.stdin, self.proc.stdout):
                stream.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# ------------------------------------------------------------ reading and clicking

def _bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def _call(bus_name, path, iface, method, args=None, reply=None, timeout_ms=5000):
    result = _bus().call_sync(bus_name, path, iface, method, args,
                              GLib.VariantType.new(reply) if reply else None,
                              Gio.DBusCallFlags.NONE, timeout_ms, None)
    return result.unpack() if result is not None else None


def registered_items():
    (items,) = _call(WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                     GLib.Variant("(ss)", (WATCHER_NAME, "RegisteredStatusNotifierItems")), "(v)")
    return list(items)


def bus_pid(bus_name):
    """The pid of the process that owns a bus name."""
    (pid,) = _call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "GetConnectionUnixProcessID", GLib.Variant("(s)", (bus_name,)), "(u)")
    return pid


class Item:
    """A registered StatusNotifierItem: its bus name and object path."""

    def __init__(self, entry):
        self.key = entry
        self.bus_name, rest = entry.split("/", 1)
        self.path = "/" + rest

    def __repr__(self):
        return f"Item({self.key!r})"

    def pid(self):
        return bus_pid(self.bus_name)

    def properties(self):
        (props,) = _call(self.bus_name, self.path, "org.freedesktop.DBus.Properties", "GetAll",
                         GLib.Variant("(s)", (ITEM_INTERFACE,)), "(a{sv})")
        return props

    def menu_path(self):
        return self.properties()["Menu"]

    def layout(self):
        """The whole menu as nested dicts: {"id", "props", "children"}."""
        _revision, root = _call(self.bus_name, self.menu_path(), MENU_INTERFACE, "GetLayout",
                                GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")

        def convert(node):
            ident, props, children = node
            return {"id": ident, "props": dict(props), "children": [convert(c) for c in children]}

        return convert(root)

    def entries(self):
        """The top-level menu entries, each a dict with the properties a panel draws."""
        out = []
        for child in self.layout()["children"]:
            props = child["props"]
            out.append({
                "id": child["id"],
                "type": props.get("type", "standard"),
                "label": props.get("label", ""),
                "enabled": props.get("enabled", True),
                "visible": props.get("visible", True),
                "toggle-type": props.get("toggle-type", ""),
                "toggle-state": props.get("toggle-state", -1),
            })
        return out

    def entry(self, label):
        for e in self.entries():
            if e["label"] == label:
                return e
        raise AssertionError(f"no tray menu entry {label!r} in {self.entries()}")

    def click(self, label):
        """Clicks a menu entry the way a panel does: AboutToShow, then a "clicked" event."""
        ident = self.entry(label)["id"]
        menu = self.menu_path()
        _call(self.bus_name, menu, MENU_INTERFACE, "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
        _call(self.bus_name, menu, MENU_INTERFACE, "Event",
              GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), int(time.time()) & 0xFFFFFFFF)))


def wait_item(pid=None, timeout=30):
    """The registered item of the process `pid` (or any item), once there is one."""
    deadline = time.monotonic() + timeout
    last = None
    seen = []
    while True:
        try:
            seen = registered_items()
            for entry in seen:
                item = Item(entry)
                try:
                    if pid is None or item.pid() == pid:
                        return item
                except GLib.Error:
                    continue  # its owner just went away
        except GLib.Error as error:
            last = error
        if time.monotonic() > deadline:
            # Whether the process is still there tells a missing registration
            # from a program that ended (say, as a second instance) early.
            from support import diag
            from support.app import ARTIFACTS, pid_alive
            running = pid is None or pid_alive(pid)
            record = diag.record(pid, "no-tray-item", ARTIFACTS) if pid is not None and running else None
            raise AssertionError(f"no tray item registered within {timeout}s (pid {pid}, "
                                 f"{'running' if running else 'ended'}; items {seen}; last error {last}; "
                                 f"{diag.guards()}; stacks in {record})")
        time.sleep(0.1)


if __name__ == "__main__":
    _serve(host="--no-host" not in sys.argv[1:], takes_items="--takes-no-items" not in sys.argv[1:])

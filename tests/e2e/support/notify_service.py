"""A desktop notification service of our own for the end-to-end tests.

`NotifyService` runs a minimal org.freedesktop.Notifications server in a
child process (this file run as a script) on the test's session bus. It
records every notification it is asked to show, and "clicks" one on
request, the way a notification bubble's body does: the "default" action,
then the notification is closed (reason 2, dismissed by the user).

Start it before the program, so the program finds it at once.
"""

import json
import os
import subprocess
import sys
import threading

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


def _serve():
    """Serves until standard input ends. Prints "ready" once the name is
    ours, then one JSON line per event ({"event": "notify", ...} and
    {"event": "close", "id": N}); a line "click N" on standard input clicks
    notification N and is answered {"event": "clicked", "id": N}."""
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    state = {"next": 1, "conn": None}

    def say(record):
        print(json.dumps(record), flush=True)

    def command(channel, _condition):
        line = channel.readline().strip()
        if not line:
            loop.quit()
            return False
        verb, _, arg = line.partition(" ")
        if verb == "click":
            ident = int(arg)
            state["conn"].emit_signal(None, PATH, NAME, "ActionInvoked", GLib.Variant("(us)", (ident, "default")))
            state["conn"].emit_signal(None, PATH, NAME, "NotificationClosed", GLib.Variant("(uu)", (ident, 2)))
            state["conn"].flush_sync(None)
            say({"event": "clicked", "id": ident})
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, command)

    def method_call(conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            ident = replaces or state["next"]
            state["next"] += 0 if replaces else 1
            say({"event": "notify", "id": ident, "replaces": replaces, "app_name": app, "icon": icon, "summary": summary, "body": body,
                 "actions": actions, "hints": {k: v if isinstance(v, (str, int, bool)) else str(v) for k, v in hints.items()}, "sender": sender})
            invocation.return_value(GLib.Variant("(u)", (ident,)))
        elif method == "CloseNotification":
            (ident,) = params.unpack()
            say({"event": "close", "id": ident})
            conn.emit_signal(None, PATH, NAME, "NotificationClosed", GLib.Variant("(uu)", (ident, 3)))
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("qm-test", "quillmere", "1", "1.2")))

    def bus_acquired(conn, name):
        state["conn"] = conn
        conn.register_object(PATH, node.interfaces[0], method_call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, bus_acquired,
                     lambda conn, name: print("ready", flush=True),
                     lambda conn, name: (print("name lost", flush=True), loop.quit()))
    loop.run()


class NotifyService:
    """The service in a child process of ours. Use as a context manager;
    `events` is what it has recorded so far (read by a thread of ours)."""

    def __init__(self, env=None):
        self.env = dict(env or os.environ)
        self.proc = None
        self.events = []
        self.changed = threading.Condition()

    def __enter__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__)], env=self.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            self.__exit__()
            raise AssertionError(f"the notification service did not start: {line!r}")
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def _read(self):
        for line in self.proc.stdout:
            with self.changed:
                self.events.append(json.loads(line))
                self.changed.notify_all()

    def shown(self):
        return [e for e in list(self.events) if e["event"] == "notify"]

    def wait_event(self, predicate, timeout, what="an event"):
        with self.changed:
            if not self.changed.wait_for(lambda: any(predicate(e) for e in self.events), timeout):
                raise AssertionError(f"the notification service saw no {what} in {timeout}s: {self.events}")
            return next(e for e in self.events if predicate(e))

    def click(self, ident):
        self.proc.stdin.write(f"click {ident}\n")
        self.proc.stdin.flush()
        self.wait_event(lambda e: e == {"event": "clicked", "id": ident}, 10, f"click of {ident}")

    def __exit__(self, *exc):
        from support.app import end_process  # this file also runs on its own
        if self.proc:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                end_process(self.proc)
            self.proc.stdout.close()


if __name__ == "__main__":
    _serve()

"""The program's window menu as assistive technology sees it.

GTK exposes its widgets on the accessibility bus (started on demand from the
session bus by at-spi2-core). This module finds the program's application
there by pid, walks frame → menu bar → the connection submenu, reads each
entry's name, role, check mark and sensitivity, and clicks entries through
their Action interface, which is what a screen reader's "activate" does.

The program must run with the accessibility bridge on: NO_AT_BRIDGE unset or
"0" (see `accessible_env`).
"""

import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

APP_NAME = "quillmere-desktop"


def accessible_env(env):
    """`env` with GTK's accessibility bridge switched on."""
    env = dict(env)
    env.pop("NO_AT_BRIDGE", None)
    env["GTK_A11Y"] = "atspi"
    return env


def _children(node):
    try:
        count = node.get_child_count()
    except GLib.Error:
        return []
    out = []
    for index in range(count):
        try:
            child = node.get_child_at_index(index)
        except GLib.Error:
            continue
        if child is not None:
            out.append(child)
    return out


def _role(node):
    return node.get_role_name()


def _find(node, predicate, depth=8):
    if predicate(node):
        return node
    if depth == 0:
        return None
    for child in _children(node):
        found = _find(child, predicate, depth - 1)
        if found is not None:
            return found
    return None


def find_application(pid, timeout=30):
    """The program's accessible application, once it has registered."""
    def look():
        desktop = Atspi.get_desktop(0)
        for app in _children(desktop):
            try:
                if app.get_name() == APP_NAME and app.get_process_id() == pid:
                    return app
            except GLib.Error:
                continue
        return None
    deadline = time.monotonic() + timeout
    while True:
        app = look()
        if app is not None and _find(app, lambda n: _role(n) == "menu bar") is not None:
            return app
        if time.monotonic() > deadline:
            raise AssertionError(f"no accessible {APP_NAME} with pid {pid} and a menu bar after {timeout}s")
        time.sleep(0.2)


class Entry:
    """One entry of a menu, read fresh from the program."""

    def __init__(self, node):
        self.node = node
        node.clear_cache()
        states = node.get_state_set()
        self.name = node.get_name()
        self.role = _role(node)
        self.checked = states.contains(Atspi.StateType.CHECKED)
        self.sensitive = states.contains(Atspi.StateType.SENSITIVE)
        self.enabled = states.contains(Atspi.StateType.ENABLED)

    def __repr__(self):
        return (f"Entry({self.role} {self.name!r} checked={self.checked} "
                f"sensitive={self.sensitive} enabled={self.enabled})")

    def actions(self):
        """How many actions the entry offers; GTK offers none on an insensitive item."""
        return self.node.get_n_actions()

    def click(self):
        """Runs the entry's first action (GTK's "click"). Returns what the toolkit answered."""
        if not self.actions():
            raise AssertionError(f"{self} has no action")
        return self.node.do_action(0)

    def try_click(self):
        """Like click, for entries that may refuse: False when there is nothing to run."""
        if not self.actions():
            return False
        return self.node.do_action(0)


class MenuBar:
    """The menu bar of the program's window `main`."""

    def __init__(self, pid, timeout=30):
        self.app = find_application(pid, timeout)

    def frame(self):
        frame = _find(self.app, lambda n: _role(n) == "frame", depth=1)
        if frame is None:
            raise AssertionError("the program has no accessible frame")
        frame.clear_cache()
        return frame

    def frame_title(self):
        return self.frame().get_name()

    def document_title(self):
        """The title of the page the window's web view shows ("" while none is
        loaded). The document lives in the engine's web process and is
        replaced as pages load: one that goes away while it is read reads as
        none, as long as the program itself still answers."""
        try:
            document = _find(self.frame(), lambda n: _role(n) == "document web", depth=10)
            if document is None:
                return ""
            document.clear_cache()
            return document.get_name() or ""
        except GLib.Error:
            if self.answers():
                return ""
            raise

    def answers(self):
        """Whether the program's own accessible application still answers."""
        try:
            self.app.clear_cache()
            self.app.get_process_id()
            return True
        except GLib.Error:
            return False

    def bar(self):
        bar = _find(self.frame(), lambda n: _role(n) == "menu bar")
        if bar is None:
            raise AssertionError("the window has no menu bar")
        return bar

    def menus(self):
        """The menu bar's top-level entries."""
        return [Entry(child) for child in _children(self.bar())]

    def submenu(self, title):
        for child in _children(self.bar()):
            child.clear_cache()
            if child.get_name() == title:
                return child
        raise AssertionError(f"no menu {title!r} in the menu bar: {self.menus()}")

    def entries(self, title):
        """The entries of the top-level menu `title`, in order."""
        return [Entry(child) for child in _children(self.submenu(title))]

    def entry(self, title, name):
        for entry in self.entries(title):
            if entry.name == name:
                return entry
        raise AssertionError(f"no entry {name!r} under {title!r}")

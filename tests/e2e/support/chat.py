"""The chat tests' fixture service page and the desktop around the program:
a recording stand-in for the user's browser, a downloads folder, and ways to
click the page's rows, read its context menu and answer its dialogs.

The page lays its targets out in rows of ROW_HEIGHT pixels from the top of
the web view, so a test clicks one as a user does (a real pointer click, a
user gesture). It reports what happens to /report on its own origin
(support/probe.py) and polls /step for what to do next ("N:ACTION")."""

import os
import subprocess
import time
import urllib.parse

from support.app import accessibles, wait_until, window_geometry
from support.probe import probe

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RECORDER = os.path.join(HERE, "fixtures", "chat", "record-browser.sh")

ROW_HEIGHT = 80
ROWS = ["external", "blank", "open", "mail", "file", "download", "text", "plain"]
DOWNLOAD_NAME = "../../report.txt"  # what the service suggests; the dialog offers "report.txt"
DOWNLOAD_BODY = "the attachment's bytes\n"


def page(other_origin):
    """The service's page; `other_origin` is an origin that is not the service's."""
    rows = {
        "external": f'<a class="row" href="{other_origin}/elsewhere">a link to another site</a>',
        "blank": f'<a class="row" target="_blank" href="{other_origin}/blank">target=_blank</a>',
        "open": f'<div class="row" onclick="window.open(\'{other_origin}/opened\')">window.open</div>',
        "mail": '<a class="row" href="mailto:someone@example.org">mail someone</a>',
        "file": '<a class="row" href="file:///etc/hostname">a file: link</a>',
        "download": '<a class="row" href="/attachment">an attachment</a>',
        "text": '<textarea class="row" spellcheck="true">Helo wrold</textarea>',
        "plain": '<div class="row">plain text</div>',
    }
    frame = f'<iframe src="{other_origin}/frame" style="position:absolute;left:640px;top:0;width:300px;height:200px"></iframe>'
    return ("""<!doctype html><meta charset="utf-8"><title>Chat fixture</title>
<style>body{margin:0;font:18px sans-serif} .row{display:block;box-sizing:border-box;width:600px;height:""" +
            str(ROW_HEIGHT) + """px;margin:0;border:1px solid #888;padding:8px;resize:none}</style>
""" + "\n".join(rows[r] for r in ROWS) + frame + """
<script>""" + probe("page") + PERMISSIONS + """
report('loaded', 'seen', location.href);
report('width', 'seen', innerWidth);
const done = new Set();
// As a chat service does, the page notifies only when it may.
const granted = () => {
  if (Notification.permission === 'granted') return true;
  report('notification', 'not granted', Notification.permission);
  return false;
};
const steps = {
  notify: () => {
    if (!granted()) return;
    const n = new Notification('New message', { body: 'Ada: are you <b>there</b>?', tag: 'm1' });
    n.onshow = () => report('notification', 'shown', '');
    n.onclick = () => { report('notification', 'clicked', ''); setTimeout(() => report('visibility', 'seen', document.visibilityState), 1000); };
  },
  tagged: () => {
    // Two with one tag: the second takes the first one's place, and only it hears the click.
    if (!granted()) return;
    const first = new Notification('First in thread', { body: 'one', tag: 'thread-7' });
    first.onclick = () => report('tagged', 'clicked', 'first');
    first.onshow = () => {
      const second = new Notification('Second in thread', { body: 'two', tag: 'thread-7', silent: true });
      second.addEventListener('click', () => report('tagged', 'clicked', 'second'));
    };
  },
  retract: () => {
    if (!granted()) return;
    const n = new Notification('Taken back');
    n.onshow = () => setTimeout(() => n.close(), 300);
  },
  camera: () => attempt('camera', () => navigator.mediaDevices.getUserMedia({ video: true })
                                          .then((stream) => stream.getTracks().length)),
  unread: () => { document.title = '(3) Chat fixture'; },
  read: () => { document.title = 'Chat fixture'; },
  away: () => { location.href = '""" + other_origin + """/signin'; },
};
setInterval(async () => {
  let step;
  try { step = (await (await fetch('/step', { cache: 'no-store' })).text()).trim(); } catch (_) { return; }
  const [n, action] = step.split(':');
  if (!n || done.has(n) || !steps[action]) return;
  done.add(n);
  steps[action]();
  report('step', 'done', n);
}, 200);
</script>""")


# Each row of the permission table, as a page can see it.
PERMISSIONS = """
report('notification_permission', 'seen', Notification.permission);
for (const name of ['notifications', 'camera', 'microphone', 'geolocation', 'clipboard-read']) {
  attempt('query_' + name, () => navigator.permissions.query({ name }).then((s) => s.state));
}
attempt('request_notifications', () => Notification.requestPermission());
try {
  Notification.requestPermission((answer) => report('request_callback', 'seen', answer));
} catch (error) { report('request_callback', 'threw', error); }
attempt('geolocation', () => new Promise((ok, no) =>
  navigator.geolocation.getCurrentPosition(() => ok('position'), (e) => no('code ' + e.code))));
attempt('clipboard_read', () => navigator.clipboard.readText());
"""


def assert_shown_by_the_program(test, shown):
    """The notify step's notification as the desktop got it (`shown`, the
    notification service's record): the program's name, icon and desktop
    entry, the page's text as text, never markup, and the click's action."""
    test.assertEqual(shown["app_name"], "Quillmere")
    test.assertTrue(shown["icon"].endswith("/quillmere-desktop.png") and os.path.isfile(shown["icon"]), shown)
    test.assertEqual(shown["body"], "Ada: are you &lt;b&gt;there&lt;/b&gt;?")
    test.assertEqual(shown["actions"][:1], ["default"])
    test.assertEqual(shown["hints"].get("desktop-entry"), "chat.quillmere.desktop")


def frame_page():
    """A frame of another origin inside the service's page."""
    return ("""<!doctype html><meta charset="utf-8"><p>frame of another site</p><script>""" + probe("frame") +
            PERMISSIONS + """
attempt('notify', () => { new Notification('From the frame'); return 'made'; });
// The ways around the page's own Notification: its top window's, and the
// program's message handler straight, with a guessed token and with none.
attempt('top_notify', () => { new top.Notification('From the frame'); return 'made'; });
for (const [what, token] of [['handler_guess', '0123456789abcdef0123456789abcdef'], ['handler_none', undefined]]) {
  attempt(what, () => window.webkit.messageHandlers.quillmereNotifications.postMessage(
    { token, op: 'show', title: 'From the frame', body: '', tag: '', silent: false }));
}
</script>""")


def reports(paths):
    """{(who, what): (outcome, text)} from the report loads among the request paths."""
    found = {}
    for path in paths:
        base, _, query = path.partition("?")
        if base != "/report":
            continue
        fields = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        found[(fields.get("who"), fields.get("what"))] = (fields.get("outcome"), fields.get("text", ""))
    return found


def wait_reports(get_paths, keys, timeout=30):
    try:
        return wait_until(lambda: (lambda r: r if all(k in r for k in keys) else None)(reports(get_paths())),
                          timeout, interval=0.2, what="the page's reports")
    except AssertionError:
        got = reports(get_paths())
        raise AssertionError(f"missing reports {sorted(set(keys) - set(got))}; got {got}") from None


class Desktop:
    """The user's desktop for a program's home: the recording browser as the
    default handler of http, https and mailto, a downloads folder, English
    as the user's language (the spelling checker's)."""

    def __init__(self, program):
        self.program = program
        home = program.home
        self.record = os.path.join(home, "browser-record.txt")
        self.downloads = os.path.join(home, "Downloads")
        os.makedirs(self.downloads)
        apps = os.path.join(program.env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        schemes = ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto"]
        with open(os.path.join(apps, "qm-recorder.desktop"), "w") as out:
            out.write("[Desktop Entry]\nType=Application\nName=Recording browser\n"
                      f"Exec={RECORDER} %u\nMimeType={';'.join(schemes)};\nNoDisplay=true\n")
        config = program.env["XDG_CONFIG_HOME"]
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "mimeapps.list"), "w") as out:
            out.write("[Default Applications]\n" + "".join(f"{s}=qm-recorder.desktop\n" for s in schemes))
        with open(os.path.join(config, "user-dirs.dirs"), "w") as out:
            out.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        program.env.update(QM_BROWSER_RECORD=self.record, LANGUAGE="en_US", LANG="en_US.UTF-8")

    def opened(self):
        """The addresses the browser was asked to open, in order."""
        try:
            with open(self.record) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def files_named(self, name):
        """Every file in the home whose name contains `name` (partial files too)."""
        found = []
        for folder, _dirs, files in os.walk(self.program.home):
            found += [os.path.join(folder, f) for f in files if name in f]
        return found


def click_at(program, window_id, dx, dy, button=1):
    """Clicks with the pointer at (dx, dy) from the window's top-left corner."""
    x, y, _w, _h = window_geometry(program.env, window_id)
    subprocess.run(["xdotool", "mousemove", "--sync", str(x + dx), str(y + dy)], env=program.env, check=True)
    time.sleep(0.2)
    subprocess.run(["xdotool", "click", str(button)], env=program.env, check=True)


def click_row(program, window_id, row, button=1, menu_bar=40):
    """Clicks the middle of a page row at 100 % zoom with the pointer, as the
    user does. The rows start below the menu bar, which is less than
    `menu_bar` pixels tall."""
    click_at(program, window_id, 300, menu_bar + ROWS.index(row) * ROW_HEIGHT + ROW_HEIGHT // 2 - 10, button)


def click_empty(program, window_id):
    """Clicks where the page has nothing at any zoom up to 150 %, to give the view the focus."""
    click_at(program, window_id, 1000, 650)


def clipboard_text(env):
    """The clipboard's text on the program's display, as another program reads it."""
    script = ("import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk, Gdk; "
              "print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '')")
    return subprocess.run(["/usr/bin/python3", "-c", script], env=env, capture_output=True, text=True,
                          timeout=20).stdout.strip()


def press_keys(program, *keys):
    subprocess.run(["xdotool", "key", *keys], env=program.env, check=True)


def showing(node):
    import pyatspi
    try:
        states = node.getState()
        return states.contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def context_menu_items(pid, timeout=10):
    """The names of the entries of the context menu on screen, in order."""
    def look():
        for node, role, _name in accessibles(pid):
            if role == "menu" and showing(node) and node.parent is not None and node.parent.getRoleName() == "window":
                items = []
                for i in range(node.childCount):
                    child = node.getChildAtIndex(i)
                    items.append((child.getRoleName(), child.name or ""))
                return items
        return None
    return wait_until(look, timeout, interval=0.25, what="a context menu")


def no_context_menu(pid):
    return not any(role == "menu" and showing(node) and node.parent is not None
                   and node.parent.getRoleName() == "window" for node, role, _name in accessibles(pid))


def dialog_texts(pid):
    """The texts of the program's dialogs on screen: (role, name) of every
    label and push button in its alert and file chooser windows."""
    found = []
    for node, role, name in accessibles(pid):
        if role in ("alert", "dialog", "file chooser") and showing(node):
            found.append((role, name))
    return found


def find_button(pid, name, timeout=15):
    from support.app import find_accessible
    return find_accessible(lambda node, role, n: role == "push button" and n == name and showing(node),
                           timeout, pid=pid, what=f"a button {name!r}")

"""Screenshots of the real program for the README and the AppStream
metadata, each taken from its window under Xvfb in the loopback-only
namespace (run through tests/e2e/isolated.sh; scripts/screenshots.sh does
that). Every state is checked on the accessibility bus before its picture
is taken: a state that cannot be reached ends the script with an error and
leaves the older picture in place.

  connecting.png  Tor mode, the connecting page while the program's Tor
                  (confined: DisableNetwork 1) starts
  failure.png     Tor mode, a Tor that ended at once (a torrc it cannot
                  read): the failure with both buttons
  web-menu.png    normal web mode on a stand-in of the service, with the
                  Connection menu open
  looks-blocked.png, bridge-panel.png, bridge-onion.png
                  Tor mode on the private test network behind a censor that
                  refuses the network's relays: the early "looks blocked"
                  page, the bridge panel, and the onion page reached
                  through the network's obfs4 bridge after saving it
  notification.png  normal web mode, a message's notification as the
                  desktop draws it (dunst on the test display)
  tor-link.png    Tor mode on the private Tor network, the question before
                  a link to another site opens outside Tor
"""

import json
import os
import shutil
import tempfile
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from support import app, atspi, chat  # noqa: E402
from support.app import (Program, PublicServer, accessible_text, find_accessible, wait_until,  # noqa: E402
                         window_geometry)

OUT = os.path.join(ROOT, "docs", "screenshots")
NOBODY = 65534


def status_line(pid):
    return find_accessible(lambda node, role, name: role == "status bar", 30, pid=pid, what="the status line")


def buttons(pid):
    """The names of the page's buttons on screen."""
    import pyatspi
    names = set()
    for node, role, name in app.accessibles(pid):
        if role == "push button" and node.getState().contains(pyatspi.STATE_SHOWING):
            names.add(name)
    return names


def has_colour(png, colour, fuzz="4%"):
    """Whether some pixel of png has about this colour."""
    out = subprocess.run(["convert", png, "-fuzz", fuzz, "-fill", "black", "+opaque", colour, "-fill", "white",
                          "-opaque", colour, "-format", "%[fx:maxima.r]", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return float(out or 0) > 0


def crop(png, box, out):
    x, y, w, h = box
    subprocess.run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-strip", "png:" + out], check=True)
    with open(out, "rb") as f:
        return f.read()


def shoot(program, window, name, painted, steady=None):
    """The window's area of the screen, once painted(png) holds for it and
    the screen box `steady` (the part that shows the state) has looked the
    same for a second and a half: the web view paints a while after its
    content has changed, and the emblem's pulse never stands still."""
    box = window_geometry(program.env, window)
    target = os.path.join(OUT, f"{name}.png")
    seen = []

    def take():
        full = program.screenshot(f"screenshot-{name}")
        crop(full, box, target + ".new")
        seen.append(crop(full, steady or box, target + ".part"))
        return painted(target + ".new") and len(seen) >= 4 and len(set(seen[-4:])) == 1
    wait_until(take, 30, interval=0.5, what=f"{name}: the state painted in the window")
    os.remove(target + ".part")
    return target


def screen_box(node):
    """Where an accessible object is on the screen."""
    import pyatspi
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def painted_page(png):
    """The connecting page's card, in its colour, in the middle of the window."""
    return app.pixel(png, 1180 // 2 - 205, 760 // 2) == "#14121f"


def connecting():
    with Program("shot-connecting") as program:
        proc = program.start()
        window = program.wait_window("Tor on")
        line = status_line(proc.pid)
        text = lambda: accessible_text(line)  # noqa: E731
        wait_until(lambda: text() == "0% · Starting", 30, what='"0% · Starting" on the connecting page')
        target = shoot(program, window, "connecting", painted_page, screen_box(line))
        if text() != "0% · Starting":
            raise AssertionError(f"the page left the connecting state: {text()!r}")
        return target


def failure():
    with Program("shot-failure") as program:
        # Tor refuses an unknown option and ends at once; it never reaches the network.
        program.confine_tor("DisableNetwork 1\nNoSuchOptionAnywhere 1\n")
        proc = program.start()
        window = program.wait_window("Tor on")
        line = status_line(proc.pid)
        text = lambda: accessible_text(line)  # noqa: E731
        wait_until(lambda: text() not in ("Starting Tor\u2026", "") and "%" not in text(), 30,
                   what="a failure on the connecting page")
        print("failure:", text())
        wanted = {"Try again", "Use the normal web instead"}
        wait_until(lambda: wanted <= buttons(proc.pid), 10, what="both buttons")
        return shoot(program, window, "failure", lambda png: painted_page(png) and has_colour(png, "#fb7185"),
                     screen_box(line))


def web_menu():
    with open(os.path.join(HERE, "service.html"), encoding="utf-8") as f:
        server = PublicServer({"/app": f.read()})
    try:
        with Program("shot-web") as program:
            program.store_settings('{"tor":false}')
            proc = program.start()
            window = program.wait_window("Normal web")
            wait_until(lambda: "/app" in server.paths(), 30, what="the service's page")
            bar = atspi.MenuBar(proc.pid)
            wait_until(lambda: bar.document_title() == "Quillmere", 30, what="the service's page loaded")
            menu = next(m for m in bar.menus() if m.name.startswith("Connection"))
            menu.click()
            import pyatspi
            wait_until(lambda: any(node.getState().contains(pyatspi.STATE_SHOWING)
                                   for node, role, name in app.accessibles(proc.pid)
                                   if role == "check menu item" and name == "Tor on"),
                       10, what="the Connection menu open")
            # The stand-in's background, and the open menu's check box over the page.
            return shoot(program, window, "web-menu",
                         lambda png: app.pixel(png, 1180 - 20, 760 // 2) == "#f6f5fb" and has_colour(png, "#3584e4", "8%"))
    finally:
        server.close()


def service_page(extra):
    """The service's stand-in page with `extra` HTML at the end of its body."""
    with open(os.path.join(HERE, "service.html"), encoding="utf-8") as f:
        page = f.read()
    return page.replace("</body>", extra + "</body>") if "</body>" in page else page + extra


def notification():
    """The desktop's own drawing of a notification from the service's page:
    dunst draws it in the top right corner of the screen; the picture holds
    the window and the bubble."""
    server = PublicServer({"/app": service_page(
        "<script>setTimeout(() => new Notification('Ada Lovelace', "
        "{ body: 'Are you coming to the design review at three?' }), 1500);</script>")})
    daemon = None
    try:
        with Program("shot-notification") as program:
            daemon = subprocess.Popen(["dunst", "-config", os.path.join(HERE, "dunstrc")], env=program.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
            if daemon.poll() is not None:
                raise AssertionError(f"dunst ended at start with {daemon.returncode}")
            program.store_settings('{"tor":false}')
            program.start()
            window = program.wait_window("Normal web")
            wait_until(lambda: "/app" in server.paths(), 30, what="the service's page")
            x, y, _w, h = window_geometry(program.env, window)
            screen_w, _screen_h = app.display_size(program.env)
            box = (x, 0, screen_w - x, y + h)
            target = os.path.join(OUT, "notification.png")

            def drawn():
                crop(program.screenshot("screenshot-notification"), box, target + ".new")
                # The bubble's frame (dunstrc) and the page's background.
                return has_colour(target + ".new", "#3584e4", "6%") and has_colour(target + ".new", "#f6f5fb", "2%")
            wait_until(drawn, 30, interval=0.5, what="the notification drawn by the desktop")
            time.sleep(1)
            drawn()
            return target
    finally:
        if daemon is not None:
            app.end_process(daemon)
        server.close()


def tor_link():
    """The question in Tor mode, over the onion page of the private Tor network."""
    import tempfile
    from pathlib import Path
    from tornet import Network
    tmp = Path(tempfile.mkdtemp(prefix="qm-shot-tor-"))
    net = Network(tmp / "net")
    try:
        net.start()
        net.wait_ready(150)
        net.web.pages["/app"] = service_page(
            '<p style="position:fixed;left:274px;top:276px;margin:0;font:15px/1.5 system-ui,sans-serif">'
            '<b>Ada</b> <span style="color:#77748a;font-size:12px">09:24</span><br>'
            'The write-up: <a href="https://example.org/article">https://example.org/article</a></p>')
        with Program("shot-tor-link") as program:
            program.confine_tor(net.client_torrc())
            program.store_settings('{"tor":true}')
            proc = program.start()
            window = program.wait_window("Tor on", timeout=60)
            bar = atspi.MenuBar(proc.pid)

            def onion_page():
                try:
                    return bar.document_title() == "Quillmere"
                except Exception:  # an object that went away while the page loads
                    return False
            wait_until(onion_page, 150, what="the onion page")
            anchor = find_accessible(lambda node, role, name: role == "link" and "example.org" in name, 30,
                                     pid=proc.pid, what="the link")
            ax, ay, aw, ah = screen_box(anchor)
            subprocess.run(["xdotool", "mousemove", "--sync", str(ax + aw // 2), str(ay + ah // 2), "click", "1"],
                           env=program.env, check=True)
            find_accessible(lambda node, role, name: role == "label" and name.startswith("This link opens"), 15,
                            pid=proc.pid, what="the question")
            for name in ("Copy link", "Open anyway", "Cancel"):
                chat.find_button(proc.pid, name, 5)
            # The page painted around the question (its own background at the right).
            return shoot(program, window, "tor-link", lambda png: app.pixel(png, 1180 - 20, 760 // 2) == "#f6f5fb")
    finally:
        net.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def behind_censor():
    from tornet import PAGE_HEADING, Censor, Network
    workdir = tempfile.mkdtemp(prefix="qm-shot-net-")
    os.chmod(workdir, 0o755)  # the nodes' uid walks through it
    net = Network(os.path.join(workdir, "net"), bridge=True, node_user=NOBODY)
    censor = None
    try:
        net.start()
        net.wait_ready(150)
        censor = Censor(os.getuid(), net.guarded_ports())
        censor.install()
        with Program("shot-censor") as program:
            program.env = atspi.accessible_env(program.env)
            program.confine_tor(net.client_torrc())
            program.store_settings('{"tor":true}')
            proc = program.start()
            window = program.wait_window("Tor on")
            line = status_line(proc.pid)
            wait_until(lambda: accessible_text(line) == "Tor looks blocked on this network.", 45,
                       what="the looks-blocked text")
            wait_until(lambda: {"Connect with a bridge", "Use the normal web instead"} <= buttons(proc.pid), 10,
                       what="the bridge and normal-web buttons")
            blocked = shoot(program, window, "looks-blocked",
                            lambda png: painted_page(png) and has_colour(png, "#fb7185"), screen_box(line))
            bridge = find_accessible(lambda n, role, name: role == "push button" and name == "Connect with a bridge",
                                     10, pid=proc.pid, what="the bridge button")
            app.press(bridge)
            save = find_accessible(lambda n, role, name: role == "push button" and name == "Save and connect", 10,
                                   pid=proc.pid, what="the bridge panel")
            panel = shoot(program, window, "bridge-panel", painted_page, screen_box(save))
            since = time.time()
            app.press(save)
            proc.wait(timeout=20)
            if json.loads(program.read_settings()) != {"tor": True, "bridges": "obfs4"}:
                raise AssertionError(f"the panel stored {program.read_settings()}")
            wait_until(lambda: net.web.wait_for(lambda r: r.path == "/app" and r.time >= since, 0.1), 60,
                       what="the onion page fetched through the bridge")
            pid = wait_until(lambda: (p := [x for x in program.program_pids() if x != proc.pid]) and p[0], 30,
                             what="the relaunched instance")
            heading = find_accessible(lambda n, role, name: role == "heading" and name == PAGE_HEADING, 30,
                                      pid=pid, what="the onion page")
            window = program.wait_window("Tor on")
            onion = shoot(program, window, "bridge-onion", lambda png: not painted_page(png), screen_box(heading))
            return [blocked, panel, onion]
    finally:
        if censor is not None:
            censor.lift()
        net.stop()
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    if os.environ.get("QM_ISOLATED") != "1":
        sys.exit("make.py: run through tests/e2e/isolated.sh (scripts/screenshots.sh does)")
    os.makedirs(OUT, exist_ok=True)
    wanted = sys.argv[1:] or ["connecting", "failure", "web_menu", "notification", "tor_link", "behind_censor"]
    made = []
    for name in wanted:
        result = globals()[name]()
        made += result if isinstance(result, list) else [result]
    for target in made:
        os.replace(target + ".new", target)
        print(os.path.relpath(target, ROOT))


if __name__ == "__main__":
    main()

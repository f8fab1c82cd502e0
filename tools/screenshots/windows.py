"""Screenshots of the Windows program under Wine, on the WebView2 stand-in
(tests/webview2) with the page painted into the window from DevTools'
screencast, for the README. Run inside tests/e2e/isolated.sh with the
engine tier's variables set (scripts/screenshots.sh --windows does both).
Each state is read from the page itself before its picture is taken; a
state that cannot be reached ends the script with an error and leaves the
older picture in place.

  windows-connecting.png  Tor mode, the connecting page while tor.exe
                          (confined: DisableNetwork 1) starts
  windows-onion.png       Tor mode on the private Tor network: the onion
                          page through tor.exe's SOCKS port
"""

import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "webview2"))

import engine_support as support  # noqa: E402
from engine_support import STAND_IN_LOCAL_PAGE, Program  # noqa: E402
import test_win32_shell as shell  # noqa: E402
from tornet import PAGE_HEADING, Network  # noqa: E402

OUT = os.path.join(ROOT, "docs", "screenshots")


class Shots(unittest.TestCase):
    """One start of the program per picture; a TestCase for the cleanups
    the engine tier's Program registers."""

    def runTest(self):
        pass


def tor_data(torrc):
    folder = os.path.join(shell.user_folder("Local"), "tor-data")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    with open(os.path.join(folder, "torrc"), "w") as f:
        f.write(torrc)


def shoot(name):
    """The program's main window as it is on the screen, into name.png.new."""
    found = shell.wait_until(lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", "^Quillmere"], capture_output=True,
        text=True).stdout.split(), timeout=20)
    if not found:
        raise AssertionError("no window of the program on the screen")
    target = os.path.join(OUT, f"{name}.png")
    subprocess.run(["import", "-window", found[0], "png:" + target + ".new"], check=True)
    return target


def on_page(view, predicate, what, timeout=30):
    if not shell.wait_until(lambda: predicate(view), timeout=timeout, step=0.25):
        raise AssertionError(f"the page never showed {what}")


def connecting(case):
    tor_data("DisableNetwork 1\n")
    Program(case, True, {"QM_WV2_SCREENCAST": "1"})
    view = support.page(True, STAND_IN_LOCAL_PAGE.rsplit("/", 1)[0])
    case.addCleanup(view.close)
    status = "document.getElementById('st').textContent"
    on_page(view, lambda v: "%" in (v.evaluate(status) or ""), "Tor's progress")
    time.sleep(1.5)  # for the screencast's frame of that state
    target = shoot("windows-connecting")
    print("connecting:", view.evaluate(status))
    return target


def onion(case, net):
    tor_data(net.client_torrc())
    Program(case, True, {"QM_WV2_SCREENCAST": "1"})
    view = support.page(True, net.onion_url(), timeout=120)
    case.addCleanup(view.close)
    on_page(view, lambda v: PAGE_HEADING in (v.evaluate("document.body.innerText") or ""), "the onion page")
    time.sleep(1.5)
    return shoot("windows-onion")


def main():
    if os.environ.get("QM_ISOLATED") != "1":
        sys.exit("windows.py: run through scripts/screenshots.sh --windows")
    work = support.start_module()
    net = Network(os.path.join(work, "net")).start()
    made = []
    try:
        net.wait_ready(180)
        support.start_broker()
        for shot in (lambda case: connecting(case), lambda case: onion(case, net)):
            case = Shots()
            try:
                made.append(shot(case))
            finally:
                case.doCleanups()
                shell.drive("wait-gone", check=False)
    finally:
        support.stop_broker()
        net.stop()
    for target in made:
        os.replace(target + ".new", target)
        print(os.path.relpath(target, ROOT))


if __name__ == "__main__":
    main()

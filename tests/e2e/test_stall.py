"""A Tor that cannot reach the network's directory authorities: the program
waits the real 150 s before it calls the connection stalled, and "Try again"
after the network came back bootstraps a fresh Tor to the onion page.

Slow by nature (the stall delay is real); its own module so it can be
selected on its own:

    tests/e2e/isolated.sh /usr/bin/python3 -m unittest -v test_stall     # from tests/e2e
"""

import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import test_flows as flows  # noqa: E402  (helpers only; its tests and network stay there)
from support import app, sni_watcher  # noqa: E402
from tornet import Network  # noqa: E402

STALL_DELAY = 150
WEB_BUTTON_DELAY = 20
BLOCKED = "Tor looks blocked on this network."

watcher = None
workdir = None


def setUpModule():
    global watcher, workdir
    app.require_isolation(None)
    workdir = tempfile.mkdtemp(prefix="qm-stall-net-")
    flows.net = Network(os.path.join(workdir, "net"))
    flows.net.start()
    flows.net.wait_ready(150)
    watcher = sni_watcher.Watcher().start()


def tearDownModule():
    if watcher:
        watcher.stop()
    if flows.net is not None:
        flows.net.stop()
    if workdir:
        shutil.rmtree(workdir, ignore_errors=True)


class Stall(unittest.TestCase):
    def test_unreachable_authorities_stall_after_150s_and_try_again_recovers(self):
        net = flows.net
        net.stop_authorities()
        try:
            with flows.new_program("stall") as program:
                started = time.monotonic()
                proc = program.start()
                program.wait_window("Tor on")
                line = flows.status_line(proc.pid)
                tors = app.wait_until(program.tor_pids, 15, what="the program's Tor")

                # Stuck: the page shows Tor's step, and after 20 s offers the normal web alone.
                app.wait_until(lambda: re.match(r"\d+% \u00b7 ", app.accessible_text(line)), 20,
                               what="a percentage on the page")
                web = flows.button(proc.pid, "Use the normal web instead", timeout=WEB_BUTTON_DELAY + 10)
                # Tor's own "Problem bootstrapping" warning below 15 % makes the page say
                # that Tor looks blocked, with the same button, at any moment; without
                # it the button waits for the page's 20 s.
                blocked_early = app.accessible_text(line) == BLOCKED
                if not blocked_early:
                    self.assertGreaterEqual(time.monotonic() - started, WEB_BUTTON_DELAY - 1)
                self.assertTrue(flows.showing(web))
                retry = [n for n, role, name in app.accessibles(proc.pid)
                         if role == "push button" and name == "Try again"]
                self.assertFalse(retry and flows.showing(retry[0]), '"Try again" shown without a failure')
                stuck = app.accessible_text(line)
                if stuck != BLOCKED:
                    self.assertRegex(stuck, r"^\d+% \u00b7 ")
                    self.assertLess(int(stuck.split("%")[0]), 100)
                program.screenshot("stall-waiting")

                texts = set()

                def stalled():
                    text = app.accessible_text(line)
                    texts.add(text)
                    return text == flows.STALL

                app.wait_until(stalled, STALL_DELAY + 40, interval=0.5, what="the stall text")
                stalled_after = time.monotonic() - started
                print(f"\nstall: texts before the stall {sorted(texts - {flows.STALL})}; "
                      f"stall text {stalled_after:.1f}s after the start", file=sys.stderr)
                # The watcher starts with Tor, a moment after the program.
                self.assertGreaterEqual(stalled_after, STALL_DELAY)
                self.assertFalse(any(t.startswith("Tor stopped") for t in texts), texts)
                self.assertEqual(program.tor_pids(), tors, "Tor should still be running, stuck")
                retry = flows.button(proc.pid, "Try again")
                self.assertTrue(flows.showing(retry) and flows.showing(web))
                box = flows.extents(line)
                app.wait_until(lambda: flows.error_coloured(program.screenshot("stall-stalled"), box), 15,
                               interval=0.5, what="the stall text in the error colour")

                net.start_authorities()
                since = time.time()
                pressed = time.monotonic()
                app.press(retry)
                self.assertEqual(proc.wait(timeout=20), 0)
                self.assertEqual(program.read_settings(), '{"tor":true}')
                for pid in tors:
                    self.assertFalse(app.pid_alive(pid), "the stuck Tor outlived the relaunch")
                pid = flows.only_instance(program, not_pid=proc.pid)
                flows.wait_onion_page(pid, since, timeout=120)
                print(f"stall: onion page {time.monotonic() - pressed:.1f}s after \"Try again\"", file=sys.stderr)
                flows.screenshot_page(program, "stall-recovered", "Tor on")
        finally:
            net.start_authorities()  # a no-op when they already run


if __name__ == "__main__":
    unittest.main()

"""Tor starts as soon as the single-instance lock is held, before the display
is opened and the window is built. Every start that fails after that point
still ends that Tor before the program's exit status is known: the window
cannot be made, the display cannot be opened, the start is a second one.
The program's own timeline (QM_TIMELINE) shows how far Tor had come.
"""

import os
import tempfile
import time
import unittest

from support import app

TOR_FIXTURE = '{"tor": true}\n'


def setUpModule():
    app.require_isolation(None)


def start_with_timeline(program):
    """Starts program and waits for its end: (status, standard error, the
    timeline's event names in order)."""
    timeline = tempfile.mktemp(prefix="qm-timeline-")
    program.env["QM_TIMELINE"] = timeline
    try:
        proc = program.start()
        status = proc.wait(timeout=60)
        err = proc.stderr.read().decode(errors="replace")
        proc.stderr.close()
        with open(timeline, encoding="utf-8", errors="replace") as f:
            seen = [line.rstrip("\n").split(" ", 2)[2] for line in f if line.startswith("qm-timeline ")]
    finally:
        del program.env["QM_TIMELINE"]
        if os.path.exists(timeline):
            os.unlink(timeline)
    return status, err, seen


def no_display(program):
    program.env["DISPLAY"] = ":97"  # no X server there
    program.env.pop("WAYLAND_DISPLAY", None)


class EarlyTorFailureTest(unittest.TestCase):
    def test_a_tor_started_early_is_ended_when_the_start_fails(self):
        # (case, how the start is broken, its exit status, the line it prints)
        cases = [
            ("the window cannot be made", app.use_non_utf8_home, 1, "Failed to setup app: "),
            ("the display cannot be opened", no_display, 101, "error while building Quillmere desktop app: "),
        ]
        for name, breaks, status_wanted, line_wanted in cases:
            with self.subTest(case=name), app.Program("early") as program:
                breaks(program)
                program.store_settings(TOR_FIXTURE)
                status, err, seen = start_with_timeline(program)
                self.assertEqual(status, status_wanted, err)
                self.assertEqual(len([l for l in err.splitlines() if l.startswith(line_wanted)]), 1, err)
                self.assertIn("tor spawned", seen, "Tor was not started before the failure")
                # Gone as soon as the program's status is known, not some time later.
                self.assertEqual(program.tor_pids(), [])
                self.assertEqual(program.program_pids(), [])

    def test_a_second_start_starts_no_tor_and_leaves_the_first_ones_alone(self):
        with app.Program("early-second") as program:
            program.store_settings(TOR_FIXTURE)
            first = program.start()
            program.wait_window("\u00b7 Tor on")
            tor = app.wait_until(program.tor_pids, 30, what="the first instance's Tor")
            status, err, seen = start_with_timeline(program)
            self.assertEqual(status, 0, err)
            self.assertNotIn("tor launch", seen, "the second start began a Tor of its own")
            time.sleep(0.5)
            self.assertIsNone(first.poll(), "the first instance ended")
            self.assertEqual(program.tor_pids(), tor, "the first instance's Tor did not stay alone")
            first.stderr.close()


if __name__ == "__main__":
    unittest.main()

"""A soak of the real program: many cycles of a switch, Quit, SIGTERM,
kill -9 and a second start, one home throughout, and after every cycle:
exactly one instance or none, no Tor whose program is gone, and the
settings file in its written form, private, with the mode that runs.

Then (--measure N) one long-lived instance: N rounds of the window menu's
current-mode item (which changes nothing but the marks) and of the tray
menu as a panel opens it, with its descriptors and memory read as it goes.

Not a unit test (scripts/soak.sh runs it); inside tests/e2e/isolated.sh:

    python3 soak.py --cycles 900 --tor fake --measure 200
    python3 soak.py --cycles 100 --tor real

--tor fake runs a copy of the program whose Tor is the bridge tests'
stand-in (it says it bootstraps and serves SOCKS to loopback); --tor real
runs the test build's own Tor on the private loopback network (tornet).
"""

import argparse
import contextlib
import json
import os
import random
import shutil
import signal
import stat
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import app, atspi, diag, sni_watcher  # noqa: E402

WORD = {"tor": "Tor on", "web": "Normal web"}
WRITTEN = {"tor": '{"tor":true}', "web": '{"tor":false}'}
OTHER = {"tor": "web", "web": "tor"}
CHECK = {"tor": "Tor on", "web": "Tor off (normal web)"}
MENU = {"tor": "Connection: Tor ON", "web": "Connection: Tor OFF"}
ACTIONS = ("switch", "quit", "term", "kill", "second")
HERE = os.path.dirname(os.path.abspath(__file__))


class CycleFailure(AssertionError):
    pass


def fake_tor_tree(workdir):
    """A copy of the program whose resource folder holds the stand-in Tor."""
    tree = os.path.join(workdir, "tree")
    os.makedirs(os.path.join(tree, "bin"))
    tor_dir = os.path.join(tree, "share", "quillmere-desktop", "tor")
    os.makedirs(tor_dir)
    binary = os.path.join(tree, "bin", "quillmere-desktop")
    shutil.copy2(app.BINARY, binary)
    shutil.copy2(os.path.join(HERE, "fixtures", "bridge", "fake_socks_tor.py"), os.path.join(tor_dir, "tor"))
    return binary


class Soak:
    def __init__(self, program, log, stderr):
        self.program = program
        self.log = log
        self.stderr = stderr  # where every instance's standard output and error go
        self.pid = None      # the running instance, or None
        self.child = None    # our Popen of it, when we started it (a relaunched one is not ours)
        self.mode = "tor"
        self.counts = {a: 0 for a in ACTIONS}
        self.most_instances = 0
        self.orphans = 0

    def note(self, text):
        print(text, file=self.log, flush=True)

    # -- the running instance
    def tors(self):
        return app.pids_running_from(os.path.join(self.program.data_dir, "tor-bin"))

    def instances(self):
        pids = self.program.program_pids()
        self.most_instances = max(self.most_instances, len(pids))
        return pids

    def wait_up(self, pid, mode):
        """The instance pid shows its window in mode and registers its tray item."""
        self.program.wait_window("\u00b7 " + WORD[mode])
        try:
            item = sni_watcher.wait_item(pid)
        except AssertionError as error:
            raise CycleFailure(str(error)) from None
        if mode == "tor":
            app.wait_until(self.tors, 30, what="Tor")
        self.pid, self.mode = pid, mode
        return item

    def start(self):
        self.child = self.program.start(stdout=self.stderr, stderr=self.stderr)
        self.wait_up(self.child.pid, self.mode)

    def reap(self):
        """Forgets our children that have ended (and their error pipes)."""
        for proc in [p for p in self.program.procs if p.poll() is not None]:
            if proc.stderr:
                proc.stderr.close()
            self.program.procs.remove(proc)

    def gone(self, what):
        """The instance has ended (with its Tor); our child is reaped."""
        pid = self.pid
        if self.child is not None and self.child.pid == pid:
            status = self.child.wait(timeout=30)
            if what in ("switch", "quit") and status != 0:
                raise CycleFailure(f"{what}: the instance ended with {status}")
        app.wait_until(lambda: not app.pid_alive(pid), 30, what=f"the instance {pid} to end")
        self.pid = self.child = None
        self.reap()

    # -- the actions
    def act(self, action):
        item = sni_watcher.wait_item(self.pid)
        self.counts[action] += 1
        if action == "switch":
            old = self.pid
            item.click("Connect through Tor")
            self.gone(action)
            new = app.wait_until(lambda: [p for p in self.instances() if p != old] or None, 30,
                                 what="the relaunched instance")
            if len(new) != 1:
                raise CycleFailure(f"switch: instances {new}")
            self.wait_up(new[0], OTHER[self.mode])
        elif action == "quit":
            item.click("Quit")
            self.gone(action)
        elif action in ("term", "kill"):
            os.kill(self.pid, signal.SIGTERM if action == "term" else signal.SIGKILL)
            self.gone(action)
        elif action == "second":
            second = self.program.start(stdout=self.stderr, stderr=self.stderr)
            status = second.wait(timeout=30)
            self.reap()
            if status != 0:
                raise CycleFailure(f"second start ended with {status}")
            sni_watcher.wait_item(self.pid)

    # -- what holds after every cycle
    def check(self, cycle, action):
        pids = self.instances()
        expected = [self.pid] if self.pid else []
        if pids != expected:
            raise CycleFailure(f"instances {pids}, expected {expected}")

        def orphaned():
            return [t for t in self.tors() if not (self.pid and is_child_of(t, self.pid))]
        left = orphaned()
        if left:
            # kill -9's parent-death signal is immediate, but the kernel
            # reaps on its own time: give it a moment before counting.
            with contextlib.suppress(AssertionError):
                app.wait_until(lambda: not orphaned(), 10, what="Tor to end")
            left = orphaned()
            if left:
                self.orphans += len(left)
                raise CycleFailure(f"Tor left without its program: {[diag.describe(p) for p in left]}")
        if self.pid and self.mode == "tor" and not self.tors():
            raise CycleFailure("Tor mode runs without its Tor")
        text = self.program.read_settings()
        if text != WRITTEN[self.mode]:
            raise CycleFailure(f"settings {text!r}, mode {self.mode}")
        mode = stat.S_IMODE(os.stat(self.program.settings_file).st_mode)
        if mode != 0o600:
            raise CycleFailure(f"settings file mode {mode:o}")

    def run(self, cycles, rng):
        failures = 0
        started = time.monotonic()
        for cycle in range(1, cycles + 1):
            action = "start"
            try:
                if self.pid is None:
                    self.start()
                action = rng.choice(ACTIONS)
                self.act(action)
                self.check(cycle, action)
            except (CycleFailure, AssertionError) as error:
                failures += 1
                self.note(f"cycle {cycle} {action}: FAILED: {error}")
                if self.pid and app.pid_alive(self.pid):
                    self.note(f"  stacks: {diag.record(self.pid, 'soak', app.ARTIFACTS)}")
                self.recover()
            if cycle % 50 == 0:
                self.note(f"cycle {cycle}: {time.monotonic() - started:.0f} s, actions {self.counts}, "
                          f"failures {failures}")
        return failures

    def recover(self):
        """After a failure: nothing of ours runs, the next cycle starts afresh."""
        for pid in self.instances() + self.tors():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        for proc in self.program.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        self.reap()
        self.pid = self.child = None
        with contextlib.suppress(OSError):
            self.mode = "web" if self.program.read_settings() == WRITTEN["web"] else "tor"


def is_child_of(pid, parent):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().split(") ")[-1].split()[1]) == parent
    except OSError:
        return False


def usage(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return len(os.listdir(f"/proc/{pid}/fd")), rss


def descriptor_kinds(pid):
    """How many descriptors of each kind a process holds: "socket", "pipe",
    "anon_inode:[eventfd]", or the file's path."""
    kinds = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            kind = target.split(":[", 1)[0] if target.startswith(("socket:", "pipe:")) else target
            kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


def measure(soak, rounds):
    """rounds of the current-mode item in the window menu and the tray menu
    opened and read; descriptors and resident memory every tenth round."""
    if soak.pid is None:
        soak.start()
    pid, mode = soak.pid, soak.mode
    bar = atspi.MenuBar(pid)
    item = sni_watcher.wait_item(pid)
    marks = {"Tor on": mode == "tor", "Tor off (normal web)": mode == "web"}
    series = []
    first_kinds = descriptor_kinds(pid)
    for n in range(rounds + 1):
        if n % 10 == 0:
            time.sleep(0.5)  # let the round's work settle before reading
            series.append((n, *usage(pid)))
        if n == rounds:
            break
        if not bar.entry(MENU[mode], CHECK[mode]).click():
            raise CycleFailure("the window menu's item did not run")
        app.wait_until(lambda: {e.name: e.checked for e in bar.entries(MENU[mode])
                                if e.role == "check menu item"} == marks, 10, what="the marks back")
        item.layout()
        menu = item.menu_path()
        sni_watcher._call(item.bus_name, menu, sni_watcher.MENU_INTERFACE, "AboutToShow",
                          sni_watcher.GLib.Variant("(i)", (0,)), "(b)")
        if item.entry("Connect through Tor")["toggle-state"] != (1 if mode == "tor" else 0):
            raise CycleFailure("the tray's mark changed")
    last_kinds = descriptor_kinds(pid)
    changed = {k: (first_kinds.get(k, 0), last_kinds.get(k, 0)) for k in set(first_kinds) | set(last_kinds)
               if first_kinds.get(k, 0) != last_kinds.get(k, 0)}
    soak.note(f"descriptors that changed over the rounds (first, last): {changed}")
    if soak.instances() != [pid]:
        raise CycleFailure("the instance changed while measured")
    if soak.program.read_settings() != WRITTEN[mode]:
        raise CycleFailure("the settings file was written")
    return series


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--tor", choices=("fake", "real"), default="fake")
    parser.add_argument("--measure", type=int, default=0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--log", default="-")
    options = parser.parse_args()
    app.require_isolation(None)
    log = sys.stdout if options.log == "-" else open(options.log, "a")
    workdir = tempfile.mkdtemp(prefix="qm-soak-")
    net = None
    server = app.PublicServer()
    watcher = sni_watcher.Watcher().start()
    try:
        if options.tor == "fake":
            app.BINARY = fake_tor_tree(workdir)
            torrc = "DisableNetwork 1\n"  # the stand-in reads none; a real Tor would be confined
        else:
            from tornet import Network
            net = Network(os.path.join(workdir, "net"))
            net.start()
            net.wait_ready(150)
            torrc = net.client_torrc()
        program = app.Program("soak")
        program.env = atspi.accessible_env(program.env)
        program.confine_tor(torrc)
        program.store_settings(WRITTEN["tor"])
        os.chmod(program.settings_file, 0o600)  # as the program writes it
        # Every instance's own account, GLib's debug messages included (each
        # names its pid), goes to one file beside the log.
        program.env["G_MESSAGES_DEBUG"] = "all"
        stderr = open(options.log + ".stderr" if options.log != "-" else os.devnull, "ab")
        soak = Soak(program, log, stderr)
        started = time.monotonic()
        print(f"== {options.cycles} cycles, {options.tor} Tor, seed {options.seed}", file=log, flush=True)
        failures = soak.run(options.cycles, random.Random(options.seed))
        summary = dict(cycles=options.cycles, tor=options.tor, seconds=round(time.monotonic() - started),
                       actions=soak.counts, failures=failures, most_instances=soak.most_instances,
                       orphaned_tor=soak.orphans)
        if options.measure:
            summary["measure"] = [dict(round=n, fds=fds, rss_kib=rss) for n, fds, rss in
                                  measure(soak, options.measure)]
        print(json.dumps(summary), file=log, flush=True)
        soak.recover()
        program.stop()
        return 1 if failures else 0
    finally:
        watcher.stop()
        server.close()
        if net is not None:
            net.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

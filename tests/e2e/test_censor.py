"""Tor mode behind a censor, on the private network with an obfs4 bridge.

The network's nodes run as uid 65534; the program (and its Tor) run as us,
and a censor refuses our uid every port of the network's relays and
authorities, but not the bridge's obfs4 port (ip rules by uid, in this
test's own network namespace). Then: with no bridge the page says Tor looks
blocked within the early window, and its bridge panel connects through the
built-in obfs4 bridge (the test build's built-in bridges are this network's
bridge); a wrong cert= is a failure, not a hang; a line with errors is
refused and no Tor is started; a Tor killed after 100 % shows its notice,
and "Reconnect" reaches the onion page again; Snowflake's client, given a
stand-in broker that refuses it, says so. Figures go to standard error,
nothing asserts speed.
"""

import contextlib
import http.server
import json
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import app, atspi  # noqa: E402
from tornet import PAGE_HEADING, Censor, Network  # noqa: E402

NOBODY = 65534
BLOCKED = "Tor looks blocked on this network."
BRIDGE_FAILED = "Tor could not connect through the bridge."

net = None
workdir = None
censor = None
figures = {}


def setUpModule():
    global net, workdir, censor
    app.require_isolation(None)
    workdir = tempfile.mkdtemp(prefix="qm-censor-net-")
    os.chmod(workdir, 0o755)  # the nodes' uid walks through it
    net = Network(os.path.join(workdir, "net"), bridge=True, node_user=NOBODY)
    started = time.monotonic()
    net.start()
    net.wait_ready(150)
    line = net.bridge_line(60)
    builtin = open(os.path.join(os.path.dirname(app.BINARY), "..", "share", "quillmere-desktop",
                                "bridges.txt")).read()
    if line not in builtin:
        raise AssertionError(f"the test build's built-in bridges are not this network's bridge ({line})")
    print(f"\ncensor: network with bridge ready after {time.monotonic() - started:.1f}s", file=sys.stderr)
    censor = Censor(os.getuid(), net.guarded_ports())
    censor.install()


def tearDownModule():
    if censor is not None:
        with contextlib.suppress(Exception):
            censor.lift()
    if net is not None:
        with contextlib.suppress(Exception):
            net.stop()
    if workdir:
        shutil.rmtree(workdir, ignore_errors=True)
    if figures:
        print("censor figures: " + ", ".join(f"{k} {v:.1f}s" for k, v in figures.items()), file=sys.stderr)


def new_program(name, settings):
    program = app.Program(name)
    program.env = atspi.accessible_env(program.env)
    program.confine_tor(net.client_torrc())
    program.store_settings(settings)
    return program


def start(program):
    """Starts the program and waits for its window, as the other flows do:
    its page's accessible objects come a while after that on a busy machine."""
    proc = program.start()
    program.wait_window("Tor on", timeout=60)
    return proc


def status_line(pid, timeout=30):
    return app.find_accessible(lambda node, role, name: role == "status bar", timeout, pid=pid,
                               what="the connecting page's status line")


def button(pid, name, timeout=10):
    return app.find_accessible(lambda node, role, name_: role == "push button" and name_ == name, timeout,
                               pid=pid, what=f"the button {name!r}")


def wait_text(line, predicate, timeout, what):
    return app.wait_until(lambda: (t := app.accessible_text(line)) and predicate(t) and t, timeout,
                          interval=0.1, what=what)


def wait_onion_page(pid, since, timeout=60):
    request = net.web.wait_for(lambda r: r.path == "/app" and r.time >= since
                               and r.header("Host") == net.onion_host, timeout)
    if request is None:
        raise AssertionError(f"no GET /app for {net.onion_host} within {timeout}s")
    app.find_accessible(lambda node, role, name: role == "heading" and name == PAGE_HEADING, 30, pid=pid,
                        what="the onion page's heading")
    return request


def only_instance(program, not_pid, timeout=30):
    def one():
        pids = [p for p in program.program_pids() if p != not_pid]
        return pids[0] if len(pids) == 1 else None
    return app.wait_until(one, timeout, interval=0.1, what="one running instance")


def tor_pid(program):
    """The program's Tor (its transport program runs from tor-bin too)."""
    def find():
        tors = [p for p in program.tor_pids() if os.path.basename(os.readlink(f"/proc/{p}/exe")) == "tor"]
        return tors[0] if len(tors) == 1 else None
    return app.wait_until(find, 20, what="the program's one Tor")


def tor_command_line(program):
    """The command line of the program's one Tor. A Tor that is ending as it
    is read (the instance before a relaunch stopping its own) shows none:
    read again until the one Tor shows its own."""
    def read():
        try:
            with open(f"/proc/{tor_pid(program)}/cmdline", "rb") as f:
                return [a.decode() for a in f.read().split(b"\0") if a] or None
        except OSError:
            return None
    return app.wait_until(read, 20, what="the command line of the program's one Tor")


class Censored(unittest.TestCase):
    def test_a_blocked_start_says_so_early_and_the_panel_connects_through_the_builtin_bridge(self):
        with new_program("censor-blocked", '{"tor":true}') as program:
            started = time.monotonic()
            proc = start(program)
            line = status_line(proc.pid)
            wait_text(line, lambda t: t == BLOCKED, 40, what="the blocked text")
            figures["blocked start to 'looks blocked'"] = time.monotonic() - started
            self.assertGreaterEqual(time.monotonic() - started, 20, "before the early window")
            self.assertTrue(button(proc.pid, "Use the normal web instead"))
            program.screenshot("censor-looks-blocked")
            app.press(button(proc.pid, "Connect with a bridge"))
            save = button(proc.pid, "Save and connect")
            program.screenshot("censor-bridge-panel")
            since = time.time()
            app.press(save)
            self.assertEqual(proc.wait(timeout=20), 0)
            self.assertEqual(json.loads(program.read_settings()), {"tor": True, "bridges": "obfs4"})
            pid = only_instance(program, proc.pid)
            relaunched = time.monotonic()
            args = tor_command_line(program)
            self.assertIn("obfs4 exec ./obfs4proxy", args)
            self.assertEqual(args[args.index("--UseBridges") + 1], "1")
            self.assertEqual(args[args.index("--Bridge") + 1], net.bridge_line())
            wait_onion_page(pid, since)
            figures["relaunch to onion page through the bridge"] = time.monotonic() - relaunched

    def test_a_wrong_cert_is_a_failure_not_a_hang(self):
        good = net.bridge_line()
        cert = good.split("cert=")[1].split()[0]
        wrong = good.replace(cert, ("A" if cert[0] != "A" else "B") + cert[1:])
        with new_program("censor-wrong-cert", json.dumps({"tor": True, "bridges": [wrong]})) as program:
            started = time.monotonic()
            proc = start(program)
            line = status_line(proc.pid)
            wait_text(line, lambda t: t == BRIDGE_FAILED, 45, what="the bridge failure")
            print(f"censor: wrong cert= told after {time.monotonic() - started:.1f}s", file=sys.stderr)
            self.assertTrue(button(proc.pid, "Choose another bridge"))
            self.assertTrue(button(proc.pid, "Use the normal web instead"))

    def test_a_line_with_errors_is_refused_and_no_tor_is_started(self):
        no_port = net.bridge_line().replace("127.0.0.1:17443", "127.0.0.1")
        with new_program("censor-bad-line", json.dumps({"tor": True, "bridges": [no_port]})) as program:
            proc = start(program)
            line = status_line(proc.pid)
            text = wait_text(line, lambda t: t.startswith("None of your bridge lines"), 20, what="the refusal")
            self.assertIn("The address 127.0.0.1 has no port", text)
            time.sleep(1)
            self.assertEqual(program.tor_pids(), [], "a Tor was started without its bridges")
            self.assertTrue(button(proc.pid, "Choose another bridge"))

    def test_a_tor_killed_after_connecting_shows_the_notice_and_reconnect_reaches_the_onion_page(self):
        with new_program("censor-killed", '{"tor":true,"bridges":"obfs4"}') as program:
            since = time.time()
            proc = start(program)
            wait_onion_page(proc.pid, since)
            os.kill(tor_pid(program), signal.SIGKILL)
            line = status_line(proc.pid)
            wait_text(line, lambda t: t == "Tor stopped unexpectedly.", 15, what="the notice")
            reconnect = button(proc.pid, "Reconnect")
            program.screenshot("censor-tor-stopped")
            since = time.time()
            app.press(reconnect)
            self.assertEqual(proc.wait(timeout=20), 0)
            self.assertEqual(json.loads(program.read_settings()), {"tor": True, "bridges": "obfs4"})
            wait_onion_page(only_instance(program, proc.pid), since)

    def test_snowflake_says_its_broker_refuses_it(self):
        class Broker(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.send_response(503)
                self.end_headers()

            def log_message(self, *args):
                pass

        broker = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Broker)
        threading.Thread(target=broker.serve_forever, daemon=True).start()
        try:
            snowflake = (f"snowflake 127.0.0.1:1 {'2B280B23E1107BB62ABFC40DDCC8824814F80A72'} "
                         f"url=http://127.0.0.1:{broker.server_address[1]}/ fronts=front.example "
                         "ice=stun:127.0.0.1:3478")
            with new_program("censor-snowflake", json.dumps({"tor": True, "bridges": [snowflake]})) as program:
                proc = start(program)
                hint = app.find_accessible(
                    lambda node, role, name: "broker" in app.accessible_text(node) and role == "paragraph", 60,
                    pid=proc.pid, what="the broker hint")
                self.assertIn("Snowflake cannot reach its broker", app.accessible_text(hint))
        finally:
            broker.shutdown()

    def test_z_the_same_start_without_the_censor_and_without_a_bridge(self):
        censor.lift()
        try:
            with new_program("censor-open", '{"tor":true}') as program:
                started, since = time.monotonic(), time.time()
                proc = start(program)
                wait_onion_page(proc.pid, since)
                figures["open network, no bridge: start to onion page"] = time.monotonic() - started
        finally:
            censor.install()
        with new_program("censor-bridge-direct", '{"tor":true,"bridges":"obfs4"}') as program:
            started, since = time.monotonic(), time.time()
            proc = start(program)
            wait_onion_page(proc.pid, since)
            figures["censored, obfs4 bridge: start to onion page"] = time.monotonic() - started


if __name__ == "__main__":
    unittest.main()

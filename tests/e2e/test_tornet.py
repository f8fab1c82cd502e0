"""Self-test of the private Tor network harness (tornet).

Run from tests/e2e, inside the isolation wrapper:

    tests/e2e/isolated.sh /usr/bin/python3 -m unittest test_tornet

It brings up the network once, runs a client Tor with the desktop program's
exact command line against it, fetches the onion page through that client's
SOCKS port, stops and restarts the authorities, and finally checks that
stopping the network leaves none of its processes behind. Timings go to
standard error; nothing asserts speed.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from tornet import (  # noqa: E402
    APP_PATH,
    DONE_LINE,
    PAGE_HEADING,
    Network,
    OutputReader,
    ProcessGroup,
    UnconfinedTorError,
    check_confined,
    http_get,
    onion_host,
    pid_running,
    program_argv,
)
from tornet.ports import free_ports, port_open  # noqa: E402
from tornet.procs import TOR  # noqa: E402

TIMINGS: dict[str, float] = {}


def report(name: str, seconds: float) -> None:
    TIMINGS[name] = seconds
    print(f"tornet timing: {name}: {seconds:.2f} s", file=sys.stderr, flush=True)


def processes_naming(text: str) -> list[tuple[int, str]]:
    """Every process on the machine whose command line contains `text`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if text in cmd and pid_running(int(entry)):
            found.append((int(entry), cmd))
    return found


def start_program_tor(net: Network, data_dir: Path) -> tuple[list[str], int, OutputReader, object]:
    """A client Tor the way the desktop program starts it: the test writes
    DATA/torrc first, then Tor gets exactly the program's command line."""
    data_dir.mkdir(mode=0o700, parents=True)
    (data_dir / "torrc").write_text(net.client_torrc(), encoding="ascii")
    port = free_ports(1)[0]
    argv = [
        TOR,
        "--ignore-missing-torrc",
        "-f", f"{data_dir}/torrc",
        "--defaults-torrc", f"{data_dir}/torrc-defaults",
        "--SocksPort", f"127.0.0.1:{port}",
        "--DataDirectory", str(data_dir),
        "--ClientOnly", "1",
        "--AvoidDiskWrites", "1",
        "--Log", "notice stdout",
        "--__OwningControllerProcess", str(os.getpid()),
        "--LongLivedPorts", "21,22,706,1863,5050,5190,5222,5223,6523,6667,6697,8300,80",
    ]
    proc = net.group.start_tor("program-tor", argv, stdout=subprocess.PIPE)
    return argv, port, OutputReader(proc.popen.stdout, str(data_dir.parent / "program-tor.log")), proc


class ConfinementCheckTest(unittest.TestCase):
    """The gate in front of every Tor start refuses what could leave loopback."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="tornet-confine-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.group = ProcessGroup()
        self.addCleanup(self.group.stop)
        self.loopback_auth = ("DirAuthority auth0 orport=5000 no-v2 v3ident=" + "A" * 40 +
                              " 127.0.0.1:7000 " + "B" * 40)

    def argv_with(self, torrc: str | None, *extra: str) -> list[str]:
        data = self.tmp / uuid.uuid4().hex
        data.mkdir()
        if torrc is not None:
            (data / "torrc").write_text(torrc)
        return program_argv(data, 9, os.getpid()) + list(extra)

    def assert_refused(self, torrc: str | None, *extra: str) -> None:
        argv = self.argv_with(torrc, *extra)
        with self.assertRaises(UnconfinedTorError):
            self.group.start_tor("must-not-start", argv)
        self.assertEqual(self.group.pids(), [], "a refused Tor was started anyway")

    def test_refuses_unconfined_configurations(self):
        # The program's own command line with no torrc: Tor's built-in authorities.
        self.assert_refused(None)
        self.assert_refused("SocksPort 9050\n")
        self.assert_refused("TestingTorNetwork 1\n")  # custom network without authorities
        self.assert_refused(self.loopback_auth + "\n")  # no TestingTorNetwork
        self.assert_refused("TestingTorNetwork 1\nDirAuthority pub orport=443 no-v2 v3ident=" + "C" * 40 +
                            " 198.51.100.7:80 " + "D" * 40 + "\n" + self.loopback_auth + "\n")
        self.assert_refused("TestingTorNetwork 1\n" + self.loopback_auth + "\nFallbackDir 198.51.100.7:80 "
                            "orport=443 id=" + "E" * 40 + "\n")
        self.assert_refused("TestingTorNetwork 1\n" + self.loopback_auth + "\n%include /etc/tor/torrc\n")
        self.assert_refused("TestingTorNetwork 1\nDirAuth x 198.51.100.7:80 " + "F" * 40 + "\n" +
                            self.loopback_auth + "\n")
        self.assert_refused("TestingTorNetwork 1\n" + self.loopback_auth + "\n", "--TestingTorNetwork", "0")
        self.assert_refused("TestingTorNetwork 1\n" + self.loopback_auth + "\n", "--/DirAuthority", "")
        self.assert_refused("TestingTorNetwork 1\n" + self.loopback_auth + "\nSocks5Proxy 198.51.100.7:1080\n")
        self.assert_refused("DisableNetwork 1\n", "--DisableNetwork", "0")
        # Without -f Tor reads the system torrc.
        with self.assertRaises(UnconfinedTorError):
            check_confined([TOR, "--DisableNetwork", "1"])
        with self.assertRaises(ValueError):
            self.group.start("tor-by-the-back-door", [TOR, "--version"])
        self.assertEqual(self.group.pids(), [])

    def test_transports_only_the_shipped_programs_and_bridges_only_on_loopback(self):
        base = "TestingTorNetwork 1\n" + self.loopback_auth + "\nUseBridges 1\n"
        loopback_bridge = "Bridge obfs4 127.0.0.1:17443 " + "A" * 40 + " cert=x iat-mode=0\n"
        for plugin in ("ClientTransportPlugin obfs4 exec /usr/bin/meek-client\n",
                       "ClientTransportPlugin obfs4 socks5 198.51.100.7:1080\n",
                       "ClientTransportPlugin obfs4 exec /usr/bin/obfs4proxy -logLevel DEBUG\n",
                       "ClientTransportPlugin obfs4 exec\n",
                       "ServerTransportPlugin obfs4 exec /bin/sh\n"):
            with self.subTest(plugin):
                self.assert_refused(base + loopback_bridge + plugin)
        self.assert_refused(base + "ClientTransportPlugin obfs4 exec ./obfs4proxy\n"
                            "Bridge obfs4 198.51.100.7:443 " + "A" * 40 + " cert=x iat-mode=0\n")
        self.assert_refused(base + "ClientTransportPlugin obfs4 exec ./obfs4proxy\n")  # no bridge at all
        # The program's form, relative to its tor-bin, and the test bridge's server side.
        self.assertEqual(check_confined(self.argv_with(
            base + loopback_bridge + "ClientTransportPlugin obfs4 exec ./obfs4proxy\n"
            "ClientTransportPlugin snowflake exec ./snowflake-client\n")), "private network")
        self.assertEqual(check_confined(self.argv_with(
            "TestingTorNetwork 1\n" + self.loopback_auth + "\nBridgeRelay 1\n"
            "ServerTransportPlugin obfs4 exec /usr/bin/obfs4proxy\n")), "private network")

    def test_accepts_confined_configurations(self):
        # Positive controls, so the refusals above mean something.
        self.assertEqual(check_confined(self.argv_with("TestingTorNetwork 1\n" + self.loopback_auth + "\n")),
                         "private network")
        self.assertEqual(check_confined(self.argv_with("DisableNetwork 1\n")), "DisableNetwork")
        self.assertEqual(check_confined(self.argv_with("# confined\nTestingTorNetwork 1\n" + self.loopback_auth +
                                                       "  # a comment\n")), "private network")


class TorNetworkTest(unittest.TestCase):
    """One network for the class; the last test stops it."""

    net: Network

    @classmethod
    def setUpClass(cls):
        cls.workdir = Path(tempfile.mkdtemp(prefix="tornet-selftest-"))
        cls.net = Network(cls.workdir / "net")
        cls.addClassCleanup(cls.cleanup)
        t0 = time.monotonic()
        cls.net.start(timeout=120)
        cls.net.wait_ready(timeout=150)
        report("network start to ready", time.monotonic() - t0)
        for name, value in cls.net.timings.items():
            print(f"tornet timing: network {name}: {value:.2f} s", file=sys.stderr)
        cls.memory_mb = cls.net.memory_rss() / 2**20
        print(f"tornet memory: {cls.memory_mb:.0f} MiB resident for {len(cls.net.group.alive())} Tor processes",
              file=sys.stderr)

    @classmethod
    def cleanup(cls):
        cls.net.stop()
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def test_0_client_torrc_names_the_running_authorities(self):
        net = self.net
        lines = net.client_torrc().splitlines()
        self.assertEqual(lines[0], "TestingTorNetwork 1")
        self.assertEqual(len(lines), 1 + 3)
        for line, auth in zip(lines[1:], net.authorities):
            m = re.fullmatch(r"DirAuthority (\w+) orport=(\d+) no-v2 v3ident=([0-9A-F]{40}) "
                             r"127\.0\.0\.1:(\d+) ([0-9A-F]{40})", line)
            self.assertIsNotNone(m, line)
            name, orport, v3ident, dirport, fp = m.groups()
            self.assertEqual((name, int(orport), int(dirport)), (auth.name, auth.or_port, auth.dir_port))
            # What the running authority itself reports.
            self.assertEqual((auth.data_dir / "fingerprint").read_text().split(), [auth.name, fp])
            cert = (auth.data_dir / "keys" / "authority_certificate").read_text()
            self.assertIn(f"\nfingerprint {v3ident}\n", cert)
            self.assertTrue(port_open(auth.dir_port))
        self.assertEqual(len({n.or_port for n in net.relays} | {n.dir_port for n in net.relays}),
                         2 * len(net.relays), "two nodes share a port")

    def test_1_program_tor_bootstraps_and_fetches_the_onion_page(self):
        net = self.net
        self.assertEqual(net.onion_host, onion_host())
        self.assertTrue(net.onion_host.endswith(".onion") and len(net.onion_host) == 62)
        data = self.workdir / "program" / "tor-data"
        t0 = time.monotonic()
        argv, port, out, proc = start_program_tor(net, data)
        self.assertEqual(argv, program_argv(data, port, os.getpid()), "program_argv() drifted from the program")
        self.assertEqual(len(argv), 20)
        reached = out.wait_percent(100, timeout=90)
        self.assertTrue(reached, "no Bootstrapped 100% within 90 s:\n" + out.tail(30))
        report("client start to 100 %", out.progress[-1][2] - t0)

        percents = [p for p, _, _ in out.progress]
        self.assertEqual(percents[0], 0, percents)
        self.assertEqual(percents, sorted(set(percents)), f"bootstrap percentages do not rise: {percents}")
        self.assertEqual(percents[-1], 100)
        self.assertTrue(out.progress[-1][1].endswith(DONE_LINE), out.progress[-1][1])
        self.assertFalse([l for l in out.lines if "[err]" in l], "Tor printed [err] lines")
        self.assertTrue(proc.alive())
        self.assertTrue(port_open(port))

        token = uuid.uuid4().hex
        before = time.time()
        t1 = time.monotonic()
        resp = http_get(port, net.onion_host, APP_PATH, headers={"X-Selftest": token}, timeout=30)
        report("fetch of the onion page", time.monotonic() - t1)
        after = time.time()
        self.assertEqual(resp.status, 200)
        self.assertIn(f"<h1>{PAGE_HEADING}</h1>", resp.text)

        seen = [r for r in net.web.requests if r.header("X-Selftest") == token]
        self.assertEqual(len(seen), 1, "the web server did not record the request exactly once")
        req = seen[0]
        self.assertEqual((req.method, req.path), ("GET", APP_PATH))
        self.assertEqual(req.header("Host"), net.onion_host)
        self.assertEqual(req.client[0], "127.0.0.1")
        self.assertTrue(before <= req.time <= after)
        missing = http_get(port, net.onion_host, "/no-such-page", timeout=30)
        self.assertEqual(missing.status, 404)
        self.assertEqual(net.web.requests[-1].path, "/no-such-page")

    def test_2_authorities_stop_and_return(self):
        net = self.net
        old = [a.proc.pid for a in net.authorities]
        net.stop_authorities()
        for a, pid in zip(net.authorities, old):
            self.assertFalse(pid_running(pid), f"{a.name} still runs")
            self.assertFalse(port_open(a.dir_port), f"{a.name}'s DirPort still answers")
        client = net.start_client(self.workdir / "stalled" / "tor-data", name="stalled")
        # With no authority to talk to, a fresh client gets no further than 5 % (conn).
        self.assertFalse(client.output.wait_percent(10, timeout=8), client.output.tail())
        self.assertTrue(client.proc.alive())
        t0 = time.monotonic()
        net.start_authorities()
        for a, pid in zip(net.authorities, old):
            self.assertTrue(a.proc.alive())
            self.assertNotEqual(a.proc.pid, pid)
        client.wait_bootstrapped(timeout=120)
        report("stalled client: authorities back to 100 %", client.output.progress[-1][2] - t0)
        resp = net.fetch(client.socks_port, timeout=30)
        self.assertEqual(resp.status, 200)
        self.assertIn(PAGE_HEADING, resp.text)
        client.stop()

    def test_9_stop_leaves_no_process(self):
        net = self.net
        pids = net.pids()
        # Authorities, relays, onion service, tor-gencert, fingerprint runs, probes, clients.
        self.assertGreaterEqual(len(pids), 3 + len(net.relays) + 1 + 1 + 1)
        self.assertTrue(net.live_pids(), "nothing was running before stop")
        t0 = time.monotonic()
        net.stop()
        report("stop", time.monotonic() - t0)
        self.assertEqual([pid for pid in pids if pid_running(pid)], [])
        for p in net.group.procs:
            self.assertIsNotNone(p.popen.returncode, f"{p.name} was not reaped")
        self.assertEqual(processes_naming(str(self.workdir)), [])
        for a in net.relays:
            self.assertFalse(port_open(a.or_port), f"{a.name}'s ORPort still answers")


if __name__ == "__main__":
    unittest.main()

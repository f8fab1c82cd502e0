"""The pluggable transports of the Windows build under Wine: obfs4proxy.exe
and snowflake-client.exe speak the managed-proxy protocol as Tor starts
them; tor.exe, told to use an obfs4 bridge, starts obfs4proxy.exe and
reaches the bridge's address through it; and on the private loopback Tor
network (tests/e2e/tornet) tor.exe bootstraps through that network's obfs4
bridge alone and fetches the onion page. Nothing but loopback is touched,
and no Snowflake broker is contacted.

Run inside tests/e2e/isolated.sh, with QM_WINE, QM_WINEPREFIX (a prefix of
this test's own), QM_WINEPREFIX_BASE (the build's, copied once) and
QM_TOR_DIR (the build's resource tor folder) set.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import tornet
import tornet.ports
from support import transports
from tornet import confine
from wine_prefix import make_own_prefix

WINE = os.environ.get("QM_WINE", "")
PREFIX = os.environ.get("QM_WINEPREFIX", "")
TOR_DIR = os.environ.get("QM_TOR_DIR", "")
ENV = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
WINESERVER = os.path.join(os.path.dirname(os.path.realpath(WINE)), "wineserver") if WINE else ""
# Any 40-hex identity and a well-formed cert: the bridge here is a bare socket,
# which never gets as far as checking either.
FINGERPRINT = "0123456789ABCDEF0123456789ABCDEF01234567"
CERT = "A" * 70


def windows_path(path):
    """The path as Windows programs under Wine see it (drive Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def setUpModule():
    if not WINE or not PREFIX or not TOR_DIR:
        raise unittest.SkipTest("QM_WINE, QM_WINEPREFIX and QM_TOR_DIR are not set")
    if os.environ.get("QM_ISOLATED") != "1":
        raise unittest.SkipTest("run inside tests/e2e/isolated.sh")
    make_own_prefix(PREFIX, os.environ.get("QM_WINEPREFIX_BASE", ""), WINE, ENV)
    # Wine's own services start with the first program of a session and
    # would hold on to that program's output. So one server stays for the
    # whole module, and a throwaway program with no output of ours starts
    # the services first.
    subprocess.run([WINESERVER, "-p"], env=ENV, check=True)
    subprocess.run([WINE, "cmd.exe", "/c", "exit"], env=ENV, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, check=False)


def tearDownModule():
    subprocess.run([WINESERVER, "-k"], env=ENV, check=False)


class WineTor:
    """tor.exe under Wine, run in the folder it lies in (as the program runs
    it), its output read by a thread that owns the pipe."""

    def __init__(self, args):
        self.proc = subprocess.Popen([WINE, os.path.join(TOR_DIR, "tor.exe"), *args], env=ENV, cwd=TOR_DIR,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.bootstrapped = threading.Event()
        self.ended = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        with self.proc.stdout:
            for line in self.proc.stdout:
                self.lines.append(line)
                if "Bootstrapped 100%" in line:
                    self.bootstrapped.set()
        self.ended.set()

    @property
    def log(self):
        return "".join(self.lines)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.ended.wait(10)


class ManagedProxy(unittest.TestCase):
    def test_each_transport_answers_as_tor_expects(self):
        for program, transport in [("obfs4proxy.exe", "obfs4"), ("snowflake-client.exe", "snowflake")]:
            with self.subTest(program), tempfile.TemporaryDirectory(prefix="qm-pt-state-") as state:
                result = transports.handshake([WINE, os.path.join(TOR_DIR, program)], transport,
                                              windows_path(state), env=ENV, timeout=120)
                transports.assert_speaks_managed_proxy(self, result, transport)


class FakeBridge:
    """A listening socket on loopback that records what the first client sends."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.received = bytearray()
        self.connected = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            conn, _ = self.server.accept()
        except OSError:
            return
        self.connected.set()
        with conn:
            conn.settimeout(30)
            try:
                while len(self.received) < 64:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    self.received += chunk
            except OSError:
                pass

    def close(self):
        self.server.close()


class TorStartsTheTransport(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qm-pt-tor-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_tor_reaches_an_obfs4_bridge_through_obfs4proxy(self):
        bridge = FakeBridge()
        self.addCleanup(bridge.close)
        data = os.path.join(self.work, "tor-data")
        os.mkdir(data, 0o700)
        torrc = os.path.join(data, "torrc")
        defaults = os.path.join(data, "torrc-defaults")
        # A private network's client: its only authority and its bridge are on
        # loopback (nobody answers the authority; the bridge is ours).
        with open(torrc, "w", encoding="utf-8") as f:
            f.write("TestingTorNetwork 1\n"
                    "DirAuthority test0 orport=1 no-v2 v3ident=" + FINGERPRINT + " 127.0.0.1:2 " + FINGERPRINT + "\n"
                    "SocksPort 0\n"
                    "Log notice stdout\n"
                    "UseBridges 1\n"
                    f"Bridge obfs4 127.0.0.1:{bridge.port} {FINGERPRINT} cert={CERT} iat-mode=0\n")
        open(defaults, "w").close()
        obfs4proxy = os.path.join(TOR_DIR, "obfs4proxy.exe")
        # As the program names it: the bare file name, found beside tor.exe,
        # which also runs in that folder (Tor splits the option at spaces,
        # which a user's folder may hold).
        plugin = ["--ClientTransportPlugin", "obfs4 exec obfs4proxy.exe"]
        argv = ["-f", windows_path(torrc), "--defaults-torrc", windows_path(defaults),
                "--DataDirectory", windows_path(data)]
        confine.check_confined(["tor", "-f", torrc, "--defaults-torrc", defaults, "--DataDirectory", data, *plugin])
        self.assertTrue(os.path.isfile(obfs4proxy))

        tor = WineTor([*argv, *plugin])
        try:
            reached = bridge.connected.wait(120)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and len(bridge.received) < 64:
                time.sleep(0.1)
        finally:
            tor.stop()
        log = tor.log
        self.assertTrue(reached, "nothing connected to the bridge:\n" + log)
        self.assertRegex(log, r"Bootstrapped 2% \(conn_done_pt\)")
        # The client's first obfs4 message: its key's representative and
        # padding, never a Tor cell in the clear (a TLS record starts 0x16 0x03).
        self.assertGreaterEqual(len(bridge.received), 64, log)
        self.assertNotEqual(bytes(bridge.received[:2]), b"\x16\x03")
        self.assertIsNone(re.search(r"Managed proxy .* (terminated|failed)", log), log)


class TorExeThroughTheBridge(unittest.TestCase):
    """tor.exe under Wine on the private loopback network, with nothing but
    its obfs4 bridge (a relay of the network behind /usr/bin/obfs4proxy):
    100 % through obfs4proxy.exe, then the onion page through its SOCKS port."""

    @classmethod
    def setUpClass(cls):
        for program in ("tor", "tor-gencert", "obfs4proxy"):
            if not shutil.which(program):
                raise unittest.SkipTest(f"the private network needs Debian's {program}")
        cls.work = tempfile.mkdtemp(prefix="qm-pt-net-")
        cls.net = tornet.Network(os.path.join(cls.work, "net"), bridge=True)
        try:
            cls.net.start()
            cls.net.wait_ready(240)
        except BaseException:
            cls.net.stop()
            shutil.rmtree(cls.work, True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.net.stop()
        shutil.rmtree(cls.work, True)

    def test_bootstraps_through_the_obfs4_bridge_and_fetches_the_onion_page(self):
        data = os.path.join(self.work, "tor-data")
        os.mkdir(data, 0o700)
        torrc = os.path.join(data, "torrc")
        defaults = os.path.join(data, "torrc-defaults")
        bridge = self.net.bridge_line()
        with open(torrc, "w", encoding="utf-8") as f:
            f.write(self.net.client_torrc() + "Log notice stdout\nUseBridges 1\nBridge " + bridge + "\n")
        open(defaults, "w").close()
        port = tornet.ports.free_ports(1)[0]
        options = ["--SocksPort", f"127.0.0.1:{port}", "--ClientTransportPlugin", "obfs4 exec obfs4proxy.exe"]
        confine.check_confined(["tor", "-f", torrc, "--defaults-torrc", defaults, "--DataDirectory", data, *options])

        started = time.monotonic()
        tor = WineTor(["-f", windows_path(torrc), "--defaults-torrc", windows_path(defaults),
                       "--DataDirectory", windows_path(data), *options])
        try:
            self.assertTrue(tor.bootstrapped.wait(180), tor.log)
            bootstrapped = time.monotonic() - started
            page = self.net.fetch(port, timeout=60)
            fetched = time.monotonic() - started
        finally:
            tor.stop()
        log = tor.log
        self.assertIn(tornet.PAGE_HEADING, page.text, log)
        # The only first hop was the bridge, reached through obfs4proxy.exe.
        fingerprint = bridge.split()[2]
        self.assertRegex(log, r"Bootstrapped \d+% \(conn_done_pt\)")
        self.assertRegex(log, r"new bridge descriptor .*" + fingerprint, log)
        self.assertIsNone(re.search(r"Managed proxy .* (terminated|failed)", log), log)
        print(f"tor.exe under Wine: 100 % after {bootstrapped:.1f} s, the onion page after {fetched:.1f} s")


if __name__ == "__main__":
    unittest.main()

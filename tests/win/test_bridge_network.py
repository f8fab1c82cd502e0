"""tor.exe and obfs4proxy.exe of the Windows build under Wine, through the
private network's obfs4 bridge behind a censor, to the onion page: what the
Windows program's Tor does with the built-in obfs4 bridge, short of the
WebView2 window (which needs a Windows machine with the runtime).

The network's nodes run as uid 65534, and the censor refuses our uid (Wine
and its programs run as us) every port of the network's relays and
authorities, not the bridge's. tor.exe gets the program's bridge arguments
as the launch builds them on Windows: the transport named relative to
tor-bin, its working folder. Run inside tests/e2e/isolated.sh with QM_WINE,
QM_WINEPREFIX (a prefix of this test's own), QM_WINEPREFIX_BASE and
QM_TOR_DIR (the build's resource tor folder) set.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from tornet import Censor, Network, check_confined
from tornet.ports import free_ports
from tornet.procs import TOR
from wine_prefix import make_own_prefix

WINE = os.environ.get("QM_WINE", "")
PREFIX = os.environ.get("QM_WINEPREFIX", "")
TOR_DIR = os.environ.get("QM_TOR_DIR", "")
ENV = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
NOBODY = 65534


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class BridgeUnderWine(unittest.TestCase):
    def setUp(self):
        if not WINE or not PREFIX or not TOR_DIR:
            raise unittest.SkipTest("QM_WINE, QM_WINEPREFIX and QM_TOR_DIR are not set")
        if os.environ.get("QM_ISOLATED") != "1":
            raise unittest.SkipTest("run inside tests/e2e/isolated.sh")
        for program in ("tor.exe", "obfs4proxy.exe"):
            if not os.path.exists(os.path.join(TOR_DIR, program)):
                raise unittest.SkipTest(f"{program} was not built")
        make_own_prefix(PREFIX, os.environ.get("QM_WINEPREFIX_BASE", ""), WINE, ENV)
        subprocess.run([WINE, "cmd.exe", "/c", "exit"], env=ENV, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, check=False)

    def test_tor_exe_reaches_the_onion_page_through_obfs4proxy_exe_behind_the_censor(self):
        work = tempfile.mkdtemp(prefix="qm-win-bridge-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)  # the nodes' uid walks through it
        net = Network(os.path.join(work, "net"), bridge=True, node_user=NOBODY)
        self.addCleanup(net.stop)
        net.start()
        net.wait_ready(150)
        censor = Censor(os.getuid(), net.guarded_ports())
        censor.install()
        self.addCleanup(censor.lift)

        tor_bin = os.path.join(work, "tor-bin")
        shutil.copytree(TOR_DIR, tor_bin)
        data = os.path.join(work, "tor-data")
        os.makedirs(data, mode=0o700)
        torrc = os.path.join(data, "torrc")
        with open(torrc, "w") as out:
            out.write(net.client_torrc())
        port = free_ports(1)[0]
        bridges = ["--UseBridges", "1", "--ClientTransportPlugin", "obfs4 exec obfs4proxy.exe",
                   "--Bridge", net.bridge_line()]
        # The gate sees the same configuration under its Linux paths.
        check_confined([TOR, "--ignore-missing-torrc", "-f", torrc, "--defaults-torrc",
                        os.path.join(data, "torrc-defaults"), "--SocksPort", f"127.0.0.1:{port}", *bridges])
        argv = [WINE, os.path.join(tor_bin, "tor.exe"), "--ignore-missing-torrc", "-f", windows_path(torrc),
                "--defaults-torrc", windows_path(os.path.join(data, "torrc-defaults")),
                "--SocksPort", f"127.0.0.1:{port}", "--DataDirectory", windows_path(data), "--ClientOnly", "1",
                "--Log", "notice stdout", *bridges]
        started = time.monotonic()
        tor = subprocess.Popen(argv, cwd=tor_bin, env=ENV, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: (tor.kill(), tor.wait()))
        seen = []
        for line in tor.stdout:
            seen.append(line.rstrip())
            if "Bootstrapped 100%" in line or time.monotonic() - started > 120:
                break
        bootstrapped = time.monotonic() - started
        self.assertTrue(any("Bootstrapped 100%" in line for line in seen), "\n".join(seen[-15:]))
        self.assertTrue(any("(conn_done_pt)" in line for line in seen), "not through the transport")
        response = net.fetch(port, "/app", timeout=30)
        self.assertEqual(response.status, 200)
        print(f"\nwin bridge: tor.exe start to 100 % through obfs4proxy.exe {bootstrapped:.1f}s, "
              f"onion page {time.monotonic() - started:.1f}s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()

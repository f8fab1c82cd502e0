"""A private Tor network on 127.0.0.1 with one onion service in front of a
loopback web server.

Nodes: three directory authorities (fresh keys per run), further relays up to
`relays` in all (authorities count, seven by default), every relay voted
Guard, the non-authority relays voted HSDir; one onion service Tor with the
fixed key of tests/fixtures/onion; the web server.

Start order (the one with which the service publishes reliably):
  1. authority keys and every relay's fingerprint, offline;
  2. authorities and relays together, the first vote timed for about 12 s
     after launch;
  3. once a consensus lists every relay: SIGHUP to the relays;
  4. once every relay's DirPort serves that consensus and all
     microdescriptors: the onion service's Tor.
`wait_ready` then proves the service from outside: a fresh client Tor with
`client_torrc()` reaches 100 % and fetches /app through its SOCKS port.
"""

from __future__ import annotations

import contextlib
import http.client
import json
import os
import re
import shutil
import signal
import threading
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path

from . import fixture
from .client import ClientTor
from .ports import free_ports, port_open
from .procs import TOR, Proc, ProcessGroup, pid_running
from .socks import HttpResponse, http_get
from .webserver import APP_PATH, PAGE_HEADING, WebService

TOR_GENCERT = "/usr/bin/tor-gencert"
PROBE_HEADER = "X-Tornet-Probe"

# Options on every node of the network.
COMMON_OPTIONS = """\
TestingTorNetwork 1
AssumeReachable 1
TestingDirAuthVoteGuard *
TestingDirAuthVoteExit *
TestingMinExitFlagThreshold 0
V3AuthNIntervalsValid 2
NumCPUs 1
MaxConsensusAgeForDiffs 5 minutes
ShutdownWaitLength 0
PathsNeededToBuildCircuits 0.25
UseDefaultFallbackDirs 0
SafeLogging 0
"""

RELAY_OPTIONS = """\
SocksPort 0
Address 127.0.0.1
AddressDisableIPv6 1
ExitRelay 0
ExitPolicy reject *:*
ContactInfo tornet test relay
"""

AUTHORITY_OPTIONS = """\
AuthoritativeDirectory 1
V3AuthoritativeDirectory 1
TestingV3AuthInitialVotingInterval 20
TestingV3AuthInitialVoteDelay 2
TestingV3AuthInitialDistDelay 2
V3AuthVotingInterval 60
V3AuthVoteDelay 2
V3AuthDistDelay 2
AuthDirFastGuarantee 1
AuthDirVoteStableGuaranteeMinUptime 0
AuthDirVoteStableGuaranteeMTBF 0
"""

ONION_OPTIONS = """\
FetchDirInfoEarly 1
FetchDirInfoExtraEarly 1
"""
# Why the authorities are kept out of the onion service's way: a test that
# stops and restarts them (a stall) would otherwise take the service down
# with them. Their HSDir caches live in memory and come back empty, and intro
# points on them fail; the service then runs out of intro point candidates in
# a small network and stays unreachable long after the authorities return. So
# only the other relays are HSDirs, and the service's Tor builds its circuits
# (guards, intro points) through the other relays only (ExcludeNodes, with
# StrictNodes 0 still letting it fetch directory data from the authorities).


# Every relay is "measured" at the same bandwidth (kilobytes/s) in a file the
# authorities vote from. Without it a relay's weight is its observed
# bandwidth, 0 for all but a relay or two that carried a few bytes; a relay
# with weight 1 among weights 0 then wins every weighted pick, so clients
# choose it as guard and as last hop of the same circuit, which fails, and a
# fresh client sat at 95 % for a minute. Equal measured weights also give
# every relay Fast and Guard from the first consensus on.
MEASURED_BANDWIDTH = 1000

# The bridge relay (Network(bridge=True)): its obfs4 port is fixed and its
# keys come from tests/fixtures/bridge, so its line is the one the test
# build ships as its built-in bridges (tests/fixtures/bridge/bridges.txt).
BRIDGE_OBFS4_PORT = 17443
BRIDGE_FIXTURE = Path(__file__).resolve().parents[2] / "fixtures" / "bridge"
BRIDGE_OPTIONS = f"""\
SocksPort 0
BridgeRelay 1
PublishServerDescriptor 0
Address 127.0.0.1
AddressDisableIPv6 1
ExitRelay 0
ExitPolicy reject *:*
ServerTransportPlugin obfs4 exec /usr/bin/obfs4proxy
ServerTransportListenAddr obfs4 127.0.0.1:{BRIDGE_OBFS4_PORT}
ExtORPort auto
ContactInfo tornet test bridge
"""

FIRST_CONSENSUS_AFTER = 12  # seconds after launch
INITIAL_INTERVAL = 20


class NetworkError(RuntimeError):
    pass


@dataclass
class Node:
    name: str
    kind: str  # "authority", "relay", "bridge" or "onion"
    data_dir: Path
    or_port: int = 0
    dir_port: int = 0
    socks_port: int = 0
    fingerprint: str = ""  # RSA identity, 40 hex digits
    v3ident: str = ""  # authority's v3 identity, 40 hex digits
    proc: Proc | None = None
    history: list[Proc] = field(default_factory=list)

    @property
    def torrc_path(self) -> Path:
        return self.data_dir / "torrc"

    @property
    def log_path(self) -> Path:
        return self.data_dir / "notice.log"

    def argv(self) -> list[str]:
        return [
            TOR,
            "-f", str(self.torrc_path),
            "--defaults-torrc", str(self.data_dir / "torrc-defaults"),
            "--__OwningControllerProcess", str(os.getpid()),
        ]


def _dir_get(port: int, path: str, timeout: float = 3.0) -> bytes | None:
    """GET a directory document from 127.0.0.1:port; None unless 200."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        body = resp.read()
        return body if resp.status == 200 else None
    except (OSError, http.client.HTTPException):
        return None
    finally:
        conn.close()


def _consensus_fingerprints(doc: bytes) -> set[str]:
    """Relay identities (base64) listed in a consensus document."""
    return {line.split()[2] for line in doc.decode("ascii", "replace").splitlines()
            if line.startswith("r ") and len(line.split()) > 2}


def _microdesc_digests(doc: bytes) -> list[str]:
    return [line.split()[1] for line in doc.decode("ascii", "replace").splitlines()
            if line.startswith("m ") and len(line.split()) > 1]


class Network:
    """A private Tor network under `workdir`.

        with Network(workdir) as net:      # builds and starts it
            net.wait_ready(120)            # onion service proven reachable
            net.client_torrc()             # what a client's torrc needs

    Every process it starts is stopped by `stop()`, on leaving the `with`
    block, at interpreter exit, and on SIGTERM/SIGINT/SIGHUP.
    """

    def __init__(self, workdir: str | os.PathLike, relays: int = 7, authorities: int = 3,
                 log=None, bridge: bool = False, node_user: int | None = None):
        # The onion service's circuits avoid the authorities, so it needs three
        # other relays for a path and one more to pick a new intro point.
        if authorities < 1 or relays - authorities < 4:
            raise ValueError("at least four relays besides the authorities")
        self.workdir = Path(workdir).resolve()
        self.relay_count = relays
        self.authority_count = authorities
        # An obfs4 bridge relay besides the network's relays, and the uid the
        # nodes run as (None: ours), so that a censor can single out a client's uid.
        self.with_bridge = bridge
        self.node_user = node_user
        self.group = ProcessGroup()
        self.web = WebService()
        self.onion_host = fixture.onion_host()
        self.nodes: list[Node] = []
        # "keys": seconds spent on key generation; every other entry: seconds
        # from start() to that step.
        self.timings: dict[str, float] = {}
        self._log = log or (lambda msg: None)
        self._started = False
        self._ready = False
        self._stopped = False
        self._t0: float | None = None
        self._probe_count = 0
        self._lock = threading.RLock()

    # ---- public API -------------------------------------------------------

    @property
    def authorities(self) -> list[Node]:
        return [n for n in self.nodes if n.kind == "authority"]

    @property
    def relays(self) -> list[Node]:
        """Every relay, authorities included."""
        return [n for n in self.nodes if n.kind in ("authority", "relay")]

    @property
    def bridge_node(self) -> Node:
        return next(n for n in self.nodes if n.kind == "bridge")

    def bridge_line(self, timeout: float = 30) -> str:
        """The bridge's line as a client takes it: "obfs4 127.0.0.1:PORT FP
        cert=… iat-mode=0", from pt_state/obfs4_bridgeline.txt and the
        bridge's fingerprint."""
        path = self.bridge_node.data_dir / "pt_state" / "obfs4_bridgeline.txt"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self._check_node(self.bridge_node)
            with contextlib.suppress(OSError):
                for line in path.read_text(encoding="ascii").splitlines():
                    m = re.match(r"Bridge obfs4 <IP ADDRESS>:<PORT> <FINGERPRINT> (cert=\S+ iat-mode=\d)$", line)
                    if m:
                        return (f"obfs4 127.0.0.1:{BRIDGE_OBFS4_PORT} {self.bridge_node.fingerprint} "
                                f"{m.group(1)}")
            time.sleep(0.2)
        raise NetworkError(f"no bridge line in {path} within {timeout}s")

    def guarded_ports(self) -> list[int]:
        """Every port of the network's relays and authorities (OR and Dir):
        what a censor refuses. The bridge's ports are not among them."""
        return sorted({p for n in self.relays for p in (n.or_port, n.dir_port) if p})

    @property
    def onion_node(self) -> Node:
        return next(n for n in self.nodes if n.kind == "onion")

    def onion_url(self, path: str = APP_PATH) -> str:
        return f"http://{self.onion_host}{path}"

    def dir_authority_lines(self) -> list[str]:
        return [
            f"DirAuthority {a.name} orport={a.or_port} no-v2 v3ident={a.v3ident} "
            f"127.0.0.1:{a.dir_port} {a.fingerprint}"
            for a in self.authorities
        ]

    def client_torrc(self) -> str:
        """The torrc a client Tor needs to use this network and nothing else."""
        if not self.authorities or not self.authorities[0].v3ident:
            raise NetworkError("the network has not been built yet")
        return "TestingTorNetwork 1\n" + "".join(line + "\n" for line in self.dir_authority_lines())

    def start(self, timeout: float = 90) -> "Network":
        """Build the network and start every node, in the order above.
        Returns once the onion service's Tor is running."""
        with self._lock:
            if self._started:
                return self
            self._started = True
            deadline = time.monotonic() + timeout
            self._t0 = time.monotonic()
            try:
                self._prepare()
                t = time.monotonic()
                self._build_keys()
                self.timings["keys"] = time.monotonic() - t
                self._write_torrcs(launch_at=time.time())
                self._hand_to_node_user()
                for node in self.relays + [n for n in self.nodes if n.kind == "bridge"]:
                    self._start_node(node)
                self.timings["relays_launched"] = self._since_start()
                self._write_state()
                self._wait_first_consensus(deadline)
                self.timings["first_consensus"] = self._since_start()
                for node in self.relays:
                    if node.kind == "relay" and node.proc is not None:
                        node.proc.signal(signal.SIGHUP)
                self._wait_relays_serve(deadline)
                self.timings["relays_serve"] = self._since_start()
                self._start_node(self.onion_node)
                self.timings["onion_launched"] = self._since_start()
                self._write_state()
            except BaseException:
                self.stop()
                raise
            return self

    def wait_ready(self, timeout: float = 120) -> float:
        """Return once the onion service is published and reachable: a fresh
        throwaway client Tor with client_torrc() reaches 100 % and fetches
        /app through its SOCKS port. Returns seconds since start()."""
        deadline = time.monotonic() + timeout
        if not self._started:
            self.start(timeout=timeout)
        if self._ready:
            return self.timings["ready"]
        last_error = "no attempt"
        while time.monotonic() < deadline:
            self._check_nodes_alive()
            probe_dir = self.workdir / f"probe{self._probe_count}"
            client = self.start_client(probe_dir, name=f"probe{self._probe_count}",
                                       extra_args=["--Log", f"info file {probe_dir / 'info.log'}"])
            self._probe_count += 1
            try:
                if "descriptor_uploaded" not in self.timings:
                    # The probe client bootstraps meanwhile.
                    self._wait_descriptor_uploaded(min(deadline, time.monotonic() + 30))
                try:
                    client.wait_bootstrapped(max(1.0, min(60.0, deadline - time.monotonic())))
                except TimeoutError as e:
                    last_error = str(e)
                    continue
                # A client asks each HSDir for a descriptor only once in a while, so
                # after a few misses a fresh client does better than retrying.
                attempt_end = min(deadline, time.monotonic() + 20)
                while time.monotonic() < attempt_end:
                    try:
                        self._probe(client.socks_port, timeout=max(1.0, min(20.0, deadline - time.monotonic())))
                        self._ready = True
                        self.timings["ready"] = self._since_start()
                        self._log(f"onion service reachable after {self.timings['ready']:.1f} s")
                        self._write_state()
                        return self.timings["ready"]
                    except (OSError, NetworkError) as e:
                        last_error = f"{type(e).__name__}: {e}"
                        time.sleep(0.5)
            finally:
                client.stop()  # its folder stays, with an info log, for a post-mortem
        raise TimeoutError(f"onion service not reachable within {timeout:.0f} s: {last_error}")

    def start_client(self, data_dir: str | os.PathLike, socks_port: int | None = None,
                     owner_pid: int | None = None, name: str = "client",
                     extra_args: list[str] | None = None) -> ClientTor:
        """A client Tor with the program's command line (plus `extra_args`)
        and client_torrc(), tracked (and stopped) with the network's own
        processes."""
        self._refuse_if_stopped()
        port = socks_port or free_ports(1)[0]
        return ClientTor(self.group, data_dir, self.client_torrc(), port, owner_pid=owner_pid, name=name,
                         extra_args=extra_args).start()

    def fetch(self, socks_port: int, path: str = APP_PATH, headers: dict[str, str] | None = None,
              timeout: float = 30) -> HttpResponse:
        """GET http://<onion host><path> through the SOCKS5 port."""
        return http_get(socks_port, self.onion_host, path, headers=headers, timeout=timeout)

    def stop_authorities(self) -> None:
        """Stop the three authorities (by pid); the rest keeps running."""
        with self._lock:
            procs = [a.proc for a in self.authorities if a.proc is not None]
            self.group.stop(procs)
            for a in self.authorities:
                a.proc = None
            self._write_state()

    def start_authorities(self, timeout: float = 30) -> None:
        """Bring the authorities back on their old ports, keys and data; returns
        once each serves its consensus again."""
        with self._lock:
            for a in self.authorities:
                if a.proc is None or not a.proc.alive():
                    self._start_node(a)
            self._write_state()
            deadline = time.monotonic() + timeout
            for a in self.authorities:
                while _dir_get(a.dir_port, "/tor/status-vote/current/consensus-microdesc") is None:
                    if time.monotonic() > deadline:
                        raise NetworkError(f"{a.name} does not serve a consensus after restart")
                    self._check_node(a)
                    time.sleep(0.2)

    @contextlib.contextmanager
    def authorities_held(self):
        """Holds the three authorities where they are (SIGSTOP) for the block,
        then lets them go on (SIGCONT) with their state and connections
        intact. A client with a fresh data folder started meanwhile gets no
        further than its first handshake: it has no consensus yet, and only
        the authorities give it one."""
        with self._lock:
            procs = [a.proc for a in self.authorities if a.proc is not None and a.proc.alive()]
        for p in procs:
            p.signal(signal.SIGSTOP)
        try:
            yield
        finally:
            for p in procs:
                p.signal(signal.SIGCONT)

    def stop(self) -> None:
        """Stop every process the network started (SIGTERM, grace, SIGKILL),
        then the web server. A stopped network stays stopped."""
        with self._lock:
            self._stopped = self._stopped or self._started
            self.group.stop()
            self.web.stop()
            for n in self.nodes:
                n.proc = None
            if self._started:
                try:
                    self._write_state()
                except OSError:
                    pass

    def pids(self) -> list[int]:
        """Every pid the network ever started, tor-gencert and probes included."""
        return self.group.pids()

    def live_pids(self) -> list[int]:
        return [pid for pid in self.pids() if pid_running(pid)]

    def memory_rss(self) -> int:
        """Resident memory of the running Tor processes, in bytes."""
        total = 0
        for p in self.group.alive():
            try:
                with open(f"/proc/{p.pid}/status") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            total += int(line.split()[1]) * 1024
            except OSError:
                pass
        return total

    def __enter__(self) -> "Network":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # ---- building -----------------------------------------------------------

    def _prepare(self) -> None:
        state = self.workdir / "network.json"
        if state.exists():
            old = json.loads(state.read_text())
            live = [pid for pid in old.get("pids", []) if pid_running(pid) and _is_ours(pid, self.workdir)]
            if live:
                raise NetworkError(f"a network already runs in {self.workdir} (pids {live})")
        self.workdir.mkdir(parents=True, exist_ok=True)
        for child in self.workdir.iterdir():
            if child.is_dir() and re.fullmatch(r"(auth|relay|onion|probe)\d*", child.name):
                shutil.rmtree(child)

        n_relays = self.relay_count - self.authority_count
        ports = iter(free_ports(2 * self.relay_count + 2))
        for i in range(self.authority_count):
            self.nodes.append(Node(f"auth{i}", "authority", self.workdir / f"auth{i}", next(ports), next(ports)))
        for i in range(n_relays):
            j = self.authority_count + i
            self.nodes.append(Node(f"relay{j}", "relay", self.workdir / f"relay{j}", next(ports), next(ports)))
        self.nodes.append(Node("onion", "onion", self.workdir / "onion", socks_port=next(ports)))
        bridge_or_port = next(ports)
        if self.with_bridge:
            self.nodes.append(Node("bridge", "bridge", self.workdir / "bridge", or_port=bridge_or_port))
        for node in self.nodes:
            node.data_dir.mkdir(mode=0o700, parents=True)
        self.web.start()
        fixture.install_key(self.onion_node.data_dir / "hs")
        if self.with_bridge:
            self._install_bridge_keys(self.bridge_node.data_dir)

    @staticmethod
    def _install_bridge_keys(data_dir: Path) -> None:
        """The fixed identity of the test bridge: Tor's RSA identity key (its
        fingerprint) and obfs4proxy's state (its cert)."""
        for relative in ("keys/secret_id_key", "pt_state/obfs4_state.json"):
            source = BRIDGE_FIXTURE / relative
            if not source.exists():
                continue  # a fresh identity (only while making the fixture)
            target = data_dir / relative
            target.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
            shutil.copyfile(source, target)
            target.chmod(0o600)

    def _hand_to_node_user(self) -> None:
        """Every node's folder belongs to the uid the nodes run as."""
        if self.node_user is None:
            return
        os.chmod(self.workdir, 0o755)
        for node in self.nodes:
            for folder, _dirs, files in os.walk(node.data_dir):
                os.chown(folder, self.node_user, self.node_user)
                for name in files:
                    os.chown(os.path.join(folder, name), self.node_user, self.node_user)

    def _build_keys(self) -> None:
        errors: list[BaseException] = []

        def one(node: Node) -> None:
            try:
                if node.kind == "authority":
                    keys = node.data_dir / "keys"
                    keys.mkdir(mode=0o700, exist_ok=True)
                    self.group.run(f"{node.name}-gencert", [
                        TOR_GENCERT, "--create-identity-key", "--passphrase-fd", "0",
                        "-i", str(keys / "authority_identity_key"),
                        "-s", str(keys / "authority_signing_key"),
                        "-c", str(keys / "authority_certificate"),
                        "-m", "12", "-a", f"127.0.0.1:{node.dir_port}",
                    ], input=b"tornet\n", timeout=120, cwd=str(node.data_dir))
                    cert = (keys / "authority_certificate").read_text()
                    m = re.search(r"^fingerprint ([0-9A-F]{40})$", cert, re.M)
                    if not m:
                        raise NetworkError(f"no fingerprint in {node.name}'s authority certificate")
                    node.v3ident = m.group(1)
                node.fingerprint = self._list_fingerprint(node)
            except BaseException as e:  # noqa: BLE001 - re-raised below
                errors.append(e)

        keyed = self.relays + [n for n in self.nodes if n.kind == "bridge"]
        threads = [threading.Thread(target=one, args=(n,), name=f"keys-{n.name}") for n in keyed]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]

    def _list_fingerprint(self, node: Node) -> str:
        """The relay's RSA identity, from tor --list-fingerprint on an offline config."""
        offline = node.data_dir / "torrc-fingerprint"
        offline.write_text(
            "DisableNetwork 1\n"
            f"DataDirectory {node.data_dir}\n"
            f"Nickname {node.name}\n"
            f"ORPort 127.0.0.1:{node.or_port}\n"
            "Log err stderr\n",
            encoding="ascii",
        )
        out = self.group.run(f"{node.name}-fingerprint", [
            TOR, "--list-fingerprint", "--quiet",
            "-f", str(offline), "--defaults-torrc", str(node.data_dir / "torrc-defaults"),
        ], timeout=60, tor=True).stdout.decode("ascii", "replace")
        m = re.search(rf"^{node.name} ((?:[0-9A-F]{{4}} ?){{10}})$", out, re.M)
        if not m:
            raise NetworkError(f"no fingerprint from tor --list-fingerprint for {node.name}: {out!r}")
        return m.group(1).replace(" ", "")

    def _write_torrcs(self, launch_at: float) -> None:
        # Voting rounds start at multiples of the interval plus this offset, so
        # the first consensus is due about FIRST_CONSENSUS_AFTER s from now.
        offset = int(launch_at + FIRST_CONSENSUS_AFTER) % INITIAL_INTERVAL
        dir_auths = "".join(line + "\n" for line in self.dir_authority_lines())
        hsdirs = ",".join("$" + n.fingerprint for n in self.relays if n.kind == "relay")
        auths = ",".join("$" + n.fingerprint for n in self.authorities)
        for node in self.nodes:
            head = (f"# {node.kind} {node.name} of the tornet test network\n"
                    f"DataDirectory {node.data_dir}\n"
                    f"Nickname {node.name}\n"
                    f"Log notice file {node.log_path}\n")
            text = head + COMMON_OPTIONS + dir_auths
            text += f"TestingDirAuthVoteHSDir {hsdirs}\nTestingDirAuthVoteHSDirIsStrict 1\n"
            if node.kind in ("authority", "relay"):
                text += RELAY_OPTIONS
                text += f"ORPort 127.0.0.1:{node.or_port}\nDirPort 127.0.0.1:{node.dir_port}\n"
            if node.kind == "bridge":
                text += BRIDGE_OPTIONS + f"ORPort 127.0.0.1:{node.or_port}\n"
            if node.kind == "authority":
                text += AUTHORITY_OPTIONS
                text += f"TestingV3AuthVotingStartOffset {offset} seconds\n"
                text += f"V3BandwidthsFile {self.workdir / 'bandwidths'}\n"
            if node.kind == "onion":
                text += ONION_OPTIONS
                text += f"ExcludeNodes {auths}\nStrictNodes 0\n"
                text += (f"SocksPort 127.0.0.1:{node.socks_port}\n"
                         f"Log info file {node.data_dir / 'info.log'}\n"
                         f"HiddenServiceDir {node.data_dir / 'hs'}\n"
                         f"HiddenServicePort 80 127.0.0.1:{self.web.port}\n")
            node.torrc_path.write_text(text, encoding="ascii")
        (self.workdir / "client-torrc").write_text(self.client_torrc(), encoding="ascii")
        (self.workdir / "bandwidths").write_text(
            f"{int(launch_at)}\n" + "".join(f"node_id=${n.fingerprint} bw={MEASURED_BANDWIDTH} nick={n.name}\n"
                                            for n in self.relays),
            encoding="ascii")

    def _refuse_if_stopped(self) -> None:
        if self._stopped:
            raise NetworkError("the network was stopped; a Network is used once")

    def _start_node(self, node: Node) -> None:
        self._refuse_if_stopped()
        node.proc = self.group.start_tor(node.name, node.argv(), log_path=str(node.data_dir / "stdout.log"),
                                         cwd=str(node.data_dir), user=self.node_user)
        node.history.append(node.proc)

    # ---- waiting --------------------------------------------------------------

    def _since_start(self) -> float:
        return time.monotonic() - (self._t0 or time.monotonic())

    def _check_node(self, node: Node) -> None:
        if node.proc is not None and not node.proc.alive():
            raise NetworkError(f"{node.name} exited with status {node.proc.popen.returncode}; "
                               f"see {node.log_path}:\n{_tail(node.log_path)}")

    def _check_nodes_alive(self) -> None:
        for node in self.nodes:
            self._check_node(node)

    def _wait_first_consensus(self, deadline: float) -> None:
        want = self.relay_count
        best = 0
        while time.monotonic() < deadline:
            self._check_nodes_alive()
            for a in self.authorities:
                doc = _dir_get(a.dir_port, "/tor/status-vote/current/consensus")
                if doc is not None:
                    got = len(_consensus_fingerprints(doc))
                    best = max(best, got)
                    if got >= want:
                        self._log(f"consensus with {got} relays after {time.monotonic() - self._t0:.1f} s")
                        return
            time.sleep(0.25)
        raise NetworkError(f"no consensus listing all {want} relays in time (best: {best})")

    def _wait_relays_serve(self, deadline: float) -> None:
        pending = {n.name: n for n in self.relays}
        status = {}
        while pending and time.monotonic() < deadline:
            self._check_nodes_alive()
            for name, node in list(pending.items()):
                doc = _dir_get(node.dir_port, "/tor/status-vote/current/consensus-microdesc")
                if doc is None:
                    status[name] = "no consensus"
                    continue
                if len(_consensus_fingerprints(doc)) < self.relay_count:
                    status[name] = "short consensus"
                    continue
                digests = _microdesc_digests(doc)
                mds = _dir_get(node.dir_port, "/tor/micro/d/" + "-".join(digests))
                have = 0 if mds is None else mds.count(b"\nntor-onion-key ") + mds.startswith(b"ntor-onion-key ")
                servers = _dir_get(node.dir_port, "/tor/server/all")
                n_servers = 0 if servers is None else len(re.findall(rb"^router ", servers, re.M))
                if have >= self.relay_count and n_servers >= self.relay_count:
                    del pending[name]
                else:
                    status[name] = f"{have} microdescriptors, {n_servers} descriptors"
            if pending:
                time.sleep(0.25)
        if pending:
            raise NetworkError("relays not serving the directory in time: " +
                               ", ".join(f"{k}: {status.get(k)}" for k in pending))

    def _wait_descriptor_uploaded(self, until: float) -> int:
        """Wait until the onion service's Tor has stored its descriptor as
        many times as there are HSDirs, or until `until`. Only a hint for the
        probe, which is the real test: returns the count."""
        log = self.onion_node.data_dir / "info.log"
        count = 0
        while time.monotonic() < until:
            self._check_nodes_alive()
            try:
                count = log.read_bytes().count(b"Uploaded hidden service descriptor (status 200")
            except OSError:
                count = 0
            if count >= self.relay_count - self.authority_count:
                break
            time.sleep(0.2)
        self.timings["descriptor_uploaded"] = self._since_start()
        return count

    def _probe(self, socks_port: int, timeout: float) -> None:
        token = uuid.uuid4().hex
        resp = self.fetch(socks_port, APP_PATH, headers={PROBE_HEADER: token}, timeout=timeout)
        if resp.status != 200 or PAGE_HEADING not in resp.text:
            raise NetworkError(f"unexpected answer from the onion service: {resp.status} {resp.reason}")
        if self.web.wait_for(lambda r: r.header(PROBE_HEADER) == token, timeout=2) is None:
            raise NetworkError("the page came back but the web server saw no such request")

    # ---- state file (for the command line) --------------------------------

    def state(self) -> dict:
        return {
            "workdir": str(self.workdir),
            "controller_pid": os.getpid(),
            "onion_host": self.onion_host,
            "web_port": self.web.port if self.web._server else None,
            "ready": self._ready,
            "stopped": self._stopped,
            "timings": self.timings,
            "pids": self.pids(),
            "procs": [{"name": p.name, "pid": p.pid, "argv": p.argv, "running": p.alive()}
                      for p in self.group.procs],
            "nodes": [
                {"name": n.name, "kind": n.kind, "or_port": n.or_port, "dir_port": n.dir_port,
                 "socks_port": n.socks_port, "fingerprint": n.fingerprint, "v3ident": n.v3ident,
                 "pid": n.proc.pid if n.proc is not None and n.proc.alive() else None}
                for n in self.nodes
            ],
        }

    def _write_state(self) -> None:
        path = self.workdir / "network.json"
        tmp = path.with_suffix(".tmp")
        tmp.write_text(json.dumps(self.state(), indent=2))
        tmp.replace(path)


def _tail(path: Path, n: int = 12) -> str:
    try:
        return "\n".join(path.read_text(errors="replace").splitlines()[-n:])
    except OSError:
        return "(no log)"


def _is_ours(pid: int, workdir: Path) -> bool:
    """True if pid is a tor or python process whose command line names workdir
    (so a reused pid is never taken for one of ours)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return False
    return any(str(workdir).encode() in a for a in args)

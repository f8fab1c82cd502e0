"""Tor mode leaks nothing: whatever the onion page asks the web view to load,
every network connection of the program's processes (the web and network
processes of the engine included) goes to our own Tor's SOCKS port, and no
host name is looked up on this machine.

The program runs under strace, which follows every process and thread it
starts and records each connect, send, exec and clone. The onion page
(fixtures/leaks/onion_page.html, served by the private network's onion
service) asks for images, a script, a style sheet, a font, a frame, a fetch, a
WebSocket, a beacon, DNS prefetch and preconnect hints on other hosts, a
loopback address and an IPv6 loopback address. Catchers listen on the two
loopback addresses and note which process each connection came from."""

import codecs
import collections
import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

from support.app import BINARY, Program, require_isolation, wait_until
from tornet import Network

HERE = Path(__file__).resolve().parent
PAGE = (HERE / "fixtures" / "leaks" / "onion_page.html").read_text()
DIRECT_PORT = 18080  # the page's http://127.0.0.1:18080/direct
V6_PORT = 18081  # the page's http://[::1]:18081/v6.png
LOOKUP_PORTS = {53, 5353, 5355}  # DNS, multicast DNS, LLMNR
RESOLVER_SOCKETS = ("nscd", "systemd/resolve")
# glibc reads these for every host name it resolves ("hosts: files dns").
RESOLVER_FILES = ("/etc/hosts", "/etc/resolv.conf")
# Tor learns its interface address by connecting a UDP socket to the discard
# port of these addresses and reading the socket's own address; nothing is sent.
TOR_ADDRESS_PROBES = {("18.0.0.1", 9), ("2002:1200::1", 9), ("18.0.0.1", 0)}
TRACED = "connect,sendto,sendmsg,sendmmsg,openat,execve,clone,clone3,fork,vfork"


def log(*parts):
    print("leaks:", *parts, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- strace output

CALL = re.compile(r"^(?P<name>\w+)\((?P<args>.*)\)\s+=\s+(?P<ret>-?\d+|\?)(?P<rest>.*)$")
INET = re.compile(r'sa_family=AF_INET, sin_port=htons\((\d+)\), sin_addr=inet_addr\("([^"]+)"\)')
INET6 = re.compile(r'sa_family=AF_INET6, sin6_port=htons\((\d+)\),.*?inet_pton\(AF_INET6, "([^"]+)"')
UNIX = re.compile(r'sa_family=AF_UNIX, sun_path=(@?)"([^"]*)"')
FAMILY = re.compile(r"sa_family=(AF_\w+)")
PROTOCOL = re.compile(r"^\d+<([\w-]+)")
# strace -yy names a connected socket by its two ends: 7<TCP:[127.0.0.1:5000->127.0.0.1:9050]>
ENDS = re.compile(r"^\d+<(?:TCP|UDP|TCPv6|UDPv6):\[\[?([0-9a-fA-F.:]*?)\]?:(\d+)->\[?([0-9a-fA-F.:]*?)\]?:(\d+)\]>")
NS_PID = re.compile(r"/\* (\d+) in strace's PID NS \*/")


class Event(collections.namedtuple("Event", "tid name family address port path protocol ret line local",
                                    defaults=(None,))):
    """One traced network call: family AF_INET/AF_INET6 with address and
    port, AF_UNIX with path ("@..." when abstract), or another family. A send
    on a connected socket carries the socket's far end and its local port."""


def parse_line(tid, line):
    """(kind, value): ("net", Event), ("open", path), ("exec", path),
    ("clone", (child, is_thread)) or (None, None)."""
    m = CALL.match(line.strip())
    if not m:
        return None, None
    name, args, ret = m["name"], m["args"], m["ret"]
    if name == "execve":
        if ret != "0":
            return None, None
        path = re.match(r'"([^"]*)"', args)
        return ("exec", path[1]) if path else (None, None)
    if name == "openat":
        path = re.search(r', "([^"]*)"', args)
        return ("open", path[1]) if path else (None, None)
    if name in ("clone", "clone3", "fork", "vfork"):
        if ret in ("?",) or int(ret) <= 0:
            return None, None
        translated = NS_PID.search(m["rest"])
        child = int(translated[1]) if translated else int(ret)
        return "clone", (child, "CLONE_THREAD" in args)
    if name not in ("connect", "sendto", "sendmsg", "sendmmsg"):
        return None, None
    protocol = PROTOCOL.match(args)
    protocol = protocol[1] if protocol else ""
    for pattern, family in ((INET, "AF_INET"), (INET6, "AF_INET6")):
        a = pattern.search(args)
        if a:
            return "net", Event(tid, name, family, a[2], int(a[1]), None, protocol, ret, line.strip())
    u = UNIX.search(args)
    if u:
        return "net", Event(tid, name, "AF_UNIX", None, None, u[1] + u[2], protocol, ret, line.strip())
    f = FAMILY.search(args)
    if f:
        return "net", Event(tid, name, f[1], None, None, None, protocol, ret, line.strip())
    ends = ENDS.match(args)
    if ends:
        family = "AF_INET6" if ":" in ends[3] else "AF_INET"
        return "net", Event(tid, name, family, ends[3], int(ends[4]), None, protocol, ret, line.strip(),
                            int(ends[2]))
    return None, None  # a send on a socket of another kind


def socks_request(line):
    """(host, port) of a SOCKS5 CONNECT request written by a traced send, or None."""
    m = (re.search(r'iov_base="((?:[^"\\]|\\.)*)"', line)
         or re.search(r'^\w+\(\d+<\w+:\[[^\]]*\]>, "((?:[^"\\]|\\.)*)"', line))
    if not m:
        return None
    data = codecs.escape_decode(m[1].encode("latin-1"))[0]
    if len(data) < 7 or data[:3] != b"\x05\x01\x00":
        return None
    kind, rest = data[3], data[4:]
    if kind == 1 and len(rest) >= 6:
        return socket.inet_ntop(socket.AF_INET, rest[:4]), int.from_bytes(rest[4:6], "big")
    if kind == 4 and len(rest) >= 18:
        return socket.inet_ntop(socket.AF_INET6, rest[:16]), int.from_bytes(rest[16:18], "big")
    if kind == 3 and len(rest) >= 1 + rest[0] + 2:
        n = rest[0]
        return rest[1:1 + n].decode(errors="replace"), int.from_bytes(rest[1 + n:3 + n], "big")
    return None


def read_trace(prefix):
    """Every strace -ff file PREFIX.TID → (events, opened files as (tid,
    path), image of each tid).

    A thread shares its process's image; a forked child starts with its
    parent's and takes a new one at each execve."""
    events, opens, execs, parent, threads = [], [], collections.defaultdict(list), {}, set()
    folder, base = os.path.split(prefix)
    tids = sorted(int(n.rsplit(".", 1)[1]) for n in os.listdir(folder) if n.startswith(base + "."))
    for tid in tids:
        with open(f"{prefix}.{tid}", errors="replace") as f:
            for line in f:
                kind, value = parse_line(tid, line)
                if kind == "net":
                    events.append(value)
                elif kind == "open":
                    opens.append((tid, value))
                elif kind == "exec":
                    execs[tid].append(value)
                elif kind == "clone":
                    child, is_thread = value
                    parent[child] = tid
                    if is_thread:
                        threads.add(child)

    def image(tid, depth=0):
        if execs.get(tid) and tid not in threads:
            return execs[tid][-1]
        if tid in parent and depth < 1000:
            return image(parent[tid], depth + 1)
        return execs[tid][-1] if execs.get(tid) else "?"

    return events, opens, {tid: image(tid) for tid in tids}


# ---------------------------------------------------------------- loopback catchers

def socket_owner(family, peer):
    """Pid and program of the process holding the client end of a loopback
    connection, from /proc/net/tcp{,6} and the processes' descriptors."""
    host, port = peer[0], peer[1]
    table = "/proc/net/tcp6" if family == socket.AF_INET6 else "/proc/net/tcp"
    want_port = f"{port:04X}"
    inode = None
    with open(table) as f:
        for row in f.read().splitlines()[1:]:
            fields = row.split()
            local = fields[1]
            if local.endswith(":" + want_port) and fields[2].endswith(":" + f"{listening_port(family):04X}"):
                inode = fields[9]
                break
    if inode is None:
        return None, f"no socket for {host}:{port}"
    target = f"socket:[{inode}]"
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError):
            for fd in os.listdir(f"/proc/{entry}/fd"):
                with contextlib.suppress(OSError):
                    if os.readlink(f"/proc/{entry}/fd/{fd}") == target:
                        return int(entry), os.readlink(f"/proc/{entry}/exe")
    return None, f"no process holds {target}"


def listening_port(family):
    return V6_PORT if family == socket.AF_INET6 else DIRECT_PORT


class Catcher:
    """Accepts every TCP connection on a loopback address and notes who made
    it; answers 404. Anything arriving here came around the proxy, or out of
    some exit of our network."""

    def __init__(self, family, host, port):
        self.family = family
        self.connections = []  # (peer, owner pid, owner program, first line)
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                conn, peer = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            with conn:
                pid, program = socket_owner(self.family, peer)
                conn.settimeout(2)
                first = b""
                with contextlib.suppress(OSError):
                    first = conn.recv(512).split(b"\r\n", 1)[0]
                self.connections.append((peer, pid, program, first.decode(errors="replace")))
                with contextlib.suppress(OSError):
                    conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")

    def close(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.sock.close()


def ipv6_loopback():
    with contextlib.suppress(OSError), socket.socket(socket.AF_INET6) as s:
        s.bind(("::1", 0))
        return True
    return False


def reports(web):
    """{what: outcome} from the page's /report loads on the onion host."""
    found = {}
    for r in web.requests:
        path, _, query = r.path.partition("?")
        if path == "/report":
            fields = dict(urllib.parse.parse_qsl(query))
            found[fields.get("what")] = fields.get("outcome")
    return found


# ---------------------------------------------------------------- tests

class TraceParserTest(unittest.TestCase):
    """The reading of strace's lines, on lines as strace 6.1 writes them. If
    it missed a form, a leak would go uncounted."""

    def test_lines(self):
        cases = [
            ('connect(41<TCP:[94512]>, {sa_family=AF_INET, sin_port=htons(39123), '
             'sin_addr=inet_addr("127.0.0.1")}, 16) = -1 EINPROGRESS (Operation now in progress)',
             ("net", "connect", "AF_INET", "127.0.0.1", 39123, None, "TCP")),
            ('connect(7<UDP:[1]>, {sa_family=AF_INET, sin_port=htons(53), sin_addr=inet_addr("10.255.255.53")}, 16)'
             ' = -1 ENETUNREACH (Network is unreachable)',
             ("net", "connect", "AF_INET", "10.255.255.53", 53, None, "UDP")),
            ('connect(9<TCPv6:[2]>, {sa_family=AF_INET6, sin6_port=htons(18081), sin6_flowinfo=htonl(0), '
             'inet_pton(AF_INET6, "::1", &sin6_addr), sin6_scope_id=0}, 28) = -1 EINPROGRESS (x)',
             ("net", "connect", "AF_INET6", "::1", 18081, None, "TCPv6")),
            ('sendto(5<UDP:[3]>, ""..., 40, MSG_NOSIGNAL, {sa_family=AF_INET, sin_port=htons(53), '
             'sin_addr=inet_addr("10.255.255.53")}, 16) = 40',
             ("net", "sendto", "AF_INET", "10.255.255.53", 53, None, "UDP")),
            ('sendmsg(8<UDP:[4]>, {msg_name={sa_family=AF_INET6, sin6_port=htons(5353), sin6_flowinfo=htonl(0), '
             'inet_pton(AF_INET6, "ff02::fb", &sin6_addr), sin6_scope_id=0}, msg_namelen=28, msg_iov=[], '
             'msg_iovlen=0, msg_controllen=0, msg_flags=0}, 0) = 0',
             ("net", "sendmsg", "AF_INET6", "ff02::fb", 5353, None, "UDP")),
            ('connect(3<UNIX-STREAM:[5]>, {sa_family=AF_UNIX, sun_path=@"/tmp/.X11-unix/X99"}, 21) = 0',
             ("net", "connect", "AF_UNIX", None, None, "@/tmp/.X11-unix/X99", "UNIX-STREAM")),
            ('connect(6<UNIX-STREAM:[6]>, {sa_family=AF_UNIX, sun_path="/var/run/nscd/socket"}, 110) = -1 ENOENT (x)',
             ("net", "connect", "AF_UNIX", None, None, "/var/run/nscd/socket", "UNIX-STREAM")),
            ('sendto(4<NETLINK:[7]>, [{nlmsg_len=20, nlmsg_type=RTM_GETADDR}], 20, 0, {sa_family=AF_NETLINK, '
             'nl_pid=0, nl_groups=00000000}, 12) = 20',
             ("net", "sendto", "AF_NETLINK", None, None, None, "NETLINK")),
        ]
        for line, (kind, name, family, address, port, path, protocol) in cases:
            with self.subTest(line[:40]):
                got_kind, event = parse_line(1, line)
                self.assertEqual(got_kind, kind)
                self.assertEqual((event.name, event.family, event.address, event.port, event.path, event.protocol),
                                 (name, family, address, port, path, protocol))
        self.assertEqual(parse_line(1, 'sendto(4<TCP:[8]>, "GET", 3, MSG_NOSIGNAL, NULL, 0) = 3'), (None, None))
        # Sends on connected sockets, named by their ends.
        for line, far, port, local in (
                ('sendto(9<TCP:[127.0.0.1:5000->127.0.0.1:9050]>, "GET", 3, MSG_NOSIGNAL, NULL, 0) = 3',
                 "127.0.0.1", 9050, 5000),
                ('sendmmsg(5<UDP:[10.0.0.2:41000->10.255.255.53:53]>, [{msg_hdr={msg_name=NULL}}], 2, '
                 'MSG_NOSIGNAL) = 2', "10.255.255.53", 53, 41000),
                ('sendmsg(6<TCPv6:[[::1]:4000->[::1]:18081]>, {msg_name=NULL, msg_namelen=0}, 0) = 9',
                 "::1", 18081, 4000)):
            with self.subTest(line[:40]):
                kind, event = parse_line(1, line)
                self.assertEqual((kind, event.address, event.port, event.local), ("net", far, port, local))
        for line, request in (
                (r'sendto(9<TCP:[127.0.0.1:5000->127.0.0.1:9050]>, "\5\1\0\3\17tracker.example\0P", 22, '
                 r'MSG_NOSIGNAL, NULL, 0) = 22', ("tracker.example", 80)),
                (r'sendto(9<TCP:[127.0.0.1:5000->127.0.0.1:9050]>, "\5\1\0\1\177\0\0\1F\240", 10, 0, NULL, 0)'
                 r' = 10', ("127.0.0.1", 18080)),
                (r'sendmsg(9<TCP:[127.0.0.1:5000->127.0.0.1:9050]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base='
                 r'"\5\1\0\4\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1F\241", iov_len=22}], msg_iovlen=1}, 0) = 22',
                 ("::1", 18081)),
                (r'sendto(9<TCP:[127.0.0.1:5000->127.0.0.1:9050]>, "\5\1\0", 3, 0, NULL, 0) = 3', None)):
            with self.subTest(line[50:80]):
                self.assertEqual(socks_request(line), request)
        self.assertEqual(parse_line(1, 'openat(AT_FDCWD</w>, "/etc/hosts", O_RDONLY|O_CLOEXEC) = 7</etc/hosts>'),
                         ("open", "/etc/hosts"))
        self.assertEqual(parse_line(1, 'execve("/usr/bin/tor", ["tor"], 0x7ff /* 9 vars */) = 0'),
                         ("exec", "/usr/bin/tor"))
        self.assertEqual(parse_line(1, 'execve("/nope", ["x"], 0x7ff /* 9 vars */) = -1 ENOENT (x)'), (None, None))
        self.assertEqual(parse_line(1, "clone3({flags=CLONE_VM|CLONE_FS|CLONE_THREAD|CLONE_SIGHAND, "
                                       "child_tid=0x1}, 88) = 4321"), ("clone", (4321, True)))
        self.assertEqual(parse_line(1, "clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD, "
                                       "child_tidptr=0x1) = 7 /* 4400 in strace's PID NS */"), ("clone", (4400, False)))

    def test_images_follow_forks_threads_and_execs(self):
        folder = tempfile.mkdtemp(prefix="qm-trace-")
        try:
            prefix = os.path.join(folder, "t")
            files = {
                10: ['execve("/bin/app", ["app"], 0x1 /* 1 vars */) = 0',
                     "clone3({flags=CLONE_VM|CLONE_THREAD, child_tid=0x1}, 88) = 11",
                     "clone(child_stack=NULL, flags=SIGCHLD) = 12"],
                11: ["clone(child_stack=NULL, flags=SIGCHLD) = 13"],
                12: ['execve("/opt/tor-bin/tor", ["tor"], 0x1 /* 1 vars */) = 0',
                     "clone3({flags=CLONE_VM|CLONE_THREAD}, 88) = 14"],
                13: [], 14: [],
            }
            for tid, lines in files.items():
                Path(f"{prefix}.{tid}").write_text("".join(line + "\n" for line in lines))
            _, _, images = read_trace(prefix)
            self.assertEqual(images, {10: "/bin/app", 11: "/bin/app", 12: "/opt/tor-bin/tor", 13: "/bin/app",
                                      14: "/opt/tor-bin/tor"})
        finally:
            shutil.rmtree(folder)


class TorModeLeakTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_isolation(cls)
        if not shutil.which("strace"):
            raise AssertionError("strace is needed (apt-get install strace)")
        cls.tmp = Path(tempfile.mkdtemp(prefix="qm-leaks-"))
        cls.net = Network(cls.tmp / "net")
        started = time.monotonic()
        cls.net.start()
        cls.net.wait_ready(150)  # its probe wants the stock /app; ours comes after
        cls.net.web.pages["/app"] = PAGE
        log(f"private network ready in {time.monotonic() - started:.1f} s")

    @classmethod
    def tearDownClass(cls):
        cls.net.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_every_connection_goes_through_our_tor(self):
        net = self.net
        catchers = [Catcher(socket.AF_INET, "127.0.0.1", DIRECT_PORT)]
        if ipv6_loopback():
            catchers.append(Catcher(socket.AF_INET6, "::1", V6_PORT))
        else:
            log("no IPv6 loopback here: the [::1] image has nothing to reach")
        trace_dir = self.tmp / "trace"
        trace_dir.mkdir()
        prefix = str(trace_dir / "t")
        program = Program("leaks")
        try:
            program.confine_tor(net.client_torrc())
            strace = subprocess.Popen(
                ["strace", "-f", "-ff", "-qq", "--seccomp-bpf", "--decode-pids=pidns", "-yy", "-s", "256",
                 "-e", f"trace={TRACED}", "-e", "signal=none", "-o", prefix, BINARY],
                env=program.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            program.procs.append(strace)
            app_pid = wait_until(lambda: program.program_pids(), 30, what="the program under strace")[0]
            program.wait_window("Tor on", timeout=60)
            tor_pid = wait_until(program.tor_pids, 30, what="the program's Tor")[0]

            # /proc/PID/exe names the new program a moment before its arguments
            # are in place: read the command line until exec has finished.
            def tor_argv():
                with open(f"/proc/{tor_pid}/cmdline", "rb") as f:
                    argv = f.read().decode().split("\0")
                return argv if "--SocksPort" in argv else None

            argv = wait_until(tor_argv, 10, what="the Tor's command line")
            socks = argv[argv.index("--SocksPort") + 1]
            self.assertRegex(socks, r"^127\.0\.0\.1:\d+$")
            socks_port = int(socks.split(":")[1])
            log(f"program {app_pid}, its Tor {tor_pid} with SOCKS {socks}")

            app = net.web.wait_for(lambda r: r.path == "/app", timeout=120)
            self.assertIsNotNone(app, "the onion page was never requested")
            self.assertEqual(app.header("Host"), net.onion_host)
            try:
                wait_until(lambda: "done" in reports(net.web), 60, interval=0.5, what="the page's done report")
            except AssertionError:
                program.screenshot("leaks-onion-page")
                raise AssertionError(f"no done report; the service saw {[r.path for r in net.web.requests]}")
            time.sleep(5)  # stragglers: a retry, a late prefetch
            got = reports(net.web)
            program.screenshot("leaks-onion-page")
            log("the page saw:", got)

            # An orderly end: the program stops its Tor, strace ends with its last tracee.
            os.kill(app_pid, signal.SIGTERM)
            strace.wait(timeout=60)
        finally:
            program.stop()
            for catcher in catchers:
                catcher.close()
            shutil.rmtree(program.home, ignore_errors=True)

        events, opens, images = read_trace(prefix)
        tor_bin = os.path.join(program.data_dir, "tor-bin") + "/"
        is_tor = lambda tid: images.get(tid, "?").startswith(tor_bin)
        inet = lambda e: e.family in ("AF_INET", "AF_INET6")
        network_ports = {n.or_port for n in net.nodes if n.or_port} | {n.dir_port for n in net.nodes if n.dir_port}

        app_inet = [e for e in events if inet(e) and not is_tor(e.tid)]
        to_proxy = lambda e: e.address == "127.0.0.1" and e.port == socks_port and e.protocol.startswith("TCP")
        connects = [e for e in app_inet if e.name == "connect"]
        through_proxy = [e for e in connects if to_proxy(e)]
        outside = [e for e in app_inet if not to_proxy(e)]  # connects and sends alike
        tor_inet = [e for e in events if inet(e) and is_tor(e.tid)]
        tor_probes = [e for e in tor_inet if e.name == "connect" and e.protocol.startswith("UDP")
                      and (e.address, e.port) in TOR_ADDRESS_PROBES]
        tor_off_network = [e for e in tor_inet if e not in tor_probes
                           and not (e.address == "127.0.0.1" and (e.port in network_ports or e.local == socks_port))]
        # A probe socket that carried data would be traffic after all.
        probe_ends = {(e.tid, e.address, e.port) for e in tor_probes}
        lookups = [e for e in events if (inet(e) and e.port in LOOKUP_PORTS)
                   or (e.family == "AF_UNIX" and e.path and "systemd/resolve" in e.path)]
        resolver_reads = [(tid, path) for tid, path in opens if path in RESOLVER_FILES and not is_tor(tid)]
        nscd = [e for e in events if e.family == "AF_UNIX" and e.path and "nscd" in e.path]
        unix_paths = collections.Counter(e.path for e in events if e.family == "AF_UNIX" and e.name == "connect")
        other_families = collections.Counter(e.family for e in events if not inet(e) and e.family != "AF_UNIX")
        by_image = collections.Counter(images[e.tid].rsplit("/", 1)[-1] for e in through_proxy)
        programs = sorted({images[t] for t in images})
        catches = [c for catcher in catchers for c in catcher.connections]
        asked = sorted({d for e in app_inet if to_proxy(e) and (d := socks_request(e.line))})
        asked_hosts = {h for h, _ in asked}

        log(f"traced {len(images)} threads of {len(programs)} programs: {programs}")
        log(f"connections seen (AF_INET/AF_INET6 connects of the program's processes): {len(connects)}")
        log(f"  through the proxy 127.0.0.1:{socks_port}: {len(through_proxy)} {dict(by_image)}")
        log(f"  connects or sends outside the proxy: {len(outside)} (want 0)")
        for e in outside:
            log(f"    {images[e.tid]} [{e.tid}]: {e.line}")
        log(f"local name lookups: {len(lookups) + len(resolver_reads)} (want 0): "
            f"{len(lookups)} to resolver ports or sockets, {len(resolver_reads)} reads of {RESOLVER_FILES}")
        for e in lookups:
            log(f"    {images[e.tid]} [{e.tid}]: {e.line}")
        for tid, path in resolver_reads:
            log(f"    {images[tid]} [{tid}]: opened {path}")
        log(f"  nscd connects (glibc asks it for services and protocols too; none runs): {len(nscd)}")
        log(f"Tor's own: {len(tor_inet)} connects and sends, {len(tor_probes)} packetless address probes, "
            f"{len(tor_off_network)} off the private network (want 0)")
        for e in tor_off_network:
            log(f"    {e.line}")
        log(f"hosts the web view asked our Tor for: {asked}")
        log(f"AF_UNIX connects: {dict(unix_paths)}")
        log(f"other families: {dict(other_families)}")
        log(f"connections at the loopback catchers: {len(catches)} {catches}")

        # The trace saw the engine at work at all: the onion page came through the proxy.
        self.assertTrue(through_proxy, "no connection to the SOCKS port was traced")
        self.assertIn("WebKitNetworkProcess", by_image, "the engine's network process made none of them")
        self.assertTrue(tor_inet, "Tor's own connections were not traced")
        self.assertEqual([e.line for e in outside], [], "connections around the proxy")
        self.assertEqual([e.line for e in lookups], [], "names looked up on this machine")
        self.assertEqual(resolver_reads, [], "names looked up on this machine")
        self.assertEqual([e.line for e in tor_off_network], [], "our Tor went off the private network")
        self.assertFalse([e for e in tor_inet if e.name != "connect" and (e.tid, e.address, e.port) in probe_ends])
        self.assertEqual(catches, [], "connections reached the loopback addresses of the page")
        # Each load of the page went to Tor by name, unresolved: the onion
        # host, the other hosts, and the literal addresses as they were written.
        self.assertIn(net.onion_host, asked_hosts)
        for host in ("tracker.example", "cdn.example", "api.example", "ws.example", "127.0.0.1", "::1"):
            self.assertIn(host, asked_hosts, f"the page's load of {host} never reached our Tor")
        self.assertNotIn("prefetch.example", asked_hosts, "a DNS prefetch hint became a connection")

        # The page ran, and nothing it asked of the other hosts got an answer
        # (the loads wait in Tor for an exit that our network does not have).
        self.assertEqual(got.get("script"), "ran", got)
        for what, success in (("tracker", "loaded"), ("direct", "loaded"), ("v6", "loaded"),
                              ("fetch", "resolved"), ("websocket", "open")):
            self.assertNotEqual(got.get(what), success, f"{what}: {got}")
        # No request for another host ever reached the service by another name.
        hosts = {r.header("Host") for r in net.web.requests} - {None}
        self.assertTrue(all(h == net.onion_host or h.startswith("127.0.0.1") for h in hosts), hosts)


if __name__ == "__main__":
    unittest.main()

"""tornet command line (run from tests/e2e, ideally inside isolated.sh):

    /usr/bin/python3 -m tornet up DIR [--relays N] [--timeout S]
        Build and start the network in DIR, wait until the onion service
        answers, print a summary, then keep running (and serving the web
        page) until SIGTERM/SIGINT or `down`. DIR/client-torrc holds the
        torrc for a client; DIR/network.json the ports and pids.
    /usr/bin/python3 -m tornet status DIR
        What runs, from DIR/network.json; exit 0 if every node runs.
    /usr/bin/python3 -m tornet down DIR
        Stop the network of DIR: SIGTERM to the `up` process, then SIGTERM and
        SIGKILL to any recorded process still alive, each checked by pid and
        command line first.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import threading
import time
from pathlib import Path


def _cmdline(pid: int) -> list[str] | None:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            raw = f.read()
    except OSError:
        return None
    return [a.decode(errors="replace") for a in raw.split(b"\0")[:-1]]


def _load(workdir: Path) -> dict:
    path = workdir / "network.json"
    if not path.exists():
        sys.exit(f"tornet: no network state in {workdir}")
    return json.loads(path.read_text())


def cmd_up(args) -> int:
    from .network import Network

    stop_event = threading.Event()

    def on_signal(signum, frame):
        stop_event.set()

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    t0 = time.monotonic()
    net = Network(args.dir, relays=args.relays,
                  log=lambda m: print(f"tornet: [{time.monotonic() - t0:5.1f} s] {m}", flush=True))
    try:
        net.start(timeout=args.timeout)
        net.wait_ready(timeout=args.timeout)
        info = {
            "onion_host": net.onion_host,
            "url": net.onion_url(),
            "client_torrc": str(net.workdir / "client-torrc"),
            "web_port": net.web.port,
            "timings": {k: round(v, 2) for k, v in net.timings.items()},
            "memory_mb": round(net.memory_rss() / 2**20),
        }
        state = net.state()
        state["controller_cmdline"] = _cmdline(os.getpid())
        (net.workdir / "network.json").write_text(json.dumps(state, indent=2))
        print("tornet: ready " + json.dumps(info), flush=True)
        while not stop_event.wait(1.0):
            for node in net.nodes:
                if node.proc is not None and not node.proc.alive():
                    print(f"tornet: {node.name} exited ({node.proc.popen.returncode}); stopping", flush=True)
                    stop_event.set()
        return 0
    finally:
        net.stop()
        print("tornet: stopped", flush=True)


def _kill_recorded(state: dict, grace: float = 3.0) -> list[int]:
    """SIGTERM then SIGKILL each recorded process that still runs with the
    command line it was started with. Returns the pids signalled."""
    targets = [p["pid"] for p in state.get("procs", []) if _cmdline(p["pid"]) == p["argv"]]
    for pid in targets:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and any(_cmdline(pid) for pid in targets):
        time.sleep(0.1)
    for pid in targets:
        if _cmdline(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    return targets


def cmd_down(args) -> int:
    workdir = Path(args.dir).resolve()
    state = _load(workdir)
    controller = state.get("controller_pid")
    recorded = state.get("controller_cmdline")
    if controller and recorded and _cmdline(controller) == recorded:
        os.kill(controller, signal.SIGTERM)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and _cmdline(controller) == recorded:
            time.sleep(0.1)
    # Re-read: the controller writes its final state when it stops.
    killed = _kill_recorded(_load(workdir))
    if killed:
        print(f"tornet: stopped leftover processes {killed}")
    left = [p["pid"] for p in _load(workdir).get("procs", []) if _cmdline(p["pid"]) == p["argv"]]
    if left:
        print(f"tornet: still running: {left}", file=sys.stderr)
        return 1
    print("tornet: down")
    return 0


def cmd_status(args) -> int:
    workdir = Path(args.dir).resolve()
    state = _load(workdir)
    running = {p["pid"] for p in state.get("procs", []) if _cmdline(p["pid"]) == p["argv"]}
    all_up = True
    print(f"onion host: {state.get('onion_host')}  ready: {state.get('ready')}  web port: {state.get('web_port')}")
    for n in state.get("nodes", []):
        pid = n.get("pid")
        up = pid in running
        all_up &= up
        ports = f"or {n['or_port']} dir {n['dir_port']}" if n["or_port"] else f"socks {n['socks_port']}"
        print(f"  {n['name']:8} {n['kind']:9} pid {pid!s:>7} {'running' if up else 'not running':12} {ports}")
    if state.get("timings"):
        print("timings: " + ", ".join(f"{k} {v:.1f} s" for k, v in state["timings"].items()))
    return 0 if all_up and state.get("nodes") else 3


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="tornet", description="private Tor network on 127.0.0.1")
    sub = parser.add_subparsers(dest="command", required=True)
    up = sub.add_parser("up", help="start a network in DIR and keep it running")
    up.add_argument("dir")
    up.add_argument("--relays", type=int, default=7, help="relays in all, authorities counted (default 7)")
    up.add_argument("--timeout", type=float, default=120)
    up.set_defaults(func=cmd_up)
    for name, func in (("down", cmd_down), ("status", cmd_status)):
        p = sub.add_parser(name)
        p.add_argument("dir")
        p.set_defaults(func=func)
    args = parser.parse_args(argv)
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())

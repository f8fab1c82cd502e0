#!/usr/bin/env python3
"""What a client Tor does after an onion page has loaded, by when the first
request for the onion host reached it: at 100 %, at 75 % (as the program's
warm-up), or at once (as curl). Each start gets an info log of its own and
the Tor's CPU and wakeups over 10 s, 10 s and 45 s after the page.

    tests/e2e/isolated.sh /usr/bin/python3 bench/tor_idle.py OUT_DIR [ROUNDS] [VARIANTS]

VARIANTS: a comma-separated list of late, warm75, early, warm75-llp (the
warm-up with port 80 among Tor's LongLivedPorts). Every Tor is a client of
the private network (tests/e2e/tornet), which confines it. Not a test.
"""

import json
import os
import shutil
import socket
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
sys.path.insert(0, HERE)

import bench  # noqa: E402
from tornet import ClientTor, Network  # noqa: E402
from tornet.ports import free_ports  # noqa: E402

TOR_DEFAULT_LONG_LIVED = "21,22,706,1863,5050,5190,5222,5223,6523,6667,6697,8300"
WINDOWS = [10, 25]  # seconds slept before each 10 s measurement, from the page loaded


def socks_request(port, host, dport):
    """A SOCKS5 CONNECT for host:dport by name, left waiting."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"\x05\x01\x00")
    s.recv(2)
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(host)]) + host.encode() + struct.pack(">H", dport))
    return s


def wait_port(port):
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port))
        except OSError:
            time.sleep(0.01)


def one_start(net, out, variant, n):
    data = tempfile.mkdtemp(prefix=f"qm-tor-idle-{variant}-")
    log = os.path.join(out, f"{variant}-{n}.log")
    extra = ["--Log", f"info file {log}"]
    if variant.endswith("-llp"):
        extra += ["--LongLivedPorts", TOR_DEFAULT_LONG_LIVED + ",80"]
    port = free_ports(1)[0]
    client = ClientTor(net.group, data, net.client_torrc(), port, name=f"tor-idle-{variant}",
                       extra_args=extra).start()
    t0, marks, early = time.monotonic(), {}, None
    try:
        if variant == "early":
            wait_port(port).close()
            early = socks_request(port, net.onion_host, 80)
        elif variant.startswith("warm75"):
            client.output.wait_percent(75, 60)
            early = socks_request(port, net.onion_host, 80)
        if early:
            marks["request"] = round(time.monotonic() - t0, 3)
        client.wait_bootstrapped(60)
        marks["100 %"] = round(time.monotonic() - t0, 3)
        if variant == "early":
            # curl's way: the waiting request carries the page's GET.
            early.settimeout(30)
            early.recv(10)
            early.sendall(f"GET /app HTTP/1.1\r\nHost: {net.onion_host}\r\n\r\n".encode())
            early.recv(65536)
        else:
            if early:  # the warm-up ends when the page's own request goes out
                early.close()
                early = None
            net.fetch(port, "/app")
        marks["page"] = round(time.monotonic() - t0, 3)
        for w, wait in enumerate(WINDOWS):
            time.sleep(wait)
            marks[f"window {w} from"] = round(time.monotonic() - t0, 1)
            used = bench.idle([client.proc.popen.pid], 10)
            marks[f"window {w} cpu %"] = round(used["cpu"], 3)
            marks[f"window {w} wakeups/s"] = round(used["wakeups"], 2)
    finally:
        if early:
            early.close()
        client.stop()
        shutil.rmtree(data, ignore_errors=True)
    return marks


def main():
    if os.environ.get("QM_ISOLATED") != "1":
        sys.exit("tor_idle.py: run it through tests/e2e/isolated.sh")
    out = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    variants = sys.argv[3].split(",") if len(sys.argv) > 3 else ["late", "warm75", "early", "warm75-llp"]
    os.makedirs(out, exist_ok=True)
    results = []
    workdir = tempfile.mkdtemp(prefix="qm-tor-idle-net-")
    net = Network(workdir)
    net.start()
    try:
        net.wait_ready(180)
        for n in range(rounds):
            for variant in variants:
                marks = one_start(net, out, variant, n)
                print(variant, n, json.dumps(marks), flush=True)
                results.append({"variant": variant, "round": n, **marks})
    finally:
        net.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()

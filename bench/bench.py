#!/usr/bin/env python3
"""The program side by side with its anchors, in one run: a bare WebKitGTK
window showing the same page (bench/bare_window.c), Debian's Chromium in a
real window, and `tor` plus `curl --socks5-hostname` on the private Tor
network. Prints ratios (ours / anchor) with min, median and max over the
rounds; the raw figures go to a JSON file.

Run it through bench/run.sh, which builds what it needs and confines it
(tests/e2e/isolated.sh: loopback only, its own Xvfb and session bus).
"""

import argparse
import contextlib
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from support import app as e2e  # noqa: E402
from tornet import Network  # noqa: E402

PAGE = os.path.join(ROOT, "dist", "index.html")
IDENTIFIER = e2e.IDENTIFIER
# Xvfb's screen is 1600 × 1000 and every window is 1180 × 760, centred:
# three points of the body, outside the card and below any menu bar.
POINTS = [(260, 500), (1340, 500), (800, 860)]
PAGE_BACKGROUND = "0b0a12"  # the connecting page
# The onion page's first seconds, measured apart from its idle window.
ONION_FIRST = 15
# The bare window reaching the onion page as the program does, from the
# connecting page in the same view.
FROM_CONNECTING = "bare + tor, from the connecting page"
# The test service's pages, onion and public, get a colour of their own: a
# web view that has not painted yet shows white.
SERVED_BACKGROUND = "3a6ea5"
SERVED_PAGE = ('<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Quillmere test service</title>'
               f'</head><body style="margin:0;background:#{SERVED_BACKGROUND}"><h1>Quillmere test service</h1>'
               '</body></html>')
CHROMIUM_FLAGS = ["--no-first-run", "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--window-size=1180,760", "--window-position=210,120"]


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def tree(root):
    """root and every process below it (the web engine's helpers, a Tor)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            parent = parent_of(int(entry))
            if parent is not None:
                parents[int(entry)] = parent
    found, grew = {root}, True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in found and pid not in found:
                found.add(pid)
                grew = True
    return sorted(pid for pid in found if pid in parents)


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def threads_of(pid):
    """{thread id: (ns on a CPU, times put on a CPU, thread name)} of a process."""
    found = {}
    with contextlib.suppress(OSError):
        for task in os.listdir(f"/proc/{pid}/task"):
            with contextlib.suppress(OSError, ValueError):
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    on_cpu, _, slices = f.read().split()
                with open(f"/proc/{pid}/task/{task}/comm") as f:
                    name = f.read().strip()
                found[task] = (int(on_cpu), int(slices), name)
    return found


def idle(pids, seconds):
    """CPU (% of one core) and wakeups (times put on a CPU) per second of each
    process, and in all. Counted per thread: a thread that ends meanwhile
    takes its share with it, one that starts counts from zero."""
    before = {pid: threads_of(pid) for pid in pids}
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    per = []
    for pid in pids:
        after = threads_of(pid)
        if not after:
            continue
        ns = runs = 0
        busy = []  # the threads that ran at all, for the raw figures
        for tid, (t_ns, t_runs, name) in after.items():
            b_ns, b_runs, _ = before[pid].get(tid, (0, 0, name))
            ns += t_ns - b_ns
            runs += t_runs - b_runs
            if t_runs > b_runs:
                busy.append({"name": name, "cpu": (t_ns - b_ns) / 1e9 / elapsed * 100,
                             "wakeups": (t_runs - b_runs) / elapsed})
        per.append({"name": name_of(pid), "cpu": ns / 1e9 / elapsed * 100, "wakeups": runs / elapsed,
                    "threads": sorted(busy, key=lambda t: -t["cpu"])})
    return {"cpu": sum(p["cpu"] for p in per), "wakeups": sum(p["wakeups"] for p in per), "per_process": per}


def memory(pids):
    """RSS and PSS (MB) of each process, from smaps_rollup, and in all."""
    per = []
    for pid in pids:
        values = {}
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    key, _, rest = line.partition(":")
                    if key in ("Rss", "Pss"):
                        values[key] = int(rest.split()[0]) / 1024
        if values:
            per.append({"name": name_of(pid), "rss": values.get("Rss", 0), "pss": values.get("Pss", 0)})
    return {"rss": sum(p["rss"] for p in per), "pss": sum(p["pss"] for p in per), "per_process": per}


def end_tree(proc, grace=5):
    """Ends a program we started and everything below it, by pid."""
    below = tree(proc.pid)
    e2e.end_process(proc, grace)
    for pid in below:
        if pid != proc.pid and e2e.pid_alive(pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


# -------------------------------------------------------------- the screen

class Probe:
    """Reads the three points from the X server until they show `colour`."""

    def __init__(self, tools, colour, timeout_s):
        self.proc = subprocess.Popen([os.path.join(tools, "qm_bench_paint_probe"), colour, str(int(timeout_s * 1000)),
                                      *[str(v) for point in POINTS for v in point]],
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the paint probe did not start")

    def wait(self):
        """Monotonic seconds when the points first showed the colour, or None."""
        line = self.proc.stdout.readline().strip()
        self.proc.wait()
        return int(line) / 1e9 if line else None


def home(reduced_motion=False):
    """A fresh home; with reduced_motion, GTK (and so the web view) is asked for less motion."""
    folder = tempfile.mkdtemp(prefix="qm-bench-")
    env = dict(os.environ, HOME=folder, XDG_CONFIG_HOME=os.path.join(folder, ".config"),
               XDG_DATA_HOME=os.path.join(folder, ".local", "share"), XDG_CACHE_HOME=os.path.join(folder, ".cache"))
    if reduced_motion:
        os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0"))
        with open(os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0", "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-enable-animations=false\n")
    return folder, env


def confine(env, torrc):
    """The torrc every Tor of the program reads: it must confine that Tor."""
    assert "DisableNetwork 1" in torrc or "TestingTorNetwork 1" in torrc, "an unconfined torrc"
    data = os.path.join(env["XDG_DATA_HOME"], IDENTIFIER, "tor-data")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "torrc"), "w") as f:
        f.write(torrc)


# ---------------------------------------------------------------- programs

class Started:
    """One start of one program: when it was executed, when it painted, its pids."""

    def __init__(self, argv, env, colour, tools, timeout=60, extra=()):
        self.home = env["HOME"]
        probe = Probe(tools, colour, timeout)
        self.exec_at = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, close_fds=True)
        painted = probe.wait()
        self.painted = None if painted is None else painted - self.exec_at
        self.extra = list(extra)  # processes measured with it (a Tor of its own)

    def pids(self):
        return tree(self.proc.pid) + [p for pid in self.extra for p in tree(pid)]

    def stop(self):
        end_tree(self.proc)
        shutil.rmtree(self.home, ignore_errors=True)


def ours(args, colour, torrc="DisableNetwork 1\n", reduced_motion=False, settings=None, timeline=None):
    folder, env = home(reduced_motion)
    if timeline:
        env["QM_TIMELINE"] = timeline
    confine(env, torrc)
    if settings is not None:
        os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], IDENTIFIER), exist_ok=True)
        with open(os.path.join(env["XDG_CONFIG_HOME"], IDENTIFIER, "settings.json"), "w") as f:
            f.write(settings)
    return Started([args.program], env, colour, args.tools)


def bare(args, url, colour, proxy=None, reduced_motion=False, bridge=False, options=(), extra=()):
    folder, env = home(reduced_motion)
    argv = [os.path.join(args.tools, "qm_bench_bare"), url] + (["--proxy", proxy] if proxy else [])
    argv += (["--bridge"] if bridge else []) + list(options)
    return Started(argv, env, colour, args.tools, extra=extra)


def chromium(args, url, colour, proxy=None, extra=()):
    folder, env = home()
    argv = ["chromium", *CHROMIUM_FLAGS, f"--user-data-dir={folder}/chromium", f"--app={url}"]
    if proxy:
        argv.append(f"--proxy-server={proxy}")
    if os.geteuid() == 0:
        argv.append("--no-sandbox")
    return Started(argv, env, colour, args.tools, extra=extra)


# ---------------------------------------------------------------- figures

class Figures:
    """Raw values per figure and program, one per round."""

    def __init__(self):
        self.values = {}

    def add(self, figure, program, value):
        if value is not None:
            self.values.setdefault(figure, {}).setdefault(program, []).append(value)


def settle_and_measure(figures, prefix, program, started, args, settle=None, idle_s=None, first=None):
    """Memory and idle CPU after a page is painted. `first`: seconds of the
    time right after the page, measured on their own before the settle."""
    figures.add(f"{prefix} painted", program, started.painted)
    waited = 0.0
    result = {"painted": started.painted}
    if first:
        f = idle(started.pids(), first)
        figures.add(f"{prefix} idle CPU, first {first:g} s", program, f["cpu"])
        result["first"] = f
        waited = first
    time.sleep(max(0.0, (args.settle if settle is None else settle) - waited))
    pids = started.pids()
    m = memory(pids)
    figures.add(f"{prefix} RSS", program, m["rss"])
    figures.add(f"{prefix} PSS", program, m["pss"])
    i = idle(pids, args.idle if idle_s is None else idle_s)
    figures.add(f"{prefix} idle CPU", program, i["cpu"])
    figures.add(f"{prefix} wakeups", program, i["wakeups"])
    return {**result, "memory": m, "idle": i}


def settle_on_onion(figures, program, started, args):
    """The loaded onion page, measured once the start's one-off work is over
    (see the README: the engine's first collection of the script heap after
    the navigation, Tor's circuits after its bootstrap), over a whole period
    of the engine's 30 s memory check, with the first seconds on their own."""
    return settle_and_measure(figures, "onion", program, started, args, settle=args.onion_settle,
                              idle_s=args.onion_idle, first=ONION_FIRST)


def connecting_round(figures, args, detail):
    url = "file://" + PAGE
    timeline = tempfile.mktemp(prefix="qm-bench-timeline-")
    runs = [
        ("ours", lambda: ours(args, PAGE_BACKGROUND, timeline=timeline)),
        ("bare", lambda: bare(args, url, PAGE_BACKGROUND)),
        ("chromium", lambda: chromium(args, url, PAGE_BACKGROUND)),
        ("ours, no motion", lambda: ours(args, PAGE_BACKGROUND, reduced_motion=True)),
        ("bare, no motion", lambda: bare(args, url, PAGE_BACKGROUND, reduced_motion=True)),
        ("bare + poll, no motion", lambda: bare(args, url, PAGE_BACKGROUND, reduced_motion=True, bridge=True)),
    ]
    for program, start in runs:
        started = start()
        try:
            detail.append({"page": "connecting", "program": program,
                           **settle_and_measure(figures, "connecting", program, started, args)})
            if program == "ours":
                # The same start's own moments, beside the connecting page painted.
                take_timeline(figures, "ours, connecting page", timeline, started, "connecting page painted (probe)")
        finally:
            started.stop()


def read_timeline(path, exec_at):
    """The program's own moments (QM_TIMELINE), each the first of its name, in seconds after exec."""
    moments = {}
    with contextlib.suppress(FileNotFoundError), open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            tag, _, rest = line.rstrip("\n").partition(" ")
            ns, _, event = rest.partition(" ")
            # The page's answers ("page told …") are steps, not moments of the start.
            if tag == "qm-timeline" and ns.isdigit() and event not in moments and not event.startswith("page told "):
                moments[event] = int(ns) / 1e9 - exec_at
    return moments


def add_timeline(figures, program, moments):
    for event, seconds in moments.items():
        figures.add(f"timeline: {event}", program, seconds)


def take_timeline(figures, program, path, started, painted):
    """A start's timeline file, with the probe's painted moment, into the figures; the file goes."""
    moments = read_timeline(path, started.exec_at)
    if started.painted is not None:
        moments[painted] = started.painted
    add_timeline(figures, program, moments)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


def onion_round(figures, args, net, detail):
    url = net.onion_url("/app")
    # Ours, from a fresh data folder: exec -> onion page painted, with the
    # program's own timeline of the start.
    timeline = tempfile.mktemp(prefix="qm-bench-timeline-")
    started = ours(args, SERVED_BACKGROUND, torrc=net.client_torrc(), settings=None, timeline=timeline)
    try:
        figures.add("onion loaded", "ours", started.painted)
        take_timeline(figures, "ours", timeline, started, "onion page painted (probe)")
        detail.append({"page": "onion", "program": "ours", **settle_on_onion(figures, "ours", started, args)})
    finally:
        started.stop()

    # The anchor: a fresh Tor and one curl through it.
    data = tempfile.mkdtemp(prefix="qm-bench-tor-")
    t0 = time.monotonic()
    client = net.start_client(data, name="bench-curl")
    try:
        while True:
            curl_at = time.monotonic()
            done = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w",
                                   "%{http_code} %{time_connect} %{time_pretransfer} %{time_starttransfer}",
                                   "--max-time", "60",
                                   "--socks5-hostname", f"127.0.0.1:{client.socks_port}", url],
                                  capture_output=True, text=True)
            if done.returncode == 7 and time.monotonic() - t0 < 60:  # the SOCKS port is not open yet
                time.sleep(0.01)
                continue
            break
        code, *times = done.stdout.split() or [""]
        if code == "200":
            loaded = time.monotonic() - t0
            figures.add("onion loaded", "tor + curl", loaded)
            # Tor's bootstrap lines as they arrived, and curl's own clock.
            moments = {}
            for percent, _, at in client.output.progress:
                moments.setdefault(f"bootstrap {percent} %", at - t0)
            connect, pretransfer, first_byte = (float(t) for t in times)
            moments["curl: SOCKS port accepted"] = curl_at - t0 + connect
            moments["curl: request sent"] = curl_at - t0 + pretransfer
            moments["curl: first byte"] = curl_at - t0 + first_byte
            moments["curl: page loaded"] = loaded
            add_timeline(figures, "tor + curl", moments)
    finally:
        client.stop()
        shutil.rmtree(data, ignore_errors=True)

    # The loaded page in the anchors, each with a Tor of its own; the bare
    # window also as the program goes there, from the connecting page (with
    # its poll answered) in the same view.
    def bare_from_connecting(args, url, colour, proxy, extra):
        return bare(args, "file://" + PAGE, colour, proxy=proxy, bridge=True,
                    options=["--then", url, "--after", "1200"], extra=extra)

    for program, start in [("bare + tor", bare), ("chromium + tor", chromium),
                           (FROM_CONNECTING, bare_from_connecting)]:
        data = tempfile.mkdtemp(prefix="qm-bench-tor-")
        client = net.start_client(data, name=f"bench-{program.split()[0]}")
        try:
            client.wait_bootstrapped(60)
            started = start(args, url, SERVED_BACKGROUND, proxy=f"socks5://127.0.0.1:{client.socks_port}",
                            extra=[client.proc.popen.pid])
            try:
                detail.append({"page": "onion", "program": program,
                               **settle_on_onion(figures, program, started, args)})
            finally:
                started.stop()
        finally:
            client.stop()
            shutil.rmtree(data, ignore_errors=True)


# The engine's memory settings, tried in the bare window on the onion page.
MEMORY_VARIANTS = [
    ("engine defaults", []),
    ("document-viewer cache", ["--cache-model", "viewer"]),
    ("memory limit 200 MB", ["--memory-limit", "200"]),
]


def memory_round(figures, args, net, detail):
    """RSS and load time of the onion page, through a Tor that is already
    up and has reached the onion service once, so every variant pays the same."""
    url = net.onion_url("/app")
    data = tempfile.mkdtemp(prefix="qm-bench-tor-")
    client = net.start_client(data, name="bench-memory")
    try:
        client.wait_bootstrapped(60)
        net.fetch(client.socks_port)
        for name, options in MEMORY_VARIANTS:
            started = bare(args, url, SERVED_BACKGROUND, proxy=f"socks5://127.0.0.1:{client.socks_port}",
                           options=options)
            try:
                figures.add("memory loaded", name, started.painted)
                time.sleep(args.settle)
                m = memory(started.pids())
                figures.add("memory RSS", name, m["rss"])
                figures.add("memory PSS", name, m["pss"])
                detail.append({"page": "memory", "program": name, "painted": started.painted, "memory": m})
            finally:
                started.stop()
    finally:
        client.stop()
        shutil.rmtree(data, ignore_errors=True)


def switch_round(figures, args, detail):
    """From the click on "Use the normal web instead" to the new window painted."""
    # A Tor that refuses its configuration fails at once, so the page shows both buttons.
    started = ours(args, PAGE_BACKGROUND, torrc="DisableNetwork 1\nQmBenchNoSuchOption 1\n")
    try:
        button = e2e.find_accessible(lambda node, role, name: role == "push button"
                                     and name == "Use the normal web instead", 30, pid=started.proc.pid,
                                     what="the button")
        import pyatspi
        box = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        time.sleep(1)  # painted and still
        probe = Probe(args.tools, SERVED_BACKGROUND, 30)
        clicked = time.monotonic()
        subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2),
                        "click", "1"], check=True)
        shown = probe.wait()
        value = None if shown is None else shown - clicked
        figures.add("mode switch", "ours", value)
        detail.append({"page": "switch", "program": "ours", "switch": value})
    finally:
        # The relaunched instance is no child of ours: end it by its pid.
        below = [pid for pid in os.listdir("/proc") if pid.isdigit()
                 and e2e.pid_alive(int(pid)) and _home_of(int(pid)) == started.home]
        started.stop()
        for pid in below:
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(pid), signal.SIGKILL)


def _home_of(pid):
    return (e2e.environment_of(pid) or {}).get("HOME")


# ---------------------------------------------------------------- the table

def spread(values):
    return min(values), statistics.median(values), max(values)


def fmt(triple, digits=2):
    lo, mid, hi = triple
    return f"{mid:.{digits}f} ({lo:.{digits}f}–{hi:.{digits}f})"


# (figure, ours, anchor, how): "ratio" of medians per round pairs, "diff" in ms.
ROWS = [
    ("exec → connecting page painted", "connecting painted", "ours", "bare", "paired"),
    ("exec → connecting page painted", "connecting painted", "ours", "chromium", "paired"),
    ("RSS, connecting page", "connecting RSS", "ours", "bare", "paired"),
    ("RSS, connecting page", "connecting RSS", "ours", "chromium", "paired"),
    ("PSS, connecting page", "connecting PSS", "ours", "bare", "paired"),
    ("PSS, connecting page", "connecting PSS", "ours", "chromium", "paired"),
    ("idle CPU, connecting page", "connecting idle CPU", "ours", "bare", "paired"),
    ("idle CPU, connecting page", "connecting idle CPU", "ours", "chromium", "paired"),
    ("wakeups/s, connecting page", "connecting wakeups", "ours", "chromium", "paired"),
    ("idle CPU, no motion (the poll's overhead)", "connecting idle CPU", "ours, no motion",
     "bare + poll, no motion", "paired"),
    ("wakeups/s, no motion", "connecting wakeups", "ours, no motion", "bare + poll, no motion", "paired"),
    ("idle CPU, no motion", "connecting idle CPU", "ours, no motion", "bare, no motion", "paired"),
    ("wakeups/s, no motion", "connecting wakeups", "ours, no motion", "bare, no motion", "paired"),
    ("exec → onion page loaded (fresh data)", "onion loaded", "ours", "tor + curl", "paired"),
    ("exec → onion page loaded, difference in ms", "onion loaded", "ours", "tor + curl", "diff"),
    ("RSS, onion page", "onion RSS", "ours", "bare + tor", "paired"),
    ("RSS, onion page", "onion RSS", "ours", "chromium + tor", "paired"),
    ("idle CPU, onion page", "onion idle CPU", "ours", "bare + tor", "paired"),
    (f"idle CPU, first {ONION_FIRST:g} s of the onion page", f"onion idle CPU, first {ONION_FIRST:g} s",
     "ours", "bare + tor", "paired"),
    ("idle CPU, onion page", "onion idle CPU", "ours", FROM_CONNECTING, "paired"),
    (f"idle CPU, first {ONION_FIRST:g} s of the onion page", f"onion idle CPU, first {ONION_FIRST:g} s",
     "ours", FROM_CONNECTING, "paired"),
    ("idle CPU, onion page", "onion idle CPU", "ours", "chromium + tor", "paired"),
    ("wakeups/s, onion page", "onion wakeups", "ours", "bare + tor", "paired"),
    ("engine setting: document-viewer cache, RSS", "memory RSS", "document-viewer cache", "engine defaults",
     "paired"),
    ("engine setting: document-viewer cache, onion page load", "memory loaded", "document-viewer cache",
     "engine defaults", "paired"),
    ("engine setting: memory limit 200 MB, RSS", "memory RSS", "memory limit 200 MB", "engine defaults", "paired"),
    ("engine setting: memory limit 200 MB, onion page load", "memory loaded", "memory limit 200 MB",
     "engine defaults", "paired"),
    ("mode switch: click → new window painted, over bare exec → painted", None, "ours", "bare", "switch"),
]


def table(figures):
    v = figures.values
    lines = ["| figure | against | ours / anchor, median (min–max) | rounds |", "|---|---|---|---|"]
    for title, figure, mine, anchor, how in ROWS:
        if how == "switch":
            a, b = v.get("mode switch", {}).get(mine, []), v.get("connecting painted", {}).get(anchor, [])
        else:
            a, b = v.get(figure, {}).get(mine, []), v.get(figure, {}).get(anchor, [])
        n = min(len(a), len(b))
        if n == 0:
            lines.append(f"| {title} | {anchor} | not measured | 0 |")
            continue
        if how == "diff":
            cell = fmt(spread([(x - y) * 1000 for x, y in zip(a, b)]), 0) + " ms"
        else:
            cell = fmt(spread([x / y if y else float("inf") for x, y in zip(a, b)]))
        lines.append(f"| {title} | {anchor} | {cell} | {n} |")
    return "\n".join(lines)


def timelines(figures):
    """Each program's moments of a Tor-mode start, median over the rounds, in order."""
    per_program = {}
    for figure, programs in figures.values.items():
        if figure.startswith("timeline: "):
            for program, values in programs.items():
                per_program.setdefault(program, []).append((statistics.median(values), figure[10:], len(values)))
    lines = []
    for program in sorted(per_program):
        lines += ["", f"Timeline, {program} (ms after exec, median):", "", "| moment | ms | rounds |", "|---|---|---|"]
        lines += [f"| {event} | {seconds * 1000:.0f} | {n} |" for seconds, event, n in sorted(per_program[program])]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True, help="the program to measure")
    parser.add_argument("--tools", required=True, help="folder of qm_bench_bare and qm_bench_paint_probe")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--idle", type=float, default=10, help="seconds of each idle measurement")
    parser.add_argument("--settle", type=float, default=5, help="seconds between painted and measuring")
    parser.add_argument("--onion-settle", type=float, default=20,
                        help="seconds between the onion page painted and measuring")
    parser.add_argument("--onion-idle", type=float, default=30, help="seconds of the onion page's idle window")
    parser.add_argument("--only", choices=["connecting", "onion", "memory", "switch"], action="append")
    parser.add_argument("--json", help="write the raw figures here")
    args = parser.parse_args()
    if os.environ.get("QM_ISOLATED") != "1":
        sys.exit("bench.py: run it through bench/run.sh (tests/e2e/isolated.sh)")
    parts = args.only or ["connecting", "onion", "memory", "switch"]
    figures, detail = Figures(), []
    public = e2e.PublicServer(pages={"/app": SERVED_PAGE}) if "switch" in parts else None
    net = None
    try:
        if "onion" in parts or "memory" in parts:
            workdir = tempfile.mkdtemp(prefix="qm-bench-net-")
            net = Network(workdir)
            net.start()
            net.wait_ready(180)
            net.web.pages["/app"] = SERVED_PAGE
        for n in range(args.rounds):
            log(f"bench: round {n + 1} of {args.rounds}")
            for part, run in [("connecting", lambda: connecting_round(figures, args, detail)),
                              ("onion", lambda: onion_round(figures, args, net, detail)),
                              ("memory", lambda: memory_round(figures, args, net, detail)),
                              ("switch", lambda: switch_round(figures, args, detail))]:
                if part in parts:
                    try:
                        run()
                    except Exception as e:  # one failed measurement leaves the others standing
                        log(f"bench: {part} failed in round {n + 1}: {type(e).__name__}: {e}")
    finally:
        if net:
            net.stop()
        if public:
            public.close()
    print(table(figures))
    print(timelines(figures))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"figures": figures.values, "detail": detail}, f, indent=1)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Many starts of one or more builds of the program, taken in turn (and of
Chromium with --chromium), each to the connecting page painted: the painted
moment and the program's own timeline (QM_TIMELINE), as medians in ms after
exec. A quicker loop than run.sh for comparing two builds or an environment
variable, on the same probe; it measures nothing else. Not a test.

    tests/e2e/isolated.sh /usr/bin/python3 bench/starts.py [--rounds N] [--chromium]
        [--env NAME=VALUE ...] --tools build-test/bench PROGRAM [PROGRAM ...]

Each start has a fresh home and a torrc with DisableNetwork 1 (bench.confine);
the first start of a run also brings up the session's accessibility bus, so
it is left out of the medians.
"""

import argparse
import contextlib
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench  # noqa: E402


def start(program, tools, extra_env):
    """One start of the program: (painted in s after exec or None, its moments)."""
    timeline = tempfile.mktemp(prefix="qm-starts-timeline-")
    _, env = bench.home()
    env["QM_TIMELINE"] = timeline
    env.update(extra_env)
    bench.confine(env, "DisableNetwork 1\n")
    started = bench.Started([program], env, bench.PAGE_BACKGROUND, tools)
    try:
        time.sleep(1)  # the page's first poll answered, as in a real start
    finally:
        started.stop()
    moments = bench.read_timeline(timeline, started.exec_at)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(timeline)
    return started.painted, moments


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("programs", nargs="+", help="builds of the program to start in turn")
    parser.add_argument("--tools", required=True, help="folder of qm_bench_paint_probe")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--chromium", action="store_true", help="start Chromium --app in each round too")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="set for every start of the program")
    args = parser.parse_args()
    extra_env = dict(item.split("=", 1) for item in args.env)

    painted = {}
    moments = {}
    for round_number in range(args.rounds + 1):
        for program in args.programs + (["chromium"] if args.chromium else []):
            if program == "chromium":
                started = bench.chromium(args, "file://" + bench.PAGE, bench.PAGE_BACKGROUND)
                started.stop()
                result = (started.painted, {})
            else:
                result = start(program, args.tools, extra_env)
            if round_number == 0:
                continue  # the session's first start of anything pays for its buses
            painted.setdefault(program, []).append(result[0])
            for event, seconds in result[1].items():
                moments.setdefault(program, {}).setdefault(event, []).append(seconds)

    for program, values in painted.items():
        shown = [v for v in values if v is not None]
        print(f"{program}: painted, median {statistics.median(shown) * 1000:.0f} ms "
              f"({min(shown) * 1000:.0f}–{max(shown) * 1000:.0f}), {len(shown)} of {len(values)} painted")
        events = sorted(moments.get(program, {}).items(), key=lambda item: statistics.median(item[1]))
        for event, seconds in events:
            print(f"  {statistics.median(seconds) * 1000:6.1f}  {event}")


if __name__ == "__main__":
    main()

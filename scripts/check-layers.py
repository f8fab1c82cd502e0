#!/usr/bin/env python3
"""Checks that every include in src/ points down the layer table of
ARCHITECTURE.md: a file may include its own folder and folders on a higher
level number, nothing beside or above it. Prints each offending include and
exits 1 when there is one."""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
levels = {}
for line in (root / "ARCHITECTURE.md").read_text().splitlines():
    row = re.match(r"\|\s*(\d+)\s*\|\s*`([^`]+)`\s*\|", line)
    if row:
        levels[row.group(2).rstrip("/")] = int(row.group(1))
if not levels:
    sys.exit("check-layers: no layer table in ARCHITECTURE.md")


def folder_of(path):
    """The deepest folder of the table that holds `path` (relative to src/)."""
    parts = pathlib.PurePosixPath(path).parts
    for depth in range(len(parts), 0, -1):
        name = "/".join(parts[:depth])
        if name in levels:
            return name
    return None


bad = []
for source in sorted((root / "src").rglob("*")):
    if source.suffix not in {".cpp", ".hpp", ".in"}:
        continue
    relative = source.relative_to(root / "src").as_posix()
    own = folder_of(relative)
    if own is None:
        bad.append(f"{relative}: in no folder of the layer table")
        continue
    for number, text in enumerate(source.read_text().splitlines(), 1):
        include = re.match(r'\s*#\s*include\s+"([^"]+)"', text)
        if not include:
            continue
        target = folder_of(include.group(1))
        if target is None or target == own:
            continue  # a generated or same-folder header
        if levels[target] <= levels[own]:
            bad.append(f"{relative}:{number}: {own} (level {levels[own]}) includes "
                       f"{include.group(1)} of {target} (level {levels[target]})")
for line in bad:
    print(line)
print(f"check-layers: {len(levels)} folders, {len(bad)} include(s) against the table")
sys.exit(1 if bad else 0)

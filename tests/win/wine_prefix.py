"""A Wine prefix of a test's own, for the Windows tests that run in a
namespace of their own (tests/e2e/isolated.sh)."""

import os
import subprocess


def make_own_prefix(prefix, base, wine, env):
    """Copies the build's prefix `base` to `prefix` once, so no Wine server
    of another test, outside this namespace, serves these programs; then
    waits for a server of this prefix from an earlier run that may still be
    on its way out."""
    if base and not os.path.exists(os.path.join(prefix, "system.reg")):
        subprocess.run(["cp", "-a", base, prefix + ".new"], check=True)
        os.rename(prefix + ".new", prefix)
    subprocess.run([os.path.join(os.path.dirname(os.path.realpath(wine)), "wineserver"), "-w"], env=env,
                   check=False)

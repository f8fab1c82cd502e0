"""The fixed onion key committed under tests/fixtures/onion.

Only `hs_ed25519_secret_key` (96 bytes) is copied into a fresh
HiddenServiceDir; Tor derives the public key and `hostname` from it, so the
onion host stays the one in `hostname` from run to run.

`generate()` makes a new pair with a Tor that has `DisableNetwork 1` (run it
only to replace the committed key; the test build of the program is
configured with the host name in that file):

    /usr/bin/python3 -m tornet.fixture   # from tests/e2e
"""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

from .procs import TOR, ProcessGroup

FIXTURE_DIR = Path(__file__).resolve().parents[2] / "fixtures" / "onion"
SECRET_KEY = FIXTURE_DIR / "hs_ed25519_secret_key"
HOSTNAME = FIXTURE_DIR / "hostname"
SECRET_KEY_HEADER = b"== ed25519v1-secret: type0 ==\x00\x00\x00"


def onion_host() -> str:
    """The fixture's .onion host name."""
    host = HOSTNAME.read_text(encoding="ascii").strip()
    if not (host.endswith(".onion") and len(host) == 62):
        raise ValueError(f"{HOSTNAME} does not hold a v3 onion host name: {host!r}")
    return host


def secret_key_bytes() -> bytes:
    data = SECRET_KEY.read_bytes()
    if len(data) != 96 or not data.startswith(SECRET_KEY_HEADER):
        raise ValueError(f"{SECRET_KEY} is not a 96-byte ed25519 onion secret key")
    return data


def install_key(hs_dir: str | os.PathLike) -> None:
    """Make `hs_dir` a fresh HiddenServiceDir that holds only the fixture key."""
    hs_dir = Path(hs_dir)
    if hs_dir.exists():
        shutil.rmtree(hs_dir)
    hs_dir.mkdir(mode=0o700, parents=True)
    target = hs_dir / "hs_ed25519_secret_key"
    target.write_bytes(secret_key_bytes())
    target.chmod(0o600)


def generate(dest: Path = FIXTURE_DIR, timeout: float = 30) -> str:
    """Let an offline Tor create a new onion key; store key and host in `dest`."""
    group = ProcessGroup()
    with tempfile.TemporaryDirectory(prefix="tornet-fixture-") as tmp:
        data = Path(tmp) / "data"
        hs = Path(tmp) / "hs"
        data.mkdir(mode=0o700)
        torrc = data / "torrc"
        torrc.write_text(
            "DisableNetwork 1\n"
            "SocksPort 0\n"
            f"DataDirectory {data}\n"
            f"HiddenServiceDir {hs}\n"
            "HiddenServicePort 80 127.0.0.1:9\n"
            "Log notice stdout\n",
            encoding="ascii",
        )
        argv = [TOR, "-f", str(torrc), "--defaults-torrc", str(data / "torrc-defaults")]
        proc = group.start_tor("fixture-tor", argv, log_path=str(Path(tmp) / "tor.log"))
        try:
            deadline = time.monotonic() + timeout
            while not (hs / "hostname").exists():
                if time.monotonic() > deadline or not proc.alive():
                    raise RuntimeError("the offline Tor made no onion key; see " + str(Path(tmp) / "tor.log"))
                time.sleep(0.1)
            time.sleep(0.2)
            key = (hs / "hs_ed25519_secret_key").read_bytes()
            host = (hs / "hostname").read_text(encoding="ascii").strip()
        finally:
            group.stop()
    if len(key) != 96 or not key.startswith(SECRET_KEY_HEADER):
        raise RuntimeError("unexpected onion key file from Tor")
    dest.mkdir(parents=True, exist_ok=True)
    (dest / "hs_ed25519_secret_key").write_bytes(key)
    (dest / "hostname").write_text(host + "\n", encoding="ascii")
    return host


if __name__ == "__main__":
    print(generate())
    sys.exit(0)

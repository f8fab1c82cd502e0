"""The one gate every Tor start of the harness goes through.

A Tor that falls back to its built-in directory authorities talks to the
public network. Before anything here starts a Tor, `check_confined` reads the
command line that Tor would be given, the configuration files it names, and
decides whether that Tor is confined:

* ``DisableNetwork 1`` as the effective value, or
* ``TestingTorNetwork 1`` as the effective value, at least one effective
  ``DirAuthority`` line, and every directory, bridge, fallback or proxy
  address on loopback.

Anything the check cannot vouch for (``%include``, abbreviated option names,
a missing ``-f``, a pluggable transport other than the shipped programs) is
refused. ``ClientTransportPlugin`` and ``ServerTransportPlugin`` may name
the transports we ship (``obfs4proxy``, ``snowflake-client``) with ``exec``;
their bridges are address lines like the others, so they must be on loopback. It raises
`UnconfinedTorError`; it never returns a falsy value.
"""

from __future__ import annotations

import ipaddress
import os
import re

__all__ = ["UnconfinedTorError", "check_confined", "parse_torrc", "parse_tor_argv"]


class UnconfinedTorError(RuntimeError):
    """A Tor configuration that could reach beyond the private network."""


# Command-line switches of tor that are not configuration options, and whether
# they take a value: True = always, None = optional, False = never.
_SWITCHES = {
    "-f": True,
    "--torrc-file": True,
    "--defaults-torrc": True,
    "--ignore-missing-torrc": False,
    "--allow-missing-torrc": False,
    "--hash-password": True,
    "--list-fingerprint": None,
    "--keygen": False,
    "--newpass": False,
    "--passphrase-fd": True,
    "--master-key": True,
    "--key-expiration": None,
    "--format": True,
    "--dump-config": None,
    "--verify-config": False,
    "--quiet": False,
    "--hush": False,
    "--version": False,
    "--help": False,
    "-h": False,
    "--list-torrc-options": False,
    "--list-deprecated-options": False,
    "--list-modules": False,
    "--library-versions": False,
    "--nt-service": False,
    "--service": True,
}

# Options that decide where Tor may connect. Keys are lower case.
_ALIASES = {"dirserver": "dirauthority"}
_ADDRESS_LISTS = (
    "dirauthority",
    "alternatedirauthority",
    "alternatebridgeauthority",
    "fallbackdir",
    "bridge",
)
_PROXIES = ("socks4proxy", "socks5proxy", "httpsproxy", "httpproxy", "tcpproxy")
_TRANSPORT_PLUGINS = ("clienttransportplugin", "servertransportplugin")
_SHIPPED_TRANSPORTS = {"obfs4proxy", "snowflake-client", "obfs4proxy.exe", "snowflake-client.exe"}
_WATCHED = set(_ADDRESS_LISTS) | set(_PROXIES) | set(_TRANSPORT_PLUGINS) | {
    "dirserver",
    "testingtornetwork",
    "disablenetwork",
    "usedefaultfallbackdirs",
    "usebridges",
}
# Real option names that happen to be a prefix of a watched one.
_REAL_PREFIXES = {"bridge"}


def _refuse(why: str) -> None:
    raise UnconfinedTorError("refusing to start Tor: " + why)


def parse_torrc(text: str, origin: str = "torrc") -> list[tuple[str, str]]:
    """(key, value) pairs of a torrc, in order, the way tor splits them:
    '#' comments, trailing-backslash continuation, optional double quotes."""
    out: list[tuple[str, str]] = []
    logical: list[str] = []
    pending = ""
    for raw in text.splitlines():
        line = raw.rstrip()
        if pending and line.lstrip().startswith("#"):
            continue  # comment lines inside a continued line are skipped
        if line.endswith("\\"):
            pending += line[:-1]
            continue
        logical.append(pending + line)
        pending = ""
    if pending:
        logical.append(pending)
    for line in logical:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = line.split(None, 1)
        key = parts[0]
        value = parts[1] if len(parts) > 1 else ""
        if value.startswith('"'):
            m = re.match(r'"((?:[^"\\]|\\.)*)"\s*(#.*)?$', value)
            if not m:
                _refuse(f"{origin}: cannot read the quoted value of {key!r}")
            value = re.sub(r"\\(.)", r"\1", m.group(1))
        else:
            value = value.split("#", 1)[0].strip()
        out.append((key, value))
    return out


def parse_tor_argv(argv: list[str]) -> tuple[dict[str, str | None], list[tuple[str, str]]]:
    """Split tor's argument list (without the program) into its switches and
    its configuration options."""
    switches: dict[str, str | None] = {}
    options: list[tuple[str, str]] = []
    i = 0
    while i < len(argv):
        arg = argv[i]
        if not arg.startswith("-"):
            _refuse(f"unexpected bare argument {arg!r}")
        if arg in _SWITCHES:
            takes = _SWITCHES[arg]
            value = None
            if takes is True or (takes is None and i + 1 < len(argv) and not argv[i + 1].startswith("-")):
                if i + 1 >= len(argv):
                    _refuse(f"{arg} without a value")
                value = argv[i + 1]
                i += 1
            switches["-f" if arg == "--torrc-file" else arg] = value
        else:
            if i + 1 >= len(argv):
                _refuse(f"option {arg} without a value")
            options.append((arg.lstrip("-"), argv[i + 1]))
            i += 1
        i += 1
    return switches, options


def _canonical(key: str, origin: str) -> tuple[str, str]:
    """('+', '/' or '') prefix and the lower-case canonical option name."""
    prefix = ""
    if key[:1] in "+/":
        prefix, key = key[0], key[1:]
    low = key.lower()
    if low.startswith("%"):
        _refuse(f"{origin}: {key} cannot be checked")
    low = _ALIASES.get(low, low)
    if low not in _WATCHED and low not in _REAL_PREFIXES:
        for watched in _WATCHED:
            if watched.startswith(low):
                _refuse(f"{origin}: abbreviated option {key!r} (tor would read it as {watched})")
    return prefix, low


def _is_loopback(host: str) -> bool:
    host = host.strip("[]")
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _split_hostport(token: str) -> str | None:
    m = re.fullmatch(r"(\[[0-9A-Fa-f:.]+\]|[0-9.]+):\d+", token)
    return m.group(1) if m else None


def _check_address_line(key: str, value: str, origin: str) -> None:
    found = False
    for token in value.split():
        if "=" in token:
            name, _, val = token.partition("=")
            if name.lower() == "ipv6":
                host = _split_hostport(val)
                if host is None or not _is_loopback(host):
                    _refuse(f"{origin}: {key} {value!r} names a non-loopback IPv6 address")
            continue
        host = _split_hostport(token)
        if host is not None:
            found = True
            if not _is_loopback(host):
                _refuse(f"{origin}: {key} {value!r} is not on loopback")
    if not found:
        _refuse(f"{origin}: {key} {value!r} has no address the check understands")


def _merge(sources: list[tuple[str, list[tuple[str, str]]]]) -> tuple[dict[str, str], dict[str, list[str]]]:
    """Apply tor's layering (defaults file, then torrc, then command line):
    a later layer replaces a single value, and replaces a list unless its
    lines begin with '+'; '/' clears. Returns the effective single values and
    the effective lists, after refusing every unsafe line of any layer."""
    scalars: dict[str, str] = {}
    lists: dict[str, list[str]] = {}
    for origin, pairs in sources:
        touched: set[str] = set()
        for key, value in pairs:
            prefix, low = _canonical(key, origin)
            if low not in _WATCHED:
                continue
            if low in _TRANSPORT_PLUGINS:
                # "<transports> exec <program>", the program one we ship, with no arguments.
                parts = value.split()
                if len(parts) != 3 or parts[1] != "exec" or os.path.basename(parts[2]) not in _SHIPPED_TRANSPORTS:
                    _refuse(f"{origin}: {key} {value!r} runs a program other than the shipped transports")
                continue
            if low in _PROXIES:
                if value and value != "0":
                    host = value.rsplit(":", 1)[0] if value.count(":") == 1 or value.startswith("[") else value
                    if not _is_loopback(host):
                        _refuse(f"{origin}: {key} {value!r} is not on loopback")
                continue
            if low in _ADDRESS_LISTS:
                if prefix == "/":
                    lists[low] = []
                    touched.add(low)
                    continue
                _check_address_line(key, value, origin)
                if prefix != "+" and low not in touched:
                    lists[low] = []
                lists.setdefault(low, []).append(value)
                touched.add(low)
                continue
            scalars[low] = value.strip()
    return scalars, lists


def check_confined(argv: list[str], cwd: str | None = None) -> str:
    """Raise UnconfinedTorError unless the Tor that `argv` (program first)
    would start is confined. Returns how: "DisableNetwork" or "private network"."""
    if not argv:
        _refuse("empty command line")
    switches, cmdline = parse_tor_argv(list(argv[1:]))
    base = cwd or os.getcwd()
    if "-f" not in switches or not switches["-f"]:
        _refuse("no -f: tor would read the system torrc")
    if "--defaults-torrc" not in switches or not switches["--defaults-torrc"]:
        _refuse("no --defaults-torrc: tor would read the system defaults file")
    sources: list[tuple[str, list[tuple[str, str]]]] = []
    for switch in ("--defaults-torrc", "-f"):
        path = os.path.join(base, switches[switch])  # type: ignore[arg-type]
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            if switch == "-f" and "--ignore-missing-torrc" not in switches and "--allow-missing-torrc" not in switches:
                _refuse(f"{path} is missing")
            text = ""
        sources.append((path, parse_torrc(text, path)))
    sources.append(("command line", cmdline))
    scalars, lists = _merge(sources)

    if scalars.get("disablenetwork") == "1":
        return "DisableNetwork"
    if scalars.get("testingtornetwork") != "1":
        _refuse("neither DisableNetwork 1 nor TestingTorNetwork 1")
    if not lists.get("dirauthority"):
        _refuse("no DirAuthority line: tor would use its built-in authorities")
    if scalars.get("usedefaultfallbackdirs") == "1" and not lists.get("fallbackdir"):
        _refuse("UseDefaultFallbackDirs 1 brings in the built-in fallback directories")
    if scalars.get("usebridges") == "1" and not lists.get("alternatebridgeauthority") and not lists.get("bridge"):
        _refuse("UseBridges 1 without loopback bridges")
    return "private network"

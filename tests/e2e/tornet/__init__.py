"""A private Tor network on 127.0.0.1 for the end-to-end tests.

    from tornet import Network
    with Network("/tmp/tornet-run") as net:
        net.wait_ready(120)
        ...

Also a command: `/usr/bin/python3 -m tornet up|down|status DIR` (from tests/e2e).
"""

from .censor import Censor
from .client import DONE_LINE, ClientTor, OutputReader, program_argv
from .confine import UnconfinedTorError, check_confined
from .fixture import onion_host
from .network import Network, NetworkError, Node
from .procs import ProcessGroup, pid_running
from .socks import HttpResponse, SocksError, http_get
from .webserver import APP_PATH, PAGE_HEADING, Request, WebService

__all__ = [
    "APP_PATH", "Censor", "ClientTor", "DONE_LINE", "HttpResponse", "Network", "NetworkError", "Node",
    "OutputReader", "PAGE_HEADING", "ProcessGroup", "Request", "SocksError", "UnconfinedTorError",
    "WebService", "check_confined", "http_get", "onion_host", "pid_running", "program_argv",
]

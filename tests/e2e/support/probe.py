"""The bridge tests' probe script (fixtures/probe.js), one copy for every page
that reports what its calls did."""

from pathlib import Path

PROBE_JS = (Path(__file__).resolve().parent.parent / "fixtures" / "probe.js").read_text()


def probe(who, report_base=""):
    """The probe's JavaScript for a page or frame named `who`, reporting to
    `report_base` (empty: the page's own origin)."""
    return f"const WHO = '{who}'; const REPORT_BASE = '{report_base}';\n" + PROBE_JS

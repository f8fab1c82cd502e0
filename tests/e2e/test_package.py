"""The Debian package as a user and a packager meet it: its control fields,
its files, lintian, the AppStream and desktop-entry validators, the desktop
finding it by its identifier, and the program run from the package unpacked
into a throwaway root (never the machine's own /usr)."""

import configparser
import filecmp
import os
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from support import app, transports
from support.app import Program, accessible_text, require_isolation, wait_until

DEB_DIR = os.environ.get("QM_DEB_DIR", os.path.join(app.ROOT, "build-test", "package"))
IDENTIFIER = app.IDENTIFIER
DESKTOP_FILE = f"usr/share/applications/{IDENTIFIER}.desktop"
METAINFO_FILE = f"usr/share/metainfo/{IDENTIFIER}.metainfo.xml"
TOR_COPYRIGHT = "/usr/share/doc/tor/copyright"
TITLE = "Quillmere 0.2.4 (30.11.2026 00:26 EET) · Tor on"

# Every file and link of the package but the icons, with its mode.
EXPECTED = {
    "usr/bin/quillmere-desktop": "-rwxr-xr-x",
    "usr/libexec/quillmere-desktop/tor/tor": "-rwxr-xr-x",
    "usr/libexec/quillmere-desktop/tor/obfs4proxy": "-rwxr-xr-x",
    "usr/libexec/quillmere-desktop/tor/snowflake-client": "-rwxr-xr-x",
    "usr/share/quillmere-desktop/tor": "lrwxrwxrwx",
    "usr/share/quillmere-desktop/bridges.txt": "-rw-r--r--",
    DESKTOP_FILE: "-rw-r--r--",
    METAINFO_FILE: "-rw-r--r--",
    "usr/share/doc/quillmere-desktop/copyright": "-rw-r--r--",
    "usr/share/doc/quillmere-desktop/changelog.gz": "-rw-r--r--",
    "usr/share/man/man1/quillmere-desktop.1.gz": "-rw-r--r--",
    "usr/share/lintian/overrides/quillmere-desktop": "-rw-r--r--",
}
# The pluggable transports beside Tor: program, its Debian package, the
# transport it is started for, and what its -version prints.
TRANSPORTS = [
    ("obfs4proxy", "obfs4proxy", "obfs4", "obfs4proxy-0.0.14"),
    ("snowflake-client", "snowflake-client", "snowflake", "snowflake-client 2.5.1"),
]

# Libraries that only the copied Tor links: seen in Depends, they show that
# the dependencies were computed from every binary, not only from ours.
TOR_ONLY_LIBRARIES = ["libevent-2.1-7", "libssl3", "libseccomp2"]
OUR_LIBRARIES = ["libgtk-3-0", "libwebkit2gtk-4.1-0", "libayatana-appindicator3-1"]


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def deb_path():
    arch = run("dpkg", "--print-architecture", check=True).stdout.strip()
    path = os.path.join(DEB_DIR, f"quillmere-desktop_0.2.4_{arch}.deb")
    if not os.path.isfile(path):
        raise AssertionError(f"no package at {path} (cpack makes it: ctest -R package_deb)")
    return path


def unpack(deb):
    """The package's files in a fresh folder (dpkg -x, no install)."""
    root = tempfile.mkdtemp(prefix="qm-deb-root-")
    run("dpkg", "-x", deb, root, check=True)
    return root


def desktop_entry(root):
    entry = configparser.ConfigParser(interpolation=None, strict=True)
    entry.optionxform = str
    entry.read(os.path.join(root, DESKTOP_FILE), encoding="utf-8")
    return entry["Desktop Entry"]


class PackageFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = deb_path()
        cls.root = unpack(cls.deb)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name, check=True).stdout.strip()

    def test_control_fields(self):
        arch = run("dpkg", "--print-architecture", check=True).stdout.strip()
        for name, value in [("Package", "quillmere-desktop"), ("Version", "0.2.4"), ("Architecture", arch),
                            ("Section", "net"), ("Priority", "optional"),
                            ("Homepage", "https://quillmere.chat/")]:
            with self.subTest(name):
                self.assertEqual(self.field(name), value)
        self.assertTrue(self.field("Description").startswith("Quillmere desktop app\n"))
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")

        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        for library in OUR_LIBRARIES + TOR_ONLY_LIBRARIES:
            with self.subTest(depends=library):
                self.assertIn(library, depends)
        # Nothing the program merely works better with is required.
        self.assertNotIn("gnome-shell-extension-appindicator", depends)
        self.assertIn("gnome-shell-extension-appindicator", self.field("Suggests"))

    def test_files_modes_and_the_link_to_tor(self):
        listing = run("dpkg-deb", "-c", self.deb, check=True).stdout.splitlines()
        entries = {}
        for line in listing:
            words = line.split()
            path = words[5].removeprefix("./").rstrip("/")
            if not path:
                continue  # the archive's root
            self.assertEqual(words[1], "root/root", line)
            entries[path] = words[0]
        files = {p: m for p, m in entries.items() if not m.startswith("d")}
        icons = [p for p in files if p.startswith("usr/share/icons/hicolor/")]
        icon = desktop_entry(self.root)["Icon"]
        self.assertIn(f"usr/share/icons/hicolor/256x256/apps/{icon}.png", icons)
        self.assertEqual({p: m for p, m in files.items() if p not in icons}, EXPECTED)
        self.assertTrue(all(p == "usr" or p.startswith("usr/") for p in entries), "something outside /usr")
        for path, mode in entries.items():
            if mode.startswith("d"):
                self.assertEqual(mode, "drwxr-xr-x", path)

        # The resource folder's tor/ reaches the Tor copy, which is Debian's tor.
        resource_tor = os.path.join(self.root, "usr/share/quillmere-desktop/tor/tor")
        self.assertEqual(os.readlink(os.path.dirname(resource_tor)), "../../libexec/quillmere-desktop/tor")
        self.assertTrue(os.path.isfile(resource_tor))
        self.assertIn("ELF", run("file", "-L", resource_tor, check=True).stdout)
        version = run(resource_tor, "--version", check=True).stdout
        self.assertIn("Tor version", version)

        # Stripped: no debug sections are shipped.
        for binary in ["usr/bin/quillmere-desktop", "usr/libexec/quillmere-desktop/tor/tor"] + [
                f"usr/libexec/quillmere-desktop/tor/{program}" for program, *_ in TRANSPORTS]:
            with self.subTest(stripped=binary):
                self.assertIn("stripped", run("file", os.path.join(self.root, binary)).stdout)
                self.assertNotIn("not stripped", run("file", os.path.join(self.root, binary)).stdout)

    def test_the_transports_are_debians_and_speak_the_managed_proxy_protocol(self):
        for program, package, transport, version in TRANSPORTS:
            with self.subTest(program):
                shipped = os.path.join(self.root, "usr/share/quillmere-desktop/tor", program)
                self.assertIn("ELF", run("file", "-L", shipped, check=True).stdout)
                printed = run(shipped, "-version")
                self.assertIn(version, printed.stdout + printed.stderr)
                # The copy is the program of the installed Debian package, byte for byte.
                owned = run("dpkg-query", "-L", package, check=True).stdout.splitlines()
                self.assertIn(f"/usr/bin/{program}", owned)
                self.assertEqual(run("cmp", f"/usr/bin/{program}", shipped).returncode, 0)
                with tempfile.TemporaryDirectory(prefix="qm-pt-state-") as state:
                    transports.assert_speaks_managed_proxy(
                        self, transports.handshake([shipped], transport, state), transport)

    def test_copyright_keeps_the_tor_notice_unchanged(self):
        with open(os.path.join(self.root, "usr/share/doc/quillmere-desktop/copyright"), encoding="utf-8") as f:
            ours = f.read()
        with open(TOR_COPYRIGHT, encoding="utf-8") as f:
            tors = f.read()
        self.assertTrue(ours.endswith(tors), "the Tor notice is not there unchanged at the end")
        tor_version = run("dpkg-query", "-W", "-f=${Version}", "tor", check=True).stdout
        self.assertIn(f"Debian's tor package, version {tor_version}", ours)
        self.assertIn("/usr/share/common-licenses/GPL-3", ours)

    def test_copyright_keeps_each_transports_notice_unchanged(self):
        with open(os.path.join(self.root, "usr/share/doc/quillmere-desktop/copyright"), encoding="utf-8") as f:
            ours = f.read()
        for _, package, _, _ in TRANSPORTS:
            with self.subTest(package):
                with open(f"/usr/share/doc/{package}/copyright", encoding="utf-8") as f:
                    notice = f.read()
                self.assertIn(f"The notice of Debian's {package} package:\n\n{notice}", ours)
                version = run("dpkg-query", "-W", "-f=${Version}", package, check=True).stdout
                self.assertIn(f"Debian's {package} package, version {version}",
                              " ".join(ours.split()))

    def test_compressed_documents_and_the_manual_page(self):
        for path in ("usr/share/doc/quillmere-desktop/changelog.gz", "usr/share/man/man1/quillmere-desktop.1.gz"):
            with self.subTest(path):
                # gzip -n: no name and no time stamp, so rebuilds are identical.
                with open(os.path.join(self.root, path), "rb") as f:
                    header = f.read(10)
                self.assertEqual(header[:2], b"\x1f\x8b")
                self.assertEqual(header[3] & 0x08, 0, "a file name is stored")
                self.assertEqual(header[4:8], b"\0\0\0\0", "a time stamp is stored")
        man = run("man", "--warnings", "-l", os.path.join(self.root, "usr/share/man/man1/quillmere-desktop.1.gz"),
                  env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        self.assertEqual(man.returncode, 0, man.stderr)
        self.assertEqual(man.stderr.strip(), "")
        self.assertIn("settings.json", man.stdout)

    def test_lintian_finds_no_error_and_no_warning(self):
        # Info tags that remain are explained in the README.
        result = run("lintian", "--tag-display-limit", "0", self.deb)
        tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(tags, [], result.stdout)
        self.assertIn(result.returncode, (0, 2), result.stderr)

    def test_validators_accept_the_desktop_entry_and_the_metainfo(self):
        desktop = run("desktop-file-validate", os.path.join(self.root, DESKTOP_FILE))
        self.assertEqual((desktop.returncode, desktop.stdout.strip()), (0, ""), desktop.stderr)
        metainfo = run("appstreamcli", "validate", "--no-net", "--pedantic", os.path.join(self.root, METAINFO_FILE))
        self.assertEqual(metainfo.returncode, 0, metainfo.stdout)
        # The installed tree as a whole: metainfo, the desktop entry it names, the icon.
        tree = run("appstreamcli", "validate-tree", "--no-net", self.root)
        self.assertEqual(tree.returncode, 0, tree.stdout)

    def test_metainfo_matches_the_desktop_entry_and_the_screenshots(self):
        component = ET.parse(os.path.join(self.root, METAINFO_FILE)).getroot()
        self.assertEqual(component.findtext("id"), IDENTIFIER)
        self.assertEqual(component.findtext("launchable[@type='desktop-id']"), f"{IDENTIFIER}.desktop")
        self.assertEqual(component.find("releases/release").get("version"), "0.2.4")
        self.assertIsNotNone(component.find("content_rating[@type='oars-1.1']"))
        # Each screenshot names a file of docs/screenshots/ and its real size.
        shots = component.findall("screenshots/screenshot/image")
        self.assertEqual(len(shots), 3)
        for image in shots:
            name = image.text.rsplit("/", 1)[1]
            path = os.path.join(app.ROOT, "docs", "screenshots", name)
            with self.subTest(name):
                self.assertTrue(os.path.isfile(path), path)
                size = run("identify", "-format", "%w %h", path, check=True).stdout.split()
                self.assertEqual(size, [image.get("width"), image.get("height")])

        entry = desktop_entry(self.root)
        self.assertEqual(entry["Exec"], "quillmere-desktop")
        self.assertTrue(os.path.isfile(os.path.join(self.root, "usr/bin", entry["Exec"])))
        self.assertTrue(os.path.isfile(os.path.join(self.root, "usr/share/icons/hicolor/256x256/apps",
                                                    entry["Icon"] + ".png")))

    def test_the_desktop_finds_the_program_by_its_identifier(self):
        # As on a machine with the package installed: its share/ and bin/ are the system's.
        env = dict(os.environ, XDG_DATA_DIRS=os.path.join(self.root, "usr/share"),
                   PATH=os.path.join(self.root, "usr/bin") + os.pathsep + os.environ["PATH"],
                   XDG_DATA_HOME=os.path.join(self.root, "no-user-data"))
        probe = ("import gi; gi.require_version('Gio', '2.0'); from gi.repository import Gio;"
                 f"info = Gio.DesktopAppInfo.new('{IDENTIFIER}.desktop');"
                 "print(info.get_name(), info.get_startup_wm_class(), info.get_filename(), sep='|')")
        found = run("/usr/bin/python3", "-c", probe, env=env)
        self.assertEqual(found.returncode, 0, found.stderr)
        name, wm_class, filename = found.stdout.strip().split("|")
        self.assertEqual((name, filename), ("Quillmere", os.path.join(self.root, DESKTOP_FILE)))
        self.assertEqual(wm_class, desktop_entry(self.root)["StartupWMClass"])


class InstalledProgram(unittest.TestCase):
    """The binary from the unpacked package, with its own resource folder and
    Tor copy, under Xvfb in the loopback-only namespace with a confined Tor."""

    @classmethod
    def setUpClass(cls):
        require_isolation(cls)
        cls.root = unpack(deb_path())
        cls.saved_binary = app.BINARY
        app.BINARY = os.path.join(cls.root, "usr", "bin", "quillmere-desktop")

    @classmethod
    def tearDownClass(cls):
        app.BINARY = cls.saved_binary
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_opens_the_window_with_its_class_and_reaches_starting(self):
        from test_window import status_line

        with Program("package") as program:  # writes tor-data/torrc with DisableNetwork 1 first
            proc = program.start()
            window = program.wait_window("Tor on", timeout=30)
            self.assertEqual(program.window_title(window), TITLE)

            # The class the desktop entry promises is the one the window has.
            wm_class = run("xprop", "-id", window, "WM_CLASS", env=program.env, check=True).stdout
            expected = desktop_entry(self.root)["StartupWMClass"]
            self.assertEqual(wm_class.strip(), f'WM_CLASS(STRING) = "quillmere-desktop", "{expected}"')

            line = status_line(proc.pid)
            text = wait_until(lambda: accessible_text(line) if accessible_text(line).startswith("0%") else None,
                              30, what="a percentage in the status line")
            self.assertEqual(text, "0% · Starting")

            # The Tor that runs is the package's copy, taken through the resource folder's link,
            # and its transports lie beside it.
            wait_until(program.tor_pids, 15, what="the program's Tor")
            for name in ["tor"] + [name for name, *_ in TRANSPORTS]:
                with self.subTest(name):
                    self.assertTrue(filecmp.cmp(os.path.join(program.data_dir, "tor-bin", name),
                                                os.path.join(self.root, "usr/libexec/quillmere-desktop/tor", name),
                                                shallow=False))
            self.assertIsNone(proc.poll())


if __name__ == "__main__":
    unittest.main()

"""Another user of the machine reads nothing of the program's files. With the
usual umask 022 and a home folder that others may enter, the real program
starts once in the normal web (a page there sets a cookie and local storage)
and once in Tor mode (Tor's files copied, Tor started, confined with
DisableNetwork). Some of its folders exist beforehand with mode 0755, as an
older version left them, and XDG_RUNTIME_DIR names a folder not made yet.

Then uid 65534 tries to list every folder and read every file under the
configuration folder, the local data folder and the program's runtime
folder, and gets nothing; each folder the program owns is 0700; the folders
above them keep their modes."""

import os
import shutil
import stat
import subprocess
import sys
import unittest

from support.app import IDENTIFIER, Program, PublicServer, require_isolation, wait_until

NOBODY = 65534
COOKIE = "qmprivate"

PAGE = f"""<!doctype html><meta charset="utf-8"><title>Private files page</title><h1>Private files page</h1>
<script>
document.cookie = "{COOKIE}=token" + Math.random().toString(36).slice(2) + "; max-age=31536000; path=/";
localStorage.setItem("{COOKIE}", "stored");
fetch("/report?set=1", {{cache: "no-store"}});
</script>"""

# Run as uid 65534: tries every path given and prints the ones it could read.
PROBE = r"""
import os, sys
for path in sys.argv[1:]:
    try:
        if os.path.isdir(path):
            os.listdir(path)
        else:
            with open(path, "rb") as f:
                f.read(1)
        print(path)
    except OSError:
        pass
"""


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def everything_under(folder):
    found = [folder]
    for root, dirs, files in os.walk(folder):
        found += [os.path.join(root, name) for name in dirs + files]
    return found


def readable_by_nobody(paths):
    out = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                          sys.executable, "-c", PROBE, *paths], capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


class PrivateFilesTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        require_isolation(self)
        self.umask = os.umask(0o022)
        self.addCleanup(os.umask, self.umask)

    def test_another_user_reads_nothing(self):
        server = PublicServer({"/app": PAGE, "/report": ""})
        self.addCleanup(server.close)
        with Program("private") as program:
            runtime = os.path.join(program.home, "run", "user")  # not there yet
            program.env["XDG_RUNTIME_DIR"] = runtime
            # Folders as an older version (or umask 022) left them.
            for folder in (program.config_dir, os.path.join(program.data_dir, "profile-web"),
                           os.path.join(program.data_dir, "tor-data")):
                os.makedirs(folder, exist_ok=True)
            program.store_settings('{"tor":false}')
            for folder in (program.home, os.path.dirname(program.config_dir), os.path.join(program.home, ".local"),
                           os.path.dirname(program.data_dir), program.config_dir, program.data_dir,
                           os.path.join(program.data_dir, "profile-web"), os.path.join(program.data_dir, "tor-data")):
                os.chmod(folder, 0o755)
            os.chmod(program.settings_file, 0o644)

            # The normal web: the page's cookie reaches the profile's cookie file.
            proc = program.start()
            program.wait_window("Normal web")
            server_saw = wait_until(lambda: "/report?set=1" in server.paths(), 30, what="the page's report")
            self.assertTrue(server_saw)
            cookies = os.path.join(program.data_dir, "profile-web", "cookies.sqlite")

            def cookie_stored():
                for name in (cookies, cookies + "-wal"):
                    try:
                        with open(name, "rb") as f:
                            if COOKIE.encode() in f.read():
                                return True
                    except OSError:
                        pass
                return False
            wait_until(cookie_stored, 30, interval=0.2, what="the cookie in cookies.sqlite")
            program.stop()
            self.assertEqual(proc.returncode, 0)

            # Tor mode: Tor's files are copied and Tor runs from them.
            program.procs.clear()
            program.store_settings('{"tor":true}')
            os.chmod(program.settings_file, 0o644)
            program.start()
            program.wait_window("Tor on")
            wait_until(program.tor_pids, 30, what="the program's Tor")
            wait_until(lambda: os.path.isdir(os.path.join(program.data_dir, "profile-tor")), 30,
                       what="the Tor profile")
            program.stop()

            ours = [program.config_dir, program.data_dir, os.path.join(runtime, IDENTIFIER)]
            paths = [p for folder in ours for p in everything_under(folder)]
            for name in ("cookies.sqlite", "settings.json", "tor-bin", "profile-tor"):
                self.assertTrue(any(os.path.basename(p) == name for p in paths), f"no {name} to probe")
            self.assertEqual(readable_by_nobody(paths), [], "another user read these")

            owned = [program.config_dir, program.data_dir, runtime]
            # The tray's own folder, unless the icon comes from an installed theme.
            owned += [p for p in [os.path.join(runtime, IDENTIFIER)] if os.path.exists(p)]
            owned += [os.path.join(program.data_dir, name) for name in ("profile-web", "profile-tor", "tor-data")]
            owned += [p for p in everything_under(os.path.join(program.data_dir, "tor-bin")) if os.path.isdir(p)]
            for folder in owned:
                self.assertEqual(oct(mode_of(folder)), oct(0o700), folder)
            # Only the program's own folders were touched.
            for folder in (program.home, os.path.dirname(program.data_dir), os.path.dirname(program.config_dir)):
                self.assertEqual(oct(mode_of(folder)), oct(0o755), folder)
            shutil.rmtree(runtime, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()

"""Who holds the program's single-instance guards: the lock file in the shared
runtime folder and the application's bus name. An instance that was killed
keeps both for a while after its pid has ended (the kernel and the bus let go
of them later), and a program started meanwhile takes itself for a second
instance and ends quietly."""

import os
import subprocess
import time

IDENTIFIER = "chat.quillmere.desktop"


def lock_path():
    return os.path.join(os.environ.get("XDG_RUNTIME_DIR", ""), IDENTIFIER + ".lock")


def lock_holders():
    """Pids that took the flock on the lock file (as the kernel recorded them)."""
    try:
        inode = os.stat(lock_path()).st_ino
    except OSError:
        return []
    pids = []
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 1 and fields[1] == "->":
                fields = fields[:1] + fields[2:]
            if len(fields) > 5 and fields[1] == "FLOCK" and fields[5].endswith(f":{inode}"):
                pids.append(int(fields[4]))
    return pids


def bus_owner():
    """The pid of the bus name's owner, or None."""
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                          "org.freedesktop.DBus.GetConnectionUnixProcessID", f"string:{IDENTIFIER}"],
                         capture_output=True, text=True, timeout=10)
    return int(out.stdout.split()[-1]) if out.returncode == 0 else None


def describe(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().split(") ")[-1][0]
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmd = f.read().replace(b"\0", b" ").decode(errors="replace")[:120]
        with open(f"/proc/{pid}/wchan") as f:
            wchan = f.read()
        return f"{pid} ({cmd}) state {state} wchan {wchan}"
    except OSError:
        return f"{pid} ended"


def guards():
    owner = bus_owner()
    return (f"lock held by {[describe(pid) for pid in lock_holders()] or 'nobody'}, "
            f"bus name owned by {describe(owner) if owner else 'nobody'}")


def stacks(pid):
    """Every thread's stack of a running process (gdb in batch mode; the
    process stops for the moment gdb reads it)."""
    try:
        out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
                              "-ex", "thread apply all bt"], capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"gdb failed: {error}"
    return out.stdout + out.stderr


def record(pid, what, artifacts):
    """Writes what an instance was doing when a test gave up on it: its
    threads' stacks, the guards, and where the bus log is (isolated.sh keeps
    one when QM_BUS_LOG names a folder). Returns the file's path."""
    os.makedirs(artifacts, exist_ok=True)
    path = os.path.join(artifacts, f"{what}-{pid}-{int(time.time())}.txt")
    with open(path, "w") as out:
        out.write(f"{what}: pid {pid}\n{guards()}\nbus log: {os.environ.get('QM_BUS_LOG_FILE', 'none')}\n\n")
        out.write(stacks(pid))
    return path

#!/usr/bin/env bash
# Runs a command the way the end-to-end tests run the program: in a network
# namespace of its own with only loopback up, with its own X server (Xvfb) and
# its own D-Bus session bus, so nothing it does can leave the machine and no
# desktop service it starts outlives it.
#
#   tests/e2e/isolated.sh COMMAND [ARGS...]
#
# Inside: DISPLAY, DBUS_SESSION_BUS_ADDRESS and a fresh HOME/XDG_* are set;
# QM_ISOLATED=1 tells test code it is confined; QM_BUS_LOG=FOLDER keeps a
# log of the session bus's traffic there.
set -euo pipefail

if [[ "${QM_ISOLATED:-}" != 1 ]]; then
    if [[ "${QM_NETNS_DONE:-}" != 1 ]]; then
        # A new network namespace (and a mount/pid namespace so every process
        # of the run ends with it).
        exec unshare --net --pid --fork --mount-proc env QM_NETNS_DONE=1 "$0" "$@"
    fi
    ip link set lo up
    # Our own X socket folder: runs side by side all use display :0, each in
    # its own namespace, and none may reach another's server by its path.
    mkdir -p /tmp/.X11-unix
    mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
    export QM_ISOLATED=1
    # Nothing but loopback may exist here.
    if ip -o link show | grep -v ': lo:' | grep -q .; then
        echo "isolated.sh: a network interface other than lo is present" >&2
        exit 2
    fi

    run_home=$(mktemp -d /tmp/qm-e2e-home.XXXXXX)
    export HOME="$run_home"
    export XDG_CONFIG_HOME="$run_home/.config" XDG_DATA_HOME="$run_home/.local/share"
    export XDG_CACHE_HOME="$run_home/.cache" XDG_RUNTIME_DIR="$run_home/runtime"
    mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    export NO_AT_BRIDGE=0 GTK_A11Y=atspi

    # Xvfb on a free display number, told to us through -displayfd.
    exec {display_fd}<> <(:)
    Xvfb -displayfd "$display_fd" -screen 0 1600x1000x24 -nolisten tcp -ac >/dev/null 2>&1 &
    xvfb_pid=$!
    read -r -t 20 display_number <&"$display_fd"
    export DISPLAY=":$display_number"
    trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$run_home"' EXIT

    # dbus-run-session ends the bus when the command ends. With QM_BUS_LOG
    # set to a folder, a log of all the bus's traffic (dbus-monitor) is kept
    # there, in a file named to the command by QM_BUS_LOG_FILE.
    bus_log=()
    if [[ -n "${QM_BUS_LOG:-}" ]]; then
        mkdir -p "$QM_BUS_LOG"
        QM_BUS_LOG_FILE=$(mktemp "$QM_BUS_LOG/bus-XXXXXX.log")
        export QM_BUS_LOG_FILE
        # The monitor is on the bus before the command starts: it has
        # written its first message (its own name's) by then.
        bus_log=(sh -c 'dbus-monitor --session >"$QM_BUS_LOG_FILE" 2>&1 &
                        for _ in $(seq 100); do [ -s "$QM_BUS_LOG_FILE" ] && break; sleep 0.05; done
                        exec "$@"' sh)
    fi
    set +e
    dbus-run-session -- "${bus_log[@]}" "$@"
    status=$?
    set -e
    exit "$status"
fi
exec "$@"

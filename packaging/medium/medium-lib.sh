# What the installation medium's scripts share; sourced, not run.

# Started from the launcher's window there is no terminal to show what
# happens: open one, when the desktop has one, and run the script in it.
medium_in_terminal() {
    if [ ! -t 1 ] && [ -z "${MEDIUM_IN_TERMINAL:-}" ] &&
       [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] &&
       command -v x-terminal-emulator >/dev/null 2>&1; then
        MEDIUM_IN_TERMINAL=1
        export MEDIUM_IN_TERMINAL
        exec x-terminal-emulator -e "$@"
    fi
}

# In a terminal the launcher opened, the window stays until it is read.
medium_end() {
    status=$1
    if [ -n "${MEDIUM_IN_TERMINAL:-}" ]; then
        printf '%s' "Press Enter to close this window. "
        read -r _ || true
    fi
    exit "$status"
}

# Runs a command as root: directly when root already, else through pkexec
# on a desktop or sudo on a terminal.
medium_as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && command -v pkexec >/dev/null 2>&1; then
        pkexec "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "This needs root: run it as root (neither pkexec nor sudo is here)." >&2
        return 1
    fi
}

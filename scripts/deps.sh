# shellcheck shell=bash
# Sourced by the project's scripts: installs the Debian packages a step needs.
# A machine that already has every package runs no apt at all; otherwise the package
# lists are refreshed once per process and only the missing packages are installed.

MERQ_APT_UPDATED=${MERQ_APT_UPDATED:-0}

# merq_install_packages PKG...: installs those of PKG that are missing (needs root).
merq_install_packages() {
    local pkg missing=()
    for pkg in "$@"; do
        # A removed package whose configuration stayed is known to dpkg but not installed.
        dpkg -s "$pkg" 2>/dev/null | grep -qx 'Status: install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing packages: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "error: installing packages needs root; install them and run again" >&2
        return 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    if [ "$MERQ_APT_UPDATED" -eq 0 ]; then
        apt-get update -q || return 1
        MERQ_APT_UPDATED=1
    fi
    apt-get install -y -q "${missing[@]}"
}

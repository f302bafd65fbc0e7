#!/bin/bash
# Builds the server and runs it in the foreground on a ready-made local repository under demo/.
#
# The first run creates demo/ (git-ignored): demo/data/ with an empty space database, demo/merq.config
# (port 37655, repository size 1G, the MD5 of a freshly generated server password), demo/mime.types.
# The password is printed once and kept in demo/password (readable by you only). Later runs reuse
# demo/ as it is; remove the directory to start afresh. Stop the server with Ctrl-C.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEMO="$ROOT/demo"
readonly DEMO_PORT=37655
readonly PASSWORD_BYTES=18 # random bytes behind the generated password (24 characters of text)

# shellcheck source=scripts/deps.sh
. "$ROOT/scripts/deps.sh"

# Configuring the tree needs the test libraries too (the tests are part of the default build).
merq_install_packages cmake ninja-build g++ libgtest-dev libgmock-dev libssl-dev

cmake -S "$ROOT" -B "$ROOT/build" -G Ninja >/dev/null
ninja -C "$ROOT/build" merqd merq-md5pwd

# Builds the repository in a scratch directory and moves it into place only when it is complete,
# so an interrupted first run leaves no half-made demo/ behind.
make_demo() {
    local work password digest
    work=$(mktemp -d "$ROOT/demo.tmp.XXXXXX")
    # shellcheck disable=SC2064 # the scratch path is fixed now
    trap "rm -rf '$work'" EXIT
    chmod 700 "$work"
    mkdir "$work/data"
    : >"$work/data/space-db"
    password=$(head -c "$PASSWORD_BYTES" /dev/urandom | base64 | tr '+/' '-_')
    digest=$(printf '%s\n' "$password" | "$ROOT/build/bin/merq-md5pwd")
    if ! [[ "$digest" =~ ^[0-9A-Fa-f]{32}$ ]]; then
        echo "error: merq-md5pwd gave '$digest', not an MD5 digest" >&2
        return 1
    fi
    cat >"$work/merq.config" <<EOF
# Demo configuration made by scripts/run-demo.sh; packaging/merq.config lists every parameter.
server-password = $digest
server-port = $DEMO_PORT
repository-data = $DEMO/data
repository-size = 1G
EOF
    cp "$ROOT/packaging/mime.types" "$work/mime.types"
    (umask 077 && printf '%s\n' "$password" >"$work/password")
    mv "$work" "$DEMO"
    trap - EXIT
    echo
    echo "Your server password is: $password"
    echo "(kept in demo/password)"
    echo
}

if [ ! -d "$DEMO" ]; then
    make_demo
fi

echo "Starting the server on port $DEMO_PORT; stop it with Ctrl-C."
echo "Try: curl http://127.0.0.1:$DEMO_PORT/ping.xml"
exec "$ROOT/build/bin/merqd" -d -c "$DEMO/merq.config" -m "$DEMO/mime.types" -p "$DEMO/merqd.pid" -w "$DEMO"

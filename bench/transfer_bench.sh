#!/bin/bash
# Big-file transfer speed of merqd against nginx on loopback, side by side, with curl as the client.
#
# Scenarios (file sizes SMALL_MB, then SIZE_MB; each the best of RUNS runs):
#   get   GET of the whole file over one connection: merqd vs nginx serving the same bytes as a
#         static file (sendfile on), in MB/s (10^6 bytes per second).
#   put   PUT of the whole file: merqd with "P1MD5Check" (the server stores the file and verifies
#         its MD5 digest before it answers) vs nginx's WebDAV PUT (dav_methods PUT) followed by
#         md5sum of the stored file, in MB/s of the whole verified transfer.
# Peak memory: VmHWM of merqd after its start, after the SMALL_MB transfers and after the SIZE_MB
# transfers; it must stay flat (the server streams through fixed buffers).
# The script prints the figures of both servers and the ratio merqd/nginx per scenario (above 1:
# merqd is faster).
#
# Usage: bench/transfer_bench.sh [BUILD_DIR]   (default build-bench; it needs BUILD_DIR/bin/merqd and
#        BUILD_DIR/bin/transfer_bench_helper: configure with -DMERQ_BENCH=ON)
# Environment: SIZE_MB (default 1024), SMALL_MB (default 64), RUNS (default 3),
#              WORK_PARENT (directory for the files, default /tmp; needs about 4 x SIZE_MB free).
# nginx (Debian package nginx-light) is installed with apt-get when missing.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/bench-support.sh
. "$ROOT/scripts/bench-support.sh"
BUILD=$(cd "${1:-$ROOT/build-bench}" 2>/dev/null && pwd || echo "${1:-$ROOT/build-bench}")
MERQD=$BUILD/bin/merqd
HELPER=$BUILD/bin/transfer_bench_helper
SIZE_MB=${SIZE_MB:-1024}
SMALL_MB=${SMALL_MB:-64}
RUNS=${RUNS:-3}
WORK_PARENT=${WORK_PARENT:-/tmp}
PASSWORD_MD5=5EBE2294ECD0E0F08EAB7690D2A6EE69

if [ ! -x "$MERQD" ] || [ ! -x "$HELPER" ]; then
    echo "merqd or transfer_bench_helper not found in $BUILD/bin; build them first:" >&2
    echo "  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERQ_BENCH=ON -DMERQ_TESTS=OFF" >&2
    echo "  ninja -C build-bench merqd transfer_bench_helper" >&2
    exit 1
fi
if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
    echo "installing nginx-light ..." >&2
    apt-get install -y -q nginx-light >/dev/null 2>&1 || { apt-get update -q >/dev/null && apt-get install -y -q nginx-light >/dev/null; }
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
NEEDED_KB=$(( (4 * SIZE_MB + 2 * SMALL_MB) * 1024 ))
AVAILABLE_KB=$(df -Pk "$WORK_PARENT" | awk 'NR == 2 { print $4 }')
if [ "$AVAILABLE_KB" -lt "$NEEDED_KB" ]; then
    echo "not enough space in $WORK_PARENT: $AVAILABLE_KB KiB free, $NEEDED_KB KiB needed" >&2
    exit 1
fi

WORK=$(mktemp -d "$WORK_PARENT/merq-transfer-bench-XXXXXX")
MERQ_PID=""
NGINX_PID=""
trap merq_bench_cleanup EXIT

# ---- merqd with one space ----
MERQ_PORT=$(merq_free_port)
mkdir -p "$WORK/data"
: >"$WORK/data/space-db"
cat >"$WORK/merq.config" <<EOF
server-password = $PASSWORD_MD5
repository-size = 1000G
repository-data = $WORK/data
server-port = $MERQ_PORT
maximum-connections = 4
EOF
read -r SPACE KEY < <("$HELPER" space "$WORK/merq.config")
touch "$WORK/mime.types"
"$MERQD" -d -c "$WORK/merq.config" -m "$WORK/mime.types" -p "$WORK/merqd.pid" -l "$WORK/merqd.log" \
    >"$WORK/merqd.out" 2>&1 &
MERQ_PID=$!
merq_wait_port "$MERQ_PORT"
MERQ_URL=http://127.0.0.1:$MERQ_PORT/repo1/$SPACE
mkdir -p "$WORK/data/$SPACE"

# ---- nginx with WebDAV PUT ----
NGINX_PORT=$(merq_free_port)
mkdir -p "$WORK/nginx-root" "$WORK/nginx-temp"
cat >"$WORK/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_max_body_size 0;
    client_body_temp_path $WORK/nginx-temp;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $WORK/nginx-root;
        location / {
            dav_methods PUT;
            create_full_put_path on;
        }
    }
}
EOF
"$NGINX" -c "$WORK/nginx.conf" -p "$WORK" >"$WORK/nginx.out" 2>&1 &
NGINX_PID=$!
merq_wait_port "$NGINX_PORT"
NGINX_URL=http://127.0.0.1:$NGINX_PORT

peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$MERQ_PID/status"; }
now() { date +%s.%N; }
rate() { # bytes seconds -> MB/s
    awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1e6 }'
}
best() { # the largest of the numbers given
    printf '%s\n' "$@" | sort -g | tail -1
}

# The session of the merqd uploads: LOGIN, then every reply hands out the next code.
SESSION=""
CODE=""
merq_login() {
    local headers
    headers=$(curl -s -D - -o /dev/null --data-binary LOGIN "$MERQ_URL/")
    SESSION=$(printf '%s' "$headers" | awk -F': ' '/^P1Session:/ { print $2 }' | tr -d '\r')
    CODE=$(printf '%s' "$headers" | awk -F': ' '/^P1NextCode:/ { print $2 }' | tr -d '\r')
    [ -n "$SESSION" ] && [ -n "$CODE" ] || { echo "LOGIN failed" >&2; exit 1; }
}

# Each measurement sets ELAPSED (seconds); a failure ends the script.
ELAPSED=""
fail() {
    echo "$*" >&2
    exit 1
}
get_from() { # url bytes
    local out
    out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "$1")
    read -r status size ELAPSED <<<"$out"
    [ "$status" = 200 ] && [ "$size" = "$2" ] || fail "GET $1 failed: $out"
}
put_merq() { # local-file name digest
    local answer out status
    answer=$("$HELPER" answer "$CODE" "$KEY")
    out=$(curl -s -D "$WORK/put-headers" -o /dev/null -w '%{http_code} %{time_total}' -T "$1" \
        -H "P1Session: $SESSION" -H "P1KeyCode: $answer" -H "P1MD5Check: $3" "$MERQ_URL/$2")
    CODE=$(awk -F': ' '/^P1NextCode:/ { print $2 }' "$WORK/put-headers" | tr -d '\r')
    read -r status ELAPSED <<<"$out"
    [ "$status" = 201 ] || fail "merqd PUT failed: $out"
}
put_nginx() { # local-file name digest (PUT, then md5sum of the stored file)
    local start status digest
    start=$(now)
    status=$(curl -s -o /dev/null -w '%{http_code}' -T "$1" "$NGINX_URL/$2")
    [ "$status" = 201 ] || [ "$status" = 204 ] || fail "nginx PUT failed: $status"
    digest=$(md5sum "$WORK/nginx-root/$2" | cut -d' ' -f1)
    [ "${digest^^}" = "$3" ] || fail "nginx stored a different file"
    ELAPSED=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.6f", b - a }')
}
line() { # scenario merqd-MB/s nginx-MB/s
    printf '%-10s %9s MB/s %7s MB/s %7s\n' "$1" "$2" "$3" "$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.2f", a / b }')"
}

printf '%-10s %12s %12s %8s\n' scenario merqd nginx ratio

BASE_KB=$(peak_kb)
merq_login
for MB in "$SMALL_MB" "$SIZE_MB"; do
    BYTES=$((MB * 1024 * 1024))
    SOURCE=$WORK/source-$MB.bin
    head -c "$BYTES" /dev/urandom >"$SOURCE"
    DIGEST=$(md5sum "$SOURCE" | cut -d' ' -f1)
    DIGEST=${DIGEST^^}
    ln "$SOURCE" "$WORK/data/$SPACE/get-$MB.bin"
    ln "$SOURCE" "$WORK/nginx-root/get-$MB.bin"

    merq_rates=() nginx_rates=()
    for _ in $(seq "$RUNS"); do
        get_from "$MERQ_URL/get-$MB.bin" "$BYTES"
        merq_rates+=("$(rate "$BYTES" "$ELAPSED")")
        get_from "$NGINX_URL/get-$MB.bin" "$BYTES"
        nginx_rates+=("$(rate "$BYTES" "$ELAPSED")")
    done
    line "get-${MB}M" "$(best "${merq_rates[@]}")" "$(best "${nginx_rates[@]}")"

    merq_rates=() nginx_rates=()
    for _ in $(seq "$RUNS"); do
        put_merq "$SOURCE" "put-$MB.bin" "$DIGEST"
        merq_rates+=("$(rate "$BYTES" "$ELAPSED")")
        put_nginx "$SOURCE" "put-$MB.bin" "$DIGEST"
        nginx_rates+=("$(rate "$BYTES" "$ELAPSED")")
    done
    cmp -s "$SOURCE" "$WORK/data/$SPACE/put-$MB.bin" || fail "merqd stored a different file"
    line "put-${MB}M" "$(best "${merq_rates[@]}")" "$(best "${nginx_rates[@]}")"
    printf '%-10s %9s KiB (after start: %s KiB)\n' "VmHWM" "$(peak_kb)" "$BASE_KB"
    rm -f "$SOURCE" "$WORK/data/$SPACE/"*.bin "$WORK/nginx-root/"*.bin
done

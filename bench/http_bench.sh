#!/bin/bash
# HTTP serving speed of merqd against nginx, side by side, with wrk.
#
# Scenarios (each runs against merqd, then against nginx, on loopback ports of their own):
#   ping-c20   GET /ping.xml with keep-alive, 20 connections, 10 s
#   ping-c64   GET /ping.xml with keep-alive, 64 connections, 10 s
# merqd runs with "maximum-connections" 64 so that every connection is accepted at once; nginx serves
# a static ping.xml holding the same bytes as merqd's status document, with keep-alive and one
# worker per core. Both log nothing per request. The script prints requests/s of each server and
# the ratio merqd/nginx per scenario, then the server CPU time per request (user + system, all
# threads or worker processes), which varies less from run to run on a shared machine than the
# rate does (wrk runs on the same cores).
#
# Usage: bench/http_bench.sh [BUILD_DIR]   (default build-bench; merqd is BUILD_DIR/bin/merqd)
# Environment: DURATION (seconds, default 10), THREADS (wrk threads, default 2).
# nginx (Debian package nginx-light) and wrk (package wrk) are installed with apt-get when missing.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/bench-support.sh
. "$ROOT/scripts/bench-support.sh"
BUILD=$(cd "${1:-$ROOT/build-bench}" 2>/dev/null && pwd || echo "${1:-$ROOT/build-bench}")
MERQD=$BUILD/bin/merqd
DURATION=${DURATION:-10}
THREADS=${THREADS:-2}
CONNECTIONS=(20 64)
PING_DOCUMENT="<?xml version='1.0' encoding='UTF-8' ?><brimvault><httpstatus>200 OK</httpstatus><intresult>0</intresult><message>Ping OK</message></brimvault>"

if [ ! -x "$MERQD" ]; then
    echo "merqd not found at $MERQD; build it first:" >&2
    echo "  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERQ_TESTS=OFF && ninja -C build-bench merqd" >&2
    exit 1
fi
need_package() { # command package
    command -v "$1" >/dev/null 2>&1 || [ -x "/usr/sbin/$1" ] && return 0
    echo "installing $2 ..." >&2
    apt-get install -y -q "$2" >/dev/null 2>&1 || { apt-get update -q >/dev/null && apt-get install -y -q "$2" >/dev/null; }
}
need_package wrk wrk
need_package nginx nginx-light
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d /tmp/merq-http-bench-XXXXXX)
MERQ_PID=""
NGINX_PID=""
trap merq_bench_cleanup EXIT

# merqd with its own repository.
MERQ_PORT=$(merq_free_port)
mkdir -p "$WORK/merq/data"
: >"$WORK/merq/data/space-db"
cp "$ROOT/packaging/mime.types" "$WORK/merq/mime.types"
cat >"$WORK/merq/merq.config" <<CONFIG
server-password = 0123456789ABCDEF0123456789ABCDEF
repository-size = 1G
repository-data = $WORK/merq/data
server-port = $MERQ_PORT
maximum-connections = 64
CONFIG
(cd "$WORK/merq" && exec "$MERQD" -c merq.config -m mime.types -p merqd.pid -l merqd.log) &
MERQ_PID=$!

# nginx serving the same document.
NGINX_PORT=$(merq_free_port)
mkdir -p "$WORK/nginx/html" "$WORK/nginx/tmp"
printf '%s' "$PING_DOCUMENT" >"$WORK/nginx/html/ping.xml"
# nginx's workers may run as another user: they need to read the document.
chmod a+rx "$WORK" "$WORK/nginx" "$WORK/nginx/html" && chmod a+r "$WORK/nginx/html/ping.xml"
cat >"$WORK/nginx/nginx.conf" <<CONFIG
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_requests 1000000;
    client_body_temp_path $WORK/nginx/tmp;
    proxy_temp_path $WORK/nginx/tmp;
    fastcgi_temp_path $WORK/nginx/tmp;
    uwsgi_temp_path $WORK/nginx/tmp;
    scgi_temp_path $WORK/nginx/tmp;
    types { text/html xml; }
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $WORK/nginx/html;
    }
}
CONFIG
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!

merq_wait_port "$MERQ_PORT"
merq_wait_port "$NGINX_PORT"
for url in "http://127.0.0.1:$MERQ_PORT/ping.xml" "http://127.0.0.1:$NGINX_PORT/ping.xml"; do
    body=$(curl -sS "$url")
    [ "$body" = "$PING_DOCUMENT" ] || { echo "unexpected reply from $url: $body" >&2; exit 1; }
done

# CPU time in clock ticks of the processes given (user + system, every thread).
cpu_ticks() {
    local total=0 pid
    for pid in "$@"; do
        total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
    done
    echo "$total"
}

# measure PORT CONNECTIONS PID... -> "requests/s microseconds-of-server-CPU-per-request"
measure() {
    local port=$1 connections=$2
    shift 2
    local before after requests
    before=$(cpu_ticks "$@")
    requests=$(wrk -t"$THREADS" -c"$connections" -d"${DURATION}s" "http://127.0.0.1:$port/ping.xml" |
        awk '/^Requests\/sec:/ { print $2 } /Non-2xx|Socket errors/ { print "wrk: " $0 > "/dev/stderr" }')
    after=$(cpu_ticks "$@")
    awk -v r="$requests" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v d="$DURATION" \
        'BEGIN { printf "%s %.2f\n", r, t / hz * 1e6 / (r * d) }'
}

# nginx serves from its worker processes.
NGINX_WORKERS=$(pgrep -P "$NGINX_PID" | tr '\n' ' ')
declare -A RATE CPU
for c in "${CONNECTIONS[@]}"; do
    read -r "RATE[merq$c]" "CPU[merq$c]" < <(measure "$MERQ_PORT" "$c" "$MERQ_PID")
    # shellcheck disable=SC2086 # one argument per worker
    read -r "RATE[nginx$c]" "CPU[nginx$c]" < <(measure "$NGINX_PORT" "$c" $NGINX_WORKERS)
done

ratio() { awk -v m="$1" -v n="$2" 'BEGIN { printf "%.2f", m / n }'; }
printf '%-10s %14s %14s %8s\n' scenario "merqd req/s" "nginx req/s" ratio
for c in "${CONNECTIONS[@]}"; do
    printf '%-10s %14s %14s %8s\n' "ping-c$c" "${RATE[merq$c]}" "${RATE[nginx$c]}" \
        "$(ratio "${RATE[merq$c]}" "${RATE[nginx$c]}")"
done
printf '\n%-10s %14s %14s %8s\n' scenario "merqd us/req" "nginx us/req" ratio
for c in "${CONNECTIONS[@]}"; do
    printf '%-10s %14s %14s %8s\n' "ping-c$c" "${CPU[merq$c]}" "${CPU[nginx$c]}" \
        "$(ratio "${CPU[merq$c]}" "${CPU[nginx$c]}")"
done

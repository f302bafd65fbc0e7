#!/bin/bash
# HTTP serving speed of merqd against nginx, side by side, with wrk.
#
# Scenarios (each runs against merqd, then against nginx, on loopback ports of their own):
#   ping-c20   GET /ping.xml with keep-alive, 20 connections, 10 s
#   ping-c64   GET /ping.xml with keep-alive, 64 connections, 10 s
# merqd runs with "maximum-connections" 64 so that every connection is accepted at once; nginx serves
# a static ping.xml holding the same bytes as merqd's status document, with keep-alive and one
# worker per core. Both log nothing per request. The script prints requests/s of each server and
# the ratio merqd/nginx per scenario.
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

rate() { # port connections -> requests/s
    wrk -t"$THREADS" -c"$2" -d"${DURATION}s" "http://127.0.0.1:$1/ping.xml" |
        awk '/^Requests\/sec:/ { print $2 } /Non-2xx|Socket errors/ { print "wrk: " $0 > "/dev/stderr" }'
}

printf '%-10s %14s %14s %8s\n' scenario "merqd req/s" "nginx req/s" ratio
for c in "${CONNECTIONS[@]}"; do
    merq=$(rate "$MERQ_PORT" "$c")
    nginx=$(rate "$NGINX_PORT" "$c")
    ratio=$(awk -v m="$merq" -v n="$nginx" 'BEGIN { printf "%.2f", m / n }')
    printf '%-10s %14s %14s %8s\n' "ping-c$c" "$merq" "$nginx" "$ratio"
done

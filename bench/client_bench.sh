#!/bin/bash
# merq-client's upload and download speed against curl on the same server and the same file.
#
# Scenarios (a SIZE file of random bytes, on a merqd of its own on a loopback port; best of RUNS):
#   client put        merq-client put: pieces of 64 MiB, MD5 computed while sending; the last piece
#                     carries "P1MD5Check", so the server verifies the whole file with it
#   client put -n     merq-client put --no-verify: the same pieces without MD5 and without the check
#   curl PUT          curl -T with the session headers (a LOGIN first, the key code answered in bash):
#                     the same bytes in one request, no verification
#   curl PUT+check    md5sum of the file, the curl PUT, then the empty PUT with "P1MD5Check" that has
#                     the server verify the file: the same work as the client's put
#   client get        merq-client get: pieces of 64 MiB on one kept-alive connection
#   curl GET          curl -o of the whole file
# Like is compared with like: the verified client put with curl PUT+check, the unverified one with
# curl PUT. The script prints MB/s (10^6 bytes per second) and the peak resident memory (VmHWM, from the
# maximum resident set size that /usr/bin/time reports) of every run, and the ratios client/curl.
# The file stays in the page cache, so the figures measure the programs, not the disk.
#
# Usage: bench/client_bench.sh [BUILD_DIR]   (default build-bench; needs merqd, merq-client and
#        merq-md5pwd in BUILD_DIR/bin)
# Environment: SIZE (head -c size, default 1G), RUNS (default 3).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/bench-support.sh
. "$ROOT/scripts/bench-support.sh"
BUILD=$(cd "${1:-$ROOT/build-bench}" 2>/dev/null && pwd || echo "${1:-$ROOT/build-bench}")
SIZE=${SIZE:-1G}
RUNS=${RUNS:-3}
PASSWORD=client-bench
REPOSITORY_SIZE=1T # the quota never limits the bench

for program in merqd merq-client merq-md5pwd; do
    if [ ! -x "$BUILD/bin/$program" ]; then
        echo "$program not found in $BUILD/bin; build it first:" >&2
        echo "  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERQ_TESTS=OFF" >&2
        echo "  ninja -C build-bench merqd merq-client merq-md5pwd" >&2
        exit 1
    fi
done
for command in curl md5sum /usr/bin/time python3; do
    command -v "$command" >/dev/null || { echo "$command is needed" >&2; exit 1; }
done
CLIENT=$BUILD/bin/merq-client

WORK=$(mktemp -d /tmp/merq-client-bench-XXXXXX)
MERQ_PID=""
trap merq_bench_cleanup EXIT

PORT=$(merq_free_port)
SERVER=127.0.0.1:$PORT
mkdir "$WORK/data"
: >"$WORK/data/space-db"
printf '%s\n' "$PASSWORD" >"$WORK/password"
cat >"$WORK/merq.config" <<EOF
server-password = $(printf '%s\n' "$PASSWORD" | "$BUILD/bin/merq-md5pwd")
repository-size = $REPOSITORY_SIZE
repository-data = $WORK/data
server-port = $PORT
server-host = 127.0.0.1
EOF
"$BUILD/bin/merqd" -d -c "$WORK/merq.config" -m "$ROOT/packaging/mime.types" -p "$WORK/merqd.pid" \
    -l "$WORK/merqd.log" -w "$WORK" >"$WORK/merqd.out" 2>&1 &
MERQ_PID=$!
merq_wait_port "$PORT"

SPACE=$("$CLIENT" create-space --server "$SERVER" --password-file "$WORK/password" --title bench)
ID=$(sed -E 's|bvp://([0-9]+):.*|\1|' <<<"$SPACE")
KEY=$(sed -E 's|bvp://[0-9]+:([0-9A-F]{16})@.*|\1|' <<<"$SPACE")
BASE=http://$SERVER/repo1/$ID

echo "making a $SIZE file of random bytes ..." >&2
head -c "$SIZE" /dev/urandom >"$WORK/file.bin"
BYTES=$(stat -c %s "$WORK/file.bin")
"$CLIENT" put -q "$SPACE" "$WORK/file.bin" # the download scenarios fetch this copy

# The key-code answer: MD5 text of (code XOR space key), every zero byte made 1.
answer() { # code
    local bytes="" i x
    for i in 0 1 2 3 4 5 6 7; do
        x=$((16#${1:2*i:2} ^ 16#${KEY:2*i:2}))
        if [ "$x" -eq 0 ]; then
            x=1
        fi
        bytes+=$(printf '\\x%02x' "$x")
    done
    printf '%b' "$bytes" | md5sum | awk '{print toupper($1)}'
}
header() { # file name
    grep -i "^$2:" "$1" | tr -d '\r' | awk '{print $2}'
}
SESSION=""
CODE=""
login() {
    curl -s -f -D "$WORK/login.h" -o /dev/null -X POST --data-binary LOGIN "$BASE/"
    SESSION=$(header "$WORK/login.h" P1Session)
    CODE=$(header "$WORK/login.h" P1NextCode)
}
curl_put() {
    curl -s -f -D "$WORK/put.h" -o /dev/null -T "$WORK/file.bin" -H "P1Session: $SESSION" \
        -H "P1KeyCode: $(answer "$CODE")" "$BASE/curl.bin"
    CODE=$(header "$WORK/put.h" P1NextCode)
}
curl_check() { # digest
    curl -s -f -o /dev/null -X PUT --data-binary '' -H "Seek-Pos: $BYTES" -H "P1MD5Check: $1" \
        -H "P1Session: $SESSION" -H "P1KeyCode: $(answer "$CODE")" "$BASE/curl.bin"
}
curl_put_checked() {
    local digest
    digest=$(md5sum "$WORK/file.bin" | awk '{print toupper($1)}')
    curl_put
    curl_check "$digest"
}
curl_get() {
    curl -s -f -o "$WORK/curl.copy" "$BASE/file.bin"
}
client_put() {
    "$CLIENT" put -q "$SPACE" "$WORK/file.bin" client.bin
}
client_put_unverified() {
    "$CLIENT" put -q --no-verify "$SPACE" "$WORK/file.bin" client.bin
}
client_get() {
    "$CLIENT" get -q "$SPACE" file.bin "$WORK/client.copy"
}
# Untimed preparation before each run: a fresh upload target, no earlier copy, a session for curl.
prepare() { # scenario
    case $1 in
    client_put | client_put_unverified) "$CLIENT" rm -q "$SPACE" client.bin ;;
    curl_put | curl_put_checked) login ;;
    client_get) rm -f "$WORK/client.copy" "$WORK/client.copy.part" ;;
    curl_get) rm -f "$WORK/curl.copy" ;;
    esac
}

# Runs a scenario RUNS times; BEST_SECONDS and BEST_KB are the fastest run and the largest VmHWM.
BEST_SECONDS=""
BEST_KB=0
measure() { # scenario
    BEST_SECONDS=""
    BEST_KB=0
    local run start end seconds kb
    for run in $(seq "$RUNS"); do
        prepare "$1"
        start=$(date +%s.%N)
        /usr/bin/time -f '%M' -o "$WORK/rss" bash -c "$(declare -f); \
            WORK='$WORK' BASE='$BASE' KEY='$KEY' SESSION='$SESSION' CODE='$CODE' BYTES='$BYTES' \
            CLIENT='$CLIENT' SPACE='$SPACE' $1"
        end=$(date +%s.%N)
        seconds=$(python3 -c "print($end - $start)")
        kb=$(tail -1 "$WORK/rss")
        if [ -z "$BEST_SECONDS" ] || python3 -c "import sys; sys.exit(0 if $seconds < $BEST_SECONDS else 1)"; then
            BEST_SECONDS=$seconds
        fi
        if [ "$kb" -gt "$BEST_KB" ]; then
            BEST_KB=$kb
        fi
    done
}
rate() { # seconds
    python3 -c "print('%.0f' % ($BYTES / $1 / 1e6))"
}

declare -A SECONDS_OF KB_OF
SCENARIOS=(client_put curl_put_checked client_put_unverified curl_put client_get curl_get)
for scenario in "${SCENARIOS[@]}"; do
    echo "running $scenario ..." >&2
    measure "$scenario"
    SECONDS_OF[$scenario]=$BEST_SECONDS
    KB_OF[$scenario]=$BEST_KB
done
cmp -s "$WORK/file.bin" "$WORK/client.copy" || { echo "client get: the copy differs" >&2; exit 1; }
cmp -s "$WORK/file.bin" "$WORK/curl.copy" || { echo "curl GET: the copy differs" >&2; exit 1; }

printf '\n%s bytes, best of %s runs\n' "$BYTES" "$RUNS"
printf '%-22s %10s %16s\n' scenario MB/s "VmHWM (KiB)"
for scenario in "${SCENARIOS[@]}"; do
    printf '%-22s %10s %16s\n' "$scenario" "$(rate "${SECONDS_OF[$scenario]}")" "${KB_OF[$scenario]}"
done
ratio() { # client curl
    python3 -c "print('%.2f' % (${SECONDS_OF[$2]} / ${SECONDS_OF[$1]}))"
}
printf '\nclient/curl: put verified %s (against curl PUT+check), put unverified %s (against curl PUT), get %s\n' \
    "$(ratio client_put curl_put_checked)" "$(ratio client_put_unverified curl_put)" "$(ratio client_get curl_get)"

#!/bin/bash
# Builds the project and runs every test: the one command CI runs (.ci/run).
#
#   scripts/test.sh              everything: normal, address+undefined (+ fuzz) and thread builds
#   scripts/test.sh --quick      the normal build and its tests only
#   scripts/test.sh --trees normal,tsan   only the named trees (normal, asan, tsan)
#   scripts/test.sh --no-fuzz    skip the fuzz runs of the asan tree
#
# Environment: MERQ_FUZZ_SECONDS (default 30) bounds each fuzz target's run; MERQ_JOBS (default 2)
# is the build and unit-test parallelism. Runs on a fresh Debian 12 machine as root: missing
# packages are installed first. Exits non-zero when any stage fails.
set -u -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/deps.sh
. "$ROOT/scripts/deps.sh"

readonly PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
    libssl-dev curl openssl)
readonly FUZZ_SECONDS=${MERQ_FUZZ_SECONDS:-30}
readonly JOBS=${MERQ_JOBS:-2}

TREES="normal,asan,tsan"
RUN_FUZZ=1

usage() {
    sed -n '2,11p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
}

while [ $# -gt 0 ]; do
    case "$1" in
    --quick) TREES="normal" ;;
    --trees) TREES="${2:?--trees needs a list}"; shift ;;
    --trees=*) TREES="${1#--trees=}" ;;
    --no-fuzz) RUN_FUZZ=0 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown argument: $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done

for tree in ${TREES//,/ }; do
    case "$tree" in
    normal | asan | tsan) ;;
    *) echo "unknown tree: $tree (normal, asan, tsan)" >&2; exit 2 ;;
    esac
done

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

LOGDIR="$ROOT/build-logs"
mkdir -p "$LOGDIR"
STAGE_LINES=()
FAILED_STAGES=()
TESTS_PASSED=0
TESTS_FAILED=0
START_ALL=$SECONDS

# stage NAME COMMAND...: runs one stage, prints its time and records the outcome.
stage() {
    local name=$1 start=$SECONDS rc
    shift
    echo
    echo "==== $name"
    "$@"
    rc=$?
    local line
    line=$(printf '%-28s %5ds  %s' "$name" $((SECONDS - start)) "$([ $rc -eq 0 ] && echo ok || echo FAILED)")
    echo "---- $line"
    STAGE_LINES+=("$line")
    [ $rc -eq 0 ] || FAILED_STAGES+=("$name")
    return $rc
}

# build_tree DIR CMAKE-ARGS...: configures and builds one tree (warnings are errors).
build_tree() {
    local dir=$1
    shift
    cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja -DMERQ_WERROR=ON -DMERQ_TESTS=ON "$@" >"$LOGDIR/$dir-cmake.log" 2>&1 ||
        { cat "$LOGDIR/$dir-cmake.log"; return 1; }
    ninja -j"$JOBS" -C "$ROOT/$dir"
}

# run_ctest DIR LOGNAME CTEST-ARGS...: runs ctest and adds its counts to the totals.
run_ctest() {
    local dir=$1 log="$LOGDIR/$2.log" rc summary total failed
    shift 2
    (cd "$ROOT/$dir" && "${CTEST_WRAP[@]}" ctest --output-on-failure "$@") 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [ -n "$summary" ]; then
        total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary")
        failed=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
        TESTS_PASSED=$((TESTS_PASSED + total - failed))
        TESTS_FAILED=$((TESTS_FAILED + failed))
    fi
    return "$rc"
}

# Unit tests in parallel; end-to-end tests one at a time (each starts a server on a port of its own).
unit_tests() { run_ctest "$1" "$1-unit" -j"$JOBS" -LE '^e2e$'; }
e2e_tests() { run_ctest "$1" "$1-e2e" -L '^e2e$'; }

# What ctest runs under (see run_tree).
CTEST_WRAP=(env)

# Runs every fuzz program of the asan tree on a copy of its seed corpus for a bounded time.
fuzz_all() {
    local fuzzdir="$ROOT/build-asan/fuzz" artifacts="$ROOT/build-asan/fuzz-artifacts" rc=0 found=0
    local exe name work
    mkdir -p "$artifacts"
    for exe in "$fuzzdir"/*_fuzz; do
        [ -x "$exe" ] || continue
        found=1
        name=$(basename "$exe" _fuzz)
        work=$(mktemp -d)
        if [ -d "$ROOT/fuzz/corpus/$name" ]; then
            cp -R "$ROOT/fuzz/corpus/$name/." "$work/"
        else
            echo "note: no seed corpus fuzz/corpus/$name/"
        fi
        echo "fuzzing $name for ${FUZZ_SECONDS}s"
        if "$exe" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$artifacts/$name-" "$work" >"$LOGDIR/fuzz-$name.log" 2>&1; then
            grep -E '^(stat::number_of_executed_units|Done)' "$LOGDIR/fuzz-$name.log" | sed "s/^/  $name: /"
        else
            echo "FUZZ FAILURE in $name (inputs kept in $artifacts/):"
            tail -n 60 "$LOGDIR/fuzz-$name.log"
            rc=1
        fi
        rm -rf "$work"
    done
    [ $found -eq 1 ] || echo "no fuzz programs built yet"
    return $rc
}

# run_tree NAME DIR CMAKE-ARGS...: builds a tree and, when it built, runs its tests.
run_tree() {
    local name=$1 dir=$2
    shift 2
    CTEST_WRAP=(env)
    # On kernels with more address-space randomisation than the thread sanitizer of clang 14
    # expects, its programs die at start; without randomisation they run.
    if [ "$name" = tsan ] && setarch "$(uname -m)" -R true 2>/dev/null; then
        CTEST_WRAP=(setarch "$(uname -m)" -R)
    fi
    stage "$name: build" build_tree "$dir" "$@" || return
    stage "$name: unit tests" unit_tests "$dir"
    stage "$name: e2e tests" e2e_tests "$dir"
    if [ "$name" = asan ] && [ $RUN_FUZZ -eq 1 ]; then
        stage "asan: fuzz" fuzz_all
    fi
}

want() { [[ ",$TREES," == *",$1,"* ]]; }

stage "packages" merq_install_packages "${PACKAGES[@]}" || exit 1

want normal && run_tree normal build -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DMERQ_SANITIZE= \
    -DMERQ_FUZZ=OFF -DMERQ_BENCH=ON
want asan && run_tree asan build-asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DMERQ_SANITIZE=address -DMERQ_FUZZ=ON
want tsan && run_tree tsan build-tsan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DMERQ_SANITIZE=thread -DMERQ_FUZZ=OFF

echo
echo "==== summary (logs in build-logs/)"
printf '%s\n' "${STAGE_LINES[@]}"
printf '%-28s %5ds\n' "total" $((SECONDS - START_ALL))
if [ ${#FAILED_STAGES[@]} -gt 0 ]; then
    echo "failed stages: $(printf '%s; ' "${FAILED_STAGES[@]}")"
fi
echo "Tests: $TESTS_PASSED passed, $TESTS_FAILED failed"
[ ${#FAILED_STAGES[@]} -eq 0 ]

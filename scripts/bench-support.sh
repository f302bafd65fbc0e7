# shellcheck shell=bash
# Sourced by the benchmark scripts in bench/: loopback ports for the servers they start.

# merq_free_port: prints a TCP port of 127.0.0.1 that nothing listens on now.
merq_free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# merq_wait_port PORT: waits up to 10 s until something accepts connections on PORT of 127.0.0.1.
merq_wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "nothing listens on port $1" >&2
    return 1
}

# merq_bench_cleanup: the benchmarks' EXIT trap: stops the merqd and nginx they started (MERQ_PID,
# NGINX_PID, either may be empty) and removes their scratch directory WORK.
merq_bench_cleanup() {
    local pid
    for pid in "${MERQ_PID:-}" "${NGINX_PID:-}"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    rm -rf "$WORK"
    return 0
}

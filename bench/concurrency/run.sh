#!/usr/bin/env bash
# 50 concurrent management requests whose tool takes 1 s: GET /api/rule with a tool that sleeps
# a second and then prints an empty rule list. The requests are sent at once, each on its own
# connection; the figure is the wall time from the first send to the last answer, against the
# 1 s one tool run takes. The service runs its tool runs side by side, so it should be close to
# 1 s. Best of ROUNDS (default 3); every answer must be 200. For comparison it also times the
# same tool runs started directly, all at once (the machine's own floor for this figure).
#
#   bench/concurrency/run.sh [--machine] [BUILD_DIR]     (default build/bench)
set -euo pipefail

machine=0
if [[ ${1:-} == --machine ]]; then machine=1; shift; fi
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/bench}" && pwd)
requests=${REQUESTS:-50}
rounds=${ROUNDS:-3}
BENCH_SERVICE_BIN=$build/app/zrs-manage
[[ -x $BENCH_SERVICE_BIN ]] || { echo "missing $BENCH_SERVICE_BIN (cmake --preset bench && cmake --build --preset bench)" >&2; exit 2; }
# shellcheck source=bench/http/service.sh
source "$root/bench/http/service.sh"

tmp=$(mktemp -d)
cleanup() {
  bench_stop
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bench_sandbox "$tmp"
bench_tool "$tmp" 'sleep 1; echo '\''{"rules":[],"default_action":"DENY"}'\'''
port=$(bench_free_port)
bench_start "$tmp" "$port"
bench_wait_gate "$port"

# Prints the wall time in seconds of one round; fails unless every answer is 200.
round() {
  /usr/bin/python3 - "$port" "$BENCH_TOKEN" "$requests" <<'PY'
import http.client, sys, threading, time
port, token, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
# Connected first, so that the figure holds the requests and not the connection set-up.
conns = [http.client.HTTPConnection("127.0.0.1", port, timeout=30) for _ in range(n)]
for c in conns:
    c.connect()
go = threading.Barrier(n + 1)
statuses = [None] * n
def one(i):
    go.wait()
    conns[i].request("GET", "/api/rule", headers={"Authorization": "Bearer " + token})
    r = conns[i].getresponse()
    r.read()
    statuses[i] = r.status
threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
for t in threads:
    t.start()
start = time.monotonic()
go.wait()
for t in threads:
    t.join()
elapsed = time.monotonic() - start
bad = [s for s in statuses if s != 200]
if bad:
    sys.exit(f"{len(bad)} answers were not 200: {bad[:5]}")
print(f"{elapsed:.3f}")
PY
}

# For comparison: the same runs of the tool started directly, all at once, without the service.
floor_round() {
  /usr/bin/python3 - "$tmp/work/app/script/zr-cmd" "$requests" <<'PY'
import subprocess, sys, time
tool, n = sys.argv[1], int(sys.argv[2])
start = time.monotonic()
runs = [subprocess.Popen([tool, "rule", "show", "-j"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for _ in range(n)]
for run in runs:
    run.communicate()
print(f"{time.monotonic() - start:.3f}")
PY
}

times=()
floors=()
for _ in $(seq "$rounds"); do
  times+=("$(round)")
  floors+=("$(floor_round)")
done
best=$(printf '%s\n' "${times[@]}" | sort -n | head -1)
floor=$(printf '%s\n' "${floors[@]}" | sort -n | head -1)

if ((machine)); then
  echo "concurrent_requests=$requests"
  echo "concurrent_wall_s=$best"
  echo "concurrent_floor_s=$floor"
else
  echo "$requests concurrent GET /api/rule, tool sleeps 1 s: best $best s (rounds: ${times[*]})"
  echo "the same $requests tool runs started directly:   best $floor s (rounds: ${floors[*]})"
fi

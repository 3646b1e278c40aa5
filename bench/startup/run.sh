#!/usr/bin/env bash
# Start-up time and idle memory of zrs-manage.
#   start-up: from exec to the first answer of GET /__health (polled every millisecond on fresh
#             connections), median of RUNS (default 10) starts;
#   idle RSS: VmRSS once the service has started and its first guard check has seen the guard
#             running (the gate is open), plus one second; the median over the same starts.
#
#   bench/startup/run.sh [--machine] [BUILD_DIR]     (default build/bench)
set -euo pipefail

machine=0
if [[ ${1:-} == --machine ]]; then machine=1; shift; fi
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/bench}" && pwd)
runs=${RUNS:-10}
BENCH_SERVICE_BIN=$build/app/zrs-manage
[[ -x $BENCH_SERVICE_BIN ]] || { echo "missing $BENCH_SERVICE_BIN (cmake --preset bench && cmake --build --preset bench)" >&2; exit 2; }
# shellcheck source=bench/http/service.sh
source "$root/bench/http/service.sh"

tmp=$(mktemp -d)
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

bench_sandbox "$tmp"
bench_tool "$tmp" 'echo {}'

# Starts the service RUNS times; prints "<start-up ms> <idle RSS kB>" per start. Python starts
# and stops the service itself, so that the clock starts right before the exec and no start is
# left behind.
/usr/bin/python3 - "$BENCH_SERVICE_BIN" "$tmp" "$BENCH_KEY" "$BENCH_TOKEN" "$runs" >"$tmp/runs" <<'PY'
import http.client, os, socket, subprocess, sys, time
service, tmp, key, token, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
env = dict(os.environ, PATH=f"{tmp}/bin:" + os.environ["PATH"], ZRS_MANAGE_TOKEN_KEY=key)

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def get(port, path, headers={}):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        c.request("GET", path, headers=headers)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()

def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

for _ in range(runs):
    port = free_port()
    start = time.monotonic()
    p = subprocess.Popen([service, "--host", "127.0.0.1", "--port", str(port), "--conf", f"{tmp}/conf"],
                         cwd=f"{tmp}/work", env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = start + 10
        while True:
            try:
                if get(port, "/__health")[0] == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline or p.poll() is not None:
                sys.exit("zrs-manage did not come up")
            time.sleep(0.001)
        startup_ms = (time.monotonic() - start) * 1000
        while b'"status":true' not in get(port, "/api/server/status", {"Authorization": "Bearer " + token})[1]:
            if time.monotonic() > deadline:
                sys.exit("the service never saw the guard running")
            time.sleep(0.01)
        time.sleep(1)
        print(f"{startup_ms:.1f} {rss_kb(p.pid)}", flush=True)
    finally:
        p.terminate()
        p.wait()
PY

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
startup_ms=$(awk '{ print $1 }' "$tmp/runs" | median)
idle_kb=$(awk '{ print $2 }' "$tmp/runs" | median)
idle_mb=$(awk -v k="$idle_kb" 'BEGIN { printf "%.1f", k / 1024 }')

if ((machine)); then
  echo "startup_ms=$startup_ms"
  echo "idle_rss_mb=$idle_mb"
else
  echo "start-up (exec to first /__health answer): median $startup_ms ms over $runs starts ($(awk '{ printf "%s ", $1 }' "$tmp/runs"))"
  echo "idle RSS: median $idle_mb MB"
fi

# shellcheck shell=bash
# Helpers for the benchmarks that drive zrs-manage over HTTP (sourced, not run):
# bench/http/run.sh, bench/concurrency/run.sh, bench/startup/run.sh.
#
#   bench_sandbox DIR          lays out DIR like the service's resource directory: work/app/script,
#                              work/frontend/dist (index.html), conf/, bin/ with a `ps` that lists
#                              the guard as running; sets BENCH_KEY and BENCH_TOKEN (HS256, admin)
#   bench_tool DIR SCRIPT      writes SCRIPT (shell) as the tool work/app/script/zr-cmd
#   bench_free_port            prints a free loopback port
#   bench_start DIR PORT       starts zrs-manage ($BENCH_SERVICE_BIN) from DIR/work on PORT, its
#                              output to /dev/null; sets BENCH_PID; waits for /__health
#   bench_wait_gate PORT       waits until GET /api/server/status reports the guard running
#   bench_stop                 SIGTERMs and reaps the service started last
#   bench_rss_kb PID           VmRSS of PID in kB
#
# Only loopback is used. Needs curl and /usr/bin/python3.

bench_free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# An HS256 token for "admin", valid for an hour, signed with key $1.
bench_make_token() {
  /usr/bin/python3 - "$1" <<'PY'
import base64, hashlib, hmac, json, sys, time
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=")
head = b64(b'{"alg":"HS256","typ":"JWT"}')
claims = {"exp": int(time.time()) + 3600, "username": "admin"}
body = b64(json.dumps(claims, separators=(",", ":")).encode())
sig = b64(hmac.new(sys.argv[1].encode(), head + b"." + body, hashlib.sha256).digest())
print((head + b"." + body + b"." + sig).decode())
PY
}

bench_sandbox() {
  local dir=$1
  mkdir -p "$dir/work/app/script" "$dir/work/frontend/dist" "$dir/conf" "$dir/bin"
  echo '<!doctype html><title>zrs-manage</title>' >"$dir/work/frontend/dist/index.html"
  printf '#!/bin/sh\necho zrs\n' >"$dir/bin/ps"
  chmod +x "$dir/bin/ps"
  BENCH_KEY=bench-key-$RANDOM$RANDOM$RANDOM
  BENCH_TOKEN=$(bench_make_token "$BENCH_KEY")
}

bench_tool() {
  printf '#!/bin/sh\n%s\n' "$2" >"$1/work/app/script/zr-cmd"
  chmod +x "$1/work/app/script/zr-cmd"
}

BENCH_PID=
bench_start() {
  local dir=$1 port=$2
  (cd "$dir/work" && PATH="$dir/bin:$PATH" ZRS_MANAGE_TOKEN_KEY=$BENCH_KEY exec "$BENCH_SERVICE_BIN" \
     --host 127.0.0.1 --port "$port" --conf "$dir/conf" >/dev/null 2>"$dir/service.err") &
  BENCH_PID=$!
  local _
  for _ in $(seq 500); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/__health" && return 0
    kill -0 "$BENCH_PID" 2>/dev/null || break
    sleep 0.02
  done
  echo "zrs-manage did not come up on port $port:" >&2
  tail -5 "$dir/service.err" >&2
  return 1
}

bench_wait_gate() {
  local _
  for _ in $(seq 500); do
    curl -s -H "Authorization: Bearer $BENCH_TOKEN" "http://127.0.0.1:$1/api/server/status" |
      grep -q '"status":true' && return 0
    sleep 0.02
  done
  echo "the service never saw the guard running" >&2
  return 1
}

bench_stop() {
  if [[ -n $BENCH_PID ]]; then
    kill "$BENCH_PID" 2>/dev/null || true
    wait "$BENCH_PID" 2>/dev/null || true
    BENCH_PID=
  fi
}

bench_rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

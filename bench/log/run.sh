#!/usr/bin/env bash
# GET /api/log end to end over a generated log, against the time the tool alone takes to print it
# through a pipe, and the service's peak memory against the log's size.
#
#   bench/log/run.sh [build-dir] [lines]     (defaults: build/release, 1000000)
#
# The tool is a stand-in that cats the generated file; the guard counts as running through a fake
# `ps`. The service's standard output (which carries the runner's trace line with the whole log)
# goes to /dev/null. Needs python3 and curl.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$repo/build/release}" && pwd)
lines=${2:-1000000}
runs=${RUNS:-3}
service_bin=$build/app/zrs-manage
[[ -x $service_bin ]] || { echo "no $service_bin: cmake --preset release && ninja -C build/release zrs-manage" >&2; exit 1; }

tmp=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/work/app/script" "$tmp/work/frontend/dist" "$tmp/conf" "$tmp/bin"
echo '<html></html>' > "$tmp/work/frontend/dist/index.html"
log=$tmp/filter.log
python3 "$here/gen_log.py" "$lines" > "$log"
log_bytes=$(stat -c %s "$log")

tool=$tmp/work/app/script/zr-cmd
printf '#!/bin/sh\nexec cat %q\n' "$log" > "$tool"
printf '#!/bin/sh\necho zrs\n' > "$tmp/bin/ps"
chmod +x "$tool" "$tmp/bin/ps"

key=bench-key-$$
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
token=$(python3 - "$key" <<'PY'
import base64, hashlib, hmac, json, sys, time
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=")
head = b64(b'{"alg":"HS256","typ":"JWT"}')
body = b64(json.dumps({"exp": int(time.time()) + 3600, "username": "admin"}, separators=(",", ":")).encode())
sig = b64(hmac.new(sys.argv[1].encode(), head + b"." + body, hashlib.sha256).digest())
print((head + b"." + body + b"." + sig).decode())
PY
)

(cd "$tmp/work" && PATH=$tmp/bin:$PATH ZRS_MANAGE_TOKEN_KEY=$key exec "$service_bin" \
  --host 127.0.0.1 --port "$port" --conf "$tmp/conf" >/dev/null 2>"$tmp/service.err") &
pid=$!
url=http://127.0.0.1:$port
for _ in $(seq 100); do curl -sf "$url/__health" >/dev/null && break; sleep 0.1; done
for _ in $(seq 100); do
  curl -sf -H "Authorization: Bearer $token" "$url/api/server/status" | grep -q '"status":true' && break
  sleep 0.1
done

check_alive() { kill -0 "$pid" 2>/dev/null || { echo "the service is gone:" >&2; cat "$tmp/service.err" >&2; exit 1; }; }
hwm() { check_alive; awk '/VmHWM/ {print $2}' "/proc/$pid/status"; }
best() { sort -n | head -1; }

idle_kb=$(hwm)
service_times=()
first_bytes=()
for _ in $(seq "$runs"); do
  timing=$(curl -s -o /dev/null -w '%{time_total} %{time_starttransfer}' \
    -H "Authorization: Bearer $token" "$url/api/log")
  service_times+=("${timing% *}")
  first_bytes+=("${timing#* }")
done
curl -s -o "$tmp/answer.json" -H "Authorization: Bearer $token" "$url/api/log"
peak_kb=$(hwm)
answer_bytes=$(stat -c %s "$tmp/answer.json")
total=$(tail -c 200 "$tmp/answer.json" | sed -n 's/.*"total":\([0-9]*\).*/\1/p')

tool_times=()
for _ in $(seq "$runs"); do
  start=$(date +%s.%N)
  "$tool" log show -t filter | cat >/dev/null
  tool_times+=("$(echo "$(date +%s.%N) - $start" | bc)")
done

service_best=$(printf '%s\n' "${service_times[@]}" | best)
tool_best=$(printf '%s\n' "${tool_times[@]}" | best)
printf 'log:           %d lines, %d bytes; answer %d bytes, total %s\n' "$lines" "$log_bytes" "$answer_bytes" "$total"
printf 'GET /api/log:  %s s (best of %d: %s)\n' "$service_best" "$runs" "${service_times[*]}"
printf '  first byte:  %s s (the tool run and its reading; the rest is parse, filter, write, send)\n' \
  "$(printf '%s\n' "${first_bytes[@]}" | best)"
printf 'tool | cat:    %s s (best of %d)\n' "$tool_best" "$runs"
printf 'ratio:         %.1f x the tool alone\n' "$(echo "$service_best / $tool_best" | bc -l)"
printf 'peak RSS:      %d KiB (idle %d KiB) = %.2f x the log size\n' "$peak_kb" "$idle_kb" \
  "$(echo "$peak_kb * 1024 / $log_bytes" | bc -l)"

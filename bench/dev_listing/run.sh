#!/usr/bin/env bash
# GET /api/dev over a whitelist of 10,000 devices (1 + 313 runs of the tool) against its floor: a
# bare C program that makes the same runs with posix_spawn and reads the same bytes.
#
#   bench/dev_listing/run.sh [BUILD_DIR] [DEVICES] [REPEATS]
#
# BUILD_DIR (default build/bench, configured with `cmake --preset bench`) holds the release
# app/zrs-manage, bench/dev_listing_floor and, when built, the simulator sim/zr-cmd. Without the
# simulator, or with DEV_LISTING_TOOL=standin, both sides run bench/dev_listing_standin, which
# prints pre-generated pages from files (the simulator's when it is built): a run then costs little
# more than its spawn, which leaves the service's own share of the time most visible.
# Prints the best time of each side over REPEATS (default 5) and their ratio.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/bench}" && pwd)
devices=${2:-10000}
repeats=${3:-5}
service_bin=$build/app/zrs-manage
floor_bin=$build/bench/dev_listing_floor
for bin in "$service_bin" "$floor_bin"; do
  [[ -x $bin ]] || { echo "missing $bin (cmake --preset bench && ninja -C build/bench zrs-manage dev_listing_floor)" >&2; exit 2; }
done

tmp=$(mktemp -d)
service_pid=
cleanup() {
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/work/app/script" "$tmp/work/frontend/dist" "$tmp/conf" "$tmp/bin" "$tmp/pages"
tool=$tmp/work/app/script/zr-cmd

sim=$build/sim/zr-cmd
if [[ -x $sim ]]; then
  export ZR_SIM_HOME=$tmp/sim
  "$sim" seed --reset --devices "$devices" --rules 0 --centers 0 --log-lines 0 >/dev/null
fi

if [[ -x $sim && ${DEV_LISTING_TOOL:-sim} != standin ]]; then
  tool_kind="simulator ($sim)"
  ln -s "$sim" "$tool"
else
  # The stand-in prints pages from files: the simulator's own pages when it is built, otherwise
  # generated ones of the same shape.
  standin=$build/bench/dev_listing_standin
  [[ -x $standin ]] || { echo "missing $standin" >&2; exit 2; }
  export DEV_LISTING_PAGES=$tmp/pages
  if [[ -x $sim ]]; then
    tool_kind="stand-in printing the simulator's pages"
    "$sim" dev show -j >"$tmp/pages/first"
    for ((start = 1; start <= devices; start += 32)); do "$sim" dev show -s "$start" -j >"$tmp/pages/$start"; done
  else
    tool_kind="stand-in printing generated pages"
    awk -v n="$devices" -v dir="$tmp/pages" '
      function device(i) {
        return sprintf("{\"AuthCode\":\"AC%08d\",\"DeviceID\":%d,\"DeviceName\":\"device-%d\",\"DeviceState\":\"normal\",\"GroupID\":1,\"LastOnlineIp\":\"10.%d.%d.%d\",\"LastOnlineTime\":\"2024-05-01 12:00:00 \",\"RegisterTime\":\"2024-01-01 08:00:00 \",\"UID\":\"uid-%08d\"}",
                       i, i, i, int(i / 65536) % 256, int(i / 256) % 256, i % 256, i)
      }
      function page(start, file,   i, sep, line) {
        line = sprintf("{\"totalNums\":%d,\"data_list\":[", n); sep = ""
        for (i = start; i < start + 32 && i <= n; ++i) { line = line sep device(i); sep = "," }
        print line "]}" > file; close(file)
      }
      BEGIN {
        page(1, dir "/first")
        for (s = 1; s <= n; s += 32) page(s, dir "/" s)
      }'
  fi
  ln -s "$standin" "$tool"
fi

# The guard counts as running: a `ps` that lists zrs.
printf '#!/bin/sh\necho zrs\n' >"$tmp/bin/ps"
chmod +x "$tmp/bin/ps"

# An HS256 token for "admin", signed with the key the service is given.
key=bench-key-$RANDOM$RANDOM
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
header=$(printf '{"alg":"HS256","typ":"JWT"}' | b64url)
claims=$(printf '{"exp":%d,"username":"admin"}' $(($(date +%s) + 3600)) | b64url)
signature=$(printf '%s.%s' "$header" "$claims" | openssl dgst -sha256 -hmac "$key" -binary | b64url)
token=$header.$claims.$signature

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
       echo $((20000 + RANDOM % 20000)))
(cd "$tmp/work" && PATH="$tmp/bin:$PATH" ZRS_MANAGE_TOKEN_KEY=$key \
   exec "$service_bin" --host 127.0.0.1 --port "$port" --conf "$tmp/conf" \
   >"$tmp/service.out" 2>"$tmp/service.err") &
service_pid=$!

url=http://127.0.0.1:$port/api/dev
# Until the service answers and its first check has seen the guard (403 before that).
for _ in $(seq 400); do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$url" || true)
  [[ $code == 200 ]] && break
  sleep 0.05
done

# One warm-up listing, checked.
curl -s -H "Authorization: Bearer $token" "$url" >"$tmp/answer.json"
head -c 60 "$tmp/answer.json" | grep -q '^{"code":200' || { echo "the listing failed:" >&2; head -c 300 "$tmp/answer.json" >&2; echo >&2; exit 1; }
grep -q "\"total\":$devices}" "$tmp/answer.json" || { echo "the listing did not hold $devices devices" >&2; exit 1; }

# The two sides take turns, so that both see the same load on the machine; the best of each counts.
"$floor_bin" "$tool" 1 >/dev/null  # warm-up
runs=$("$floor_bin" "$tool" 1 | awk 'NR == 1 { print $2 }')
service_best=
floor_best=
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
for _ in $(seq "$repeats"); do
  ms=$("$floor_bin" "$tool" 1 | awk '$1 == "min" { print $2 }')
  if [[ -z $floor_best ]] || less "$ms" "$floor_best"; then floor_best=$ms; fi
  seconds=$(curl -s -o /dev/null -w '%{time_total}' -H "Authorization: Bearer $token" "$url")
  ms=$(awk -v s="$seconds" 'BEGIN { printf "%.1f", s * 1000 }')
  if [[ -z $service_best ]] || less "$ms" "$service_best"; then service_best=$ms; fi
done

echo "tool:      $tool_kind, $devices devices, $runs runs per listing, best of $repeats"
echo "floor:     $floor_best ms"
echo "GET /api/dev: $service_best ms ($(wc -c <"$tmp/answer.json") bytes answered)"
awk -v s="$service_best" -v f="$floor_best" 'BEGIN { printf "ratio:     %.3f\n", s / f }'

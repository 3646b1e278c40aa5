#!/usr/bin/env bash
# Requests per second of GET /api/server/status with 64 kept-open connections (wrk), against
# nginx serving a static file of the same size as that answer's body on the same machine: the
# practical ceiling for HTTP here. Both run on loopback with the same wrk command; the two sides
# take turns (ROUNDS, default 2, of SECONDS, default 8, each) and the best round of each counts.
#
#   bench/http/run.sh [--machine] [BUILD_DIR]        (default build/bench)
#
# nginx runs as an unprivileged-style instance: its own prefix and config in a temporary
# directory, `daemon off`, worker_processes auto, no access log. Needs wrk and nginx (Debian
# packages `wrk`, `nginx`). --machine prints key=value lines only.
set -euo pipefail

machine=0
if [[ ${1:-} == --machine ]]; then machine=1; shift; fi
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/bench}" && pwd)
connections=${CONNECTIONS:-64}
seconds=${SECONDS_PER_ROUND:-8}
rounds=${ROUNDS:-2}
BENCH_SERVICE_BIN=$build/app/zrs-manage
[[ -x $BENCH_SERVICE_BIN ]] || { echo "missing $BENCH_SERVICE_BIN (cmake --preset bench && cmake --build --preset bench)" >&2; exit 2; }
for program in wrk nginx; do
  command -v "$program" >/dev/null || [[ -x /usr/sbin/$program ]] ||
    { echo "missing $program (apt-get install wrk nginx)" >&2; exit 2; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
# shellcheck source=bench/http/service.sh
source "$root/bench/http/service.sh"

tmp=$(mktemp -d)
nginx_pid=
cleanup() {
  bench_stop
  if [[ -n $nginx_pid ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bench_sandbox "$tmp"
bench_tool "$tmp" 'echo {}'
service_port=$(bench_free_port)
bench_start "$tmp" "$service_port"
bench_wait_gate "$service_port"
service_url=http://127.0.0.1:$service_port/api/server/status
curl -s -H "Authorization: Bearer $BENCH_TOKEN" -o "$tmp/status.json" "$service_url"
body_bytes=$(stat -c %s "$tmp/status.json")

# nginx: a file of the same size, at a path of the same length.
mkdir -p "$tmp/nginx/www/api/server" "$tmp/nginx/logs" "$tmp/nginx/temp"
cp "$tmp/status.json" "$tmp/nginx/www/api/server/status"
# nginx's workers drop root's rights: let them reach the file.
chmod go+x "$tmp" "$tmp/nginx"
chmod -R go+rX "$tmp/nginx/www"
nginx_port=$(bench_free_port)
cat >"$tmp/nginx/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/temp/body;
  proxy_temp_path $tmp/nginx/temp/proxy;
  fastcgi_temp_path $tmp/nginx/temp/fastcgi;
  uwsgi_temp_path $tmp/nginx/temp/uwsgi;
  scgi_temp_path $tmp/nginx/temp/scgi;
  keepalive_requests 1000;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/nginx/www;
  }
}
EOF
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" &
nginx_pid=$!
nginx_url=http://127.0.0.1:$nginx_port/api/server/status
for _ in $(seq 250); do curl -sf -o /dev/null "$nginx_url" && break; sleep 0.02; done
cmp -s <(curl -s "$nginx_url") "$tmp/status.json" || { echo "nginx does not serve the file" >&2; exit 1; }

# One wrk round: prints "<requests per second> <non-2xx answers> <socket errors>".
wrk_round() {
  local out
  out=$(wrk -t2 -c"$connections" -d"${seconds}s" "$@")
  awk '/^Requests\/sec:/ { rps = $2 }
       /Non-2xx or 3xx responses:/ { bad = $NF }
       /Socket errors:/ { gsub(",", ""); errors = $4 + $6 + $8 + $10 }
       END { printf "%s %d %d\n", rps, bad, errors }' <<<"$out"
}

service_best=0
nginx_best=0
service_bad=0
all_service=()
all_nginx=()
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
for _ in $(seq "$rounds"); do
  read -r rps bad errors < <(wrk_round -H "Authorization: Bearer $BENCH_TOKEN" "$service_url")
  all_service+=("$rps")
  service_best=$(max "$service_best" "$rps")
  service_bad=$((service_bad + bad + errors))
  read -r rps bad errors < <(wrk_round "$nginx_url")
  all_nginx+=("$rps")
  nginx_best=$(max "$nginx_best" "$rps")
done
ratio=$(awk -v s="$service_best" -v n="$nginx_best" 'BEGIN { printf "%.3f", s / n }')

if ((machine)); then
  echo "http_body_bytes=$body_bytes"
  echo "http_service_rps=$service_best"
  echo "http_nginx_rps=$nginx_best"
  echo "http_ratio=$ratio"
  echo "http_service_errors=$service_bad"
else
  echo "GET /api/server/status: $body_bytes-byte body, wrk -t2 -c$connections, $rounds rounds of ${seconds}s"
  echo "zrs-manage: $service_best req/s (rounds: ${all_service[*]}; non-2xx or socket errors: $service_bad)"
  echo "nginx:      $nginx_best req/s (rounds: ${all_nginx[*]})"
  echo "ratio:      $ratio"
fi

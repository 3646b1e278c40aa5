#!/usr/bin/env bash
# The shipped fail2ban filters against real access-log lines: a service run with failed and
# successful sign-ins, its standard error written the way syslog/the journal show it, then
# fail2ban-regex must find exactly the failed sign-ins.
#
#   fail2ban_test.sh <zrs-manage> <zrs-stage-db> <source directory>
set -euo pipefail
service=$1
stage_db=$2
src=$3
command -v fail2ban-regex >/dev/null || { echo "fail2ban-regex not installed"; exit 77; }

tmp=$(mktemp -d)
pid=""
cleanup() {
  local status=$?
  if [ -n "$pid" ]; then
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$tmp/work" "$tmp/conf"
"$stage_db" "$tmp/conf" right-password >/dev/null
digest=$(printf '%s' 'right-password@tivkar' | md5sum | cut -d' ' -f1)
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$tmp/work" && ZRS_MANAGE_TOKEN_KEY=k exec "$service" --host 127.0.0.1 --port "$port" --conf "$tmp/conf") \
  >"$tmp/out" 2>"$tmp/err" &
pid=$!
base=http://127.0.0.1:$port
for _ in $(seq 1 100); do
  curl -fsS -o /dev/null "$base/__health" 2>/dev/null && break
  sleep 0.1
done

login() { curl -sS -o /dev/null -H 'Content-Type: application/json' -d "$1" "$base/api/login"; }
failures=3
for i in $(seq 1 $failures); do login '{"username":"admin","password":"wrong'"$i"'"}'; done
login '{"username":"admin","password":"'"$digest"'"}'
login '{"username":"","password":""}'
curl -sS -o /dev/null "$base/web/"
curl -sS -o /dev/null "$base/api/login?x=1"
kill -9 "$pid"; wait "$pid" 2>/dev/null || true; pid=""

grep -q '"POST /api/login" 500' "$tmp/err" || fail "no failed sign-in in the access log: $(cat "$tmp/err")"
# As the lines reach a log file through syslog (and, for the systemd backend, the journal).
while IFS= read -r line; do
  printf 'Dec 16 10:00:%02d host zrs-manage[4242]: %s\n' $((RANDOM % 60)) "$line"
done < "$tmp/err" > "$tmp/syslog"

# fail2ban-regex finds filters, and the common.conf they include, in a configuration directory.
mkdir -p "$tmp/fail2ban/filter.d"
cp /etc/fail2ban/filter.d/common.conf "$src"/packaging/examples/fail2ban/filter.d/*.conf "$tmp/fail2ban/filter.d/"
matched=$(fail2ban-regex --config "$tmp/fail2ban" "$tmp/syslog" zrs-manage \
          | sed -n 's/^Lines: .* \([0-9]\+\) matched.*/\1/p')
[ "$matched" = "$failures" ] || fail "zrs-manage filter matched ${matched:-nothing}, expected $failures"$'\n'"$(cat "$tmp/syslog")"
echo "zrs-manage filter: $matched of $(wc -l < "$tmp/syslog") lines matched"

cat > "$tmp/nginx.log" <<'LOG'
192.0.2.7 - - [16/Dec/2026:10:00:00 +0000] "POST /api/login HTTP/1.1" 500 71 "-" "Mozilla/5.0"
192.0.2.7 - - [16/Dec/2026:10:00:01 +0000] "POST /api/login HTTP/1.1" 200 260 "-" "Mozilla/5.0"
192.0.2.8 - - [16/Dec/2026:10:00:02 +0000] "GET /api/login HTTP/1.1" 500 10 "-" "curl/7.88"
198.51.100.3 - - [16/Dec/2026:10:00:03 +0000] "POST /api/login HTTP/2.0" 500 71 "-" "Mozilla/5.0"
LOG
matched=$(fail2ban-regex --config "$tmp/fail2ban" "$tmp/nginx.log" zrs-manage-nginx \
          | sed -n 's/^Lines: .* \([0-9]\+\) matched.*/\1/p')
[ "$matched" = 2 ] || fail "nginx filter matched ${matched:-nothing}, expected 2"
echo "zrs-manage-nginx filter: ok"

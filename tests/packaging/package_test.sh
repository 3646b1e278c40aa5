#!/usr/bin/env bash
# The Debian package: its contents match the install layout, its dependencies were computed, and
# the installed service, started from the installed working directory, serves the installed web
# console and finds app/script/zr-cmd there. Also checks the systemd unit where systemd is present.
#
#   package_test.sh <directory holding zrs-manage_*.deb> <source directory>
# Exits 77 (skipped) when no package was built, unless ZRS_REQUIRE_PACKAGE=1.
set -euo pipefail
pkg_dir=$1
src=$2

deb=$(ls -1 "$pkg_dir"/zrs-manage_*.deb 2>/dev/null | tail -n 1 || true)
if [ -z "$deb" ]; then
  echo "no package in $pkg_dir (scripts/package builds it)"
  [ "${ZRS_REQUIRE_PACKAGE:-0}" = 1 ] && exit 1
  exit 77
fi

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

# Contents.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | sort > "$tmp/contents"
for path in /usr/sbin/zrs-manage /usr/sbin/zrctl /usr/lib/zrs-manage/app/script \
            /usr/lib/zrs-manage/frontend/dist/index.html /usr/lib/systemd/system/zrs-manage.service \
            /usr/share/man/man8/zrs-manage.8.gz /usr/share/man/man8/zrctl.8.gz \
            /usr/share/doc/zrs-manage/examples/nginx/zrs-manage.conf \
            /usr/share/doc/zrs-manage/examples/fail2ban/filter.d/zrs-manage.conf \
            /usr/share/doc/zrs-manage/examples/fail2ban/jail.d/zrs-manage.local; do
  grep -qx "$path" "$tmp/contents" || fail "package lacks $path"
done
! grep -q '^/etc/zrs-manage' "$tmp/contents" || fail "package must not ship anything in /etc/zrs-manage"
! grep -q 'users.db' "$tmp/contents" || fail "package must not ship users.db"
! grep -q '/app/script/.' "$tmp/contents" || fail "app/script must be empty in the package"

depends=$(dpkg-deb -f "$deb" Depends)
for dep in libc6 libsqlite3-0 libssl3 procps; do
  [[ "$depends" == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done
dpkg-deb -I "$deb" postinst | grep -q 'ZRS_MANAGE_TOKEN_KEY' || fail "postinst does not generate a token key"
echo "contents and dependencies: ok"

# The installed service from the installed working directory.
root=$tmp/root
dpkg-deb -x "$deb" "$root"
resources=$root/usr/lib/zrs-manage
cat > "$resources/app/script/zr-cmd" <<'TOOL'
#!/bin/sh
echo '{"data_list":[],"totalNums":0}'
TOOL
chmod +x "$resources/app/script/zr-cmd"
mkdir -p "$tmp/bin" "$tmp/conf"
printf '#!/bin/sh\necho zrs\n' > "$tmp/bin/ps"
chmod +x "$tmp/bin/ps"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
key=package-test-key
(cd "$resources" && PATH=$tmp/bin:$PATH ZRS_MANAGE_TOKEN_KEY=$key \
   exec "$root/usr/sbin/zrs-manage" --host 127.0.0.1 --port "$port" --conf "$tmp/conf") \
   >"$tmp/out" 2>"$tmp/err" &
pid=$!
base=http://127.0.0.1:$port
for _ in $(seq 1 100); do
  curl -fsS -o /dev/null "$base/__health" 2>/dev/null && break
  sleep 0.1
done
curl -fsS "$base/__health" | grep -q '"static_folder_exists":true' || fail "health: $(curl -sS "$base/__health")"
curl -fsS "$base/web/" | cmp -s - "$resources/frontend/dist/index.html" || fail "/web/ is not the installed index.html"

token=$(/usr/bin/python3 - "$key" <<'PY'
import base64, hashlib, hmac, json, sys, time
def b64(b): return base64.urlsafe_b64encode(b).rstrip(b"=")
head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
body = b64(json.dumps({"username": "admin", "exp": int(time.time()) + 600}).encode())
sig = b64(hmac.new(sys.argv[1].encode(), head + b"." + body, hashlib.sha256).digest())
print((head + b"." + body + b"." + sig).decode())
PY
)
answer=""
for _ in $(seq 1 50); do
  answer=$(curl -sS -H "Authorization: Bearer $token" "$base/api/dev")
  [[ "$answer" == *'"code":403'* ]] || break
  sleep 0.1
done
[ "$answer" = '{"code":200,"data":{"list":[],"total":0},"message":"\u67e5\u8be2\u6210\u529f\uff01"}' ] \
  || fail "GET /api/dev through the installed zr-cmd: $answer"
echo "installed service: ok"

# The unit, where systemd is present. verify insists on an executable ExecStart: point it at the
# unpacked binary.
if command -v systemd-analyze >/dev/null 2>&1; then
  mkdir -p "$tmp/unit"
  sed "s|/usr/sbin/zrs-manage|$root/usr/sbin/zrs-manage|" "$src/packaging/zrs-manage.service" \
    > "$tmp/unit/zrs-manage.service"
  systemd-analyze verify --man=no "$tmp/unit/zrs-manage.service" || fail "systemd-analyze verify"
  echo "systemd unit: ok"
else
  echo "systemd unit: skipped (no systemd-analyze on this machine)"
fi

#!/usr/bin/env bash
# package_test.sh VIREO_BINARY: builds the package from the binary, checks it
# with lintian (errors fail), unpacks it into a temporary root and serves a
# login and a download with the unpacked binary on a site made from the
# packaged settings, as the post-install script makes it. As root the site is
# run as "nobody" (the packaged "Run As" names the package's own user, which
# is made only at install).
set -euo pipefail
bin=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d /tmp/vireo-package-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "package test: $*" >&2; exit 1; }

lint=(); command -v lintian >/dev/null && lint=(--lintian)
deb=$("$root/scripts/package" --binary "$bin" --out "$tmp" "${lint[@]}" 2>"$tmp/package.log" | tail -1) ||
  { cat "$tmp/package.log" >&2; fail "scripts/package failed"; }
[[ $(basename "$deb") =~ ^vireo_[0-9]+\.[0-9]+\.[0-9]+_$(dpkg --print-architecture)\.deb$ ]] ||
  fail "unexpected package name $deb"
[[ $(dpkg-deb -f "$deb" Depends) == *libsodium*adduser* ]] || fail "Depends: $(dpkg-deb -f "$deb" Depends)"

dpkg-deb -x "$deb" "$tmp/root"
r=$tmp/root
for f in usr/sbin/vireo lib/systemd/system/vireo.service usr/share/vireo/RozEverar.ini \
         usr/share/doc/vireo/README.md.gz usr/share/doc/vireo/copyright usr/share/man/man8/vireo.8.gz; do
  [ -f "$r/$f" ] || fail "$f is not in the package"
done
unit=$r/lib/systemd/system/vireo.service
for want in Type=notify User=vireo AmbientCapabilities=CAP_NET_BIND_SERVICE ProtectSystem=strict \
            NoNewPrivileges=yes PrivateTmp=yes "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" \
            SystemCallFilter=@system-service; do
  grep -qx "$want" "$unit" || fail "the unit lacks $want"
done
if command -v systemd-analyze >/dev/null; then
  mkdir "$tmp/unit"
  sed "s|/usr/sbin/vireo|$r/usr/sbin/vireo|" "$unit" >"$tmp/unit/vireo.service"
  systemd-analyze verify "$tmp/unit/vireo.service" || fail "systemd-analyze rejects the unit"
fi

# The site, as the post-install script makes it, on a free loopback port.
site=$tmp/site served=$tmp/ftp
mkdir -p "$site" "$served"
printf 'hello from the package\n' >"$served/hello.txt"
chmod 0755 "$tmp" "$served" && chmod 0644 "$served/hello.txt"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user=$(id -un); [ "$(id -u)" -eq 0 ] && user=nobody
sed -e "s/^CK_PORT=.*/CK_PORT=$port\r/" -e "s/^Run As=.*/Run As=$user\r/" \
  "$r/usr/share/vireo/RozEverar.ini" >"$site/RozEverar.ini"
printf '{"users": [{"name": "pkg", "password": "pw", "paths": [{"path": "%s", "root": true, "home": true, "read": true, "list": true, "recursive": true}]}]}' \
  "$served" >"$tmp/in.json"
chmod 0644 "$tmp/in.json" "$site/RozEverar.ini"
[ "$(id -u)" -eq 0 ] && chown nobody "$site"
"$r/usr/sbin/vireo" --workdir "$site" accounts import "$tmp/in.json" >/dev/null ||
  fail "accounts import failed"
"$r/usr/sbin/vireo" --workdir "$site" --no-console 2>"$tmp/stderr" &
pid=$!

python3 - "$port" <<'PY' || { cat "$tmp/stderr" >&2; fail "login and download failed"; }
import ftplib, socket, sys, time
port = int(sys.argv[1])
deadline = time.time() + 10
while True:
    try:
        socket.create_connection(("127.0.0.1", port), 1).close()
        break
    except OSError:
        if time.time() > deadline:
            sys.exit("the server does not listen")
        time.sleep(0.05)
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", port, timeout=10)
print(ftp.login("pkg", "pw"))
data = bytearray()
ftp.retrbinary("RETR hello.txt", data.extend)
ftp.quit()
if bytes(data) != b"hello from the package\n":
    sys.exit("downloaded %r" % bytes(data))
PY
kill -TERM "$pid"
wait "$pid" || fail "the server exited with $? ($(cat "$tmp/stderr"))"
pid=""
grep -q " o r pkg ftp 0 \* c$" "$site/xferlog" || fail "no transfer log line for the download"
echo "package test: $(basename "$deb") built, unpacked and served a login and a download"

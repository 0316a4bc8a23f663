#!/usr/bin/env bash
# FTPS figures of VIREO on loopback (bench/ftps_bench.py): RETR and STOR of
# MIB MiB (default 1024) plain and over TLS with AES-128-GCM and
# CHACHA20-POLY1305, TLS set-ups per second with an idle client's NOOP p99,
# and memory per idle TLS session. The server runs on SERVER_CPU (default
# 2), the client on CLIENT_CPUS (default 4-7). Printed, never checked.
set -euo pipefail
cd "$(dirname "$0")/.."
SERVER_CPU=${SERVER_CPU:-2}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
MIB=${MIB:-1024}
PORT=${PORT:-2241}
cmake --build build --target vireo >/dev/null
data=/dev/shm/vireo-bench
site=$PWD/build/ftps-bench-site
rm -rf "$site"; mkdir -p "$site" "$data"
printf '[IS_CONSOLE]\r\nCK_PORT=%s\r\nCK_MAXUSERS=100000\r\n[TLS]\r\nEnable=1\r\n' "$PORT" > "$site/RozEverar.ini"
[ "$(id -u)" -eq 0 ] && printf '[Service]\r\nAllow Root=1\r\n' >> "$site/RozEverar.ini"
printf '{"users": [{"name": "ftpbench", "password": "bench", "paths": [{"path": "%s", "root": true, "home": true, "map": true, "recursive": true, "read": true, "list": true, "write": true, "delete": true, "create": true}]}]}' \
  "$data" > "$site/accounts.json"
build/vireo --workdir "$site" accounts import "$site/accounts.json" >/dev/null
ulimit -n "$(ulimit -Hn)"
taskset -c "$SERVER_CPU" build/vireo --workdir "$site" --no-console 2>/dev/null & pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && break; sleep 0.05; done
run() { taskset -c "$CLIENT_CPUS" python3 bench/ftps_bench.py "$@" --port "$PORT" --pid "$pid" --user ftpbench --pass bench; }
echo "cores: $(nproc)   server core: $SERVER_CPU   client cores: $CLIENT_CPUS   file: $MIB MiB"
grep -h "downloads are encrypted" "$site"/*.log 2>/dev/null | tail -1 || true
run transfer --mib "$MIB" --dir "$data"
run setups --clients 50 --count "${SETUPS:-3000}"
run memory --idle "${IDLE:-200}"

#!/usr/bin/env bash
# Connections per second through Debian's haproxy with the PROXY protocol
# v2 beside direct connections, in the same run and against the same VIREO
# process: ftp_load sessions (connect, greeting, QUIT; SESSIONS, default
# 20000, PARALLEL at a time, default 100) three ways:
#   direct        the client to VIREO
#   haproxy       through haproxy as plain TCP (from 127.0.0.1, which VIREO
#                 does not trust: no header), the cost of the extra hop;
#                 every way has the client address 127.0.0.1 (the same
#                 name look-up and log lines)
#   haproxy + v2  through haproxy with send-proxy-v2 (from 127.0.0.9, the
#                 trusted proxy): the hop and the header read before the
#                 greeting
# Each row also gives VIREO's CPU time per session (user and system, from
# /proc), which the client's parallelism does not hide.
# VIREO runs on SERVER_CPU (default 2), haproxy on HAPROXY_CPU (default 3),
# the client on CLIENT_CPUS (default 4-7). haproxy is the Debian package's
# binary run in the foreground with a configuration in a temporary
# directory, on loopback only; nothing is installed as a service. COOL
# seconds (default 10) separate the runs so loopback ports leave TIME_WAIT.
# VIREO_BASE=path/to/old/vireo adds the direct row of that earlier binary
# (its own site and port, the same core), for a before/after comparison.
set -euo pipefail
cd "$(dirname "$0")/.."
SERVER_CPU=${SERVER_CPU:-2} HAPROXY_CPU=${HAPROXY_CPU:-3} CLIENT_CPUS=${CLIENT_CPUS:-4-7}
SESSIONS=${SESSIONS:-20000} PARALLEL=${PARALLEL:-100} COOL=${COOL:-10}
command -v haproxy >/dev/null || { echo "haproxy is missing (scripts/setup installs it)" >&2; exit 1; }
cmake --build build --target ftp_load vireo >/dev/null
ulimit -n "$(ulimit -Hn)"
tmp=$(mktemp -d /tmp/vireo-proxy-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
vport=$(free_port); plain=$(free_port); v2=$(free_port); bport=$(free_port)

site() {  # dir port -> a site whose server trusts 127.0.0.9 as its proxy
  mkdir -p "$1"
  printf '[IS_CONSOLE]\r\nCK_PORT=%s\r\nCK_MAXUSERS=100000\r\nCK_MAXANON=100000\r\n[Network]\r\nIPv6=0\r\nProxy Protocol From=127.0.0.9\r\n' "$2" > "$1/RozEverar.ini"
  [ "$(id -u)" -eq 0 ] && printf '[Service]\r\nAllow Root=1\r\n' >> "$1/RozEverar.ini"
  printf 'Benchmark site.\r\n' > "$1/sysmsg0.txt"
}
site "$tmp/site" "$vport"
taskset -c "$SERVER_CPU" build/vireo --workdir "$tmp/site" --no-console 2>/dev/null & vpid=$!; pids+=("$vpid")
ways=(direct haproxy v2)
if [ -n "${VIREO_BASE:-}" ]; then
  site "$tmp/base" "$bport"
  taskset -c "$SERVER_CPU" "$VIREO_BASE" --workdir "$tmp/base" --no-console 2>/dev/null & bpid=$!; pids+=("$bpid")
  ways=(base "${ways[@]}")
fi

cat > "$tmp/haproxy.cfg" <<CFG
global
  maxconn 4000
defaults
  mode tcp
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend plain
  bind 127.0.0.1:$plain
  default_backend plain
backend plain
  server vireo 127.0.0.1:$vport source 127.0.0.1
frontend v2
  bind 127.0.0.1:$v2
  default_backend v2
backend v2
  server vireo 127.0.0.1:$vport send-proxy-v2 source 127.0.0.9
CFG
taskset -c "$HAPROXY_CPU" haproxy -db -f "$tmp/haproxy.cfg" >"$tmp/haproxy.log" 2>&1 & pids+=("$!")

for port in "$vport" "$plain" "$v2" ${VIREO_BASE:+"$bport"}; do
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.05; done
done
sleep "$COOL"

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system CPU of a process
declare -A CPU
run() {  # way port pid -> the ftp_load result row in R, the server's CPU us per session in CPU
  local t0; t0=$(ticks "$3")
  R[$1]=$(taskset -c "$CLIENT_CPUS" build/bench/ftp_load sessions --port "$2" --pid "$3" \
    --count "$SESSIONS" --parallel "$PARALLEL" | tail -1 || true)
  CPU[$1]=$(awk -v t="$(( $(ticks "$3") - t0 ))" -v hz="$(getconf CLK_TCK)" -v n="$SESSIONS" \
    'BEGIN { printf "%.0f", t * 1e6 / hz / n }')
}
cell() { echo "$1" | awk -F'|' -v c="$2" '{gsub(/ /, "", $c); print $c}'; }
declare -A R
for way in "${ways[@]}"; do
  case $way in base) port=$bport p=$bpid;; direct) port=$vport p=$vpid;; haproxy) port=$plain p=$vpid;; v2) port=$v2 p=$vpid;; esac
  run "$way" "$port" "$p"
  sleep "$COOL"
done
base=$(cell "${R[direct]}" 5)
echo "cores: $(nproc)   VIREO core: $SERVER_CPU   haproxy core: $HAPROXY_CPU   client cores: $CLIENT_CPUS"
echo "| path | sessions | parallel | sessions/s | greeting p50 ms | greeting p99 ms | failed | vs direct | VIREO CPU us/session |"
echo "|---|---|---|---|---|---|---|---|---|"
for way in "${ways[@]}"; do
  case $way in base) label="direct, VIREO_BASE";; direct) label="direct";; haproxy) label="haproxy, plain TCP";; v2) label="haproxy, PROXY v2";; esac
  r=${R[$way]}
  rate=$(cell "$r" 5)
  vs=$(awk -v a="$rate" -v b="$base" 'BEGIN { if (b + 0 == 0) print "n/a"; else printf "%.2f", a / b }')
  echo "| $label | $(cell "$r" 2) | $(cell "$r" 3) | $rate | $(cell "$r" 6) | $(cell "$r" 7) | $(cell "$r" 8) | $vs | ${CPU[$way]} |"
done

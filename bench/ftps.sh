#!/usr/bin/env bash
# FTPS figures of VIREO beside vsftpd (ssl_enable=YES) and pure-ftpd (-Y 1),
# all with the same certificate (bench/peers.sh sets them up), on loopback
# with bench/ftps_bench.py as the client: RETR and STOR of MIB MiB (default
# 1024) plain and over TLS 1.2 with AES-128-GCM and CHACHA20-POLY1305, TLS
# set-ups per second (SETUPS over 50 clients) with an idle client's NOOP
# p99, and memory per idle TLS session (IDLE). The servers run on
# SERVER_CPU (default 2), the client on CLIENT_CPUS (default 4-7); PEERS
# picks the servers (default: vireo vsftpd pure-ftpd). Printed, never
# checked. Whole-machine rows: PARALLEL (default 8) sessions at once, each
# RETR and STOR of the MIB MiB file over TLS 1.2 with AES-128-GCM (aggregate
# MB/s), the servers unpinned on MACHINE_SERVER_CPUS (default every core but
# the last four) and the clients on MACHINE_CLIENT_CPUS (the last four).
# ROWS=core or ROWS=machine runs only those rows (default: both); BENCH_SUB
# and PORT_OFFSET as for bench/compare.sh. vsftpd refuses logins in the clear here, so its plain row comes
# from its plain configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
export SERVER_CPU=${SERVER_CPU:-2} CLIENT_CPUS=${CLIENT_CPUS:-4-7}
MIB=${MIB:-1024}
COOL=${COOL:-5} ROWS=${ROWS:-all} PARALLEL=${PARALLEL:-8}
cores=$(nproc)
MACHINE_SERVER_CPUS=${MACHINE_SERVER_CPUS:-0-$((cores - 5))}
MACHINE_CLIENT_CPUS=${MACHINE_CLIENT_CPUS:-$((cores - 4))-$((cores - 1))}
PREPARE_ONLY=1 bash bench/peers.sh >/dev/null
source <(sed -n '/^port_of()/,/^stop()/p' bench/peers.sh)
root=$PWD/build/peers
data=/dev/shm/vireo-bench
files=$data/${BENCH_SUB:-}
mkdir -p "$files"
chown ftpbench "$data" "$files"
ulimit -n "$(ulimit -Hn)"
trap 'stop' EXIT
pid=""
bench() {  # server label, what, args...
  local s=$1 label=$2; shift 2
  start "$s" >/dev/null || { echo "| $label | $s did not start |"; return 0; }
  OPENSSL_CONF=/dev/null taskset -c "$CLIENT_CPUS" python3 bench/ftps_bench.py "$@" \
    --port "$(port_of "$s")" --pid "$pid" --user ftpbench --pass bench --dir "$files" \
    ${BENCH_SUB:+--cwd "$BENCH_SUB"} --label "$label" --no-header || echo "| $label | failed |"
  stop; sleep "$COOL"
}
servers=${PEERS:-vireo vsftpd pure-ftpd}
if [ "$ROWS" != machine ]; then
echo "cores: $(nproc)   server cores: $SERVER_CPU   client cores: $CLIENT_CPUS   file: $MIB MiB"
start vireo-tls >/dev/null && { grep -h "downloads are" "$root/vireo-tls-site"/LogFile.txt 2>/dev/null | tail -1 || true; stop; }
echo
echo "| server | mode | RETR MB/s | RETR CPU s/GiB | STOR MB/s | STOR CPU s/GiB |"
echo "|---|---|---|---|---|---|"
for s in $servers; do
  case $s in
    vsftpd) bench vsftpd vsftpd transfer --mib "$MIB" --modes plain
            bench vsftpd-tls vsftpd transfer --mib "$MIB" --modes aes,chacha;;
    *) bench "$s-tls" "$s" transfer --mib "$MIB";;
  esac
  chown ftpbench "$files"/* 2>/dev/null || true
done
echo
echo "| server | TLS set-ups/s (50 clients) | failed | server CPU ms per set-up | NOOP p50 ms | NOOP p99 ms |"
echo "|---|---|---|---|---|---|"
for s in $servers; do bench "$s-tls" "$s" setups --clients 50 --count "${SETUPS:-3000}"; done
echo
echo "| server | idle TLS sessions | PSS before KiB | PSS after KiB | KiB per session |"
echo "|---|---|---|---|---|"
for s in $servers; do bench "$s-tls" "$s" memory --idle "${IDLE:-200}"; done
fi
if [ "$ROWS" != core ]; then
  SERVER_CPU=$MACHINE_SERVER_CPUS CLIENT_CPUS=$MACHINE_CLIENT_CPUS
  [ "$ROWS" = all ] && echo
  echo "whole machine: cores: $cores   server cores: $SERVER_CPU   client cores: $CLIENT_CPUS   $PARALLEL x $MIB MiB at once   load: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "| server | mode | RETR MB/s | RETR CPU s/GiB | STOR MB/s | STOR CPU s/GiB |"
  echo "|---|---|---|---|---|---|"
  for s in $servers; do
    bench "$s-tls" "$s" parallel --mib "$MIB" --streams "$PARALLEL"
    chown ftpbench "$files"/* 2>/dev/null || true
  done
fi

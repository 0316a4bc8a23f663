#!/usr/bin/env bash
# FTPS figures of VIREO beside vsftpd (ssl_enable=YES) and pure-ftpd (-Y 1),
# all with the same certificate (bench/peers.sh sets them up), on loopback
# with bench/ftps_bench.py as the client: RETR and STOR of MIB MiB (default
# 1024) plain and over TLS 1.2 with AES-128-GCM and CHACHA20-POLY1305, TLS
# set-ups per second (SETUPS over 50 clients) with an idle client's NOOP
# p99, and memory per idle TLS session (IDLE). The servers run on
# SERVER_CPU (default 2), the client on CLIENT_CPUS (default 4-7); PEERS
# picks the servers (default: vireo vsftpd pure-ftpd). Printed, never
# checked. vsftpd refuses logins in the clear here, so its plain row comes
# from its plain configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
export SERVER_CPU=${SERVER_CPU:-2} CLIENT_CPUS=${CLIENT_CPUS:-4-7}
MIB=${MIB:-1024}
COOL=${COOL:-5}
PREPARE_ONLY=1 bash bench/peers.sh >/dev/null
source <(sed -n '/^port_of()/,/^stop()/p' bench/peers.sh)
root=$PWD/build/peers
data=/dev/shm/vireo-bench
mkdir -p "$data"
chown ftpbench "$data"
ulimit -n "$(ulimit -Hn)"
trap 'stop' EXIT
pid=""
bench() {  # server label, what, args...
  local s=$1 label=$2; shift 2
  start "$s" >/dev/null || { echo "| $label | $s did not start |"; return 0; }
  OPENSSL_CONF=/dev/null taskset -c "$CLIENT_CPUS" python3 bench/ftps_bench.py "$@" --port "$(port_of "$s")" --pid "$pid" \
    --user ftpbench --pass bench --label "$label" --no-header || echo "| $label | failed |"
  stop; sleep "$COOL"
}
servers=${PEERS:-vireo vsftpd pure-ftpd}
echo "cores: $(nproc)   server cores: $SERVER_CPU   client cores: $CLIENT_CPUS   file: $MIB MiB"
start vireo-tls >/dev/null && { grep -h "downloads are" "$root/vireo-tls-site"/LogFile.txt 2>/dev/null | tail -1 || true; stop; }
echo
echo "| server | mode | RETR MB/s | RETR CPU s/GiB | STOR MB/s | STOR CPU s/GiB |"
echo "|---|---|---|---|---|---|"
for s in $servers; do
  case $s in
    vsftpd) bench vsftpd vsftpd transfer --mib "$MIB" --dir "$data" --modes plain
            bench vsftpd-tls vsftpd transfer --mib "$MIB" --dir "$data" --modes aes,chacha;;
    *) bench "$s-tls" "$s" transfer --mib "$MIB" --dir "$data";;
  esac
  chown ftpbench "$data"/* 2>/dev/null || true
done
echo
echo "| server | TLS set-ups/s (50 clients) | failed | server CPU ms per set-up | NOOP p50 ms | NOOP p99 ms |"
echo "|---|---|---|---|---|---|"
for s in $servers; do bench "$s-tls" "$s" setups --clients 50 --count "${SETUPS:-3000}"; done
echo
echo "| server | idle TLS sessions | PSS before KiB | PSS after KiB | KiB per session |"
echo "|---|---|---|---|---|"
for s in $servers; do bench "$s-tls" "$s" memory --idle "${IDLE:-200}"; done

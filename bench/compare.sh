#!/usr/bin/env bash
# One command for every comparison of VIREO with vsftpd and pure-ftpd (as
# set up by bench/peers.sh: unpacked Debian packages, loopback ports, our
# configuration files, the system user ftpbench on the peers and an
# account of the same name on VIREO), all in the same run, each server on
# its own core (SERVER_CPU) and the clients on others (CLIENT_CPUS):
#   session rate       ftp_load sessions (SESSIONS, default 5000)
#   idle memory        ftp_load idle, KiB of PSS per greeted connection (IDLE, default 1000)
#   RETR / STOR        ftp_load retr / stor of a MIB MiB file (default 1024) in /dev/shm
#   small files        ftp_load small: 4 KiB downloads per second (SMALL, default 20000)
#   LIST               peer_probe.py: LIST of 10,000 and 100,000 files, seconds
#   MLSD               peer_probe.py: MLSD of the same directories (vsftpd has no
#                      MLSD: its row shows vsftpd's LIST of the directory)
#   NOOP p99 loaded    peer_probe.py: NOOP round trip while ftp_load small runs
# Prints one table: each figure, and VIREO's figure over the peer's (for
# times and memory the peer's over VIREO's, so that above 1 always means
# VIREO does better). With VIREO_BASE naming an earlier vireo binary, that
# binary runs too (column "before", its own site and port) for a
# before/after comparison in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
export SERVER_CPU=${SERVER_CPU:-2} CLIENT_CPUS=${CLIENT_CPUS:-4-7}
SESSIONS=${SESSIONS:-5000} IDLE=${IDLE:-1000} MIB=${MIB:-1024} SMALL=${SMALL:-20000}
COOL=${COOL:-10}
# peers.sh with no runs prepares the peers, their configuration and the user.
PREPARE_ONLY=1 bash bench/peers.sh >/dev/null
# Reuse its start/stop and configuration: source the definitions only.
source <(sed -n '/^port_of()/,/^stop()/p' bench/peers.sh)
root=$PWD/build/peers
data=/dev/shm/vireo-bench
mkdir -p "$data"
# Directories to list (made once; the served tree of every server).
for n in 10000 100000; do
  d=$data/l$n
  if [ ! -d "$d" ] || [ "$(ls "$d" | wc -l)" -ne "$n" ]; then
    rm -rf "$d"; mkdir -p "$d"
    (cd "$d" && seq -f "file%06g.dat" 1 "$n" | xargs touch)
  fi
done
chown -R ftpbench "$data"
ulimit -n "$(ulimit -Hn)"
load() { taskset -c "$CLIENT_CPUS" build/bench/ftp_load "$@" --port "$port" --pid "$pid" | tail -1; }
cell() { echo "$1" | awk -F'|' -v c="$2" '{gsub(/ /, "", $c); print $c}'; }
declare -A R
servers=(vireo vsftpd pure-ftpd)
[ -n "${VIREO_BASE:-}" ] && servers=(vireo-base "${servers[@]}")
for s in "${servers[@]}"; do
  port=$(port_of "$s")
  start "$s" >/dev/null || continue
  R[$s,rate]=$(cell "$(load sessions --count "$SESSIONS")" 5)
  stop; sleep "$COOL"; start "$s" >/dev/null
  R[$s,mem]=$(cell "$(load idle --count "$IDLE" --parallel 10)" 5)
  stop; sleep "$COOL"; start "$s" >/dev/null
  auth=(--user ftpbench --pass bench --dir "$data")
  R[$s,retr]=$(cell "$(load retr --mib "$MIB" --runs 3 "${auth[@]}")" 5)
  R[$s,stor]=$(cell "$(load stor --mib "$MIB" --runs 3 "${auth[@]}")" 5)
  chown ftpbench "$data"/*.bin 2>/dev/null || true
  R[$s,small]=$(cell "$(load small --count "$SMALL" --parallel 10 "${auth[@]}")" 5)
  # Paths relative to the login directory, the same directory on every server.
  R[$s,l10k]=$(taskset -c "$CLIENT_CPUS" bench/peer_probe.py list "$port" ftpbench bench l10000 | cut -d' ' -f1)
  R[$s,l100k]=$(taskset -c "$CLIENT_CPUS" bench/peer_probe.py list "$port" ftpbench bench l100000 | cut -d' ' -f1)
  if [ "$s" = vsftpd ]; then
    R[$s,m10k]="${R[$s,l10k]} (LIST)"; R[$s,m100k]="${R[$s,l100k]} (LIST)"
  else
    # An earlier build without MLSD shows n/a.
    R[$s,m10k]=$(taskset -c "$CLIENT_CPUS" bench/peer_probe.py mlsd "$port" ftpbench bench l10000 2>/dev/null | cut -d' ' -f1) || R[$s,m10k]=n/a
    R[$s,m100k]=$(taskset -c "$CLIENT_CPUS" bench/peer_probe.py mlsd "$port" ftpbench bench l100000 2>/dev/null | cut -d' ' -f1) || R[$s,m100k]=n/a
  fi
  load small --count "$SMALL" --parallel 10 "${auth[@]}" >/dev/null & bg=$!
  sleep 1
  R[$s,noop]=$(taskset -c "$CLIENT_CPUS" bench/peer_probe.py noop "$port" ftpbench bench 2000)
  wait "$bg" || true
  stop; sleep "$COOL"
done
ratio() {  # metric, higher-is-better(1|0), peer
  awk -v v="${R[vireo,$1]:-}" -v p="${R[$3,$1]:-}" -v h="$2" 'BEGIN {
    if (v == "" || p == "" || v + 0 == 0 || p + 0 == 0) { print "n/a"; exit }
    printf "%.2f", h ? v / p : p / v }'
}
echo "cores: $(nproc)   server core: $SERVER_CPU   client cores: $CLIENT_CPUS   file: $MIB MiB"
if [ -n "${VIREO_BASE:-}" ]; then
  echo "| figure | VIREO | before | vsftpd | pure-ftpd | VIREO vs before | VIREO vs vsftpd | VIREO vs pure-ftpd |"
  echo "|---|---|---|---|---|---|---|---|"
else
  echo "| figure | VIREO | vsftpd | pure-ftpd | VIREO vs vsftpd | VIREO vs pure-ftpd |"
  echo "|---|---|---|---|---|---|"
fi
row() {  # label, metric, higher-is-better
  if [ -n "${VIREO_BASE:-}" ]; then
    echo "| $1 | ${R[vireo,$2]:-} | ${R[vireo-base,$2]:-} | ${R[vsftpd,$2]:-} | ${R[pure-ftpd,$2]:-} | $(ratio "$2" "$3" vireo-base) | $(ratio "$2" "$3" vsftpd) | $(ratio "$2" "$3" pure-ftpd) |"
  else
    echo "| $1 | ${R[vireo,$2]:-} | ${R[vsftpd,$2]:-} | ${R[pure-ftpd,$2]:-} | $(ratio "$2" "$3" vsftpd) | $(ratio "$2" "$3" pure-ftpd) |"
  fi
}
row "sessions/s" rate 1
row "idle KiB per session" mem 0
row "RETR MB/s ($MIB MiB)" retr 1
row "STOR MB/s ($MIB MiB)" stor 1
row "4 KiB downloads/s" small 1
row "LIST 10,000 files s" l10k 0
row "LIST 100,000 files s" l100k 0
row "MLSD 10,000 files s" m10k 0
row "MLSD 100,000 files s" m100k 0
row "NOOP p99 ms under load" noop 0

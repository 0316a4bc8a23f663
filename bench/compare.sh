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
# Whole-machine rows, each server unpinned on MACHINE_SERVER_CPUS (default
# every core but the last four) and the clients on MACHINE_CLIENT_CPUS (the
# last four), in the same run:
#   4 KiB downloads    ftp_load small with 10 and with 100 clients (MACHINE_SMALL
#                      downloads each, default 100000)
#   parallel RETR/STOR ftp_load retr / stor --parallel PARALLEL (default 8),
#                      one MIB MiB file each, aggregate MB/s (median of 3 runs: the
#                      first after a start varies most with the memory's state)
#   single stream      peer_probe.py stream: RETR of a STREAM_MIB MiB file (default
#                      1024) into a plain Python socket with a 4 MiB receive buffer
#   NOOP p99 loaded    peer_probe.py noop while 100 clients download 4 KiB files
#   idle memory        as on one core
# ROWS=core or ROWS=machine runs only those rows (default: both).
# SERVERS picks the servers (default: vireo vsftpd pure-ftpd); VIREO_INI adds
# settings to VIREO's file (printf escapes), e.g. VIREO_INI='[Network]\r\nIO Threads=0\r\n'.
# Prints one table: each figure, and VIREO's figure over the peer's (for
# times and memory the peer's over VIREO's, so that above 1 always means
# VIREO does better), the last column over the better of the two peers. With VIREO_BASE naming an earlier vireo binary, that
# binary runs too (column "before", its own site and port) for a
# before/after comparison in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
export SERVER_CPU=${SERVER_CPU:-2} CLIENT_CPUS=${CLIENT_CPUS:-4-7}
SESSIONS=${SESSIONS:-5000} IDLE=${IDLE:-1000} MIB=${MIB:-1024} SMALL=${SMALL:-20000}
COOL=${COOL:-10} ROWS=${ROWS:-all} PARALLEL=${PARALLEL:-8} MACHINE_SMALL=${MACHINE_SMALL:-100000}
STREAM_MIB=${STREAM_MIB:-1024}
cores=$(nproc)
MACHINE_SERVER_CPUS=${MACHINE_SERVER_CPUS:-0-$((cores - 5))}
MACHINE_CLIENT_CPUS=${MACHINE_CLIENT_CPUS:-$((cores - 4))-$((cores - 1))}
case $ROWS in core|machine|all) ;; *) echo "ROWS is core, machine or all" >&2; exit 2;; esac
# peers.sh with no runs prepares the peers, their configuration and the user.
PREPARE_ONLY=1 bash bench/peers.sh >/dev/null
# Reuse its start/stop and configuration: source the definitions only.
source <(sed -n '/^port_of()/,/^stop()/p' bench/peers.sh)
root=$PWD/build/peers
data=/dev/shm/vireo-bench
# BENCH_SUB: the files of this run in that directory below the login
# directory (two worktrees running at once do not share files).
sub=${BENCH_SUB:+$BENCH_SUB/}
files=$data/${BENCH_SUB:-}
mkdir -p "$files"
# Directories to list (made once; the served tree of every server).
for n in 10000 100000; do
  d=$files/l$n
  if [ ! -d "$d" ] || [ "$(ls "$d" | wc -l)" -ne "$n" ]; then
    rm -rf "$d"; mkdir -p "$d"
    (cd "$d" && seq -f "file%06g.dat" 1 "$n" | xargs touch)
  fi
done
chown -R ftpbench "$data"
ulimit -n "$(ulimit -Hn)"
load() { taskset -c "$CLIENT_CPUS" build/bench/ftp_load "$@" --port "$port" --pid "$pid" | tail -1; }
# A probe of peer_probe.py (mode, arguments after the login) on the current port.
probe() { taskset -c "$CLIENT_CPUS" bench/peer_probe.py "$1" "$port" ftpbench bench "${@:2}"; }
# The current server stopped, a pause for TIME_WAIT, and started anew.
restart() { stop; sleep "$COOL"; start "$1" >/dev/null; }
cell() { echo "$1" | awk -F'|' -v c="$2" '{gsub(/ /, "", $c); print $c}'; }
declare -A R
read -ra servers <<< "${SERVERS:-vireo vsftpd pure-ftpd}"
[ -n "${VIREO_BASE:-}" ] && servers=(vireo-base "${servers[@]}")
auth=(--user ftpbench --pass bench --dir "$files" ${BENCH_SUB:+--cwd "$BENCH_SUB"})
for s in "${servers[@]}"; do
  [ "$ROWS" = machine ] && break
  port=$(port_of "$s")
  start "$s" >/dev/null || continue
  R[$s,rate]=$(cell "$(load sessions --count "$SESSIONS")" 5)
  restart "$s"
  R[$s,mem]=$(cell "$(load idle --count "$IDLE" --parallel 10)" 5)
  restart "$s"
  R[$s,retr]=$(cell "$(load retr --mib "$MIB" --runs 3 "${auth[@]}")" 5)
  R[$s,stor]=$(cell "$(load stor --mib "$MIB" --runs 3 "${auth[@]}")" 5)
  chown ftpbench "$files"/*.bin 2>/dev/null || true
  R[$s,small]=$(cell "$(load small --count "$SMALL" --parallel 10 "${auth[@]}")" 5)
  # Paths relative to the login directory, the same directory on every server.
  R[$s,l10k]=$(probe list "${sub}l10000" | cut -d' ' -f1)
  R[$s,l100k]=$(probe list "${sub}l100000" | cut -d' ' -f1)
  if [ "$s" = vsftpd ]; then
    R[$s,m10k]="${R[$s,l10k]} (LIST)"; R[$s,m100k]="${R[$s,l100k]} (LIST)"
  else
    # An earlier build without MLSD shows n/a.
    R[$s,m10k]=$(probe mlsd "${sub}l10000" 2>/dev/null | cut -d' ' -f1) || R[$s,m10k]=n/a
    R[$s,m100k]=$(probe mlsd "${sub}l100000" 2>/dev/null | cut -d' ' -f1) || R[$s,m100k]=n/a
  fi
  load small --count "$SMALL" --parallel 10 "${auth[@]}" >/dev/null & bg=$!
  sleep 1
  R[$s,noop]=$(probe noop 2000)
  wait "$bg" || true
  stop; sleep "$COOL"
done

core_cpu=$SERVER_CPU core_clients=$CLIENT_CPUS
if [ "$ROWS" != core ] && [ "$(stat -c %s "$files/stream.bin" 2>/dev/null)" != $((STREAM_MIB << 20)) ]; then
  dd if=/dev/urandom of="$files/stream.bin" bs=1M count="$STREAM_MIB" status=none
  chown ftpbench "$files/stream.bin"
fi
SERVER_CPU=$MACHINE_SERVER_CPUS CLIENT_CPUS=$MACHINE_CLIENT_CPUS
for s in "${servers[@]}"; do
  [ "$ROWS" = core ] && break
  port=$(port_of "$s")
  start "$s" >/dev/null || continue
  R[$s,m_mem]=$(cell "$(load idle --count "$IDLE" --parallel 10)" 5)
  restart "$s"
  R[$s,m_small10]=$(cell "$(load small --count "$MACHINE_SMALL" --parallel 10 "${auth[@]}")" 5)
  R[$s,m_small100]=$(cell "$(load small --count "$MACHINE_SMALL" --parallel 100 "${auth[@]}")" 5)
  restart "$s"
  R[$s,m_retr]=$(cell "$(load retr --mib "$MIB" --runs 3 --parallel "$PARALLEL" "${auth[@]}")" 5)
  R[$s,m_stor]=$(cell "$(load stor --mib "$MIB" --runs 3 --parallel "$PARALLEL" "${auth[@]}")" 5)
  R[$s,m_stream]=$(probe stream "${sub}stream.bin" | cut -d' ' -f1)
  # The idle client's NOOPs while 100 clients download: the load is ended
  # when the probe is done (or after 120 s).
  taskset -c "$CLIENT_CPUS" build/bench/ftp_load small --count 10000000 --seconds 120 --parallel 100 \
    --port "$port" --pid "$pid" "${auth[@]}" >/dev/null 2>&1 & bg=$!
  sleep 1
  R[$s,m_noop]=$(probe noop 2000)
  kill "$bg" 2>/dev/null || true
  wait "$bg" || true
  stop; sleep "$COOL"
done

ratio() {  # metric, higher-is-better(1|0), peer
  awk -v v="${R[vireo,$1]:-}" -v p="${R[$3,$1]:-}" -v h="$2" 'BEGIN {
    if (v == "" || p == "" || v + 0 == 0 || p + 0 == 0) { print "n/a"; exit }
    printf "%.2f", h ? v / p : p / v }'
}
# Over the better peer: the smaller of the two ratios that exist.
best() {  # metric, higher-is-better
  printf '%s\n%s\n' "$(ratio "$1" "$2" vsftpd)" "$(ratio "$1" "$2" pure-ftpd)" |
    awk '$1 != "n/a" { if (m == "" || $1 + 0 < m + 0) m = $1 } END { print (m == "" ? "n/a" : m) }'
}
header() {
  if [ -n "${VIREO_BASE:-}" ]; then
    echo "| figure | VIREO | before | vsftpd | pure-ftpd | VIREO vs before | VIREO vs vsftpd | VIREO vs pure-ftpd | VIREO vs better peer |"
    echo "|---|---|---|---|---|---|---|---|---|"
  else
    echo "| figure | VIREO | vsftpd | pure-ftpd | VIREO vs vsftpd | VIREO vs pure-ftpd | VIREO vs better peer |"
    echo "|---|---|---|---|---|---|---|"
  fi
}
row() {  # label, metric, higher-is-better
  if [ -n "${VIREO_BASE:-}" ]; then
    echo "| $1 | ${R[vireo,$2]:-} | ${R[vireo-base,$2]:-} | ${R[vsftpd,$2]:-} | ${R[pure-ftpd,$2]:-} | $(ratio "$2" "$3" vireo-base) | $(ratio "$2" "$3" vsftpd) | $(ratio "$2" "$3" pure-ftpd) | $(best "$2" "$3") |"
  else
    echo "| $1 | ${R[vireo,$2]:-} | ${R[vsftpd,$2]:-} | ${R[pure-ftpd,$2]:-} | $(ratio "$2" "$3" vsftpd) | $(ratio "$2" "$3" pure-ftpd) | $(best "$2" "$3") |"
  fi
}
if [ "$ROWS" != machine ]; then
echo "cores: $cores   server core: $core_cpu   client cores: $core_clients   file: $MIB MiB"
header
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
fi
if [ "$ROWS" != core ]; then
  [ "$ROWS" = all ] && echo
  echo "whole machine: cores: $cores   server cores: $MACHINE_SERVER_CPUS   client cores: $MACHINE_CLIENT_CPUS   file: $MIB MiB   load: $(cut -d' ' -f1-3 /proc/loadavg)"
  header
  row "idle KiB per session" m_mem 0
  row "4 KiB downloads/s, 10 clients" m_small10 1
  row "4 KiB downloads/s, 100 clients" m_small100 1
  row "RETR MB/s, $PARALLEL x $MIB MiB at once" m_retr 1
  row "STOR MB/s, $PARALLEL x $MIB MiB at once" m_stor 1
  row "RETR MB/s, one $STREAM_MIB MiB stream, Python reader" m_stream 1
  row "NOOP p99 ms, 100 clients downloading" m_noop 0
fi

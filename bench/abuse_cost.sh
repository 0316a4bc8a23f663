#!/usr/bin/env bash
# The cost of the abuse control: ftp_load sessions against a server with
# the per-address limits and the bans off, then on (limits above the load,
# scoring on for loopback too, 1,000 bans of other addresses in force, so
# every check runs and none refuses), alternating for ROUNDS rounds (default
# 6; each other round starts with the other one) of SESSIONS sessions
# (default 20000), the server pinned to SERVER_CPU
# and the client to CLIENT_CPUS. Prints each round, the medians and on/off.
set -euo pipefail
cd "$(dirname "$0")/.."
SERVER_CPU=${SERVER_CPU:-2} CLIENT_CPUS=${CLIENT_CPUS:-4-7}
ROUNDS=${ROUNDS:-6} SESSIONS=${SESSIONS:-20000} COOL=${COOL:-5}
ulimit -n "$(ulimit -Hn)"
rate() {  # limits 0|1 -> sessions/s
  VIREO_SERVER_CPU=$SERVER_CPU taskset -c "$CLIENT_CPUS" build/bench/ftp_load sessions \
    --count "$SESSIONS" --limits "$1" 2> >(grep -v "^accounts import" >&2) | tail -1 | awk -F'|' '{gsub(/ /, "", $5); print $5}'
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
off=() on=()
echo "cores: $(nproc)   server core: $SERVER_CPU   client cores: $CLIENT_CPUS   sessions per run: $SESSIONS"
echo "| round | limits off, sessions/s | limits on, sessions/s |"
echo "|---|---|---|"
for r in $(seq 1 "$ROUNDS"); do
  # Every other round the other way round: a run after another one meets
  # more sockets in TIME_WAIT.
  if [ $((r % 2)) -eq 1 ]; then
    a=$(rate 0); sleep "$COOL"; b=$(rate 1); sleep "$COOL"
  else
    b=$(rate 1); sleep "$COOL"; a=$(rate 0); sleep "$COOL"
  fi
  off+=("$a") on+=("$b")
  echo "| $r | $a | $b |"
done
mo=$(printf '%s\n' "${off[@]}" | median) mn=$(printf '%s\n' "${on[@]}" | median)
echo "| median | $mo | $mn |"
awk -v a="$mo" -v b="$mn" 'BEGIN { printf "limits on / off: %.3f (%+.1f %%)\n", b / a, (b / a - 1) * 100 }'

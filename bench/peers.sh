#!/usr/bin/env bash
# Compares VIREO with vsftpd and pure-ftpd from Debian on loopback:
#   - rate: ftp_load sessions (20,000 connect/greeting/QUIT, 100 at a time)
#   - logins: ftp_load logins (20,000 connect/greeting/USER/PASS/QUIT, 50 at
#     a time) without password hashing: VIREO's e-mail account against
#     vsftpd's anonymous login (pure-ftpd's needs a system user "ftp", which
#     is not created here)
#   - transfers (TRANSFERS=1, instead of the two above): ftp_load retr and
#     stor of a MIB MiB file (default 1024) from and into /dev/shm, and
#     ftp_load small (SMALL downloads of 4 KiB, default 20000, over 10
#     clients), logged in as the system user ftpbench (created here, home
#     /dev/shm/vireo-bench) on the peers and as an account of the same name
#     on VIREO.
#   - memory: ftp_load idle with 1,000 greeted connections, opened 10 at a
#     time so that a small listen backlog is not measured (PSS rise of the
#     server's whole process tree per connection) and the NOOP round trip.
# The peers are fetched with apt-get download and unpacked with dpkg -x into
# build/peers (nothing is installed into the system's services; their
# shared libraries are installed normally). Each server runs on its own core
# (SERVER_CPU, default 2), the client on others (CLIENT_CPUS, default 4-7).
# Configuration of the peers (written below): listen on 127.0.0.1 only,
# no client or per-address limits, listings of up to 200,000 names, no
# anonymous login, in the foreground;
# vsftpd without its per-session namespaces (isolate=NO, which containers
# refuse), so its figures are a lower bound of its real cost.
# PORT_OFFSET (default 0) moves every server's port, so that two worktrees
# can run benchmarks at the same time.
set -euo pipefail
cd "$(dirname "$0")/.."
SERVER_CPU=${SERVER_CPU:-2}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
SESSIONS=${SESSIONS:-20000}
IDLE=${IDLE:-1000}
root=$PWD/build/peers
off=${PORT_OFFSET:-0}
mkdir -p "$root"
cmake --build build --target ftp_load vireo >/dev/null

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
for lib in libwrap0 libcap2 libpam0g libssl3 libsodium23 libcrypt1; do
  dpkg-query -W -f='${Status}' "$lib" 2>/dev/null | grep -q 'install ok installed' ||
    $SUDO apt-get install -y -qq --no-install-recommends "$lib" >/dev/null
done
(cd "$root" && for p in vsftpd pure-ftpd; do
   ls ${p}_*.deb >/dev/null 2>&1 || apt-get download "$p" >/dev/null 2>&1
   [ -d "$p" ] || dpkg -x ${p}_*.deb "$p"
 done)

ulimit -n "$(ulimit -Hn)"
mkdir -p "$root/empty" "$root/vsftpd-run"
chmod 755 "$root/empty"
cat > "$root/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$((2221 + off))
background=NO
write_enable=YES
local_umask=022
anonymous_enable=NO
local_enable=YES
max_clients=0
max_per_ip=0
secure_chroot_dir=$root/empty
nopriv_user=nobody
xferlog_enable=NO
vsftpd_log_file=$root/vsftpd-run/vsftpd.log
ftpd_banner=vsftpd bench
# The per-session network namespace cannot be made in a container.
isolate=NO
isolate_network=NO
seccomp_sandbox=NO
CONF

# FTPS: one certificate (self-signed ECDSA P-256) for every server.
mkdir -p "$root/tls"
[ -s "$root/tls/cert.pem" ] || openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -days 3650 -subj /CN=127.0.0.1 -keyout "$root/tls/key.pem" -out "$root/tls/cert.pem" 2>/dev/null
chmod 600 "$root/tls/key.pem"
# vsftpd over TLS: logins and data connections must be protected, data
# connections must resume the control connection's session (as on VIREO),
# TLS 1.2 (its 3.0.3 offers no 1.3) with AEAD ECDHE suites.
sed -e "s/^listen_port=.*/listen_port=$((2224 + off))/" "$root/vsftpd.conf" > "$root/vsftpd-tls.conf"
cat >> "$root/vsftpd-tls.conf" <<CONF
ssl_enable=YES
force_local_logins_ssl=YES
force_local_data_ssl=YES
require_ssl_reuse=YES
ssl_tlsv1=YES
ssl_sslv2=NO
ssl_sslv3=NO
ssl_ciphers=ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384
rsa_cert_file=$root/tls/cert.pem
rsa_private_key_file=$root/tls/key.pem
CONF

mkdir -p "$root/anon"
sed -e 's/^anonymous_enable=NO/anonymous_enable=YES\nanon_root='"${root//\//\\/}"'\/anon\nftp_username=daemon/' \
  -e "s/^listen_port=.*/listen_port=$((2223 + off))/" "$root/vsftpd.conf" > "$root/vsftpd-anon.conf"

results=()
port_of() {
  local p
  case $1 in vireo) p=2231;; vireo-base) p=2232;; vsftpd) p=2221;; pure-ftpd) p=2222;; vsftpd-anon) p=2223;;
    vireo-tls) p=2241;; vsftpd-tls) p=2224;; pure-ftpd-tls) p=2225;; esac
  echo $((p + ${PORT_OFFSET:-0}))
}
start() {  # name -> sets pid
  if (exec 3<>/dev/tcp/127.0.0.1/"$(port_of "$1")") 2>/dev/null; then
    echo "port $(port_of "$1") is already taken" >&2; return 1
  fi
  case $1 in
    vireo-tls)
      # VIREO with TLS on and the peers' certificate.
      site=$root/$1-site; rm -rf "$site"; mkdir -p "$site"
      printf '[IS_CONSOLE]\r\nCK_PORT=%s\r\nCK_MAXUSERS=100000\r\n[TLS]\r\nEnable=1\r\nCertificate=%s\r\nKey=%s\r\n' \
        "$(port_of "$1")" "$root/tls/cert.pem" "$root/tls/key.pem" > "$site/RozEverar.ini"
      printf '%b' "${VIREO_INI:-}" >> "$site/RozEverar.ini"
      [ "$(id -u)" -eq 0 ] && printf '[Service]\r\nAllow Root=1\r\n' >> "$site/RozEverar.ini"
      printf '{"users": [{"name": "ftpbench", "password": "bench", "paths": [{"path": "%s", "root": true, "home": true, "map": true, "recursive": true, "read": true, "list": true, "write": true, "delete": true, "create": true}]}]}' \
        "$data" > "$site/accounts.json"
      build/vireo --workdir "$site" accounts import "$site/accounts.json" >/dev/null 2>&1
      taskset -c "$SERVER_CPU" build/vireo --workdir "$site" --no-console 2>/dev/null & pid=$!;;
    vireo|vireo-base)
      # vireo-base: the binary named by VIREO_BASE (an earlier build), for before/after runs.
      bin=build/vireo; [ "$1" = vireo-base ] && bin=${VIREO_BASE:?VIREO_BASE names the earlier binary}
      site=$root/$1-site; rm -rf "$site"; mkdir -p "$site"
      printf '[IS_CONSOLE]\r\nCK_PORT=%s\r\nCK_NOANON=0\r\nCK_MAXUSERS=100000\r\nCK_MAXANON=100000\r\n' "$(port_of "$1")" > "$site/RozEverar.ini"
      # VIREO_INI: more settings for VIREO's file (printf escapes), e.g. '[Network]\r\nIO Threads=0\r\n'.
      printf '%b' "${VIREO_INI:-}" >> "$site/RozEverar.ini"
      [ "$(id -u)" -eq 0 ] && printf '[Service]\r\nAllow Root=1\r\n' >> "$site/RozEverar.ini"
      mkdir -p "$root/vireo-served"
      printf '{"users": [{"name": "mail", "useEmail": true, "validateEmail": true, "paths": [{"path": "%s", "root": true, "home": true, "map": true, "recursive": true, "read": true, "list": true}]}]}' \
        "$root/vireo-served" > "$root/vireo-accounts.json"
      "$bin" --workdir "$site" accounts import "$root/vireo-accounts.json" >/dev/null 2>&1 ||
        echo "vireo: accounts import failed" >&2
      printf 'Benchmark site.\r\n' > "$site/sysmsg0.txt"
      printf '{"users": [{"name": "ftpbench", "password": "bench", "paths": [{"path": "%s", "root": true, "home": true, "map": true, "recursive": true, "read": true, "list": true, "write": true, "delete": true, "create": true}]}]}' \
        "$data" > "$site/accounts.json"
      "$bin" --workdir "$site" accounts import "$site/accounts.json" >/dev/null
      taskset -c "$SERVER_CPU" "$bin" --workdir "$site" --no-console 2>/dev/null & pid=$!;;
    vsftpd)
      taskset -c "$SERVER_CPU" "$root/vsftpd/usr/sbin/vsftpd" "$root/vsftpd.conf" 2>/dev/null & pid=$!;;
    vsftpd-anon)
      taskset -c "$SERVER_CPU" "$root/vsftpd/usr/sbin/vsftpd" "$root/vsftpd-anon.conf" 2>/dev/null & pid=$!;;
    vsftpd-tls)
      taskset -c "$SERVER_CPU" "$root/vsftpd/usr/sbin/vsftpd" "$root/vsftpd-tls.conf" 2>/dev/null & pid=$!;;
    pure-ftpd-tls)
      # -Y 1: TLS offered, the clear allowed; -2: the certificate and key files.
      taskset -c "$SERVER_CPU" "$root/pure-ftpd/usr/sbin/pure-ftpd" -S "127.0.0.1,$(port_of "$1")" -c 50000 \
        -C 50000 -E -A -Y 1 -2 "$root/tls/cert.pem,$root/tls/key.pem" 2>/dev/null & pid=$!;;
    pure-ftpd)
      # -L: list up to 200,000 names (its default stops a listing at 10,000).
      taskset -c "$SERVER_CPU" "$root/pure-ftpd/usr/sbin/pure-ftpd" -S "127.0.0.1,$(port_of "$1")" -c 50000 \
        -C 50000 -E -A -L 200000:5 2>/dev/null & pid=$!;;
  esac
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    (exec 3<>/dev/tcp/127.0.0.1/"$(port_of "$1")") 2>/dev/null && return 0; sleep 0.05
  done
  echo "$1 did not start" >&2; return 1
}
stop() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }

data=/dev/shm/vireo-bench
mkdir -p "$data"
# PREPARE_ONLY=1: the peers, their configuration and the user ftpbench, no runs (bench/compare.sh).
if [ "${TRANSFERS:-0}" = "1" ] || [ "${PREPARE_ONLY:-0}" = "1" ]; then
  id ftpbench >/dev/null 2>&1 || $SUDO useradd -M -d "$data" -s /bin/bash ftpbench
  echo 'ftpbench:bench' | $SUDO chpasswd
  chown ftpbench "$data"
fi
[ "${PREPARE_ONLY:-0}" = "1" ] && exit 0
if [ "${TRANSFERS:-0}" = "1" ]; then
  MIB=${MIB:-1024}; SMALL=${SMALL:-20000}
  load() { taskset -c "$CLIENT_CPUS" build/bench/ftp_load "$@" --port "$port" --pid "$pid" \
             --user ftpbench --pass bench --dir "$data" | tail -1; }
  echo "cores: $(nproc)   server core: $SERVER_CPU   client cores: $CLIENT_CPUS   file: $MIB MiB"
  echo "| server | RETR MB/s | RETR CPU s/GiB | STOR MB/s | STOR CPU s/GiB | 4 KiB downloads/s ($SMALL, 10 clients) |"
  echo "|---|---|---|---|---|---|"
  for s in ${PEERS:-vireo vsftpd pure-ftpd}; do
    start "$s" || continue
    port=$(port_of "$s")
    r=$(load retr --mib "$MIB" --runs 3 | awk -F'|' '{printf "%s | %s", $5, $6}') || true
    w=$(load stor --mib "$MIB" --runs 3 | awk -F'|' '{printf "%s | %s", $5, $6}') || true
    chown ftpbench "$data"/* 2>/dev/null || true
    k=$(load small --count "$SMALL" --parallel 10 | awk -F'|' '{printf "%s", $5}') || true
    stop
    echo "| $s | $r | $w | $k |"
    # Let the loopback ports of the last run leave TIME_WAIT before the next server.
    sleep "${COOL:-60}"
  done
  exit 0
fi

echo "cores: $(nproc)   server core: $SERVER_CPU   client cores: $CLIENT_CPUS"
echo "| server | sessions/s | greeting p50 ms | greeting p99 ms | KiB per connection ($IDLE) | NOOP p99 ms |"
echo "|---|---|---|---|---|---|"
for s in ${PEERS:-vireo vsftpd pure-ftpd}; do
  start "$s" || continue
  port=$(port_of "$s")
  rate=$(taskset -c "$CLIENT_CPUS" build/bench/ftp_load sessions --port "$port" --pid "$pid" --count "$SESSIONS" | tail -1) || true
  stop; start "$s"
  mem=$(taskset -c "$CLIENT_CPUS" build/bench/ftp_load idle --port "$port" --pid "$pid" --count "$IDLE" --parallel 10 | tail -1) || true
  stop
  r=$(echo "$rate" | awk -F'|' '{printf "%s | %s | %s", $5, $6, $7}')
  m=$(echo "$mem" | awk -F'|' '{printf "%s | %s", $5, $7}')
  echo "| $s | $r | $m |"
done

echo
echo "logins without hashing: cores: $(nproc)   server core: $SERVER_CPU   client cores: $CLIENT_CPUS"
echo "| server | account | sessions/s | login p50 ms | login p99 ms | failed |"
echo "|---|---|---|---|---|---|"
for s in ${LOGIN_PEERS:-vireo vsftpd-anon}; do
  start "$s" || continue
  case $s in vireo) user=mail;; *) user=anonymous;; esac
  rate=$(taskset -c "$CLIENT_CPUS" build/bench/ftp_load logins --port "$(port_of "$s")" --pid "$pid" \
           --count "$SESSIONS" --parallel 50 --user "$user" --pass bench@ | tail -1) || true
  stop
  echo "| $s | $user |$(echo "$rate" | awk -F'|' '{printf "%s | %s | %s | %s", $5, $6, $7, $8}') |"
done

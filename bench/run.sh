#!/usr/bin/env bash
# The benchmark harness: zelvane against a socat relay, an stunnel client
# relay, OpenSSH's `ssh -R` remote forward, a direct loopback connection and a
# direct one-hop TLS transfer, all on loopback addresses of this machine, every
# step bounded in size and time; and zelvane against `ssh -R` behind a relay
# that delays every chunk, for the round trips of a real network.
# Usage: bench/run.sh BUILD_DIR OUT_DIR   (scripts/bench builds and calls it;
# BUILD_DIR/bench must hold http_backend and delay_relay)
set -uo pipefail

build=$(realpath "$1")
out=$(realpath -m "$2")
mkdir -p "$out"
here=$(cd "$(dirname "$0")" && pwd)

zelvane=$build/zelvane-cli/zelvane
devserver=$build/devserver/zelvane-devserver
backend=$build/bench/http_backend
delay_relay=$build/bench/delay_relay
if [[ ! -x $delay_relay ]]; then  # a build dir made before the relay existed
  c++ -O2 -std=c++2b -Wall -Wextra -Werror "$here/delay_relay.cpp" -o "$delay_relay" -pthread || exit 1
fi

bulk_mib=${BENCH_BULK_MIB:-256}       # MiB per bulk transfer (256: the whole run fits in 10 minutes on a shared 2-core machine)
runs=${BENCH_RUNS:-5}                 # repetitions per figure (medians; 3 proved too few on a shared machine)
strace_mib=${BENCH_STRACE_MIB:-64}   # transfer traced for system-call counts
idle_levels=${BENCH_IDLE:-"1 1000 10000"}
wrk_seconds=${BENCH_WRK_SECONDS:-4}
idle_seconds=${BENCH_IDLE_SECONDS:-150}   # time allowed to open each level of idle connections
ssh_idle_seconds=${BENCH_SSH_IDLE_SECONDS:-60}  # the same for ssh -R (its channels are slow to open by the thousand)
scale_runs=${BENCH_SCALE_RUNS:-3}     # repetitions per figure of the scaling section (4 levels x 5 paths)
delays=${BENCH_DELAYS:-"10 40"}       # one-way delays (ms) of the delay section
delay_curls=${BENCH_DELAY_CURLS:-11}  # sequential new connections per figure of the delay section
ready_runs=${BENCH_READY_RUNS:-5}     # start-ups per figure of the ready section
# The mirrors' tunnel limits (ZELVANE_TUNNEL_LIMITS): the open-connection bound
# (1,024 built in) past the idle section's 10,000, so descriptors bound it.
tunnel_limits=${BENCH_TUNNEL_LIMITS:-max_open=20000}

# Loopback addresses of this run (A3: the devserver of the mirror with --pool 2;
# A_WARM: the devserver of the memory per warm connection):
# devserver, devserver without tickets, the
# peers' TLS server, the socat relay, the stunnel relay, sshd (with the port
# that ssh -R forwards), the delaying relay (tunnel port and sshd's port).
A=127.77.0.1 A2=127.77.0.6 A_METRICS=127.77.0.9 A3=127.77.0.10 A_WARM=127.77.0.11 S=127.77.0.3 R_SOCAT=127.77.0.4 R_STUNNEL=127.77.0.5 SSHD=127.77.0.7 R_DELAY=127.77.0.8
# The local ports are on 127.0.0.1, below the ephemeral range (32768-60999
# here, where an outgoing connection takes one now and then), shared with any
# other harness running at the same time: BENCH_LPORT and BENCH_HPORT move them.
LOCAL=127.0.0.1 LPORT=${BENCH_LPORT:-28517} HPORT=${BENCH_HPORT:-28518} RPORT=40001 SSH_PORT=2222 SSH_RPORT=40002

# One harness at a time on this machine: they share the fixed addresses above
# and the cores they are pinned to (BENCH_LOCK moves the lock file).
exec 8>"${BENCH_LOCK:-/tmp/zelvane-bench.lock}"
if ! flock -n 8; then
  echo "another bench/run.sh holds ${BENCH_LOCK:-/tmp/zelvane-bench.lock}; waiting for it" >&2
  flock 8
fi
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
# BENCH_OPENSSL_CONF: an OpenSSL configuration for every process of the run in
# place of the machine's (bench/openssl-defaults.cnf: OpenSSL's own defaults).
[[ -n ${BENCH_OPENSSL_CONF:-} ]] && export OPENSSL_CONF=$(realpath "$BENCH_OPENSSL_CONF")
work=$(mktemp -d /tmp/zelvane-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
say() {
  echo "$*" | tee -a "$out/summary.txt"
  if [[ $1 == "## "* ]]; then
    section_starts+="${SECONDS}s ${1:3:12}; "
    # The machine is shared: each section says how busy it was.
    echo "load average at the start of this section: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out/summary.txt"
  fi
  return 0
}
section_starts=""
targets=()  # one line per figure the targets name, repeated at the end of the summary
note() { echo "$*" >&2; }

median() { sort -g | awk '{a[NR]=$1} END {if (NR==0) print "nan"; else if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
now() { date +%s.%N; }
wait_listen() {  # ADDR PORT: until something listens there (5 s at most)
  for _ in $(seq 100); do
    ss -Hltn "src $1:$2" 2>/dev/null | grep -q . && return 0
    sleep 0.05
  done
  note "nothing listens on $1:$2"; return 1
}
wait_gone() {  # ADDR PORT: until nothing listens there
  for _ in $(seq 100); do
    ss -Hltn "src $1:$2" 2>/dev/null | grep -q . || return 0
    sleep 0.05
  done
}

# --- Certificates of the peers (a CA, a server and a client certificate) ---
pki=$work/pki
mkdir -p "$pki"
(
  cd "$pki"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca
  for who in server client; do
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $who.key -out $who.csr -subj /CN=bench-$who
    printf 'subjectAltName=DNS:bench-%s\n' $who > $who.ext
    openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $who.pem -days 2 -extfile $who.ext
  done
) >/dev/null 2>&1

# --- Peers: one stunnel TLS server (client certificate required) in front of
# the local port, a socat relay and an stunnel client relay in front of it ---
cat > "$work/stunnel-server.conf" <<EOF
foreground = yes
pid =
debug = 3
[server]
accept = $S:8443
connect = $LOCAL:LPORT_PLACEHOLDER
cert = $pki/server.pem
key = $pki/server.key
CAfile = $pki/ca.pem
verifyChain = yes
EOF
cat > "$work/stunnel-client.conf" <<EOF
foreground = yes
pid =
debug = 3
[client]
client = yes
accept = $R_STUNNEL:$RPORT
connect = $S:8443
cert = $pki/client.pem
key = $pki/client.key
CAfile = $pki/ca.pem
verifyChain = yes
checkHost = bench-server
EOF
tls_client="cert=$pki/client.pem,key=$pki/client.key,cafile=$pki/ca.pem,commonname=bench-server"

# --- sshd of its own: host key, client key, authorized keys and config in the
# temporary folder; remote forwards may bind the address the client names ---
sshdir=$work/ssh
mkdir -p "$sshdir" /run/sshd
ssh-keygen -q -t ed25519 -N '' -C bench-host -f "$sshdir/host_key"
ssh-keygen -q -t ed25519 -N '' -C bench-client -f "$sshdir/client_key"
cp "$sshdir/client_key.pub" "$sshdir/authorized_keys"
echo "bench-sshd $(cut -d' ' -f1,2 "$sshdir/host_key.pub")" > "$sshdir/known_hosts"
cat > "$sshdir/sshd_config" <<EOF
ListenAddress $SSHD:$SSH_PORT
HostKey $sshdir/host_key
AuthorizedKeysFile $sshdir/authorized_keys
PidFile $sshdir/sshd.pid
UsePAM no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowTcpForwarding remote
GatewayPorts clientspecified
X11Forwarding no
PermitTTY no
StrictModes no
MaxStartups 100
LogLevel ERROR
EOF
/usr/sbin/sshd -D -e -f "$sshdir/sshd_config" 2>>"$out/sshd.log" &
sshd_pid=$!
pids+=($sshd_pid)
# `ssh -N -R` with the client's default ciphers, through HOST (sshd itself, or
# the delaying relay in front of it).
ssh_args=(-N -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$sshdir/known_hosts"
          -o HostKeyAlias=bench-sshd -o ExitOnForwardFailure=yes -i "$sshdir/client_key" -p $SSH_PORT)
start_ssh() {  # LOCAL_PORT [HOST]
  wait_gone $SSHD $SSH_RPORT
  ssh "${ssh_args[@]}" -R "$SSHD:$SSH_RPORT:$LOCAL:$1" "root@${2:-$SSHD}" 2>>"$out/ssh.log" &
  ssh_pid=$!
  pids+=($ssh_pid)
  wait_listen $SSHD $SSH_RPORT || { note "ssh -R did not forward"; return 1; }
}
stop_ssh() {
  kill "$ssh_pid" 2>/dev/null; wait "$ssh_pid" 2>/dev/null
  wait_gone $SSHD $SSH_RPORT
}
# sshd's processes serving client sessions (its children and theirs).
sshd_sessions() {
  local p
  for p in $(pgrep -P $sshd_pid); do echo "$p"; pgrep -P "$p"; done
}

# The peers' TLS server forwards to whichever local port a section uses.
start_peers() {  # LOCAL_PORT
  sed "s/LPORT_PLACEHOLDER/$1/" "$work/stunnel-server.conf" > "$work/stunnel-server-$1.conf"
  stunnel "$work/stunnel-server-$1.conf" 2>>"$out/stunnel-server.log" & peer_pids=($!)
  stunnel "$work/stunnel-client.conf" 2>>"$out/stunnel-client.log" & peer_pids+=($!)
  socat TCP-LISTEN:$RPORT,bind=$R_SOCAT,fork,reuseaddr,backlog=1024 "OPENSSL:$S:8443,$tls_client" 2>>"$out/socat-relay.log" &
  peer_pids+=($!)
  pids+=("${peer_pids[@]}")
  wait_listen $S 8443 && wait_listen $R_STUNNEL $RPORT && wait_listen $R_SOCAT $RPORT
  socat_relay_pid=${peer_pids[2]} stunnel_client_pid=${peer_pids[1]}
  start_ssh "$1"
}
stop_peers() {
  for p in "${peer_pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  wait_gone $S 8443
  stop_ssh
}

# --- zelvane: a devserver as the tunnel server, a logged-in user, and
# `zelvane mirror` forwarding the public port to LOCAL:port ---
# mirror_extra: more `zelvane mirror` options for the next start.
mirror_extra=()
start_zelvane() {  # NAME ADDRESS LOCAL_PORT [OPENSSL_CONF]
  local name=$1 addr=$2 port=$3 conf=${4:-}
  local dir=$work/$name
  mkdir -p "$dir/home/.config" "$dir/home/.cache" "$dir/data" "$dir/cwd"
  local http_port=$((18080 + ${addr##*.}))
  # shellcheck disable=SC2086  # BENCH_DEVSERVER_ARGS: more devserver flags, word by word (e.g. --no-early-data)
  env ${conf:+OPENSSL_CONF=$conf} "$devserver" --data-dir "$dir/data" --http-address "$addr" --http-port $http_port \
    --tunnel-address "$addr" --auto-approve ${BENCH_DEVSERVER_ARGS:-} > "$out/devserver-$name.log" 2>&1 &
  local dpid=$!
  pids+=($dpid)
  wait_listen "$addr" 8443 || return 1
  printf 'ZELVANE_API_URL=http://%s:%s/api/v1\nMIRROR_HOST=%s\n' "$addr" $http_port "$addr" > "$dir/cwd/.env.local"
  zenv=(env -i PATH="$PATH" HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache"
        NO_COLOR=1 BROWSER=false ZELVANE_GITHUB_API_URL=http://127.0.0.1:9 ZELVANE_TUNNEL_LIMITS="$tunnel_limits"
        ${OPENSSL_CONF:+OPENSSL_CONF=$OPENSSL_CONF})
  (cd "$dir/cwd" && "${zenv[@]}" "$zelvane" login) > "$out/zelvane-$name-login.log" 2>&1 || { note "login failed"; return 1; }
  (cd "$dir/cwd" && exec "${zenv[@]}" "$zelvane" mirror -p "$port" "${mirror_extra[@]}" app.localhost) \
    > "$out/zelvane-$name.log" 2>&1 < /dev/null &
  local zpid=$!
  pids+=($zpid)
  for _ in $(seq 200); do
    grep -q 'tunnel open on public port' "$out/devserver-$name.log" && break
    sleep 0.05
  done
  local public
  public=$(grep -o 'tunnel open on public port [0-9]*' "$out/devserver-$name.log" | tail -1 | awk '{print $NF}')
  [[ -n $public ]] || { note "zelvane $name: no tunnel"; return 1; }
  eval "zpid_$name=$zpid dpid_$name=$dpid zport_$name=$public"
}

# ======================================================================
say "# zelvane benchmarks $(date -u +%Y-%m-%dT%H:%M:%SZ)"
say "machine: nproc=$(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), kernel $(uname -r)"
say "load at start: $(cut -d' ' -f1-3 /proc/loadavg) (the machine is shared; compare ratios within this run)"
say "zelvane: $($zelvane --version 2>&1 | head -1); buffer sizes: zelvane $(grep -o "k_copy_buffer_size = [0-9 *]*" "$here/../dravik-lib/include/dravik_lib/shared/proxy.hpp" | cut -d= -f2 | xargs) per direction, socat relay default (8192), endpoints 128 KiB"
say ""

start_zelvane z "$A" $LPORT || exit 1
# What a TLS handshake costs depends on the key exchange the machine's OpenSSL
# configuration asks for (P-384 costs some 20 times X25519's CPU).
say "OpenSSL configuration: ${OPENSSL_CONF:-the system default}; key exchange of a new TLS connection to the devserver: $(timeout 5 openssl s_client -connect $A:8443 -servername app.localhost -brief < /dev/null 2>&1 | sed -n 's/^Server Temp Key: //p')"
say "descriptor limit (ulimit -n): $(ulimit -n); an idle forwarded connection holds 2 in zelvane and 2 in the devserver"
start_zelvane nt "$A2" $LPORT "$here/no-tickets.cnf" || exit 1
# The same tunnel with its admin address and access log on, scraped once a
# second as Prometheus would (faster than its default 15 s), for the cost of
# observation.
mirror_extra=(--plain --metrics 127.0.0.1:0 --access-log "$work/access.log")
start_zelvane zm "$A_METRICS" $LPORT || exit 1
mirror_extra=()
metrics_url=$(sed -nE 's|^Metrics on (http://[^ ]+/)$|\1|p' "$out/zelvane-zm.log")
(while sleep 1; do curl -s -o /dev/null "${metrics_url}metrics"; done) & pids+=($!)
start_peers $LPORT
ZP=$zport_z
ZMP=$zport_zm
note "zelvane pid $zpid_z public $A:$ZP; with --metrics pid $zpid_zm public $A_METRICS:$ZMP at $metrics_url"

want() { [[ " ${BENCH_SECTIONS:-bulk strace scale http idle delay warm ready startup} " == *" $1 "* ]]; }

declare -A entry=(
  [direct]="TCP:$LOCAL:$LPORT"
  [zelvane]="TCP:$A:$ZP"
  [zelvane-metrics]="TCP:$A_METRICS:$ZMP"
  [socat-relay]="TCP:$R_SOCAT:$RPORT"
  [stunnel-relay]="TCP:$R_STUNNEL:$RPORT"
  [one-hop-tls]="OPENSSL:$S:8443,$tls_client"
  [ssh-R]="TCP:$SSHD:$SSH_RPORT"
)

# --- 1. Bulk throughput ---
if want bulk; then
bytes=$((bulk_mib * 1024 * 1024))
# upload: the visitor sends; the local sink counts. Prints MB/s or "fail".
bulk_up() {  # ENTRY_SPEC BYTES
  local count=$work/count
  wait_gone $LOCAL $LPORT
  (socat -u -b 131072 TCP-LISTEN:$LPORT,bind=$LOCAL,reuseaddr STDOUT | wc -c > "$count") &
  local sink=$!
  wait_listen $LOCAL $LPORT
  local t0; t0=$(now)
  timeout 120 socat -u -b 131072 OPEN:/dev/zero,readbytes=$2 "$1" 2>/dev/null
  timeout 120 bash -c "while kill -0 $sink 2>/dev/null; do sleep 0.01; done"
  local t1; t1=$(now)
  wait $sink 2>/dev/null
  local got; got=$(cat "$count" 2>/dev/null)
  [[ $got == "$2" ]] || { echo fail; note "upload via $1: $got of $2 bytes"; return; }
  awk -v b="$2" -v a="$t0" -v c="$t1" 'BEGIN {printf "%.1f\n", b/(c-a)/1e6}'
}
# download: the local source sends; the visitor counts.
bulk_down() {  # ENTRY_SPEC BYTES
  wait_gone $LOCAL $LPORT
  socat -U -b 131072 TCP-LISTEN:$LPORT,bind=$LOCAL,reuseaddr OPEN:/dev/zero,readbytes=$2 2>/dev/null &
  local src=$!
  wait_listen $LOCAL $LPORT
  local t0; t0=$(now)
  local got; got=$(timeout 120 socat -u -b 131072 "$1" STDOUT 2>/dev/null | wc -c)
  local t1; t1=$(now)
  kill $src 2>/dev/null; wait $src 2>/dev/null
  [[ $got == "$2" ]] || { echo fail; note "download via $1: $got of $2 bytes"; return; }
  awk -v b="$2" -v a="$t0" -v c="$t1" 'BEGIN {printf "%.1f\n", b/(c-a)/1e6}'
}
variants=(direct zelvane zelvane-metrics socat-relay stunnel-relay one-hop-tls ssh-R)
declare -A res
say "## 1. Bulk throughput, one connection, ${bulk_mib} MiB per transfer, median of $runs (MB/s)"
for ((r = 0; r < runs; r++)); do
  for v in "${variants[@]}"; do
    for d in up down; do
      x=$(bulk_$d "${entry[$v]}" $bytes)
      note "bulk $d $v run $r: $x"
      res[$v,$d]+="$x "
    done
  done
done
for d in up down; do
  for v in "${variants[@]}"; do
    m=$(tr ' ' '\n' <<<"${res[$v,$d]}" | grep -v '^$' | grep -v fail | median)
    res[$v,$d,m]=$m
  done
  ratio() { awk -v a="${res[zelvane,$d,m]}" -v b="${res[$1,$d,m]}" 'BEGIN {printf "%.2f", a/b}'; }
  say "$d: direct ${res[direct,$d,m]} | zelvane ${res[zelvane,$d,m]} | socat-relay ${res[socat-relay,$d,m]} | stunnel-relay ${res[stunnel-relay,$d,m]} | one-hop-tls ${res[one-hop-tls,$d,m]} | ssh-R ${res[ssh-R,$d,m]}  (all runs: zelvane ${res[zelvane,$d]})"
  say "$d ratios: zelvane/socat-relay $(ratio socat-relay) (target >= 1.3), zelvane/stunnel-relay $(ratio stunnel-relay) (>= 1.0), zelvane/one-hop-tls $(ratio one-hop-tls) (>= 0.85), zelvane/ssh-R $(ratio ssh-R) (>= 1.0), zelvane/direct $(ratio direct)"
  targets+=("bulk $d (MB/s): zelvane ${res[zelvane,$d,m]}, stunnel-relay ${res[stunnel-relay,$d,m]}, ssh-R ${res[ssh-R,$d,m]}; zelvane/stunnel-relay $(ratio stunnel-relay), zelvane/ssh-R $(ratio ssh-R)")
  # Each run measures the two back to back, so the ratio within a run sees
  # the same machine; its median drifts less than the ratio of medians.
  paired=$(paste -d' ' <(tr ' ' '\n' <<<"${res[zelvane-metrics,$d]}" | grep -v '^$') \
                       <(tr ' ' '\n' <<<"${res[zelvane,$d]}" | grep -v '^$') |
           awk '$1 != "fail" && $2 != "fail" && $2 > 0 {printf "%.3f\n", $1/$2}' | median)
  say "$d with --metrics (scraped every second, access log on): zelvane-metrics ${res[zelvane-metrics,$d,m]} / zelvane ${res[zelvane,$d,m]} = $(awk -v a="${res[zelvane-metrics,$d,m]}" -v b="${res[zelvane,$d,m]}" 'BEGIN {printf "%.3f", a/b}'), median of the per-run ratios $paired (target >= 0.98)  (all runs: zelvane-metrics ${res[zelvane-metrics,$d]})"
done
aes=$(openssl speed -evp aes-128-gcm -bytes 16384 -seconds 2 2>/dev/null | awk '/^AES-128-GCM|^aes-128-gcm/ {v=$NF} END {sub("k","",v); printf "%.1f", v*1000/1e6}')
say "openssl speed -evp aes-128-gcm, 16 KiB blocks, one core: $aes MB/s"
say ""
fi

# --- System calls per GiB (strace -c on a smaller transfer) ---
trace_calls() {  # PID LABEL ENTRY DIRECTION
  local tids; tids=$(ls /proc/$1/task | sed 's/^/-p /' | tr '\n' ' ')
  strace -c -f $tids -o "$out/strace-$2-$4.txt" 2>/dev/null &
  local st=$!
  sleep 0.5
  bulk_$4 "$3" $((strace_mib * 1024 * 1024)) > /dev/null
  kill -INT $st; wait $st 2>/dev/null
  awk -v mib="$strace_mib" '/^100.00|total/ {print int($4 * 1024 / mib)}' "$out/strace-$2-$4.txt" | tail -1
}
if want strace; then
say "## System calls per GiB moved by the relay process (strace -c -f, ${strace_mib} MiB transfer, figures inflated by tracing)"
for d in up down; do
  say "$d: zelvane $(trace_calls $zpid_z zelvane "TCP:$A:$ZP" $d) | socat-relay $(trace_calls $socat_relay_pid socat "TCP:$R_SOCAT:$RPORT" $d) | stunnel-relay $(trace_calls $stunnel_client_pid stunnel "TCP:$R_STUNNEL:$RPORT" $d) | devserver (server side of zelvane) $(trace_calls $dpid_z devserver "TCP:$A:$ZP" $d) | ssh-R client $(trace_calls $ssh_pid ssh "TCP:$SSHD:$SSH_RPORT" $d)"
done
say ""
fi

# --- 6. Scaling: K concurrent downloads sharing the bytes ---
scale_mib=$((bulk_mib / 2))
scale() {  # HOST PORT K  -> MB/s over all K connections
  local total=$((scale_mib * 1024 * 1024)) k=$3
  local each=$((total / k))
  wait_gone $LOCAL $LPORT
  socat -U -b 131072 TCP-LISTEN:$LPORT,bind=$LOCAL,reuseaddr,fork,backlog=64 OPEN:/dev/zero,readbytes=$each 2>/dev/null &
  local src=$!
  wait_listen $LOCAL $LPORT
  local t0; t0=$(now)
  local sinks=()
  for ((i = 0; i < k; i++)); do
    (timeout 120 socat -u -b 131072 TCP:$1:$2 STDOUT 2>/dev/null | wc -c > "$work/scale.$i") &
    sinks+=($!)
  done
  wait "${sinks[@]}"
  local t1; t1=$(now)
  kill $src 2>/dev/null; wait $src 2>/dev/null
  local got; got=$(cat "$work"/scale.* | awk '{s+=$1} END {print s}')
  rm -f "$work"/scale.*
  [[ $got == $((each * k)) ]] || { echo fail; note "scale $1 k=$k: $got bytes"; return; }
  awk -v b="$got" -v a="$t0" -v c="$t1" 'BEGIN {printf "%.1f\n", b/(c-a)/1e6}'
}
if want scale; then
say "## 6. Scaling: K concurrent downloads, ${scale_mib} MiB in total, median of $scale_runs (MB/s over all connections)"
for k in 1 2 4 16; do
  line="K=$k:"
  for v in direct zelvane socat-relay stunnel-relay ssh-R; do
    hostport=${entry[$v]#TCP:}
    vals=""
    for ((r = 0; r < scale_runs; r++)); do vals+="$(scale ${hostport%:*} ${hostport#*:} $k) "; done
    line+=" $v $(tr ' ' '\n' <<<"$vals" | grep -v '^$' | grep -v fail | median) |"
  done
  say "${line% |}"
done
say ""
fi

# --- 2 and 3. New connections, time to first byte, wrk ---
stop_peers
"$backend" $LOCAL $HPORT 2>>"$out/backend.log" &
bpid=$!
pids+=($bpid)
wait_listen $LOCAL $HPORT
for p in "$zpid_z" "$zpid_nt" "$dpid_z" "$dpid_nt"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
wait_gone $A 8443; wait_gone $A2 8443
start_zelvane z2 "$A" $HPORT || exit 1
start_zelvane nt2 "$A2" $HPORT "$here/no-tickets.cnf" || exit 1
mirror_extra=(--pool 2)
start_zelvane zp2 "$A3" $HPORT || exit 1
mirror_extra=()
start_peers $HPORT
declare -A http=(
  [direct]="$LOCAL:$HPORT"
  [zelvane]="$A:$zport_z2"
  [zelvane-no-resumption]="$A2:$zport_nt2"
  [zelvane-pool2]="$A3:$zport_zp2"
  [socat-relay]="$R_SOCAT:$RPORT"
  [stunnel-relay]="$R_STUNNEL:$RPORT"
  [ssh-R]="$SSHD:$SSH_RPORT"
)
hvariants=(direct zelvane zelvane-pool2 zelvane-no-resumption socat-relay stunnel-relay ssh-R)
wrk_run() {  # HOSTPORT MODE -> "req/s p50 p90 p99"
  local extra=()
  [[ $2 == close ]] && extra=(-H 'Connection: close')
  timeout $((wrk_seconds + 20)) wrk -t2 -c16 -d${wrk_seconds}s --latency "${extra[@]}" "http://$1/" 2>&1 |
    awk '/Requests\/sec/ {r=$2} /^ +50%/ {p50=$2} /^ +90%/ {p90=$2} /^ +99%/ {p99=$2} /Socket errors/ {e=$0}
         END {printf "%s p50=%s p90=%s p99=%s %s\n", r, p50, p90, p99, e}'
}
ttfb() {  # HOSTPORT NAME -> median ms from connect start to first response byte, over 40 sequential new
  # connections; every value goes to ttfb-NAME.txt, the spread to the log
  for _ in $(seq 40); do
    curl -s -o /dev/null --max-time 5 -w '%{time_starttransfer}\n' "http://$1/"
  done | awk '{printf "%.3f\n", $1*1000}' > "$out/ttfb-$2.txt"
  note "ttfb $2 (ms, sorted): $(sort -g "$out/ttfb-$2.txt" | tr '\n' ' ')"
  median < "$out/ttfb-$2.txt"
}
if want http; then
say "## 2. New forwarded connections: wrk -H 'Connection: close' (one request per connection, 16 connections, ${wrk_seconds}s), and time to first byte (median of 40 sequential curl)"
declare -A hres
# Time to first byte first, on servers that have not yet seen wrk's thousands
# of connections (OpenSSH slows down after such a burst).
for v in "${hvariants[@]}"; do hres[$v,ttfb]=$(ttfb "${http[$v]}" "$v"); done
for v in "${hvariants[@]}"; do
  hres[$v,conn]=$(wrk_run "${http[$v]}" close)
  say "$v: conn/s ${hres[$v,conn]} | ttfb ${hres[$v,ttfb]} ms"
done
hratio() { awk -v a="${hres[$1,$3]%% *}" -v b="${hres[$2,$3]%% *}" 'BEGIN {printf "%.2f", a/b}'; }
targets+=("new connections/s (wrk, Connection: close): zelvane ${hres[zelvane,conn]%% *}, zelvane-pool2 ${hres[zelvane-pool2,conn]%% *}, stunnel-relay ${hres[stunnel-relay,conn]%% *}, ssh-R ${hres[ssh-R,conn]%% *}; zelvane/stunnel-relay $(hratio zelvane stunnel-relay conn)")
say "ratios: conn/s zelvane/stunnel-relay $(hratio zelvane stunnel-relay conn) (target >= 1.3), zelvane/socat-relay $(hratio zelvane socat-relay conn) (>= 5), zelvane/ssh-R $(hratio zelvane ssh-R conn), zelvane-pool2/zelvane $(hratio zelvane-pool2 zelvane conn); ttfb zelvane/ssh-R $(hratio zelvane ssh-R ttfb), zelvane-pool2/ssh-R $(hratio zelvane-pool2 ssh-R ttfb) (target <= 1.5)"
say "## 3. Keep-alive requests: wrk -t2 -c16 ${wrk_seconds}s"
for v in "${hvariants[@]}"; do
  hres[$v,keep]=$(wrk_run "${http[$v]}" keepalive)
  say "$v: req/s ${hres[$v,keep]}"
done
say "ratios: req/s zelvane/stunnel-relay $(hratio zelvane stunnel-relay keep), zelvane/ssh-R $(hratio zelvane ssh-R keep)"
# Visitors at a fixed rate, last (an overload leaves a backlog of set-ups
# behind it): what the server side serves while 1,000 new ones a second arrive.
for v in zelvane zelvane-pool2; do
  line="$v at 1000 new visitors/s for 5 s: $(python3 "$here/rate_visitors.py" ${http[$v]%:*} ${http[$v]##*:} 1000 5 2>>"$out/rate.log")"
  say "$line"
  targets+=("$line")
done
say ""
fi
stop_peers

# --- 4. Memory with idle forwarded connections ---
rss() { awk '/VmRSS/ {print $2}' /proc/$1/status 2>/dev/null || echo 0; }
rss_sum() { local t=0 p; for p in "$@"; do t=$((t + $(rss $p))); done; echo $t; }
zelvane_rss() { rss $zpid_z2; }
devserver_rss() { rss $dpid_z2; }
ssh_rss() { rss $ssh_pid; }
sshd_rss() { rss_sum $(sshd_sessions); }
slope() { awk -v a="$1" -v b="$2" -v m="$3" -v n="$4" 'BEGIN {if (n>m) printf "%.1f", (b-a)/(n-m); else print "-"}'; }
# Opens each idle level in turn to HOST:PORT and reports the resident memory
# of the client-side process (whose descriptors show the connections held,
# FDS per connection) and of the server side.
idle_run() {  # LABEL HOST PORT CLIENT_PID FDS CLIENT_NAME CLIENT_RSS SERVER_NAME SERVER_RSS LIMIT_SECONDS
  local label=$1 host=$2 port=$3 cpid=$4 per=$5 cname=$6 crss=$7 sname=$8 srss=$9 limit=${10}
  local prev_n=0 prev_c prev_s n c s held fds opener fifo=$work/idle.fifo
  prev_c=$($crss) prev_s=$($srss)
  say "$label idle=0: $cname $prev_c KiB, $sname $prev_s KiB"
  for asked in $idle_levels; do
    rm -f "$fifo" "$work/idle.out"; mkfifo "$fifo"
    python3 "$here/idle_open.py" $host $port $asked $cpid $limit $per < "$fifo" > "$work/idle.out" 2>>"$out/idle.log" &
    opener=$!
    exec 9>"$fifo"
    for _ in $(seq $((limit * 20 + 200))); do grep -q open "$work/idle.out" && break; kill -0 $opener 2>/dev/null || break; sleep 0.05; done
    held=$(awk '{print $2}' "$work/idle.out")
    fds=$(ls /proc/$cpid/fd | wc -l)
    sleep 1
    c=$($crss) s=$($srss) n=${held:-0}
    say "$label idle=$n held (asked $asked): $cname $c KiB (fds $fds), $sname $s KiB; slope since previous level: $cname $(slope $prev_c $c $prev_n $n), $sname $(slope $prev_s $s $prev_n $n), both $(slope $((prev_c + prev_s)) $((c + s)) $prev_n $n) KiB/connection"
    [[ $label == zelvane && $asked == "${idle_levels##* }" ]] &&
      targets+=("idle forwarded connections, from $prev_n to $n held (asked $asked): devserver $(slope $prev_s $s $prev_n $n) KiB/connection (target <= 18), zelvane $(slope $prev_c $c $prev_n $n) KiB/connection")
    prev_n=$n prev_c=$c prev_s=$s
    exec 9>&-
    wait $opener 2>/dev/null
    for _ in $(seq 200); do (($(ls /proc/$cpid/fd | wc -l) < 100)) && break; sleep 0.1; done
  done
  say "$label after closing: $cname $($crss) KiB, $sname $($srss) KiB"
}
if want idle; then
say "## 4. Resident memory with idle forwarded connections (KiB; ssh-R: the ssh client, and sshd's session processes summed)"
idle_run zelvane $A $zport_z2 $zpid_z2 2 zelvane zelvane_rss devserver devserver_rss $idle_seconds
start_ssh $HPORT
idle_run ssh-R $SSHD $SSH_RPORT $ssh_pid 1 ssh ssh_rss sshd sshd_rss $ssh_idle_seconds
stop_ssh
say ""
fi

# The z2 login serves the sections below with mirrors of their own.
kill $zpid_z2 2>/dev/null; wait $zpid_z2 2>/dev/null
zenv=(env -i PATH="$PATH" HOME="$work/z2/home" XDG_CONFIG_HOME="$work/z2/home/.config" XDG_CACHE_HOME="$work/z2/home/.cache"
      NO_COLOR=1 BROWSER=false ZELVANE_GITHUB_API_URL=http://127.0.0.1:9 ZELVANE_TUNNEL_LIMITS="$tunnel_limits"
      ${OPENSSL_CONF:+OPENSSL_CONF=$OPENSSL_CONF})
zlog=$out/devserver-z2.log
log_size() { stat -c %s "$1"; }
tunnel_port_after() {  # LOG OFFSET: the public port of the first tunnel opened after OFFSET (10 s at most)
  for _ in $(seq 200); do
    tail -c +$(($2 + 1)) "$1" | grep -o 'tunnel open on public port [0-9]*' | head -1 | awk '{print $NF}' | grep . && return 0
    sleep 0.05
  done
  return 1
}
one_ttfb() { curl -s -o /dev/null --max-time 10 -w '%{time_starttransfer}\n' "http://$1/" | awk '{printf "%.1f\n", $1*1000}'; }
chunks_of_one() {  # CHUNK_LOG HOSTPORT: the relay's chunks for one more visitor, times from the first chunk
  local before; before=$(wc -l < "$1")
  one_ttfb "$2" > /dev/null
  sleep 0.2
  tail -n +$((before + 1)) "$1" | awk 'NR==1 {t0=$1} {printf "+%.0f #%s %s %s, ", $1-t0, $2, $3, $4}' | sed 's/, $//'
}

# --- 7. Time to first byte across a delayed link ---
# zelvane without and with warm connections (--pool 2), and ssh -R, each behind
# the relay; visitors come one after the other, 0.3 s apart, so that a warm
# connection taken by one has been replaced before the next.
if want delay; then
say "## 7. Time to first byte of a new visitor connection with a one-way delay between the client and its server (delay_relay), median of $delay_curls sequential curl 0.3 s apart (ms)"
mkdir -p "$work/z2/cwd-delay"
printf 'ZELVANE_API_URL=http://%s:%s/api/v1\nMIRROR_HOST=%s\n' "$A" $((18080 + ${A##*.})) "$R_DELAY" > "$work/z2/cwd-delay/.env.local"
delay_rows=""
for d in $delays; do
  say "$(python3 "$here/delay_relay_check.py" "$delay_relay" $R_DELAY $d)"
  "$delay_relay" $R_DELAY 8443 $A 8443 $d "$out/delay-$d-zelvane.chunks" 2>>"$out/delay_relay.log" &
  rz=$!
  "$delay_relay" $R_DELAY $SSH_PORT $SSHD $SSH_PORT $d "$out/delay-$d-ssh.chunks" 2>>"$out/delay_relay.log" &
  rs=$!
  pids+=($rz $rs)
  wait_listen $R_DELAY 8443; wait_listen $R_DELAY $SSH_PORT
  declare -A dl=() dm=() dport=()
  for pool in 0 2; do
    offset=$(log_size "$zlog")
    (cd "$work/z2/cwd-delay" && exec "${zenv[@]}" "$zelvane" mirror --pool $pool -p $HPORT app.localhost) > "$out/zelvane-delay-$d-pool$pool.log" 2>&1 < /dev/null &
    zd=$!
    pids+=($zd)
    zdport=$(tunnel_port_after "$zlog" $offset) || note "zelvane behind the delay: no tunnel"
    sleep $(awk -v d=$d 'BEGIN {print 0.5 + 12 * d / 1000}')  # the warm connections open
    dl[$pool]=""
    for _ in $(seq $delay_curls); do dl[$pool]+="$(one_ttfb $A:$zdport) "; sleep 0.3; done
    dm[$pool]=$(tr ' ' '\n' <<<"${dl[$pool]}" | grep -v '^$' | median)
    say "  chunks through the relay for one visitor, zelvane --pool $pool (#connection direction bytes, ms from the first): $(chunks_of_one "$out/delay-$d-zelvane.chunks" $A:$zdport)"
    kill $zd 2>/dev/null; wait $zd 2>/dev/null
  done
  start_ssh $HPORT $R_DELAY
  sl=""
  for _ in $(seq $delay_curls); do sl+="$(one_ttfb $SSHD:$SSH_RPORT) "; sleep 0.3; done
  sm=$(tr ' ' '\n' <<<"$sl" | grep -v '^$' | median)
  rt() { awk -v a="$1" -v r=$((2 * d)) 'BEGIN {printf "%.1f", a/r}'; }
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a/b}'; }
  say "delay $d ms: zelvane pool 0 ${dm[0]} | zelvane pool 2 ${dm[2]} | ssh-R $sm | pool 0/ssh-R $(ratio ${dm[0]} $sm), pool 2/ssh-R $(ratio ${dm[2]} $sm) (target <= 1.0) | in round trips of $((2 * d)) ms: pool 0 $(rt ${dm[0]}), pool 2 $(rt ${dm[2]}), ssh-R $(rt $sm)  (all: pool 0 ${dl[0]}; pool 2 ${dl[2]}; ssh-R $sl)"
  targets+=("first byte at $d ms one way (median of $delay_curls): pool 0 ${dm[0]} ms ($(rt ${dm[0]}) RTT), pool 2 ${dm[2]} ms ($(rt ${dm[2]}) RTT), ssh-R $sm ms ($(rt $sm) RTT); pool 2/ssh-R $(ratio ${dm[2]} $sm) (target <= 1.0)")
  delay_rows+="| ${d} ms one way | ${dm[0]} ms ($(rt ${dm[0]}) RTT) | ${dm[2]} ms ($(rt ${dm[2]}) RTT) | $sm ms ($(rt $sm) RTT) | $(ratio ${dm[2]} $sm) |"$'\n'
  say "  chunks through the relay for one visitor, ssh-R: $(chunks_of_one "$out/delay-$d-ssh.chunks" $SSHD:$SSH_RPORT)"
  stop_ssh
  for p in $rz $rs; do kill $p 2>/dev/null; wait $p 2>/dev/null; done
  wait_gone $R_DELAY 8443; wait_gone $R_DELAY $SSH_PORT
done
say "first byte table (median of $delay_curls; loopback from section 2):"
say "| link | pool 0 | pool 2 | ssh -R | pool 2 / ssh -R |"
say "|---|---|---|---|---|"
printf '%s' "$delay_rows" | while IFS= read -r row; do say "$row"; done
[[ -n ${hres[zelvane,ttfb]:-} ]] && targets+=("first byte on loopback (median of 40): pool 0 ${hres[zelvane,ttfb]} ms, pool 2 ${hres[zelvane-pool2,ttfb]} ms, ssh-R ${hres[ssh-R,ttfb]} ms (fastest $(sort -g "$out/ttfb-ssh-R.txt" | head -1) ms); pool 2/ssh-R $(awk -v a="${hres[zelvane-pool2,ttfb]}" -v b="${hres[ssh-R,ttfb]}" 'BEGIN {printf "%.2f", a/b}') (target <= 1.5)")
[[ -n ${hres[zelvane,ttfb]:-} ]] && say "| loopback | ${hres[zelvane,ttfb]} ms | ${hres[zelvane-pool2,ttfb]} ms | ${hres[ssh-R,ttfb]} ms | $(awk -v a="${hres[zelvane-pool2,ttfb]}" -v b="${hres[ssh-R,ttfb]}" 'BEGIN {printf "%.2f", a/b}') |"
say ""
fi

# --- 9. Memory per warm connection ---
# The mirror with --pool 16 against one without, on the same devserver, idle.
if want warm; then
say "## 9. Memory per warm connection: zelvane mirror --pool 16 against --pool 0, idle, on a devserver of its own (KiB; each a new mirror with the stored certificate, twice in turn, the second pair counts)"
declare -A wz=() wd=()
saved_zenv=("${zenv[@]}")
start_zelvane zw "$A_WARM" $HPORT || exit 1  # its login and first certificate
zenv_w=("${zenv[@]}")
zenv=("${saved_zenv[@]}")
kill $zpid_zw 2>/dev/null; wait $zpid_zw 2>/dev/null
for pool in 0 16 0 16; do
  offset=$(log_size "$out/devserver-zw.log")
  (cd "$work/zw/cwd" && exec "${zenv_w[@]}" "$zelvane" mirror --pool $pool -p $HPORT app.localhost) > "$out/zelvane-warm-$pool.log" 2>&1 < /dev/null &
  zw=$!
  pids+=($zw)
  tunnel_port_after "$out/devserver-zw.log" $offset > /dev/null || note "zelvane --pool $pool: no tunnel"
  for _ in $(seq 100); do (($(ls /proc/$zw/fd | wc -l) >= pool + 8)) && break; sleep 0.05; done
  sleep 2
  wz[$pool]=$(rss $zw) wd[$pool]=$(rss $dpid_zw)
  say "pool $pool: zelvane ${wz[$pool]} KiB (fds $(ls /proc/$zw/fd | wc -l)), devserver ${wd[$pool]} KiB"
  kill $zw 2>/dev/null; wait $zw 2>/dev/null
  sleep 1
done
line="per warm connection: zelvane $(awk -v a=${wz[0]} -v b=${wz[16]} 'BEGIN {printf "%.1f", (b-a)/16}') KiB, devserver $(awk -v a=${wd[0]} -v b=${wd[16]} 'BEGIN {printf "%.1f", (b-a)/16}') KiB"
say "$line"
targets+=("memory $line")
say ""
fi

# --- 8. Start to a working public port ---
if want ready; then
say "## 8. Start to a working public port: from starting the forwarder to a visitor's first response byte through the public port (connect loop 1 ms apart), median of $ready_runs (ms)"
zr_stored="" zr_issue="" sr=""
for _ in $(seq $ready_runs); do
  zr_stored+="$(cd "$work/z2/cwd" && python3 "$here/ready_probe.py" $A "log:$zlog" 10 -- "${zenv[@]}" "$zelvane" mirror -p $HPORT app.localhost) "
  rm -rf "$work/z2/home/.config/zelvane/certs/app.localhost"
  zr_issue+="$(cd "$work/z2/cwd" && python3 "$here/ready_probe.py" $A "log:$zlog" 10 -- "${zenv[@]}" "$zelvane" mirror -p $HPORT app.localhost) "
  sr+="$(python3 "$here/ready_probe.py" $SSHD $SSH_RPORT 10 -- env -i PATH="$PATH" HOME="$work" ssh "${ssh_args[@]}" -R "$SSHD:$SSH_RPORT:$LOCAL:$HPORT" root@$SSHD) "
  wait_gone $SSHD $SSH_RPORT
done
med() { tr ' ' '\n' <<<"$1" | grep -v '^$' | grep -v fail | median; }
say "zelvane mirror, stored certificate: $(med "$zr_stored") (all: $zr_stored)"
say "zelvane mirror, first issuance (certificate and key removed, login kept): $(med "$zr_issue") (all: $zr_issue)"
say "ssh -N -R: $(med "$sr") (all: $sr)"
say ""
fi

# --- 5. Start-up ---
if want startup; then
say "## 5. Start-up (hyperfine, logged-out HOME) and size"
sdir=$work/startup; mkdir -p "$sdir/home"
senv=(env -i PATH="$PATH" HOME="$sdir/home" XDG_CONFIG_HOME="$sdir/home/.config" XDG_CACHE_HOME="$sdir/home/.cache" NO_COLOR=1 ZELVANE_GITHUB_API_URL=http://127.0.0.1:9)
for cmd in --version status; do
  (cd "$sdir" && hyperfine -N --warmup 5 --runs 40 --export-json "$out/hyperfine-$cmd.json" "${senv[*]} $zelvane $cmd" >/dev/null 2>&1)
  wall=$(python3 -c "import json,sys; r=json.load(open('$out/hyperfine-$cmd.json'))['results'][0]; print('%.2f ms median (mean %.2f, min %.2f)' % (r['median']*1e3, r['mean']*1e3, r['min']*1e3))" 2>/dev/null)
  peak=$(cd "$sdir" && "${senv[@]}" /usr/bin/time -v "$zelvane" $cmd 2>&1 >/dev/null | awk -F: '/Maximum resident/ {print $2+0}')
  say "zelvane $cmd: $wall; peak RSS $peak KiB"
done
say "executable: $(stat -c %s "$zelvane") bytes ($(du -h "$zelvane" | cut -f1)), stripped copy $(strip -o "$work/z.stripped" "$zelvane" && stat -c %s "$work/z.stripped") bytes"
fi
if ((${#targets[@]})); then
  say ""
  say "## Figures the targets name (from the sections above)"
  for line in "${targets[@]}"; do say "- $line"; done
fi
say "load at end: $(cut -d' ' -f1-3 /proc/loadavg); run took ${SECONDS}s, sections started at: $section_starts"

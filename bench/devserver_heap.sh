#!/usr/bin/env bash
# Where the devserver's memory per idle forwarded connection goes: runs the
# devserver under heaptrack, publishes a local HTTP backend through
# `zelvane mirror`, holds N idle visitor connections through it, and prints
# heaptrack's largest allocation sites at the peak (all of them stacks that
# grow with the connections held, since the idle ones are the peak).
# Usage: bench/devserver_heap.sh BUILD_DIR OUT_DIR [N=2000] [POOL=0]
# BUILD_DIR/bench/http_backend is built here when missing.
set -uo pipefail

build=$(realpath "$1")
out=$(realpath -m "$2")
count=${3:-2000}
pool=${4:-0}
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/../scripts/setup" heaptrack || exit 1
mkdir -p "$out"
zelvane=$build/zelvane-cli/zelvane
devserver=$build/devserver/zelvane-devserver
backend=$build/bench/http_backend
if [[ ! -x $backend ]]; then
  mkdir -p "$build/bench"
  c++ -O2 -std=c++2b -Wall -Wextra -Werror "$here/http_backend.cpp" -o "$backend" -pthread || exit 1
fi

A=${HEAP_ADDRESS:-127.77.1.1} LPORT=${HEAP_LPORT:-28617}  # below the kernel's ephemeral range
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d /tmp/zelvane-heap.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$backend" 127.0.0.1 $LPORT > "$out/backend.log" 2>&1 &
pids+=($!)
mkdir -p "$work/home/.config" "$work/home/.cache" "$work/data" "$work/cwd"
http_port=$((18180 + ${A##*.}))
heaptrack -o "$out/devserver.heaptrack" "$devserver" --data-dir "$work/data" --http-address "$A" \
  --http-port $http_port --tunnel-address "$A" --public-http-port 0 --auto-approve > "$out/devserver.log" 2>&1 &
dpid=$!
pids+=($dpid)
for _ in $(seq 400); do ss -Hltn "src $A:8443" | grep -q . && break; sleep 0.05; done
printf 'ZELVANE_API_URL=http://%s:%s/api/v1\nMIRROR_HOST=%s\n' "$A" $http_port "$A" > "$work/cwd/.env.local"
zenv=(env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
      NO_COLOR=1 BROWSER=false ZELVANE_GITHUB_API_URL=http://127.0.0.1:9 ZELVANE_TUNNEL_LIMITS=max_open=20000
      ${OPENSSL_CONF:+OPENSSL_CONF=$OPENSSL_CONF})
(cd "$work/cwd" && "${zenv[@]}" "$zelvane" login) > "$out/login.log" 2>&1 || { echo "login failed"; exit 1; }
pool_args=()
[[ $pool != 0 ]] && pool_args=(--pool "$pool")
(cd "$work/cwd" && exec "${zenv[@]}" "$zelvane" mirror "${pool_args[@]}" -p $LPORT app.localhost) > "$out/mirror.log" 2>&1 < /dev/null &
zpid=$!
pids+=($zpid)
for _ in $(seq 400); do grep -q 'tunnel open on public port' "$out/devserver.log" && break; sleep 0.05; done
port=$(grep -o 'tunnel open on public port [0-9]*' "$out/devserver.log" | tail -1 | awk '{print $NF}')
[[ -n $port ]] || { echo "no tunnel"; exit 1; }
mkfifo "$work/hold"
python3 "$here/idle_open.py" "$A" "$port" "$count" $zpid 300 < "$work/hold" > "$work/open.out" &
opener=$!
exec 3> "$work/hold"
for _ in $(seq 6000); do grep -q open "$work/open.out" && break; kill -0 $opener 2>/dev/null || break; sleep 0.05; done
server=$(pgrep -n -f "^$devserver --data-dir $work/data")  # heaptrack's child
echo "held: $(cat "$work/open.out"), devserver RSS $(awk '/VmRSS/ {print $2}' /proc/$server/status) KiB"
sleep 2
kill -INT "$server"  # the peak is now: every idle connection is held
wait $dpid 2>/dev/null
exec 3>&-
wait $opener 2>/dev/null
file=$(ls "$out"/devserver.heaptrack* | head -1)
heaptrack_print -f "$file" --print-peaks 1 --print-allocators 0 --print-leaks 0 --print-temporary 0 \
  --peak-limit 25 --sub-peak-limit 4 > "$out/peaks.txt" 2>&1
grep -E "^PEAK|peak memory consumed|^[0-9.]+[KMG]?B? peak memory" "$out/peaks.txt" | head -3
echo "report: $out/peaks.txt"

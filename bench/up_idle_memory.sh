#!/usr/bin/env bash
# Resident memory of `zelvane up` per idle tunnel: the same account and
# devserver, `up --plain` with 1 and with N tunnels (each to a closed local
# port, nobody visiting), RSS read from /proc once every tunnel is connected.
# Usage: bench/up_idle_memory.sh [BUILD_DIR] [N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
[[ -x $build/zelvane-cli/zelvane ]] || build=$root/build
build=$(cd "$build" && pwd)
count=${2:-20}
zelvane=$build/zelvane-cli/zelvane
devserver=$build/devserver/zelvane-devserver
dir=$(mktemp -d "${TMPDIR:-/tmp}/zelvane-up-memory.XXXXXX")
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$dir"' EXIT

domains=''
for ((i = 1; i <= count; i++)); do domains+="${domains:+,}{\"name\":\"t$i.localhost\"}"; done
echo "{\"accounts\":[{\"id\":\"u\",\"email\":\"u@example.test\",\"domains\":[$domains]}]}" >"$dir/accounts.json"
address=127.0.0.$((20 + RANDOM % 200))
"$devserver" --data-dir "$dir/data" --config "$dir/accounts.json" --auto-approve --http-address "$address" \
  --http-port 0 --tunnel-address "$address" >"$dir/devserver.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'zelvane-devserver ready:' "$dir/devserver.log" && break; sleep 0.1; done
api=$(sed -nE 's/.* api=([^ ]+).*/\1/p' "$dir/devserver.log" | head -1)
export HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config XDG_CACHE_HOME=$dir/home/.cache NO_COLOR=1
mkdir -p "$XDG_CONFIG_HOME" "$dir/work"
printf 'ZELVANE_API_URL=%s\nZELVANE_FE_URL=%s\nMIRROR_HOST=%s\nZELVANE_GITHUB_API_URL=http://127.0.0.1:9\n' \
  "$api" "${api%/api/v1}" "$address" >"$dir/work/.env.local"
cd "$dir/work"
"$zelvane" login >/dev/null 2>&1

rss_with() {
  local n=$1 file=$dir/up-$1.toml
  : >"$file"
  for ((i = 1; i <= n; i++)); do printf '[[tunnel]]\nname = "t%d"\ndomain = "t%d.localhost"\nport = 9\n\n' "$i" "$i" >>"$file"; done
  "$zelvane" up --plain -c "$file" >"$dir/up-$n.log" 2>&1 &
  local pid=$!
  for _ in $(seq 600); do
    (($(grep -c ' connected' "$dir/up-$n.log" || true) >= n)) && break
    sleep 0.1
  done
  sleep 2  # settle: certificates written, handshakes done
  local rss
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  kill -TERM "$pid"
  wait "$pid" || true
  echo "$rss"
}

# Certificates are issued on the first run; measure on the second so both runs do the same work.
rss_with "$count" >/dev/null
one=$(rss_with 1)
many=$(rss_with "$count")
echo "zelvane up RSS: 1 tunnel ${one} KiB, $count tunnels ${many} KiB, per extra idle tunnel $(((many - one) / (count - 1))) KiB"

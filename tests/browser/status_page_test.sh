#!/usr/bin/env bash
# The admin address's status page in a real headless Chromium, driven through
# ChromeDriver's W3C WebDriver HTTP API: `zelvane mirror --metrics` publishes
# the demo app, the page shows the tunnel's card as connected, its inline
# script runs under the page's Content-Security-Policy (it writes the
# "updated" line), and a visit through the tunnel appears in the table of
# recent connections within 2 s.
# Usage: status_page_test.sh ZELVANE DEVSERVER DEMO_APP. Exits 77 (skipped)
# when no browser can be had.
set -euo pipefail

zelvane=${1:?zelvane executable}
devserver=${2:?zelvane-devserver executable}
demo_app=${3:?zelvane-demo-app executable}
work_name=status-page
# shellcheck source=tests/browser/webdriver.sh
source "$(dirname "${BASH_SOURCE[0]}")/webdriver.sh"

"$devserver" --data-dir "$work/data" --http-address "$address" --tunnel-address "$address" \
  --public-http-port 0 --auto-approve >"$work/devserver.log" 2>&1 &
pids+=($!)
devserver_pid=${pids[-1]}
wait_for "$work/devserver.log" 'zelvane-devserver ready:' "$devserver_pid" "zelvane-devserver"
api_url=$(sed -nE 's/.* api=([^ ]+).*/\1/p' "$work/devserver.log" | head -n 1)

"$demo_app" --address 127.0.0.1 --port 0 >"$work/demo.log" 2>&1 &
pids+=($!)
wait_for "$work/demo.log" 'listening on' "${pids[-1]}" "zelvane-demo-app"
demo_port=$(sed -nE 's|.*listening on http://127\.0\.0\.1:([0-9]+)/.*|\1|p' "$work/demo.log")

mkdir -p "$work/home/.config" "$work/home/.cache" "$work/cwd"
printf 'ZELVANE_API_URL=%s\nMIRROR_HOST=%s\n' "$api_url" "$address" >"$work/cwd/.env.local"
as_user() {
  (cd "$work/cwd" && exec env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
    ZELVANE_GITHUB_API_URL="${api_url%/api/v1}" BROWSER=false NO_COLOR=1 "$zelvane" "$@" </dev/null)
}
as_user login >"$work/login.log" 2>&1 || die "zelvane login failed: $(cat "$work/login.log")"
as_user mirror --plain --metrics 127.0.0.1:0 -p "$demo_port" app.localhost >"$work/mirror.log" 2>&1 &
pids+=($!)
mirror_pid=${pids[-1]}
wait_for "$work/mirror.log" 'Connection established' "$mirror_pid" "zelvane mirror"
admin=$(sed -nE 's|^Metrics on (http://127\.0\.0\.1:[0-9]+/)$|\1|p' "$work/mirror.log")
[[ -n $admin ]] || die "no metrics line in: $(cat "$work/mirror.log")"
wait_for "$work/devserver.log" 'app.localhost: tunnel open on public port' "$devserver_pid" "the tunnel"
public_port=$(sed -nE 's/.*app.localhost: tunnel open on public port ([0-9]+).*/\1/p' "$work/devserver.log" | tail -n 1)

text_of() { wd GET "/session/$session/element/$(element "$1")/text" | value_of value; }
count_of() {  # CSS -> how many elements match
  wd POST "/session/$session/elements" "{\"using\":\"css selector\",\"value\":\"$1\"}" |
    grep -o 'element-6066-11e4-a52e-4f735466cecf' | wc -l
}

start_browser

wd POST "/session/$session/url" "{\"url\":\"$admin\"}" >/dev/null
title=$(wd GET "/session/$session/title" | value_of value)
[[ $title == "zelvane status" ]] || die "the page title is '$title'"
state=$(text_of "section.card[data-tunnel='app.localhost'] [data-k=state]")
[[ $state == connected ]] || die "the card shows state '$state'"

# The inline script runs only if the policy allows its nonce: it writes the "updated" line.
updated=''
for ((i = 0; i < 30; i++)); do
  updated=$(text_of '#updated')
  [[ $updated == updated* ]] && break
  sleep 0.1
done
[[ $updated == updated* ]] || die "the page's script did not run (the policy blocked it?): '$updated'"
[[ $(count_of '#recent tr') == 0 ]] || die "the table has rows before any visit"

curl -fsS -o /dev/null "http://$address:$public_port/hello" || die "the visit through the tunnel failed"
seen=0
for ((i = 0; i < 20; i++)); do
  if [[ $(count_of '#recent tr') -ge 1 ]]; then seen=1; break; fi
  sleep 0.1
done
((seen)) || die "the visit did not appear in the table within 2 s"
result=$(text_of '#recent tr td:last-child')
[[ $result == ok ]] || die "the visit's row says '$result'"
total=$(text_of "section.card[data-tunnel='app.localhost'] [data-k=open]")
[[ $total == "0 / 1" ]] || die "the card counts '$total'"
echo "status page: card connected, visit listed within 2 s (card: $total)"

#!/usr/bin/env bash
# The device approval page in a real headless Chromium, driven through
# ChromeDriver's W3C WebDriver HTTP API: a waiting `zelvane login` prints the
# verification link, the browser opens it, enters the code, checks the code the
# page shows, clicks Approve, and the waiting login succeeds.
# Usage: approval_page_test.sh ZELVANE DEVSERVER. Exits 77 (skipped) when no
# browser can be had.
set -euo pipefail

zelvane=${1:?zelvane executable}
devserver=${2:?zelvane-devserver executable}
work_name=browser
# shellcheck source=tests/browser/webdriver.sh
source "$(dirname "${BASH_SOURCE[0]}")/webdriver.sh"

"$devserver" --data-dir "$work/data" --http-address "$address" --tunnel-address "$address" \
  --public-http-port 0 --poll-interval 1 >"$work/devserver.log" 2>&1 &
pids+=($!)
wait_for "$work/devserver.log" 'zelvane-devserver ready:' "${pids[-1]}" "zelvane-devserver"
api_url=$(sed -nE 's/.* api=([^ ]+).*/\1/p' "$work/devserver.log" | head -n 1)

mkdir -p "$work/home/.config" "$work/home/.cache" "$work/cwd"
printf 'ZELVANE_API_URL=%s\nMIRROR_HOST=%s\n' "$api_url" "$address" >"$work/cwd/.env.local"
# The release feed comes only from the real environment, never from .env files.
(cd "$work/cwd" && exec env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
  ZELVANE_GITHUB_API_URL="${api_url%/api/v1}" BROWSER=false NO_COLOR=1 "$zelvane" login >"$work/login.log" 2>&1 </dev/null) &
login_pid=$!
pids+=("$login_pid")
wait_for "$work/login.log" 'Please visit .* and enter the code' "$login_pid" "zelvane login"
link=$(sed -nE 's/.*Please visit ([^ ]+) and enter the code.*/\1/p' "$work/login.log")
user_code=$(sed -nE 's/.*and enter the code ([^ ]+) to authorise.*/\1/p' "$work/login.log")
[[ -n $link && -n $user_code ]] || die "no link or code in: $(cat "$work/login.log")"

start_browser
# A click that submits a form may return before the next page is in: element
# lookups wait for it (up to 10 s), and the title is polled below.
wd POST "/session/$session/timeouts" '{"implicit":10000}' >/dev/null

# The verification link asks for the code; type it in as the user would.
wd POST "/session/$session/url" "{\"url\":\"$link\"}" >/dev/null
input=$(element 'input[name=code]')
wd POST "/session/$session/element/$input/value" "{\"text\":\"$user_code\"}" >/dev/null
wd POST "/session/$session/element/$(element 'button[type=submit]')/click" '{}' >/dev/null

# The page shows the code of the waiting login.
shown=$(wd GET "/session/$session/element/$(element code)/text" | value_of value)
[[ $shown == "$user_code" ]] || die "the page shows code '$shown', the terminal shows '$user_code'"
kill -0 "$login_pid" 2>/dev/null || die "zelvane login ended before approval: $(cat "$work/login.log")"

wd POST "/session/$session/element/$(element "button[formaction='/device/approve']")/click" '{}' >/dev/null
for ((i = 0; i < 100; i++)); do
  title=$(wd GET "/session/$session/title" | value_of value)
  [[ $title == "Device approved" ]] && break
  sleep 0.1
done
[[ $title == "Device approved" ]] || die "after Approve the page title is '$title'"

for ((i = 0; i < 150; i++)); do kill -0 "$login_pid" 2>/dev/null || break; sleep 0.1; done
status=0
wait "$login_pid" || status=$?
[[ $status == 0 ]] || die "zelvane login exited $status: $(cat "$work/login.log")"
[[ -f $work/home/.config/zelvane/credentials.json ]] || die "zelvane login stored no session"
echo "approved code $user_code in Chromium; zelvane login said:"
cat "$work/login.log"

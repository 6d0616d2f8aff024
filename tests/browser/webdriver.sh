# Shared by the browser tests (sourced, not run): the Chromium and ChromeDriver
# they need or skip without, a work folder and the processes they start
# (stopped at exit), a loopback address of their own for a devserver, and a
# headless Chromium session driven through ChromeDriver's W3C WebDriver HTTP
# API. Set `work_name` before sourcing it.
chromium=${ZELVANE_TEST_CHROMIUM:-/usr/bin/chromium}
chromedriver=${ZELVANE_TEST_CHROMEDRIVER:-/usr/bin/chromedriver}
skip() { echo "SKIPPED: $*"; exit 77; }
die() { echo "FAILED: $*" >&2; exit 1; }

[[ -x $chromium ]] || skip "no Chromium at $chromium (install it with: scripts/setup chromium chromium-driver)"
[[ -x $chromedriver ]] || skip "no ChromeDriver at $chromedriver (install it with: scripts/setup chromium chromium-driver)"
command -v curl >/dev/null || skip "curl is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvane-${work_name:?}.XXXXXX")
pids=()
session=''
driver_url=''
cleanup() {
  if [[ -n $session ]]; then curl -s -X DELETE "$driver_url/session/$session" >/dev/null || true; fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

listening() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }
wait_for() {  # FILE PATTERN PID WHAT
  for ((i = 0; i < 300; i++)); do
    grep -Eq "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || die "$4 ended early: $(cat "$1")"
    sleep 0.1
  done
  die "$4 not ready in time: $(cat "$1")"
}

# A loopback address of its own, free on the tunnel port.
address=''
for ((i = 0; i < 50; i++)); do
  candidate="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
  if ! listening "$candidate" 8443; then address=$candidate; break; fi
done
[[ -n $address ]] || die "no free loopback address"

# WebDriver requests; values are read from the JSON answers with sed.
wd() {  # METHOD PATH [JSON]
  curl -sS -X "$1" -H 'Content-Type: application/json' --max-time 60 ${3:+--data "$3"} "$driver_url$2"
}
value_of() { sed -nE "s/.*\"$1\": *\"([^\"]*)\".*/\1/p"; }
element() {  # CSS -> element id
  local answer id
  answer=$(wd POST "/session/$session/element" "{\"using\":\"css selector\",\"value\":\"$1\"}")
  id=$(value_of 'element-6066-11e4-a52e-4f735466cecf' <<<"$answer")
  [[ -n $id ]] || die "no element $1 on the page: $answer"
  echo "$id"
}

# Starts ChromeDriver on a free local port (it accepts local connections only)
# and a headless Chromium session in it; skips when either cannot start.
start_browser() {
  local driver_port caps answer
  driver_port=$((RANDOM % 20000 + 30000))
  while listening 127.0.0.1 "$driver_port"; do driver_port=$((RANDOM % 20000 + 30000)); done
  "$chromedriver" --port="$driver_port" >"$work/chromedriver.log" 2>&1 &
  pids+=($!)
  driver_url="http://127.0.0.1:$driver_port"
  for ((i = 0; i < 100; i++)); do curl -fs "$driver_url/status" >/dev/null && break; sleep 0.1; done
  curl -fs "$driver_url/status" >/dev/null || skip "ChromeDriver did not start: $(cat "$work/chromedriver.log")"
  caps=$(cat <<JSON
{"capabilities":{"alwaysMatch":{"browserName":"chrome","goog:chromeOptions":{"binary":"$chromium","args":[
"--headless","--no-sandbox","--disable-gpu","--disable-quic","--no-first-run","--disable-background-networking",
"--disable-component-update","--disable-sync","--user-data-dir=$work/profile"]}}}}
JSON
  )
  answer=$(wd POST /session "$caps")
  session=$(value_of sessionId <<<"$answer")
  [[ -n $session ]] || skip "Chromium could not be started: $answer"
}

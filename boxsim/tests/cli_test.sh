#!/usr/bin/env bash
# Tests of the zozurid-boxsim program with the real zozurid-notify.
#   cli_test.sh CASE SIM NOTIFY REGISTRY
# Exit status 77 means the case cannot run here (skipped).
set -euo pipefail
case_name=$1 sim=$2 notify=$3 registry=$4

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_eq() { [ "$1" = "$2" ] || fail "$3: got [$1], want [$2]"; }
expect_in() { grep -qF -- "$1" "$2" || { cat "$2" >&2; fail "[$1] not in $2"; }; }

# The box refuses the registry $1 with exit status 1 and the one message $2.
expect_refused() {
  local status=0
  "$sim" --registry "$1" -- true 2>"$work/err" || status=$?
  expect_eq "$status" 1 "status for $1"
  expect_eq "$(cat "$work/err")" "zozurid-boxsim: $2" "message for $1"
}

# What the host's /vuzuzi holds, to show that nothing was written into it.
# (An empty /vuzuzi may appear meanwhile: it is made as a mount point.)
host_vuzuzi() { if [ -d /vuzuzi ]; then ls -lAR --time-style=+%s.%N /vuzuzi | grep -v '^total \|^/vuzuzi:$\|^$' || true; fi; }

alice='{"uid":"alice","title":"Hi","body":"Dinner at 7","deeplinkUrl":"zirozozad://m/1"}'

# slow_try CONSOLE OUT: sends a try of a method that a stub holds for 10
# minutes, in the background (its answer into OUT), and returns once the
# journal has it in flight.
slow_try() {
  local version=cloud.zozurid.apis.sys.VersionInfoService/Get
  curl -sf -H 'Content-Type: application/json' \
    -d "{\"stubs\": [{\"method\": \"$version\", \"delayMs\": 600000}]}" "$1/api/stubs" >/dev/null ||
    { echo "could not add a stub" >&2; return 1; }
  curl -s -H 'Content-Type: application/json' \
    -d "{\"method\": \"$version\", \"timeoutMs\": 60000}" "$1/api/try" >"$2" &
  for _ in $(seq 200); do
    curl -sf "$1/api/calls" | grep -q '"inFlight":true' && return 0
    sleep 0.05
  done
  echo "the try did not start" >&2
  return 1
}

case $case_name in
command)
  # The command sees the box's files in a private /vuzuzi, its exit status
  # comes back, and the host's /vuzuzi stays as it was.
  before=$(host_vuzuzi)
  status=0
  VUZUZI_API_GATEWAY_ADDRESS=elsewhere:1 "$sim" --quiet --registry "$registry" -- sh -c '
    test -z "${VUZUZI_API_GATEWAY_ADDRESS-}" || exit 10
    test -S /vuzuzi/run/sys/raz-apis.socket || exit 11
    grep -q "BEGIN CERTIFICATE" /vuzuzi/run/certs/box.crt || exit 12
    grep -q "BEGIN CERTIFICATE" /vuzuzi/run/certs/app.crt || exit 13
    grep -q "BEGIN PRIVATE KEY" /vuzuzi/run/certs/app.key || exit 14
    exit 7' >"$work/out" 2>"$work/err" || status=$?
  expect_eq "$status" 7 "exit status of the command"
  [ ! -s "$work/out" ] && [ ! -s "$work/err" ] || fail "--quiet printed something"
  expect_eq "$(host_vuzuzi)" "$before" "host /vuzuzi"

  status=0
  "$sim" --quiet --registry "$registry" -- sh -c 'kill -TERM $$' || status=$?
  expect_eq "$status" 143 "status of a command ended by SIGTERM"
  status=0
  "$sim" --quiet --registry "$registry" -- /nonexistent/cmd 2>"$work/err" || status=$?
  expect_eq "$status" 127 "status of a command that cannot start"
  expect_in "zozurid-boxsim: cannot run /nonexistent/cmd: No such file or directory" "$work/err"

  # --host-vuzuzi writes into the /vuzuzi it finds: here a tmpfs of a mount
  # namespace of this test's own, never the real one.
  if [ "$(id -u)" = 0 ] && [ -d /vuzuzi ]; then
    status=0
    unshare -m --propagation private sh -c '
      mount -t tmpfs tmpfs /vuzuzi || exit 30
      "$1" --quiet --host-vuzuzi --registry "$2" -- \
        sh -c "test -S /vuzuzi/run/sys/raz-apis.socket && exit 5"
      [ $? = 5 ] || exit 31
      grep -q "BEGIN CERTIFICATE" /vuzuzi/run/certs/app.crt || exit 32
      test ! -e /vuzuzi/run/sys/raz-apis.socket || exit 33' sh "$sim" "$registry" ||
      status=$?
    expect_eq "$status" 0 "--host-vuzuzi in a scratch namespace"
  fi
  expect_eq "$(host_vuzuzi)" "$before" "host /vuzuzi"
  ;;

delivery)
  # Through the plain TCP gateway with RSA keys: deliveries are shown and
  # logged, refusals reach the summary with their status.
  cat >"$work/reg.json" <<'JSON'
{"users": [{"uid": "alice", "devices": [
  {"id": "phone", "remarkName": "Alice's phone"},
  {"id": "tv", "fault": {"refuseToken": {"code": "PERMISSION_DENIED", "message": "not paired"}}},
  {"id": "watch", "fault": {"refuseNotify": {"code": 14, "message": "battery low"}}}]}]}
JSON
  echo "$alice" >"$work/alice.json"
  status=0
  "$sim" --rsa --app-serial RSA-APP-9 --tcp 127.0.0.1:0 --log "$work/log" \
    --registry "$work/reg.json" -- sh -c '
      echo "$VUZUZI_API_GATEWAY_ADDRESS" >"$1/addr"
      openssl x509 -in /vuzuzi/run/certs/app.crt -noout -subject -text >"$1/app.txt" 2>&1 || true
      "$2" <"$1/alice.json" >"$1/summary"' sh "$work" "$notify" \
    >"$work/out" 2>"$work/err" || status=$?
  expect_eq "$status" 0 "status of the notify run"
  grep -qE '^127\.0\.0\.1:[1-9][0-9]*$' "$work/addr" || fail "gateway address $(cat "$work/addr")"
  expect_in "gateway also at $(cat "$work/addr") without TLS" "$work/err"
  expect_in "RSA-2048 keys" "$work/err"
  expect_in '"successCount":1,"failureCount":2' "$work/summary"
  expect_in '"error":"request device auth token: rpc error: code = PermissionDenied desc = not paired"' "$work/summary"
  expect_in '"error":"rpc error: code = Unavailable desc = battery low"' "$work/summary"
  # With a COMMAND the box's lines go to standard error: the command's
  # standard output is its own.
  [ ! -s "$work/out" ] || fail "the box wrote to the command's standard output: $(cat "$work/out")"
  expect_eq "$(grep '^notification on ' "$work/err")" \
    'notification on phone ("Alice'"'"'s phone", user alice): title "Hi", body "Dinner at 7", link "zirozozad://m/1"' \
    "what the devices showed"
  # Each call: one line on the output, one JSON line in the log; a device's
  # own calls too.
  grep -qE '^gateway: call cloud\.zozurid\.apis\.common\.EndDeviceService/ListEndDevices over tcp: OK in [0-9]+\.[0-9] ms \(built-in\)$' "$work/err" ||
    fail "call line: $(cat "$work/err")"
  grep -qE '^device: call cloud\.zozurid\.apis\.localdevice\.NotificationService/Notify over device "watch": UNAVAILABLE "battery low" in ' "$work/err" ||
    fail "device call line: $(cat "$work/err")"
  grep -qE '"method":"cloud\.zozurid\.apis\.localdevice\.PermissionManager/RequestAuthToken","transport":"device","deviceId":"phone","uid":"alice",.*"reply":\{"token":"\[redacted\]",' "$work/log" ||
    fail "device call in the log: $(cat "$work/log")"
  if grep -q '"signature":"[^[]' "$work/log"; then fail "a signature reached the log"; fi
  grep -qE '^\{"id":[0-9]+,"time":"[0-9-]{10}T[0-9:.]{12}Z","method":"cloud\.zozurid\.apis\.common\.EndDeviceService/ListEndDevices","transport":"tcp","uid":"","inFlight":false,"code":"OK",.*"request":\{"uid":"alice"\},"reply":\{"devices":\[' "$work/log" ||
    fail "log: $(cat "$work/log")"
  grep -qE '^\{"time":"[0-9-]{10}T[0-9:.]{12}Z","uid":"alice","deviceId":"phone","title":"Hi","body":"Dinner at 7","deeplinkUrl":"zirozozad://m/1"\}$' "$work/log" ||
    fail "log: $(cat "$work/log")"
  if command -v openssl >/dev/null; then
    expect_in "serialNumber = RSA-APP-9" "$work/app.txt"
    expect_in "rsaEncryption" "$work/app.txt"
  fi
  ;;

serve)
  # Serving until SIGTERM; a second box cannot take its TCP port.
  "$sim" --registry "$registry" --tcp 127.0.0.1:0 >"$work/out" 2>"$work/err" &
  pids+=($!)
  for _ in $(seq 100); do grep -q "serving until" "$work/err" && break; sleep 0.05; done
  expect_in "serving until SIGINT or SIGTERM; run a command inside with: nsenter" "$work/err"
  # The command it shows gets the box's variables, as a COMMAND does.
  expect_in " -t ${pids[0]} --wdns=\"\$PWD\" -- env VUZUZI_API_GATEWAY_ADDRESS=127.0.0.1:" "$work/err"
  expect_in " COMMAND" "$work/err"
  # The hint works as printed, from another directory, with a relative path.
  if [ "$(id -u)" = 0 ]; then
    hint=$(sed -n 's/.*run a command inside with: //p' "$work/err")
    mkdir "$work/app"
    printf '#!/bin/sh\ntest -S /vuzuzi/run/sys/raz-apis.socket && echo inside\n' >"$work/app/check"
    chmod +x "$work/app/check"
    (cd "$work" && eval "${hint/COMMAND/./app/check}") >"$work/inside" 2>&1 ||
      fail "the hint [$hint] failed: $(cat "$work/inside")"
    expect_eq "$(cat "$work/inside")" inside "what the hinted command saw"
  fi
  addr=$(sed -n 's/.*gateway also at \(.*\) without TLS/\1/p' "$work/err")
  status=0
  "$sim" --registry "$registry" --tcp "$addr" -- true 2>"$work/err2" || status=$?
  expect_eq "$status" 1 "status of a box on a busy port"
  expect_eq "$(cat "$work/err2")" "zozurid-boxsim: cannot listen on $addr: Address already in use" "busy port"
  kill -TERM "${pids[0]}"
  status=0
  wait "${pids[0]}" || status=$?
  expect_eq "$status" 0 "status after SIGTERM"
  kill -0 "${pids[0]}" 2>/dev/null && fail "still running"
  pids=()

  # Without --registry: the built-in sample, said so; with --quiet, only the
  # lines on how to reach the box and its console.
  "$sim" --quiet --console 127.0.0.1:0 >"$work/out" 2>"$work/err" &
  pids+=($!)
  for _ in $(seq 100); do grep -q "serving until" "$work/err" && break; sleep 0.05; done
  # SIGTERM stops it at once, with a call still waiting on a slow stub (a
  # try of the console's, which the stop cancels).
  console=$(sed -n 's/.*console: \(http:[^ ]*\)\/$/\1/p' "$work/err")
  slow_try "$console" "$work/try"
  started=$(date +%s%N)
  kill -TERM "${pids[0]}"
  wait "${pids[0]}" || fail "status after SIGTERM with --quiet"
  stopped_ms=$(( ($(date +%s%N) - started) / 1000000 ))
  echo "stopped ${stopped_ms} ms after SIGTERM"
  (( stopped_ms < 2000 )) || fail "took ${stopped_ms} ms to stop"
  pids=()
  expect_eq "$(wc -l <"$work/err")" 2 "lines of a quiet box: $(cat "$work/err")"
  expect_in "zozurid-boxsim: console: http://127.0.0.1:" "$work/err"
  expect_in "serving until SIGINT or SIGTERM" "$work/err"
  [ ! -s "$work/out" ] || fail "a quiet box printed $(cat "$work/out")"
  wait  # for the try's curl
  expect_in '"code":"CANCELLED"' "$work/try"
  # So does a COMMAND that ends with such a try in flight.
  "$sim" --quiet --console 127.0.0.1:0 -- sh -c "
      $(declare -f slow_try)
      slow_try \"\$ZOZURID_BOXSIM_CONSOLE\" '$work/try2'
      date +%s%N >'$work/ended'" 2>"$work/err" || fail "status of a command that left a try"
  stopped_ms=$(( ($(date +%s%N) - $(cat "$work/ended")) / 1000000 ))
  echo "stopped ${stopped_ms} ms after the command"
  (( stopped_ms < 2000 )) || fail "took ${stopped_ms} ms to stop after the command"
  status=0
  "$sim" -- sh -c 'test -S /vuzuzi/run/sys/raz-apis.socket' 2>"$work/err" || status=$?
  expect_eq "$status" 0 "status with the built-in sample registry"
  expect_in "no --registry given: using the built-in sample registry" "$work/err"
  expect_in "alice/alice-phone online https://127.0.0.1:" "$work/err"
  expect_in "alice/alice-tablet (not online) https://127.0.0.1:" "$work/err"
  ;;

watch)
  # --watch reads the registry again when an editor saves it (write, then
  # rename over it) and when it is written in place, in command mode too;
  # a bad file changes nothing and is shown in the console's state.
  printf '{"users": [{"uid": "ann", "devices": [{"id": "a1", "deviceApi": false}]}]}\n' >"$work/reg.json"
  state() { curl -sf "$(cat "$work/console")/api/state"; }
  uids() { state | python3 -c 'import json,sys; print(" ".join(u["uid"] for u in json.load(sys.stdin)["users"]))'; }
  wait_for() {  # wait_for WHAT COMMAND...: up to 10 s for COMMAND to succeed
    local what=$1; shift
    for _ in $(seq 200); do "$@" && return 0; sleep 0.05; done
    fail "$what: $(cat "$work/err")"
  }
  status=0
  "$sim" --watch --registry "$work/reg.json" --console 127.0.0.1:0 -- sh -c '
      echo "$ZOZURID_BOXSIM_CONSOLE" >"$1/console"
      while [ ! -e "$1/done" ]; do sleep 0.05; done' sh "$work" \
    >"$work/out" 2>"$work/err" &
  pids+=($!)
  wait_for "the command got the console" test -s "$work/console"
  grep -qE '^http://127\.0\.0\.1:[1-9][0-9]*$' "$work/console" || fail "console: $(cat "$work/console")"
  expect_eq "$(uids)" "ann" "users at start"
  printf '{"users": [{"uid": "ann"}, {"uid": "ben", "devices": [{"id": "b1"}]}], "stubs": [{"method": "cloud.zozurid.apis.sys.VersionInfoService/Get"}]}\n' >"$work/new.json"
  mv "$work/new.json" "$work/reg.json"
  wait_for "a renamed registry was not read again" grep -q "registry read again: 2 user(s), 1 device(s), 1 stub(s)" "$work/err"
  expect_eq "$(uids)" "ann ben" "users after a rename"
  printf '{"users": [{"uid": "ann", "devices": [{"id": "a1", "online": "yes"}]}]}\n' >"$work/reg.json"
  wait_for "a bad registry was not reported" grep -q 'registry not read again: .*"online" must be true or false' "$work/err"
  expect_eq "$(uids)" "ann ben" "users after a bad file"
  state | grep -q '"registryError":".*online' || fail "state without the registry's error: $(state)"
  # Nested too deep: refused likewise, the box serving on.
  { printf '{"users": '; head -c 150000 /dev/zero | tr '\0' '['; } >"$work/reg.json"
  wait_for "a deep registry was not reported" grep -q 'registry not read again: .*: arrays and objects nested more than 128 deep' "$work/err"
  expect_eq "$(uids)" "ann ben" "users after a deep file"
  printf '{"users": [{"uid": "cat"}]}\n' >"$work/reg.json"
  users_are() { [ "$(uids)" = "$1" ]; }
  wait_for "a registry written in place was not read again" users_are cat
  state | grep -q '"registryError":""' || fail "the error stayed: $(state)"
  touch "$work/done"
  wait "${pids[0]}" || status=$?
  pids=()
  expect_eq "$status" 0 "status of the watching box"
  [ ! -s "$work/out" ] || fail "the box wrote to the command's standard output: $(cat "$work/out")"
  ;;

export)
  # A box changed through the console is written out at exit as a registry
  # that loads again as the same box; a path that cannot be written fails
  # at start.
  printf '{"app": {"permissions": ["USER_DOCUMENT"]}, "users": [{"uid": "ann", "role": "admin", "devices": [{"id": "a1"}, {"id": "a2"}]}]}\n' >"$work/reg.json"
  "$sim" --quiet --registry "$work/reg.json" --console 127.0.0.1:0 \
      --export-on-exit "$work/out/exported.json" -- true 2>"$work/err" && fail "export into a missing folder started"
  expect_in "zozurid-boxsim: --export-on-exit: cannot write into the folder of $work/out/exported.json: No such file or directory" "$work/err"
  "$sim" --registry "$work/reg.json" --console 127.0.0.1:0 --export-on-exit "$work/exported.json" -- sh -c '
      set -e
      api() { curl -sf -H "Content-Type: application/json" "$@"; }
      api -d "{\"online\": false, \"fault\": {\"offline\": true}}" "$ZOZURID_BOXSIM_CONSOLE/api/devices/ann/a2" >/dev/null
      api -d "{\"stubs\": [{\"method\": \"cloud.zozurid.apis.sys.VersionInfoService/Get\", \"reply\": {\"version\": \"7\"}}]}" "$ZOZURID_BOXSIM_CONSOLE/api/stubs" >/dev/null
      curl -sf "$ZOZURID_BOXSIM_CONSOLE/api/export" >"$1/live.json"' sh "$work" 2>"$work/err"
  expect_in "zozurid-boxsim: box exported to $work/exported.json" "$work/err"
  # Its stubs may hold a real box's replies: for its owner only, as a capture.
  expect_eq "$(stat -c %a "$work/exported.json")" 600 "mode of the export"
  cmp "$work/live.json" "$work/exported.json" || fail "the file differs from GET /api/export"
  python3 - "$work/exported.json" <<'PY' || fail "export: $(cat "$work/exported.json")"
import json, sys
box = json.load(open(sys.argv[1]))
assert box["app"] == {"permissions": ["USER_DOCUMENT"]}, box["app"]
ann = box["users"][0]
assert ann["role"] == "admin" and [d["id"] for d in ann["devices"]] == ["a1", "a2"], ann
assert ann["devices"][1]["online"] is False and ann["devices"][1]["fault"] == {"offline": True}, ann
assert "fault" not in ann["devices"][0], ann
assert box["stubs"] == [{"method": "cloud.zozurid.apis.sys.VersionInfoService/Get", "reply": {"version": "7"}}], box
PY
  "$sim" --quiet --registry "$work/exported.json" --console 127.0.0.1:0 -- sh -c '
      curl -sf "$ZOZURID_BOXSIM_CONSOLE/api/export" >"$1/again.json"' sh "$work"
  cmp "$work/exported.json" "$work/again.json" || fail "the export did not load as the same box"
  ;;

errors)
  # A bad registry names the entry and the mistake; bad usage exits 2.
  echo '{"users":[{"uid":"a","devices":[{"id":"p","online":"yes"}]}]}' >"$work/bad.json"
  expect_refused "$work/bad.json" \
    "$work/bad.json: users[0].devices[0] (\"p\"): \"online\" must be true or false, not a text"
  # A bad stub stops the box before anything is served.
  echo '{"users":[],"stubs":[{"method":"cloud.zozurid.apis.sys.VersionInfoService/Get","reply":{"versionz":"1"}}]}' >"$work/bad-stub.json"
  expect_refused "$work/bad-stub.json" \
    "$work/bad-stub.json: stubs[0].reply: no field \"versionz\" in cloud.zozurid.apis.sys.VersionInfo"
  # So does JSON nested too deep, however deep.
  head -c 150000 /dev/zero | tr '\0' '[' >"$work/deep.json"
  expect_refused "$work/deep.json" \
    "$work/deep.json: line 1, column 129: arrays and objects nested more than 128 deep"
  status=0
  "$sim" --registry "$work/missing.json" 2>"$work/err" || status=$?
  expect_eq "$status" 1 "status for a missing registry"
  expect_in "cannot read registry $work/missing.json: No such file or directory" "$work/err"
  for args in "--registry" "--registry $registry --bogus" "--registry $registry --"; do
    status=0
    # shellcheck disable=SC2086
    "$sim" $args 2>"$work/err" || status=$?
    expect_eq "$status" 2 "status for [$args]"
    expect_in "Try 'zozurid-boxsim --help'." "$work/err"
  done
  # The boxes made through the console: how long one may go unused (a time,
  # or seconds), and how many at once.
  for case in '--box-idle 90|0|' '--box-idle 1h30m --max-boxes 0|0|' \
              '--box-idle 0|2|--box-idle "0": give a time such as "90s", "10m" or "1h", or seconds' \
              '--box-idle 10x|2|--box-idle "10x": give a time' \
              '--max-boxes 10001|2|--max-boxes "10001": give a number of boxes from 0 to 10000'; do
    IFS='|' read -r args want_status want <<<"$case"
    status=0
    # shellcheck disable=SC2086
    "$sim" --quiet --registry "$registry" $args -- true 2>"$work/err" || status=$?
    expect_eq "$status" "$want_status" "status for [$args]"
    [ -z "$want" ] || expect_in "zozurid-boxsim: $want" "$work/err"
  done
  # The console serves on loopback addresses only.
  status=0
  "$sim" --registry "$registry" --console 0.0.0.0:0 -- true 2>"$work/err" || status=$?
  expect_eq "$status" 2 "status for a console on 0.0.0.0"
  expect_in 'zozurid-boxsim: --console "0.0.0.0:0": the console serves only on a loopback address (127.0.0.0/8, ::1 or localhost), not "0.0.0.0"' "$work/err"
  ;;

unprivileged)
  # Without root, through an unprivileged user namespace.
  command -v setpriv >/dev/null || exit 77
  as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  "${as_nobody[@]}" unshare -U true 2>/dev/null || { echo "no unprivileged user namespaces"; exit 77; }
  [ -d /vuzuzi ] || { echo "no /vuzuzi mount point"; exit 77; }
  "${as_nobody[@]}" test -x "$sim" -a -x "$notify" -a -r "$registry" || exit 77
  echo "$alice" >"$work/alice.json"
  chmod 777 "$work"
  status=0
  "${as_nobody[@]}" "$sim" --quiet --registry "$registry" -- sh -c '
      [ "$(id -u)" = 65534 ] || exit 20
      [ "$(stat -c %u /vuzuzi/run/certs/app.key)" = 65534 ] || exit 21
      "$2" <"$1/alice.json" >"$1/summary"' sh "$work" "$notify" \
    >"$work/out" 2>"$work/err" || status=$?
  expect_eq "$status" 0 "status as nobody ($(cat "$work/err"))"
  expect_in '"successCount":2' "$work/summary"
  expect_in 'notification on alice-tv' "$work/err"
  ;;

*) fail "unknown case $case_name" ;;
esac
echo "ok: $case_name"

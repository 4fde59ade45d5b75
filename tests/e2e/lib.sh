# Helpers of the whole-program suites; sourced by run.sh inside the
# namespaces, with T (temporary root), PF_BIN, ECHO_BIN, PLATFORM_BIN and
# LISTENER_BIN set.

API=http://127.0.0.1:53443
PF_LOG=$T/portferry.log
PF_PID=
PF_STATUS=
E2E_PASSED=0
E2E_FAILED=0
E2E_CASE=
ECHO_PIDS=()
PLATFORM_PID=
LISTENER_PIDS=()
# A command that start_pf runs portferry under (prlimit ... for low limits).
PF_WRAP=()

case_() {
  E2E_CASE=$1
  echo "--- $E2E_CASE"
}

fail() {
  E2E_FAILED=$((E2E_FAILED + 1))
  echo "FAIL [$E2E_CASE] $*"
}

pass() { E2E_PASSED=$((E2E_PASSED + 1)); }

expect_eq() { # what got want
  if [ "$2" == "$3" ]; then pass; else fail "$1: got '$2', want '$3'"; fi
}

expect_contains() { # what text needle
  if [[ "$2" == *"$3"* ]]; then pass; else fail "$1: '$3' not in '${2:0:600}'"; fi
}

expect_not_contains() { # what text needle
  if [[ "$2" != *"$3"* ]]; then pass; else fail "$1: '$3' unexpectedly in output"; fi
}

# How long a readiness wait may take. Generous: the ThreadSanitizer build on
# a loaded machine starts and answers many times slower than a quiet Release.
WAIT_LIMIT=${WAIT_LIMIT:-90}

# wait_for WHAT COMMAND...: runs COMMAND until it succeeds. Past WAIT_LIMIT
# seconds the case fails with WHAT and the call returns 1; a wait that
# times out never lets the test go on as if it had been met.
wait_for() {
  local what=$1
  shift
  local end=$((SECONDS + WAIT_LIMIT))
  until "$@"; do
    if [ "$SECONDS" -ge "$end" ]; then
      fail "timed out after ${WAIT_LIMIT}s waiting for: $what"
      return 1
    fi
    sleep 0.05
  done
}

# Whether something accepts TCP connections on 127.0.0.1:PORT.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Whether FILE holds a line matching PATTERN.
file_has() { grep -q "$2" "$1" 2>/dev/null; }

# http METHOD PATH [curl options...]: sets CODE, BODY, HDRS.
http() {
  local method=$1 path=$2
  shift 2
  local how=(-X "$method")
  [ "$method" == HEAD ] && how=(-I)
  CODE=$(curl -s --path-as-is "${how[@]}" -D "$T/hdrs" -o "$T/body" -w '%{http_code}' "$@" "$API$path") || true
  BODY=$(cat "$T/body" 2>/dev/null || true)
  HDRS=$(tr -d '\r' <"$T/hdrs" 2>/dev/null || true)
}

# The value of a response header of the last http call.
header() { printf '%s\n' "$HDRS" | grep -i "^$1:" | head -n1 | sed 's/^[^:]*: //'; }

# start_pf [NAME=VALUE...] [-- ARGS...]: starts portferry in $T/work and waits
# until it answers.
start_pf() {
  local env=(PORTFERRY_HOST_ALIAS=127.0.0.1) args=()
  while [ $# -gt 0 ]; do
    if [ "$1" == -- ]; then
      shift
      args=("$@")
      break
    fi
    env+=("$1")
    shift
  done
  (cd "$T/work" && exec env "${env[@]}" "${PF_WRAP[@]}" "$PF_BIN" "${args[@]}") >>"$PF_LOG" 2>&1 &
  PF_PID=$!
  local end=$((SECONDS + WAIT_LIMIT))
  until curl -s -o /dev/null "$API/generate_204"; do
    if ! kill -0 "$PF_PID" 2>/dev/null || [ "$SECONDS" -ge "$end" ]; then
      fail "portferry did not start; log: $(tail -n 20 "$PF_LOG")"
      return 1
    fi
    sleep 0.05
  done
}

# Ends a running portferry with a signal and sets PF_STATUS.
stop_pf() {
  kill -"${1:-TERM}" "$PF_PID" 2>/dev/null || true
  wait_pf
}

wait_pf() {
  PF_STATUS=0
  wait "$PF_PID" || PF_STATUS=$?
  PF_PID=
}

# run_pf [NAME=VALUE...] [-- ARGS...]: runs portferry to its end (for the
# cases where it exits by itself); sets PF_STATUS, PF_OUT (stdout and stderr).
run_pf() {
  local env=(PORTFERRY_HOST_ALIAS=127.0.0.1) args=()
  while [ $# -gt 0 ]; do
    if [ "$1" == -- ]; then
      shift
      args=("$@")
      break
    fi
    env+=("$1")
    shift
  done
  PF_STATUS=0
  PF_OUT=$(cd "$T/work" && timeout "$WAIT_LIMIT" env "${env[@]}" "$PF_BIN" "${args[@]}" 2>&1) || PF_STATUS=$?
}

# The platform stand-ins under /jvkapp (certificates, gateway, portal, relay,
# container engine); scripted through /jvkapp/fake.
start_platform() {
  "$PLATFORM_BIN" /jvkapp >"$T/platform.log" 2>&1 &
  PLATFORM_PID=$!
  local end=$((SECONDS + WAIT_LIMIT))
  until [ -S /jvkapp/run/sys/jvk-apis.socket ] && [ -S /jvkapp/run/jvk-docker/docker.sock ]; do
    if ! kill -0 "$PLATFORM_PID" 2>/dev/null || [ "$SECONDS" -ge "$end" ]; then
      echo "the fake platform did not start: $(cat "$T/platform.log")"
      exit 1
    fi
    sleep 0.05
  done
}

# start_listener ADDR...: a process in a network namespace of its own that
# listens on ADDR (tcp:0.0.0.0:80, udp:[::]:53, ...); sets LISTENER_PID.
start_listener() {
  local out=$T/listener.$RANDOM
  unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$LISTENER_BIN" "$@" >"$out" 2>&1 &
  LISTENER_PID=$!
  LISTENER_PIDS+=("$LISTENER_PID")
  wait_for "listener $* to start: $(cat "$out" 2>/dev/null)" file_has "$out" ready
}

# start_echo PORT TAG: a line echo server on 127.0.0.1 that answers TAG:line.
start_echo() {
  "$ECHO_BIN" 127.0.0.1 "$1" "$2" &
  ECHO_PIDS+=($!)
  wait_for "echo server on $1 to start" port_open "$1"
}

# talk PORT LINE: sends one line through 127.0.0.1:PORT and prints the
# answer, or "refused" / "no answer".
talk() {
  local reply=
  if ! exec 3<>"/dev/tcp/127.0.0.1/$1"; then
    echo refused
    return
  fi 2>/dev/null
  printf '%s\n' "$2" >&3
  if read -r -t 30 reply <&3; then echo "$reply"; else echo "no answer"; fi
  exec 3>&- 3<&-
}

# A rule body: PROTOCOL EXPORT_NET EXPORT_ADDR EXPORT_PORT TARGET_PORT [ENABLED]
rule() {
  local enabled=
  [ -n "${6:-}" ] && enabled="\"enabled\":$6,"
  printf '{%s"protocol":"%s","lan_export":{"net_type":"%s","addr":"%s","port":%s},"target_ingress":{"net_type":"INTERFACE","addr":"127.0.0.1","port":%s}}' \
    "$enabled" "$1" "$2" "$3" "$4" "$5"
}

# The listed rule of an export (NET ADDR PORT), as one line of JSON.
listed_rule() {
  http GET /forward
  printf '%s\n' "$BODY" | sed 's/},{"enabled"/}\n{"enabled"/g' |
    grep -F "\"lan_export\":{\"net_type\":\"$1\",\"addr\":\"$2\",\"port\":$3}" || true
}

# Waits until the rule of an export reports STATUS.
rule_has_status() { [[ "$(listed_rule "$1" "$2" "$3")" == *"\"runtime_status\":\"$4\""* ]]; }
wait_rule_status() { # NET ADDR PORT STATUS
  wait_for "rule $1/$2/$3 to report $4" rule_has_status "$@" ||
    fail "rule $1/$2/$3 reports: $(listed_rule "$1" "$2" "$3")"
}

# The package folder /tmp/portferry-autogen-xvd, private to this run: $T/xvd.
private_package_folder() {
  mkdir -p /tmp/portferry-autogen-xvd "$T/xvd"
  mount --bind "$T/xvd" /tmp/portferry-autogen-xvd
  chmod 0755 "$T/xvd"
}

# The store stand-in over HTTPS, with a certificate of a CA of this run's
# own ($T/ca.crt); sets STORE (its folder: requests/, answer, answer-body)
# and STORE_PORT.
start_store() {
  STORE=$T/store
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$T/ca.key" -out "$T/ca.crt" \
    -days 2 -subj /CN=store-test-ca -addext basicConstraints=critical,CA:TRUE 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$T/store.key" -out "$T/store.csr" \
    -subj /CN=store 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$T/store.ext"
  openssl x509 -req -in "$T/store.csr" -CA "$T/ca.crt" -CAkey "$T/ca.key" -CAcreateserial -days 2 \
    -extfile "$T/store.ext" -out "$T/store.crt" 2>/dev/null
  python3 "$HERE/../fakes/fake_store.py" --cert "$T/store.crt" --key "$T/store.key" --dir "$STORE" >"$T/store.out" 2>&1 &
  ECHO_PIDS+=($!)
  wait_for "the store stand-in to listen" file_has "$T/store.out" listening
  STORE_PORT=$(sed -n 's/^listening //p' "$T/store.out")
}

e2e_cleanup() {
  # Every step runs, whatever has ended already.
  [ -n "$PF_PID" ] && kill -KILL "$PF_PID" 2>/dev/null || true
  for p in "${ECHO_PIDS[@]}" "${LISTENER_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$PLATFORM_PID" ] && kill "$PLATFORM_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  umount /jvkapp 2>/dev/null || true
  if [ "$E2E_FAILED" -ne 0 ]; then
    echo "=== portferry log ==="
    tail -n 80 "$PF_LOG" 2>/dev/null
  fi
  rm -rf "$T"
}

e2e_summary() {
  echo "$E2E_PASSED passed, $E2E_FAILED failed"
  [ "$E2E_FAILED" -eq 0 ]
}

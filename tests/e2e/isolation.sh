# Work that waits on the outside never holds the threads other requests
# need: each case fills one kind of wait (a black-holed SSH server, a silent
# gateway, FIFO manifests, a silent container engine, a name server that
# never answers), then checks that the rule list and a connection through a
# rule with a named target still answer promptly, and that SIGTERM ends the
# process within its shutdown wait.

SHUTDOWN_MS=2000
# The bound of a prompt answer: five times the quiet figure, and never
# below what a loaded sanitizer build takes for a request.
PROMPT_FLOOR_MS=2000

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# took_ms PATH: how long GET PATH took, in milliseconds ("fail" on no answer).
took_ms() {
  local t
  t=$(curl -s -o /dev/null --max-time 60 -w '%{http_code} %{time_total}' "$API$1") || true
  [[ "$t" == 200* ]] || {
    echo fail
    return
  }
  awk '{printf "%d", $2 * 1000}' <<<"$t"
}

# talk_ms PORT: how long one line through 127.0.0.1:PORT took to come back
# ("fail" when it did not).
talk_ms() {
  local t0 got
  t0=$(now_ms)
  got=$(talk "$1" ping)
  if [ "$got" != "echo:ping" ]; then
    echo fail
    return
  fi
  echo $(($(now_ms) - t0))
}

# until_true SECONDS WHAT COMMAND...: waits until COMMAND succeeds; a timeout
# fails the case and returns 1.
until_true() {
  local limit=$1 what=$2
  shift 2
  local end=$(($(now_ms) + limit * 1000))
  while [ "$(now_ms)" -lt "$end" ]; do
    "$@" && return 0
    sleep 0.05
  done
  fail "never: $what"
  return 1
}

# Quiet figures of the rule list and of a connection through the named
# target's rule, taken before each case fills its lane.
QUIET_LIST=0
QUIET_TALK=0
quiet() {
  local i t
  QUIET_LIST=0 QUIET_TALK=0
  for i in 1 2 3; do
    t=$(took_ms /forward)
    if [ "$t" != fail ] && [ "$t" -gt "$QUIET_LIST" ]; then QUIET_LIST=$t; fi
    t=$(talk_ms 18500)
    if [ "$t" != fail ] && [ "$t" -gt "$QUIET_TALK" ]; then QUIET_TALK=$t; fi
  done
}

bound_of() { # QUIET_MS
  local b=$((5 * $1))
  if [ "$b" -lt "$PROMPT_FLOOR_MS" ]; then b=$PROMPT_FLOOR_MS; fi
  echo "$b"
}

# expect_prompt WHAT: the rule list and a connection through the named
# target's rule answer within their bounds; the figures go to the log.
expect_prompt() {
  local list talk
  list=$(took_ms /forward)
  talk=$(talk_ms 18500)
  echo "  $1: GET /forward ${list} ms (quiet ${QUIET_LIST} ms), named-target connection ${talk} ms (quiet ${QUIET_TALK} ms)"
  if [ "$list" != fail ] && [ "$list" -le "$(bound_of "$QUIET_LIST")" ]; then pass; else
    fail "$1: GET /forward took $list ms, bound $(bound_of "$QUIET_LIST") ms"
  fi
  if [ "$talk" != fail ] && [ "$talk" -le "$(bound_of "$QUIET_TALK")" ]; then pass; else
    fail "$1: the named-target connection took $talk ms, bound $(bound_of "$QUIET_TALK") ms"
  fi
}

# expect_term_in_time WHAT: SIGTERM ends portferry within the shutdown wait
# and the I/O pool's own 2 s, with room for a loaded machine.
expect_term_in_time() {
  local t0 took
  t0=$(now_ms)
  kill -TERM "$PF_PID"
  local pid=$PF_PID limit=$((5 * (SHUTDOWN_MS + 2000)))
  if until_true $((limit / 1000)) "portferry ends after SIGTERM ($1)" bash -c "! kill -0 $pid 2>/dev/null"; then
    took=$(($(now_ms) - t0))
    echo "  $1: SIGTERM to exit ${took} ms"
    wait_pf
    expect_eq "$1: exit status" "$PF_STATUS" 0
  else
    kill -KILL "$pid" 2>/dev/null
    wait_pf
  fi
}

# An MCP session of user u1; sets MCP_SID.
mcp_open() {
  MCP_SID=$(curl -s -D - -o /dev/null -H 'Accept: application/json' -H 'Content-Type: application/json' \
    -H 'X-Nd-User-Id: u1' \
    --data '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}' \
    "$API/mcp" | tr -d '\r' | grep -i '^mcp-session-id:' | sed 's/^[^:]*: //')
}

# mcp_call TOOL ARGS: prints the JSON-RPC answer of one tool call.
mcp_call() {
  curl -s --max-time 120 -H 'Accept: application/json' -H 'Content-Type: application/json' -H 'X-Nd-User-Id: u1' \
    -H "Mcp-Session-Id: $MCP_SID" \
    --data "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"$1\",\"arguments\":$2}}" \
    "$API/mcp" || true
}

# Connections in SYN-SENT to ADDR.
syn_sent_to() { ss -Htn state syn-sent dst "$1" | wc -l; }

# The silent peers: whatever is sent to 10.77.0.0/24 is dropped.
ip route add 10.77.0.0/24 dev lo
nft add table inet pfiso && nft add chain inet pfiso out '{ type filter hook output priority 0; }' &&
  nft add rule inet pfiso out ip daddr 10.77.0.0/24 drop

# A rule whose target is a name: each new connection looks it up.
start_echo 19500 echo
named_rule='{"protocol":"tcp","lan_export":{"net_type":"DOMAIN","addr":"127.0.0.1","port":18500},"target_ingress":{"net_type":"INTERFACE","addr":"localhost","port":19500}}'

start_case() { # ENV...: a fresh portferry with the named-target rule
  start_pf PORTFERRY_SHUTDOWN_WAIT_MS=$SHUTDOWN_MS PORTFERRY_OUTBOUND_NAME=localhost "$@" || return 1
  http GET /forward
  if [[ "$BODY" != *'"port":18500'* ]]; then
    http POST /forward --data-binary "$named_rule"
    expect_eq "named-target rule" "$CODE" 201
  fi
  wait_rule_status DOMAIN 127.0.0.1 18500 running
  quiet
}

case_ "MCP calls that wait on a black-holed SSH server"
start_case
mcp_open
ssh_args='{"user_id":"u1","user":"root","value":"secret","stype":"PASSWORD","server_ip":"10.77.0.2","server_port":22}'
CALLERS=()
for i in $(seq 1 20); do
  mcp_call save_ssh_item "$ssh_args" >"$T/mcp.$i" &
  CALLERS+=($!)
done
# As many as the bound of SSH checks lets in at once (8), or as many as the
# blocking pool has threads.
until_true 60 "the SSH checks wait on the silent server" bash -c "[ \$(ss -Htn state syn-sent dst 10.77.0.2 | wc -l) -ge 8 ]"
expect_prompt "20 save_ssh_item calls"
expect_term_in_time "with SSH checks waiting"
wait "${CALLERS[@]}"
expect_contains "past the bound, a tool error at once" "$(cat "$T"/mcp.*)" \
  '"isError":true' 
expect_contains "saying what is busy" "$(cat "$T"/mcp.*)" "busy: 8 SSH checks are already running"

COMPOSE=/jvkapp/run/jvk-docker/compose
FAKE=/jvkapp/fake

# fire N PATH [curl options...]: N requests at once in the background; their
# statuses go to $T/fired.
fire() {
  local n=$1 path=$2
  shift 2
  : >"$T/fired"
  CALLERS=()
  for _ in $(seq 1 "$n"); do
    (curl -s -o /dev/null --max-time 120 -w '%{http_code}\n' "$@" "$API$path" >>"$T/fired" || echo 000 >>"$T/fired") &
    CALLERS+=($!)
  done
}

case_ "application queries over FIFO manifests"
apps='{"info_list": ['
for i in $(seq 1 20); do
  mkdir -p "$COMPOSE/fifo-$i/pkg"
  mkfifo "$COMPOSE/fifo-$i/pkg/manifest.yml"
  apps+="{\"appid\": \"cloud.fifo$i\", \"deploy_id\": \"fifo-$i\", \"instance_status\": \"Status_Running\"},"
done
printf '%s' "${apps%,}]}" >"$FAKE/apps.json"
start_case
fire 20 /forward/applist -H 'X-Nd-User-Id: u1'
expect_prompt "20 application lists over FIFO manifests"
wait "${CALLERS[@]}"
# Those past the bound of application queries are told so at once.
expect_eq "every list answered, or refused as busy" "$(grep -cvE '^(200|503)$' "$T/fired")" 0
expect_contains "lists answered" "$(cat "$T/fired")" 200
http GET '/forward/appmss?appid=cloud.fifo1' -H 'X-Nd-User-Id: u1' --max-time 30
expect_eq "a FIFO manifest is refused" "$CODE" 500
expect_contains "why" "$BODY" "is not a regular file"
expect_term_in_time "after FIFO manifests"
rm -rf "$COMPOSE"/fifo-* "$FAKE/apps.json"

case_ "name lookups behind a name server that never answers"
# It reads every query and answers none.
python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.53", 53))
print("ready", flush=True)
while True: s.recv(4096)' >"$T/dns.out" 2>&1 &
ECHO_PIDS+=($!)
until_true 30 "the silent name server is up" grep -q ready "$T/dns.out"
printf 'nameserver 127.0.0.53\n' >"$T/resolv.conf"
mount --bind "$T/resolv.conf" /etc/resolv.conf
start_case
probe_slow() { # N
  curl -s -o /dev/null --max-time 120 --data-binary \
    "{\"protocol\":\"tcp\",\"lan_export\":{\"net_type\":\"DOMAIN\"},\"target_ingress\":{\"net_type\":\"INTERFACE\",\"addr\":\"slow-$1.example.\",\"port\":80}}" \
    "$API/dial_target" || true
}
CALLERS=()
for i in $(seq 1 16); do
  probe_slow "$i" &
  CALLERS+=($!)
done
until_true 60 "lookups wait on the silent name server" bash -c "[ \$(ss -Hun dst 127.0.0.53 | wc -l) -ge 2 ]"
expect_prompt "16 probes of names nobody answers"
expect_term_in_time "with lookups waiting"
wait "${CALLERS[@]}"
umount /etc/resolv.conf

# Connected streams at a Unix socket's path (the server's ends).
unix_conns() { ss -Hx state connected src "$1" | wc -l; }

case_ "application queries behind a silent container engine"
containers=
for i in $(seq 1 20); do containers+="{\"id\": \"c$i\", \"pid\": 1, \"labels\": {}},"; done
printf '{"api_version": "1.41", "stall": "inspect", "containers": [%s]}' "${containers%,}" >"$FAKE/engine.json"
start_case
fire 20 /forward/appports
until_true 60 "port queries wait on the engine" bash -c \
  "[ \$(ss -Hx state connected src /jvkapp/run/jvk-docker/docker.sock | wc -l) -ge 4 ]"
expect_prompt "20 port queries on a silent engine"
expect_term_in_time "with engine calls waiting"
wait "${CALLERS[@]}"
expect_contains "past the bound, busy at once" "$(cat "$T/fired")" "503"
rm -f "$FAKE/engine.json"

case_ "export lookups behind a silent gateway"
for i in $(seq 1 305); do mkdir -p "/jvkapp/document/user$i"; done
touch "$FAKE/devices-stall"
start_case
fire 20 /lookup_exports -H 'X-Nd-User-Id: u1'
# The device lists share one gateway connection: the fake counts them.
until_true 60 "export lookups wait on the gateway" bash -c "[ \$(cat $FAKE/devices-stalled | wc -l) -ge 4 ]"
expect_prompt "20 export lookups on a silent gateway"
expect_term_in_time "with device lists waiting"
wait "${CALLERS[@]}"
expect_contains "past the bound, busy at once" "$(cat "$T/fired")" "503"
rm -f "$FAKE/devices-stall" "$FAKE/devices-stalled"

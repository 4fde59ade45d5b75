# Start-up, shutdown, restart and the exit statuses of the program.

start_echo 9001 A
RULES=/jvkapp/var/forward.json

case_ "blank rule file"
printf '  \n' >"$RULES"
: >"$PF_LOG"
start_pf
http GET /forward
expect_eq "no rules" "$BODY" "null"
stop_pf
expect_eq "exit after SIGTERM" "$PF_STATUS" 0
log=$(cat "$PF_LOG")
expect_contains "start line" "$log" "	main	backend/main.cpp:"
expect_contains "start message" "$log" "Start Portferry Server"
expect_not_contains "no load failure" "$log" "failed to load forward config"
expect_eq "default database" "$(test -f /jvkapp/var/forward.db && echo yes)" yes

case_ "restart keeps rules and starts the enabled ones"
rm -f "$RULES"
start_pf
http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8101 9001)"
expect_eq "create enabled" "$CODE" 201
http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8102 9001 false)"
expect_eq "create disabled" "$CODE" 201
wait_rule_status WILDCARD_ADDR '' 8101 running
stop_pf
expect_eq "exit after SIGTERM" "$PF_STATUS" 0
expect_contains "file keeps the enabled flag" "$(cat "$RULES")" '"enabled":true'
start_pf
wait_rule_status WILDCARD_ADDR '' 8101 running
expect_eq "enabled rule runs again" "$(talk 8101 back)" "A:back"
r=$(listed_rule WILDCARD_ADDR '' 8102)
expect_contains "disabled rule is back, stopped" "$r" '"enabled":false,"protocol":"tcp"'
expect_eq "disabled rule binds nothing" "$(talk 8102 x)" "refused"
stop_pf INT
expect_eq "exit after SIGINT" "$PF_STATUS" 0

case_ "SIGTERM while a create is in flight"
start_pf
body=$(rule tcp WILDCARD_ADDR '' 8103 9001)
exec 4<>/dev/tcp/127.0.0.1/53443
printf 'POST /forward HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s' "${#body}" "${body:0:20}" >&4
# The request is in progress once the server has read its first bytes: the
# accepted connection holds nothing unread.
request_read() {
  local q
  q=$(ss -Htn state established '( sport = :53443 )' | awk '{ print $1 }')
  [ -n "$q" ] && [ -z "$(printf '%s\n' "$q" | grep -v '^0$')" ]
}
wait_for "the server to read the first bytes" request_read
kill -TERM "$PF_PID"
refused() {
  local rc=0
  curl -s -o /dev/null "$API/forward" || rc=$?
  [ "$rc" == 7 ]
}
wait_for "new connections to be refused" refused && pass
kill -TERM "$PF_PID"  # a second signal changes nothing
printf '%s' "${body:20}" >&4
status_line=
read -r -t 60 status_line <&4 || true
exec 4>&- 4<&-
expect_eq "the create answers" "${status_line%$'\r'}" "HTTP/1.1 201 Created"
wait_pf
expect_eq "exit after the shutdown" "$PF_STATUS" 0
expect_contains "file holds the new rule" "$(cat "$RULES")" '"port":8103}'
start_pf
wait_rule_status WILDCARD_ADDR '' 8103 running
stop_pf

case_ "DEBUG selects debug lines only when exactly 1"
for value in 1 true 01 " 1"; do
  : >"$PF_LOG"
  start_pf "DEBUG=$value"
  http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8104 9001 false)"
  http DELETE "/forward/tcp/8104?net_type=WILDCARD_ADDR"
  stop_pf
  if [ "$value" == 1 ]; then
    expect_contains "DEBUG=1" "$(cat "$PF_LOG")" "forward config saved"
  else
    expect_not_contains "DEBUG='$value'" "$(cat "$PF_LOG")" "DEBUG"
  fi
done

case_ "dbpath"
for form in "-dbpath=$T/db1" "--dbpath $T/db2" "-dbpath $T/db3 ignored words"; do
  dir=$(echo "$form" | sed -E 's/^-+dbpath[= ]([^ ]+).*/\1/')
  mkdir -p "$dir"
  rm -f /jvkapp/var/forward.db
  # shellcheck disable=SC2086
  start_pf -- $form
  http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8105 9001 false)"
  http DELETE "/forward/tcp/8105?net_type=WILDCARD_ADDR"
  stop_pf
  expect_eq "'$form' exit" "$PF_STATUS" 0
  expect_eq "'$form' database there" "$(test -f "$dir/forward.db" && echo yes)" yes
  expect_eq "'$form' none in the default place" "$(test -e /jvkapp/var/forward.db && echo yes)" ""
  expect_contains "'$form' rule file at its fixed path" "$(cat "$RULES")" "["
done

case_ "command line"
# arguments | exit status | text on the output
while IFS='|' read -r args status want; do
  [ -z "$args" ] && continue
  # shellcheck disable=SC2086
  run_pf -- $args
  expect_eq "'$args' exit" "$PF_STATUS" "$status"
  expect_contains "'$args' output" "$PF_OUT" "$want"
done <<'EOF'
-bogus|2|flag provided but not defined: -bogus
-dbpath|2|flag needs an argument: -dbpath
---dbpath=x|2|bad flag syntax: ---dbpath=x
-h|0|sqlite db file (default "/jvkapp/var")
--help|0|Usage of
-dbpath=/proc/no/such/dir|1|cant open db file
EOF
run_pf -- -bogus
expect_contains "usage after the error" "$PF_OUT" "  -dbpath string"

case_ "numeric settings are checked first"
# With the gateway away a start that got past the check would wait for it.
mv /jvkapp/run/sys/jvk-apis.socket /jvkapp/run/sys/jvk-apis.socket.away
mkdir -p "$T/unchecked"
# setting | value | the range its sentence names
while IFS='|' read -r name value range; do
  [ -z "$name" ] && continue
  WAIT_LIMIT=30 run_pf "$name=$value" -- -dbpath "$T/unchecked"
  expect_eq "$name=$value: exit" "$PF_STATUS" 2
  expect_contains "$name=$value: sentence" "$PF_OUT" \
    "$name=\"$value\" is not accepted: it takes a whole number of $range"
  expect_not_contains "$name=$value: nothing started" "$PF_OUT" "Start Portferry Server"
done <<'EOF'
PORTFERRY_HALF_CLOSE_IDLE_MS|-5|milliseconds from 1 to 604800000
PORTFERRY_HALF_CLOSE_IDLE_MS|abc|milliseconds from 1 to 604800000
PORTFERRY_HALF_CLOSE_IDLE_MS|99999999999999999999|milliseconds from 1 to 604800000
PORTFERRY_HALF_CLOSE_IDLE_MS|0|milliseconds from 1 to 604800000
PORTFERRY_UDP_ROUTE_LIMIT|0|routes from 1 to 1048576
PORTFERRY_UDP_ROUTE_LIMIT|4096 |routes from 1 to 1048576
PORTFERRY_SHUTDOWN_WAIT_MS|-1|milliseconds from 0 to 3600000
PORTFERRY_SHUTDOWN_WAIT_MS|3600001|milliseconds from 0 to 3600000
PORTFERRY_STORE_TIMEOUT_MS|0|milliseconds from 1 to 3600000
PORTFERRY_INSTALL_TIMEOUT_MS|1e3|milliseconds from 1 to 86400000
EOF
expect_eq "no database opened" "$(test -e "$T/unchecked/forward.db" && echo yes)" ""
mv /jvkapp/run/sys/jvk-apis.socket.away /jvkapp/run/sys/jvk-apis.socket
# The ends of each range are taken.
start_pf PORTFERRY_HALF_CLOSE_IDLE_MS=604800000 PORTFERRY_UDP_ROUTE_LIMIT=1 PORTFERRY_SHUTDOWN_WAIT_MS=0 \
  PORTFERRY_STORE_TIMEOUT_MS=3600000 PORTFERRY_INSTALL_TIMEOUT_MS=1
stop_pf
expect_eq "ends of the ranges: exit after SIGTERM" "$PF_STATUS" 0

case_ "the platform gateway at start-up"
mv /jvkapp/run/certs/app.key /jvkapp/run/certs/app.key.away
run_pf
mv /jvkapp/run/certs/app.key.away /jvkapp/run/certs/app.key
expect_eq "no credentials: exit" "$PF_STATUS" 2
expect_contains "no credentials: log" "$PF_OUT" "failed to init jvkappis open /jvkapp/run/certs/app.key"
expect_not_contains "no listener" "$PF_OUT" "Listen And Serve on"
# The start waits for a gateway that is not there yet.
mv /jvkapp/run/sys/jvk-apis.socket /jvkapp/run/sys/jvk-apis.socket.away
: >"$PF_LOG"
(cd "$T/work" && exec env PORTFERRY_HOST_ALIAS=127.0.0.1 "$PF_BIN") >>"$PF_LOG" 2>&1 &
PF_PID=$!
wait_for "portferry to start" file_has "$PF_LOG" "Start Portferry Server"
sleep 0.5
expect_eq "waiting: no listener yet" "$(curl -s -o /dev/null -w '%{http_code}' "$API/generate_204")" "000"
mv /jvkapp/run/sys/jvk-apis.socket.away /jvkapp/run/sys/jvk-apis.socket
# gRPC's reconnection back-off decides when it notices.
answers() { curl -s -o /dev/null "$API/generate_204"; }
wait_for "portferry to serve once the gateway is there" answers
expect_eq "serving once the gateway is there" "$(curl -s -o /dev/null -w '%{http_code}' "$API/generate_204")" "204"
stop_pf
expect_eq "exit after SIGTERM" "$PF_STATUS" 0

case_ "a listen address that cannot be opened"
start_echo 53443 squatter
run_pf
expect_eq "in use: exit" "$PF_STATUS" 1
expect_contains "in use: log" "$PF_OUT" 'failed to start http server	{"error": "listen tcp 127.0.0.1:53443: bind: address already in use"}'
run_pf PORTFERRY_HOST_ALIAS=no-such-host.invalid
expect_eq "unresolvable alias: exit" "$PF_STATUS" 1
expect_contains "unresolvable alias: log" "$PF_OUT" "failed to start http server"

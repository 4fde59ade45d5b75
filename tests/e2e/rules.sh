# The rule API with traffic through the rules, and each route's errors.

start_echo 9001 A
start_echo 9002 B
start_pf

case_ "lifecycle with traffic"
http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8081 9001)"
expect_eq "create" "$CODE" 201
expect_eq "create body" "$BODY" ""
wait_rule_status WILDCARD_ADDR '' 8081 running
expect_eq "through the rule" "$(talk 8081 ping)" "A:ping"
r=$(listed_rule WILDCARD_ADDR '' 8081)
expect_contains "listed enabled" "$r" '"enabled":true,"protocol":"tcp"'
expect_contains "listed target" "$r" '"target_ingress":{"net_type":"INTERFACE","addr":"127.0.0.1","port":9001}'
expect_contains "listed times" "$r" '"created_at":"20'

http GET "/forward/tcp/8081?net_type=WILDCARD_ADDR"
expect_eq "get" "$CODE" 200
expect_eq "get type" "$(header Content-Type)" "application/json"
expect_eq "get body" "$BODY" '{"tcp":{},"udp":null}'

http PATCH "/forward/tcp/8081?net_type=WILDCARD_ADDR" -d "$(rule tcp WILDCARD_ADDR '' 8081 9002)"
expect_eq "change target" "$CODE" 200
wait_rule_status WILDCARD_ADDR '' 8081 running
expect_eq "new target answers" "$(talk 8081 ping)" "B:ping"

http PATCH "/forward/tcp/8081?old_net_type=WILDCARD_ADDR" -d "$(rule tcp WILDCARD_ADDR '' 8081 9002 false)"
expect_eq "disable" "$CODE" 200
r=$(listed_rule WILDCARD_ADDR '' 8081)
expect_contains "disabled state" "$r" '"enabled":false'
expect_contains "disabled status" "$r" '"runtime_status":"stopped"'
expect_eq "disabled rule refuses" "$(talk 8081 ping)" "refused"
expect_contains "file keeps it disabled" "$(cat /jvkapp/var/forward.json)" '"enabled":false'

http PATCH "/forward/tcp/8081?net_type=WILDCARD_ADDR" -d "$(rule tcp WILDCARD_ADDR '' 8081 9002 null)"
expect_eq "enable (enabled null)" "$CODE" 200
wait_rule_status WILDCARD_ADDR '' 8081 running
expect_eq "enabled again" "$(talk 8081 ping)" "B:ping"

http PATCH "/forward/tcp/8081?net_type=WILDCARD_ADDR" -d "$(rule tcp WILDCARD_ADDR '' 8082 9001)"
expect_eq "move to another port" "$CODE" 200
wait_rule_status WILDCARD_ADDR '' 8082 running
expect_eq "old port closed" "$(talk 8081 ping)" "refused"
expect_eq "new port answers" "$(talk 8082 ping)" "A:ping"

http DELETE "/forward/tcp/8082?net_type=WILDCARD_ADDR"
expect_eq "delete" "$CODE" 204
expect_eq "deleted rule refuses" "$(talk 8082 ping)" "refused"
http GET /forward
expect_eq "empty list is null" "$BODY" "null"
expect_eq "rule file emptied" "$(tr -d ' \n' </jvkapp/var/forward.json)" "[]"

case_ "create variants"
http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8083 9001 false)"
expect_eq "create disabled" "$CODE" 201
r=$(listed_rule WILDCARD_ADDR '' 8083)
expect_contains "created disabled" "$r" '"enabled":false'
expect_contains "created stopped" "$r" '"runtime_status":"stopped"'
expect_eq "disabled create binds nothing" "$(talk 8083 ping)" "refused"
http POST /forward -d '{"bogus":[1,2],"Protocol":"tcp","lan_export":{"net_type":"INTERFACE","addr":"lo","port":8084,"extra":true},"target_ingress":{"net_type":"INTERFACE","addr":"127.0.0.1","port":9002}}'
expect_eq "unknown members are ignored" "$CODE" 201
wait_rule_status INTERFACE lo 8084 running
expect_eq "interface export" "$(talk 8084 hi)" "B:hi"

case_ "errors: bodies"
before=$(cat /jvkapp/var/forward.json)
# route | method | body | status | body text
while IFS='|' read -r path method body status want; do
  [ -z "$path" ] && continue
  http "$method" "$path" -d "$body"
  expect_eq "$method $path '$body' status" "$CODE" "$status"
  expect_eq "$method $path '$body' body" "$BODY" "$want"
done <<EOF
/forward|POST|not json|400|invalid request body
/forward|POST|{"protocol":"tcp"} trailing|400|invalid request body
/forward|POST|{"lan_export":{"port":"8090"}}|400|invalid request body
/forward/pretest|POST|[1]|400|invalid request body
/forward/tcp/8084?net_type=INTERFACE|PATCH|{"protocol":|400|invalid request body
/forward/tcp/8084?net_type=INTERFACE|PATCH||400|invalid request body
/forward|POST|$(rule TCP WILDCARD_ADDR '' 8090 9001)|500|failed to pretest forwarder: unsupported protocol: TCP
/forward/pretest|POST|$(rule TCP WILDCARD_ADDR '' 8090 9001)|500|test forwarder: unsupported protocol: TCP
/forward|POST|$(rule tcp WILDCARD_ADDR '' 0 9001)|500|failed to pretest forwarder: illegal port
/forward|POST|null|500|failed to pretest forwarder: illegal port
EOF
expect_eq "failed requests change nothing" "$(cat /jvkapp/var/forward.json)" "$before"
expect_eq "running rule unaffected" "$(talk 8084 again)" "B:again"

http POST /forward/pretest -d "$(rule tcp INTERFACE lo 8084 9001)"
expect_eq "pretest of a bound export" "$CODE" 500
expect_contains "pretest bind error" "$BODY" "test forwarder: create TCP forwarder: "
expect_eq "bound rule still runs" "$(talk 8084 still)" "B:still"
http POST /forward/pretest -d "$(rule tcp WILDCARD_ADDR '' 8091 9001)"
expect_eq "pretest of a free export" "$CODE" 201
expect_eq "pretest keeps nothing" "$(listed_rule WILDCARD_ADDR '' 8091)" ""

case_ "errors: queries and keys"
# method | path | status | body text
while IFS='|' read -r method path status want; do
  [ -z "$method" ] && continue
  http "$method" "$path" -d 'broken{'
  expect_eq "$method $path status" "$CODE" "$status"
  expect_eq "$method $path body" "$BODY" "$want"
done <<'EOF'
DELETE|/forward/tcp/8084?net_type=nodrel|400|invalid net_type: nodrel
GET|/forward/tcp/8084?net_type=interface|400|invalid net_type: interface
PATCH|/forward/tcp/8084?old_net_type=bad|400|invalid old_net_type: bad
PATCH|/forward/tcp/8084?net_type=bad|400|invalid net_type: bad
PATCH|/forward/tcp/8084?old_net_type=INTERFACE&net_type=bad|400|invalid request body
DELETE|/forward/tcp/8099|500|failed to delete forwarder: no tcp forwarders found for 8099
GET|/forward/udp/8084|500|failed to get forwarders: no udp forwarders found for 8084
EOF
http GET "/forward/tcp/8084?net_type=%20INTERFACE%20&addr=lo"
expect_eq "blanks around the net type" "$CODE" 200

# Two rules on one port under different net types need a net type to tell them apart.
http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8083 9001 false)"
expect_eq "second slot taken" "$CODE" 500
expect_contains "already exists" "$BODY" "failed to create forwarder: forward already exists for port=8083"
http POST /forward -d "$(rule tcp INTERFACE lo 8083 9001 false)"
expect_eq "same port, other net type" "$CODE" 201
http DELETE /forward/tcp/8083
expect_eq "ambiguous delete" "$CODE" 500
expect_eq "ambiguous text" "$BODY" \
  "failed to delete forwarder: ambiguous forward rule for protocol=tcp port=8083, net_type is required"
http DELETE "/forward/tcp/8083?net_type=INTERFACE&addr=lo"
expect_eq "delete by net type and address" "$CODE" 204
http PATCH "/forward/tcp/8083?net_type=SSH" -d "$(rule tcp WILDCARD_ADDR '' 8083 9001 false)"
expect_eq "update of a missing key" "$CODE" 500
expect_eq "update error is the registry's text" "$BODY" "no forwarders found for protocol=tcp port=8083 net_type=SSH"

case_ "both protocols on one key"
http POST /forward -d "$(rule udp WILDCARD_ADDR '' 8083 9001 false)"
if [ "$CODE" == 201 ]; then
  http GET "/forward/udp/8083?net_type=WILDCARD_ADDR"
  expect_eq "get udp of a shared key" "$BODY" '{"tcp":{},"udp":{}}'
else
  fail "udp create answered $CODE: $BODY"
fi

case_ "a target that hangs up mid-stream ends that session only"
# The target closes every connection at once with data unread, so writes
# towards it fail with a broken pipe.
python3 -c '
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 9004)); s.listen(64)
while True:
    c, _ = s.accept(); c.close()
' &
ECHO_PIDS+=($!)
wait_for "the hanging-up target to listen" port_open 9004
http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8086 9004)"
expect_eq "create" "$CODE" 201
wait_rule_status WILDCARD_ADDR '' 8086 running
python3 -c '
import socket
for _ in range(20):
    try:
        c = socket.create_connection(("127.0.0.1", 8086))
        c.sendall(b"x" * (4 << 20))
    except OSError:
        pass
' 2>/dev/null
http GET /forward
expect_eq "service still answers" "$CODE" 200

stop_pf
expect_eq "exit after SIGTERM" "$PF_STATUS" 0

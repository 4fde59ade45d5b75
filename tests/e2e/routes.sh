# The route table as one table: method and path to handler, redirect or
# the static tree; and the request log around every request.

printf '<html>ui</html>' >"$T/work/static/index.html"
printf 'console.log(1)\n' >"$T/work/static/app.js"
mkdir -p "$T/outside" && printf 'secret' >"$T/outside/secret"
ln -s "$T/outside" "$T/work/static/out"

start_pf

case_ "route table"
# method | path | status | Location, or text the body must hold ("-": none)
while IFS='|' read -r method path status want; do
  [ -z "$method" ] && continue
  http "$method" "$path"
  expect_eq "$method $path status" "$CODE" "$status"
  case "$status" in
    301) expect_eq "$method $path Location" "$(header Location)" "$want" ;;
    *) [ "$want" != - ] && expect_contains "$method $path body" "$BODY" "$want" ;;
  esac
done <<'EOF'
GET|/forward|200|null
GET|/forward/|404|404 page not found
HEAD|/forward|404|-
POST|/forward/|404|404 page not found
GET|/forward/tcp/abc|404|404 page not found
GET|/forward/tcp/80|500|failed to get forwarders: no tcp forwarders found for 80
DELETE|/forward/tcp/80|500|failed to delete forwarder: no tcp forwarders found for 80
PATCH|/forward/tcp/abc|404|404 page not found
GET|/forward/udp/99999999999999999999999|500|failed to get forwarders: no udp forwarders found for
PUT|/ssh|404|404 page not found
GET|/forward/applist|200|null
GET|/forward/appports|200|null
GET|/forward/appmss|500|app info not found
POST|/forward/applist|404|404 page not found
DELETE|/forward/appmss|404|404 page not found
OPTIONS|/forward|404|404 page not found
OPTIONS|/forward/tcp/80|404|404 page not found
PUT|/forward/tcp/80|404|404 page not found
GET|/generate_204|204|-
HEAD|/generate_204|204|-
POST|/generate_204|404|404 page not found
GET|//forward|301|/forward
GET|/forward//tcp/80?net_type=SSH|301|/forward/tcp/80?net_type=SSH
GET|/forward/../ssh?x=1|301|/ssh?x=1
GET|/forward/./pretest|301|/forward/pretest
GET|/%2e%2e/etc/passwd|301|/etc/passwd
GET|/|200|<html>ui</html>
GET|/index.html|301|./
POST|/app.js|200|console.log(1)
GET|/out/secret|404|404 page not found
EOF

case_ "answer forms"
http GET /generate_204
expect_eq "204 body" "$BODY" ""
expect_eq "204 length" "$(header Content-Length)" ""
http GET /forward
expect_eq "list type" "$(header Content-Type)" "text/plain; charset=utf-8"
http GET /forward/tcp/80?net_type=bogus
expect_eq "error type" "$(header Content-Type)" "text/plain; charset=utf-8"
expect_eq "error nosniff" "$(header X-Content-Type-Options)" "nosniff"
expect_eq "error body" "$BODY" "invalid net_type: bogus"
http GET //forward?a=1
expect_eq "redirect body" "$BODY" ""

case_ "keep-alive"
out=$(curl -s -v "$API/generate_204" "$API/forward" 2>&1)
expect_contains "second request reuses the connection" "$out" "Re-using existing connection"

case_ "request log"
curl -s -o /dev/null -H 'User-Agent: e2e' "$API/generate_204?probe=1"
wait_for "the request's completion in the log" file_has "$PF_LOG" 'Completed request.*generate_204?probe=1'
log=$(cat "$PF_LOG")
expect_contains "incoming" "$log" 'Incoming request	{"method": "GET", "url": "/generate_204?probe=1", "remote_addr": "127.0.0.1:'
expect_contains "completed" "$log" 'Completed request	{"method": "GET", "url": "/generate_204?probe=1", "status": 204, "duration": '
expect_contains "static miss logged" "$log" '"method": "PUT", "url": "/ssh", "status": 404'
expect_contains "listen line" "$log" 'Listen And Serve on	{"port": "127.0.0.1:53443"}'

stop_pf
expect_eq "exit after SIGTERM" "$PF_STATUS" 0

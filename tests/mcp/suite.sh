# The MCP endpoint of the real portferry, driven by the official SDK client
# and the Inspector's command-line mode (both pinned in package-lock.json,
# installed by scripts/setup). Sourced by tests/e2e/run.sh.

MCP_DIR=$(cd "$(dirname "$SUITE")" && pwd)
INSPECTOR=$MCP_DIR/node_modules/@modelcontextprotocol/inspector-cli/build

case_ "node peers installed"
if [ ! -d "$MCP_DIR/node_modules/@modelcontextprotocol/sdk" ] || [ ! -f "$INSPECTOR/index.js" ]; then
  fail "run scripts/setup: $MCP_DIR/node_modules is missing"
  return
fi
pass

start_echo 19000 echo
# The platform's applications for the application tools: cloud.web runs a
# container that listens in a network namespace of its own.
start_listener tcp:0.0.0.0:8080 tcp:[::]:8080 udp:0.0.0.0:5353
cat >/jvkapp/fake/engine.json <<EOF
{"containers": [{"id": "aaaaaaaaaaaa", "pid": $LISTENER_PID,
  "labels": {"com.docker.compose.service": "web", "ferro-nest.app-id": "cloud.web"}}]}
EOF
cat >/jvkapp/fake/apps.json <<'EOF'
{"info_list": [
  {"appid": "cloud.web", "title": "Web", "deploy_id": "dep-web", "instance_status": "Status_Running", "subdomain": "web"},
  {"appid": "cloud.idle", "deploy_id": "dep-idle"},
  {"appid": "cloud.nomanifest", "deploy_id": "dep-none"}
]}
EOF
for k in dep-web dep-idle; do mkdir -p "/jvkapp/run/jvk-docker/compose/$k/pkg"; done
cat >/jvkapp/run/jvk-docker/compose/dep-web/pkg/manifest.yml <<'EOF'
package: cloud.web
application:
  routes:
    - /=http://web.cloud.web.jvkapp.internal:8080/
services:
  web:
    environment:
      - PASSWORD={{ stable_secret "pw" }}
EOF
printf 'package: cloud.idle\nservices:\n  db: {}\n' >/jvkapp/run/jvk-docker/compose/dep-idle/pkg/manifest.yml
# Users' devices for the export lookup: two user directories, one offline device.
mkdir -p /jvkapp/document/alice /jvkapp/document/bob /jvkapp/fake/devices
cat >/jvkapp/fake/devices/alice.json <<'EOF'
{"devices": [{"avoid_use_this_peer_id": "peer-a1", "name": "phone", "is_online": true},
             {"avoid_use_this_peer_id": "peer-a2", "name": "old", "is_online": false}]}
EOF
printf '{"devices": [{"avoid_use_this_peer_id": "peer-b1", "name": "laptop", "is_online": true}]}' \
  >/jvkapp/fake/devices/bob.json
start_pf PORTFERRY_OUTBOUND_NAME=localhost

for scenario in tools rules errors session concurrent apps control headers; do
  case_ "sdk $scenario"
  if out=$(cd "$MCP_DIR" && ECHO_PORT=19000 PF_MCP_URL="$API/mcp" timeout 300 node "$scenario.mjs" 2>&1); then
    pass
    printf '%s\n' "$out" | tail -n 1
  else
    fail "$out"
  fi
done

# inspector METHOD ARGS...: the Inspector CLI against /mcp as alice; sets OUT.
inspector() {
  OUT=$(cd "$INSPECTOR" && timeout 300 node index.js "$API/mcp" --transport http --header "X-Nd-User-Id: alice" \
    --method "$@" 2>&1) || fail "inspector $1 exited with $?: $OUT"
}

case_ "inspector tools/list"
inspector tools/list
names=$(printf '%s\n' "$OUT" | grep -o '"name": "[a-z_]*"' | tr '\n' ' ')
expect_eq "tool names" "$names" '"name": "create_forward" "name": "delete_forward" "name": "get_forward" "name": "get_jvk_app_manifest_services" "name": "list_forwards" "name": "list_jvk_app_ports" "name": "list_jvk_apps" "name": "list_ssh_items" "name": "lookup_forward_exports" "name": "pretest_forward" "name": "remove_ssh_item" "name": "save_ssh_item" "name": "set_forward_enabled" "name": "test_forward_target" "name": "update_forward" '

case_ "inspector tools/call"
inspector tools/call --tool-name create_forward --tool-arg protocol=tcp \
  --tool-arg 'lan_export={"net_type":"DOMAIN","addr":"127.0.0.1","port":18200}' \
  --tool-arg 'target_ingress={"net_type":"INTERFACE","addr":"127.0.0.1","port":19000}'
expect_contains "create answer" "$OUT" '"structuredContent": {'
expect_contains "create ok" "$OUT" '"ok": true'
wait_rule_status DOMAIN 127.0.0.1 18200 running
expect_eq "the rule forwards" "$(talk 18200 inspected)" "echo:inspected"
inspector tools/call --tool-name get_forward --tool-arg protocol=tcp --tool-arg port=18200
expect_contains "get answer" "$OUT" '"port": 18200'
inspector tools/call --tool-name delete_forward --tool-arg protocol=tcp --tool-arg port=18200
expect_contains "delete ok" "$OUT" '"ok": true'
expect_eq "deleted" "$(talk 18200 x)" "refused"

case_ "inspector application tools"
inspector tools/call --tool-name list_jvk_app_ports
expect_contains "ports found by ss" "$OUT" '"protocol": "udp"'
inspector tools/call --tool-name get_jvk_app_manifest_services --tool-arg appid=cloud.web
expect_contains "appinfo" "$OUT" '"deploy_id": "dep-web"'

case_ "inspector control tools"
inspector tools/call --tool-name test_forward_target --tool-arg protocol=tcp \
  --tool-arg 'lan_export={"net_type":"DOMAIN"}' --tool-arg 'target_ingress={"net_type":"INTERFACE","addr":"127.0.0.1","port":19000}'
expect_contains "probe ok" "$OUT" '"ok": true'
inspector tools/call --tool-name list_ssh_items
expect_contains "ssh list" "$OUT" '"items": ['

case_ "request log"
log=$(cat "$PF_LOG")
expect_contains "mcp requests logged" "$log" '"method": "POST", "url": "/mcp", "status": 200'
expect_contains "notifications logged" "$log" '"method": "POST", "url": "/mcp", "status": 202'

stop_pf
expect_eq "exit after SIGTERM" "$PF_STATUS" 0

#!/usr/bin/env bash
# The local run as a newcomer meets it: the start-up of scripts/run
# (tests/fakes/local_run.sh) with the binaries of this tree, in a network
# namespace of its own, driven over HTTP only. Every route answers its
# success form from the stand-ins alone.
# Usage: localrun.sh PORTFERRY FAKE_PLATFORM FAKE_LISTENER
set -euo pipefail

if [ -z "${PF_E2E_NS:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v curl >/dev/null; then
    echo "e2e: needs root, unshare and curl; skipped"
    exit 77
  fi
  exec env PF_E2E_NS=1 unshare --net bash "$0" "$@"
fi
HERE=$(cd "$(dirname "$0")" && pwd)
ip link set lo up
T=$(mktemp -d /tmp/pf-localrun.XXXXXX)
mkdir "$T/state"
# shellcheck source=lib.sh
source "$HERE/lib.sh"

RUN_PID=
cleanup() {
  if [ -n "$RUN_PID" ]; then
    kill -TERM "$RUN_PID" 2>/dev/null || true
    wait "$RUN_PID" 2>/dev/null || true
  fi
  if [ "$E2E_FAILED" -ne 0 ]; then
    echo "=== local run ==="
    tail -n 60 "$PF_LOG"
    echo "=== platform ==="
    tail -n 20 "$T/state/platform.log" 2>/dev/null || true
  fi
  rm -rf "$T"
}
trap cleanup EXIT

py() { python3 -c 'import json, sys; d = json.loads(sys.stdin.read()); print(eval(sys.argv[1]))' "$1" <<<"$BODY"; }

case_ "the local run starts"
bash "$HERE/../fakes/local_run.sh" "$T/state" "$1" "$2" "$3" >"$PF_LOG" 2>&1 &
RUN_PID=$!
end=$((SECONDS + 240))
until curl -s -o /dev/null "$API/generate_204"; do
  if ! kill -0 "$RUN_PID" 2>/dev/null || [ "$SECONDS" -ge "$end" ]; then
    fail "portferry did not answer (the run ended, or 240 s passed)"
    exit 1
  fi
  sleep 0.05
done
pass

case_ "export choices: the outbound name, the box domain, the users' online devices"
http GET /lookup_exports -H 'X-Nd-User-Id: alice' -H 'X-ND-Device-PeerID: peer-caller'
expect_eq "status" "$CODE $(header Content-Type)" "200 application/json"
expect_eq "interfaces" "$(py 'd["interfaces"]')" "[{'value': 'lo', 'label': 'lo - 127.0.0.1'}]"
expect_eq "container host" "$(py 'd["virtual_interfaces"]')" "[{'value': 'jvk_docker', 'label': 'jvk_docker - 127.0.0.1'}]"
expect_eq "domain" "$(py 'd["domains"]')" "[{'value': 'sample-box.example', 'label': 'sample-box.example'}]"
expect_eq "devices, offline ones left out" "$(py '[(n["value"], n["label"]) for n in d["nodrels"]]')" \
  "[('peer-alice-laptop', 'alice(laptop) - peer-alice-laptop'), ('peer-bob-laptop', 'bob(laptop) - peer-bob-laptop')]"
expect_eq "user and servers" "$(py '(d["user_id"], d["ssh_items"])')" "('alice', [])"

case_ "the MCP tool lookup_forward_exports"
mcp() { # BODY [SESSION]: POST /mcp as user bob
  http POST /mcp -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    -H 'X-Nd-User-Id: bob' ${2:+-H "Mcp-Session-Id: $2"} --data-binary "$1"
}
mcp '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"curl","version":"1"}}}'
expect_eq "initialize" "$CODE" 200
SESSION=$(header Mcp-Session-Id)
mcp '{"jsonrpc":"2.0","method":"notifications/initialized"}' "$SESSION"
expect_eq "initialized" "$CODE" 202
mcp '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"lookup_forward_exports","arguments":{}}}' "$SESSION"
expect_eq "call" "$CODE" 200
expect_eq "its record" "$(py '(lambda r, s: (r.get("isError", False), s["user_id"], s["domains"][0]["value"], [n["value"] for n in s["nodrels"]], [i["value"] for i in s["interfaces"]]))(d["result"], d["result"]["structuredContent"])')" \
  "(False, 'bob', 'sample-box.example', ['peer-alice-laptop', 'peer-bob-laptop'], ['lo'])"

case_ "the sample applications"
http GET /forward/applist -H 'X-Nd-User-Id: alice'
expect_eq "applist" "$CODE" 200
expect_eq "both listed" "$(py 'sorted(a["appid"] for a in d)')" "['cloud.sample.chat', 'cloud.sample.notes']"
http GET /forward/appports
expect_eq "appports" "$CODE" 200
expect_contains "a container's port" "$BODY" "5222"
http GET '/forward/appmss?appid=cloud.sample.notes' -H 'X-Nd-User-Id: alice'
expect_eq "appmss" "$CODE" 200
expect_contains "its manifest" "$BODY" "cloud.sample.notes"

case_ "package setups: installed from our download, the store's build asked"
http POST /forward/setup_xvd -H 'X-Nd-User-Id: alice' -F subdomain=web -F name=Web -F upstream=http://127.0.0.1:8080/
expect_eq "forward proxy" "$CODE" 200
expect_eq "its id" "$(py 'd["package_id"][:17]')" "autogen.forward.h"
http POST /forward/setup_xvd/package_id_preview -F name=Web
expect_eq "preview" "$CODE" 200
http POST /forward/setup_zephyn_xvd -H 'X-Nd-User-Id: alice' -H 'Content-Type: application/json' \
  --data-binary '{"target":"127.0.0.1","subdomain":"nas"}'
expect_eq "relay tool" "$CODE" 200
expect_eq "its target" "$(py 'd["target"]')" "127.0.0.1"
expect_eq "the platform fetched both" "$(grep -c 'Completed request.*/forward/autogen-xvd/.*200' "$PF_LOG")" 2

case_ "a rule on the offered interface carries traffic; probes; preferences"
http POST /forward -d "$(rule tcp INTERFACE lo 18080 53443)"
expect_eq "create" "$CODE" 201
wait_rule_status INTERFACE lo 18080 running
expect_eq "through the rule" "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:18080/generate_204)" 204
http GET "/forward/tcp/18080?net_type=INTERFACE"
expect_eq "get" "$CODE" 200
http PATCH "/forward/tcp/18080?net_type=INTERFACE" -d "$(rule tcp INTERFACE lo 18080 53443 false)"
expect_eq "disable" "$CODE" 200
http POST /forward/pretest -d "$(rule tcp INTERFACE lo 18081 53443)"
expect_eq "pretest" "$CODE" 201
http GET /forward/connectivity/tcp/127.0.0.1/53443
expect_eq "latency" "$CODE" 200
http POST /dial_target -d '{"protocol":"tcp","lan_export":{"net_type":"DOMAIN"},"target_ingress":{"net_type":"NODREL","addr":"{\"nodrel\":\"peer-alice-laptop\",\"ip\":\"127.0.0.1\",\"port\":53443}","port":0}}'
expect_eq "a device's target through the relay" "$CODE" 200
http DELETE "/forward/tcp/18080?net_type=INTERFACE"
expect_eq "delete" "$CODE" 204
http PUT /forward/preferences/sort -H 'X-Nd-User-Id: alice' --data-binary '{"sort_field":"comment","sort_order":"asc"}'
expect_eq "save preference" "$CODE" 200
http GET /forward/preferences/sort -H 'X-Nd-User-Id: alice'
expect_eq "read preference" "$(py '(d["sort_field"], d["sort_order"])')" "('comment', 'asc')"
http GET /
expect_eq "the start page" "$CODE" 200
expect_contains "its text" "$BODY" "portferry"

case_ "the sample SSH server: stored, offered, exported on, removed"
http POST /ssh --data-binary "@$T/state/ssh-item.json"
expect_eq "save" "$CODE $BODY" "200 "
http GET /ssh
expect_eq "listed" "$(py '[(i["id"], i["user"], i["server_port"], i["value"]) for i in d]')" "[(1, 'root', 53422, '')]"
http GET /lookup_exports -H 'X-Nd-User-Id: alice'
expect_eq "offered" "$(py 'd["ssh_items"]')" "[{'value': '1', 'label': 'root-127.0.0.1-53422'}]"
http POST /forward -d "$(rule tcp SSH 1 18022 53443)"
expect_eq "create" "$CODE" 201
wait_rule_status SSH 1 18022 running
expect_eq "through the server's listener" "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:18022/generate_204)" 204
http DELETE "/forward/tcp/18022?net_type=SSH"
expect_eq "delete the rule" "$CODE" 204
http DELETE /ssh/1
expect_eq "remove" "$CODE" 200
http GET /ssh
expect_eq "none left" "$BODY" "[]"

case_ "a signal ends the run"
kill -TERM "$RUN_PID"
end=$((SECONDS + 120))
while kill -0 "$RUN_PID" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do sleep 0.05; done
if kill -0 "$RUN_PID" 2>/dev/null; then
  fail "the run did not end within 120 s"
else
  status=0
  wait "$RUN_PID" || status=$?
  RUN_PID=
  expect_eq "status" "$status" 0
fi
for port in "$(sed 's/.*://' "$T/state/jvkapp/fake/store-url")" 53422; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then fail "a stand-in on $port outlived the run"; else pass; fi
done
e2e_summary

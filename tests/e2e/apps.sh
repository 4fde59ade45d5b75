# The application queries against the fake platform: the package manager's
# list, deployed manifests, and container ports found by the real nsenter
# and ss inside processes that listen in network namespaces of their own.

COMPOSE=/jvkapp/run/jvk-docker/compose
FAKE=/jvkapp/fake

manifest() { # K TEXT
  mkdir -p "$COMPOSE/$1/pkg"
  printf '%s' "$2" >"$COMPOSE/$1/pkg/manifest.yml"
}

# py EXPR: evaluates EXPR with d = the last body as JSON; prints the result.
py() { python3 -c 'import json, sys; d = json.loads(sys.stdin.read()); print(eval(sys.argv[1]))' "$1" <<<"$BODY"; }

start_listener tcp:0.0.0.0:8080 tcp:[::]:8080 udp:0.0.0.0:5353 tcp:127.0.0.1:9000
WEB_PID=$LISTENER_PID
start_listener tcp:0.0.0.0:5432
DB_PID=$LISTENER_PID
cat >"$FAKE/engine.json" <<EOF
{"api_version": "1.41", "containers": [
  {"id": "aaaaaaaaaaaaaaaaaaaa", "pid": $WEB_PID,
   "labels": {"com.docker.compose.service": "web", "ferro-nest.app-id": "cloud.web"}},
  {"id": "bbbbbbbbbbbbbbbbbbbb", "pid": $DB_PID,
   "labels": {"com.docker.compose.service": "db", "jvkapp.app-id": "cloud.db"}},
  {"id": "cccccccccccccccccccc", "pid": 999999999, "labels": {}}
]}
EOF

cat >"$FAKE/apps.json" <<'EOF'
{"info_list": [
  {"appid": "cloud.web", "title": "Web", "deploy_id": "dep-web", "instance_status": "Status_Running", "subdomain": "web"},
  {"appid": "cloud.db", "title": "", "deploy_id": "dep-db", "status": "NotInstalled", "instance_status": "Status_Error"},
  {"appid": "../../etc", "deploy_id": ""},
  {"appid": "cloud.huge", "deploy_id": "dep-huge"}
]}
EOF
manifest dep-web 'package: cloud.web
application:
  routes:
    - /=http://web.cloud.web.jvkapp.internal:8080/
services:
  web:
    image: web
    environment:
      - PASSWORD={{ stable_secret "pw" }}
      - USER={{ .U.name | default "admin" }}
'
manifest dep-db 'package: cloud.db
services:
  db:
    ports: ["5432"]
'
# A manifest past the size bound fails its own application only.
mkdir -p "$COMPOSE/dep-huge/pkg"
head -c 10000000 /dev/zero | tr '\0' 'a' >"$COMPOSE/dep-huge/pkg/manifest.yml"

start_pf

case_ "application list in deploy-id mode"
http GET /forward/applist -H 'X-Nd-User-Id: u1'
expect_eq "status" "$CODE" 200
expect_eq "content type" "$(header Content-Type)" "application/json"
expect_eq "one record per deploy id" "$(py 'len(d)')" 4
expect_eq "web record" "$(py '[(a["name"], a["running"], a["domain"], a["jvkdomain"]) for a in d if a["appid"] == "cloud.web"][0]')" \
  "('Web', True, 'web', 'app.cloud.web.jvkapp.internal')"
expect_eq "web services from the rendered manifest" \
  "$(py '[(s["name"], s["port"]) for a in d if a["appid"] == "cloud.web" for s in a["services"]]')" \
  "[('app', None), ('web', [{'protocol': 'tcp', 'port': 8080}])]"
expect_contains "manifest as stored" "$(py '[a["manifest"] for a in d if a["appid"] == "cloud.web"][0]')" 'stable_secret "pw"'
expect_eq "the huge manifest gives no services" "$(py '[a["services"] for a in d if a["appid"] == "cloud.huge"][0]')" None
expect_contains "the huge manifest is logged" "$(cat "$PF_LOG")" "failed read manifest.yml read $COMPOSE/dep-huge/pkg/manifest.yml: larger than"
expect_contains "mode logged" "$(cat "$PF_LOG")" "isDeployID  true"

case_ "container ports"
http GET /forward/appports
expect_eq "status" "$CODE" 200
expect_eq "content type guessed" "$(header Content-Type)" "text/plain; charset=utf-8"
expect_eq "web ports: loopback left out, v4 and v6 once" \
  "$(py '(d[0]["appid"], d[0]["name"], [(p["protocol"], p["port"]) for p in d[0]["ports"]])')" \
  "('cloud.web', 'web', [('udp', 5353), ('tcp', 8080)])"
expect_eq "db by the older label" "$(py '[(i["appid"], i["name"], i["ports"]) for i in d][1]')" \
  "('cloud.db', 'db', [{'protocol': 'tcp', 'port': 5432}])"
expect_eq "a container nsenter cannot enter" "$(py '[(i["ports"], i["ss"]) for i in d][2]')" "(None, '')"
expect_contains "its failure is logged" "$(cat "$PF_LOG")" "nsenter with ss"
expect_contains "raw listing kept" "$(py 'd[0]["ss"]')" "127.0.0.1:9000"

case_ "one application"
http GET '/forward/appmss?appid=cloud.web&multi=true' -H 'X-Nd-User-Id: u1'
expect_eq "status" "$CODE" 200
expect_eq "key order" "$(py 'list(d)')" "['manifest', 'services', 'appinfo']"
expect_eq "running services" "$(py '[(s["name"], s["domain"], [(p["protocol"], p["port"]) for p in s["port"]]) for s in d["services"]]')" \
  "[('web', 'web.cloud.web.jvkapp.internal', [('udp', 5353), ('tcp', 8080)])]"
expect_eq "appinfo" "$(py 'json.dumps(d["appinfo"], separators=(",", ":"))')" \
  '{"appid":"cloud.web","instance_status":4,"title":"Web","deploy_id":"dep-web","subdomain":"web"}'
http GET '/forward/appmss?appid=cloud.db'
expect_eq "zero enumerations left out, empty present title kept" "$(py 'json.dumps(d["appinfo"], separators=(",", ":"))')" \
  '{"appid":"cloud.db","title":"","deploy_id":"dep-db"}'

case_ "one application: bad input"
http GET /forward/appmss
expect_eq "no appid" "$CODE $BODY" "500 app info not found"
for q in 'cloud.web%00' 'cloud.web/x' '..' "$(head -c 10000 /dev/zero | tr '\0' a)"; do
  http GET "/forward/appmss?appid=$q"
  expect_eq "appid ${q:0:20}" "$CODE $BODY" "500 app info not found"
done
http GET '/forward/appmss?appid=../../etc'
expect_eq "a platform id that names no deployment" "$CODE" 500
expect_eq "its message" "$(cat "$T/body")" "$(printf 'get appid manifest.yml, ../../etc err, app manifest.yml not existed\n\n')"
http GET /generate_204
expect_eq "the service goes on" "$CODE" 204

stop_pf
expect_eq "exit after SIGTERM" "$PF_STATUS" 0

case_ "application-id mode"
rm -rf "${COMPOSE:?}"/*
cat >"$FAKE/apps.json" <<'EOF'
{"info_list": [{"appid": "cloud.multi", "title": "Multi"}, {"appid": "cloud.web", "instance_status": 4}]}
EOF
manifest cloud.web 'services:
  web:
    ports: ["8080:80"]
'
manifest u1@cloud.multi 'package: cloud.multi
application:
  multi_instance: true
'
manifest cloud.notlisted 'package: cloud.notlisted
'
manifest cloud.broken '{{ not: [yaml'
: >"$PF_LOG"
start_pf
http GET /forward/applist -H 'X-Nd-User-Id: u1'
expect_eq "status" "$CODE" 200
expect_eq "records" "$(py 'sorted((a["appid"], a["multi_instance"]) for a in d)')" \
  "[('cloud.multi', True), ('cloud.web', False)]"
expect_eq "declared ports" "$(py '[[(p["protocol"], p["port"]) for s in a["services"] if s["name"] == "web" for p in s["port"]] for a in d if a["appid"] == "cloud.web"][0]')" \
  "[('tcp', 8080), ('tcp', 80)]"
log=$(cat "$PF_LOG")
expect_contains "mode" "$log" "isDeployID  false"
expect_contains "unmatched directory" "$log" "appmap dont match appid,  cloud.notlisted"
expect_contains "broken manifest" "$log" "decode"
http GET '/forward/appmss?appid=cloud.multi&multi=true' -H 'X-Nd-User-Id: u1'
expect_eq "the user's instance" "$CODE" 200
expect_eq "its manifest" "$(py 'd["manifest"]')" "$(printf 'package: cloud.multi\napplication:\n  multi_instance: true')"
expect_eq "no running container: null services" "$(py 'd["services"]')" None
http GET '/forward/appmss?appid=cloud.multi&multi=True' -H 'X-Nd-User-Id: u1'
expect_eq "multi=True is off" "$CODE" 500
expect_contains "so K is the application id" "$BODY" "get appid manifest.yml, cloud.multi err, app manifest.yml not existed"
stop_pf

case_ "empty and failing package manager"
printf '{}' >"$FAKE/apps.json"
printf '{"containers": []}' >"$FAKE/engine.json"
start_pf
http GET /forward/applist
expect_eq "nothing listed" "$CODE $BODY" "200 null"
http GET /forward/appports
expect_eq "no containers" "$CODE $BODY" "200 null"
printf 'platform down' >"$FAKE/apps-fail"
http GET /forward/applist
expect_eq "failure" "$CODE $BODY" \
  "500 get running app info failed: fail to get app info list: rpc error: code = Unavailable desc = platform down"
rm -f "$FAKE/apps-fail"
stop_pf
expect_eq "exit after SIGTERM" "$PF_STATUS" 0

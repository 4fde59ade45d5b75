# shellcheck shell=bash
# The sample box of a local run on the fake platform, sourced by
# local_run.sh with ROOT (the platform root, /jvkapp) and LISTENER set:
#   - two applications: their records in the package manager, their deployed
#     manifests, and one process per container, each listening in a network
#     namespace of its own (needs root), reported by the fake container
#     engine;
#   - two users with document folders, each with an online and an offline
#     device in the fake gateway.
# Sets SAMPLE_PIDS to the listeners' process ids, so the caller can end
# them; each listener writes "ready" to ROOT/fake/notes.out or chat.out once
# it listens.

compose=$ROOT/run/jvk-docker/compose
mkdir -p "$ROOT/fake/devices" "$compose/dep-notes/pkg" "$compose/dep-chat/pkg"

cat >"$ROOT/fake/apps.json" <<'JSON'
{"info_list": [
  {"appid": "cloud.sample.notes", "title": "Notes", "deploy_id": "dep-notes", "subdomain": "notes",
   "status": "Installed", "instance_status": "Status_Running"},
  {"appid": "cloud.sample.chat", "title": "Chat", "deploy_id": "dep-chat", "subdomain": "chat",
   "status": "Installed", "instance_status": "Status_Running"}
]}
JSON

cat >"$compose/dep-notes/pkg/manifest.yml" <<'YAML'
package: cloud.sample.notes
application:
  routes:
    - /=http://web.cloud.sample.notes.jvkapp.internal:80/
services:
  web:
    image: notes
    ports: ["8080:80"]
    environment:
      - SECRET={{ stable_secret "session" }}
YAML

cat >"$compose/dep-chat/pkg/manifest.yml" <<'YAML'
package: cloud.sample.chat
application:
  ingress:
    - {protocol: udp, port: 3478, service: server}
services:
  server:
    image: chat
    ports: ["5222"]
YAML

for user in alice bob; do
  mkdir -p "$ROOT/document/$user"
  cat >"$ROOT/fake/devices/$user.json" <<JSON
{"devices": [
  {"avoid_use_this_peer_id": "peer-$user-laptop", "name": "laptop", "is_online": true},
  {"avoid_use_this_peer_id": "peer-$user-phone", "name": "phone", "is_online": false}
]}
JSON
done

sample_listener() { # OUT ADDR...
  local out=$1
  shift
  unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$LISTENER" "$@" >"$out" 2>&1 &
  SAMPLE_PIDS="${SAMPLE_PIDS:-} $!"
  SAMPLE_PID=$!
}
sample_listener "$ROOT/fake/notes.out" tcp:0.0.0.0:80 'tcp:[::]:80' tcp:127.0.0.1:6379
notes=$SAMPLE_PID
sample_listener "$ROOT/fake/chat.out" tcp:0.0.0.0:5222 udp:0.0.0.0:3478
chat=$SAMPLE_PID

cat >"$ROOT/fake/engine.json" <<JSON
{"api_version": "1.41", "containers": [
  {"id": "5a3c0e1f9b7d4c2a8e6f1b3d5c7a9e0f", "pid": $notes,
   "labels": {"com.docker.compose.service": "web", "ferro-nest.app-id": "cloud.sample.notes"}},
  {"id": "8d2b4f6a0c1e3b5d7f9a2c4e6b8d0f1a", "pid": $chat,
   "labels": {"com.docker.compose.service": "server", "ferro-nest.app-id": "cloud.sample.chat"}}
]}
JSON

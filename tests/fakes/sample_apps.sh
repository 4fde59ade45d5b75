#!/bin/sh
# Two sample applications on the fake platform, for a local run: their
# records in the package manager, their deployed manifests, and one process
# per container, each listening in a network namespace of its own (needs
# root), reported by the fake container engine.
#
#   sample_apps.sh ROOT LISTENER
#
# Prints the listeners' process ids, so the caller can end them.
set -eu
root=$1 listener=$2
compose=$root/run/jvk-docker/compose
mkdir -p "$root/fake" "$compose/dep-notes/pkg" "$compose/dep-chat/pkg"

cat >"$root/fake/apps.json" <<'JSON'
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

start() { # OUT ADDR...
  out=$1
  shift
  unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$listener" "$@" >"$out" 2>&1 &
  echo $!
}
notes=$(start "$root/fake/notes.out" tcp:0.0.0.0:80 tcp:[::]:80 tcp:127.0.0.1:6379)
chat=$(start "$root/fake/chat.out" tcp:0.0.0.0:5222 udp:0.0.0.0:3478)
for _ in $(seq 1 100); do
  grep -q ready "$root/fake/notes.out" 2>/dev/null && grep -q ready "$root/fake/chat.out" 2>/dev/null && break
  sleep 0.05
done

cat >"$root/fake/engine.json" <<JSON
{"api_version": "1.41", "containers": [
  {"id": "5a3c0e1f9b7d4c2a8e6f1b3d5c7a9e0f", "pid": $notes,
   "labels": {"com.docker.compose.service": "web", "ferro-nest.app-id": "cloud.sample.notes"}},
  {"id": "8d2b4f6a0c1e3b5d7f9a2c4e6b8d0f1a", "pid": $chat,
   "labels": {"com.docker.compose.service": "server", "ferro-nest.app-id": "cloud.sample.chat"}}
]}
JSON
echo "$notes $chat"

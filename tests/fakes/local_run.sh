#!/usr/bin/env bash
# The local run's start-up, shared by scripts/run and the test that drives
# it: the platform stand-ins and portferry in a private mount namespace,
# where the fixed platform paths belong to this run alone. Needs root.
#
#   local_run.sh STATE PORTFERRY FAKE_PLATFORM FAKE_LISTENER [ARGS...]
#
# STATE is an existing folder for the run's files, which the caller removes;
# ARGS go to portferry, which runs in STATE/work and logs to standard output.
# SIGINT or SIGTERM end portferry, then the stand-ins; the run ends with
# portferry's status, or 1 when a stand-in did not start.
#
# Inside the namespace:
#   /jvkapp                  STATE/jvkapp, served by the fake platform (the
#                            API gateway, the portal with a relay, the
#                            container engine and the package installer)
#                            and the sample box of sample_box.sh
#   /etc/hosts               the machine's, with the outbound name
#                            (PORTFERRY_OUTBOUND_NAME, default
#                            outbound.jvkapp.internal) for the loopback and
#                            every global address of this machine
#   /tmp/portferry-autogen-xvd
#                            STATE/xvd, the run's own package folder
#   127.0.0.1:53422          a sample SSH server (when sshd is installed):
#                            root logs in with the run's key only, to
#                            forward ports and to read the settings the
#                            check asks for; STATE/ssh-item.json is the body
#                            that stores it (POST /ssh)
# and in portferry's environment, unless set already: the host alias
# 127.0.0.1, the box domain sample-box.example and the store stand-in over
# HTTPS with its CA.
set -euo pipefail
if [ -z "${PF_LOCAL_RUN_NS:-}" ]; then
  mkdir -p /jvkapp
  exec env PF_LOCAL_RUN_NS=1 unshare --mount --propagation private bash "$0" "$@"
fi
unset PF_LOCAL_RUN_NS
STATE=$(cd "$1" && pwd)
PF_BIN=$(realpath "$2")
PLATFORM_BIN=$(realpath "$3")
LISTENER=$(realpath "$4")
shift 4
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=/jvkapp

PLATFORM_PID=
SAMPLE_PIDS=
SSHD_PID=
PF_PID=
stop_all() {
  for p in $PLATFORM_PID $SAMPLE_PIDS $SSHD_PID; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT
# A signal ends portferry first, and the stand-ins on exit; before portferry
# runs it ends the start-up.
on_signal() {
  if [ -n "$PF_PID" ]; then kill -TERM "$PF_PID" 2>/dev/null || true; else exit 1; fi
}
trap on_signal INT TERM

# ready WHAT PID LOG CMD...: waits until CMD succeeds; when the process PID
# has ended, or after 120 s, the run fails with the tail of LOG.
ready() {
  local what=$1 pid=$2 log=$3 end=$((SECONDS + 120))
  shift 3
  until "$@"; do
    if [ "$SECONDS" -ge "$end" ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "local run: $what did not start; $(tail -n 20 "$log" 2>/dev/null)" >&2
      exit 1
    fi
    sleep 0.05
  done
}

mkdir -p "$STATE/jvkapp/var" "$STATE/xvd" "$STATE/work/static" /tmp/portferry-autogen-xvd
chmod 0755 "$STATE/xvd"
mount --bind "$STATE/jvkapp" /jvkapp
mount --bind "$STATE/xvd" /tmp/portferry-autogen-xvd

outbound=${PORTFERRY_OUTBOUND_NAME:-outbound.jvkapp.internal}
{
  cat /etc/hosts
  echo "# the local run's outbound addresses"
  for ip in 127.0.0.1 ::1 $(ip -o addr show scope global | awk '{ sub("/.*", "", $4); print $4 }'); do
    echo "$ip $outbound"
  done
} >"$STATE/hosts"
mount --bind "$STATE/hosts" /etc/hosts

cat >"$STATE/work/static/index.html" <<'HTML'
<!doctype html>
<title>portferry local run</title>
<p>portferry on a simulated platform: <a href="/forward">rules</a>, <a href="/lookup_exports">export choices</a>,
<a href="/forward/applist">applications</a>, <a href="/forward/appports">their ports</a>, MCP on /mcp.
HTML

"$PLATFORM_BIN" "$ROOT" --store "$HERE/fake_store.py" >"$STATE/platform.log" 2>&1 &
PLATFORM_PID=$!
platform_up() { [ -S "$ROOT/run/sys/jvk-apis.socket" ] && [ -S "$ROOT/run/jvk-docker/docker.sock" ] && [ -s "$ROOT/fake/store-url" ]; }
ready "the fake platform" "$PLATFORM_PID" "$STATE/platform.log" platform_up

if [ -x /usr/sbin/sshd ]; then
  S=$STATE/sshd
  mkdir -p "$S" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -C local-run-host -f "$S/host_key"
  ssh-keygen -q -t ed25519 -N '' -C local-run-client -f "$S/client_key"
  # The check's commands get the server's own settings, and nothing else runs.
  check="/usr/sbin/sshd -T -f $S/sshd_config"
  printf 'command="%s",no-pty,no-agent-forwarding,no-X11-forwarding %s\n' "$check" "$(cat "$S/client_key.pub")" \
    >"$S/authorized_keys"
  cat >"$S/sshd_config" <<CONF
Port 53422
ListenAddress 127.0.0.1
HostKey $S/host_key
PidFile $S/sshd.pid
AuthorizedKeysFile $S/authorized_keys
AllowUsers root
PermitRootLogin forced-commands-only
ForceCommand $check
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitTTY no
X11Forwarding no
AllowAgentForwarding no
AllowStreamLocalForwarding no
AllowTcpForwarding remote
GatewayPorts clientspecified
LogLevel ERROR
CONF
  /usr/sbin/sshd -D -e -f "$S/sshd_config" 2>>"$STATE/sshd.log" &
  SSHD_PID=$!
  python3 -c 'import json, sys; print(json.dumps({"user": "root", "value": open(sys.argv[1]).read(),
    "stype": "PRIVATE_KEY", "server_ip": "127.0.0.1", "server_port": 53422}))' "$S/client_key" >"$STATE/ssh-item.json"
  chmod 0600 "$STATE/ssh-item.json"
  # The one who started the run may use it.
  [ -z "${SUDO_UID:-}" ] || chown "$SUDO_UID:${SUDO_GID:-}" "$STATE/ssh-item.json"
  sshd_up() { (exec 3<>/dev/tcp/127.0.0.1/53422) 2>/dev/null; }
  ready "the sample SSH server" "$SSHD_PID" "$STATE/sshd.log" sshd_up
fi

# shellcheck source=sample_box.sh
source "$HERE/sample_box.sh"
samples_up() { grep -q ready "$ROOT/fake/notes.out" && grep -q ready "$ROOT/fake/chat.out"; } 2>/dev/null
ready "the sample applications" "$PLATFORM_PID" "$ROOT/fake/notes.out" samples_up

(cd "$STATE/work" && exec env PORTFERRY_HOST_ALIAS="${PORTFERRY_HOST_ALIAS:-127.0.0.1}" \
  TOVRILE_BOX_DOMAIN="${TOVRILE_BOX_DOMAIN:-sample-box.example}" \
  PORTFERRY_STORE_URL="${PORTFERRY_STORE_URL:-$(cat "$ROOT/fake/store-url")}" \
  PORTFERRY_STORE_CA_FILE="${PORTFERRY_STORE_CA_FILE:-$ROOT/fake/store-ca.crt}" "$PF_BIN" "$@") &
PF_PID=$!
status=0
while :; do
  wait "$PF_PID" && status=0 || status=$?
  kill -0 "$PF_PID" 2>/dev/null || break
done
exit "$status"

# The control routes against real peers: an OpenSSH server in the test's
# network namespace (saved over POST /ssh, then used by a rule that exports
# on it), the sshd check reading the namespace's own /etc/ssh/sshd_config,
# list preferences, and probes of open, refused and silent targets.

SSHD_PORT=2222
S=$T/sshd
mkdir -p "$S" /run/sshd
ssh-keygen -q -t ed25519 -N '' -C host -f "$S/host_key"
ssh-keygen -q -t ed25519 -N '' -C client -f "$S/client_key"
cp "$S/client_key.pub" "$S/authorized_keys"
cat >"$S/sshd_config" <<EOF
Port $SSHD_PORT
ListenAddress 127.0.0.1
HostKey $S/host_key
PidFile $S/sshd.pid
AuthorizedKeysFile $S/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding yes
GatewayPorts clientspecified
LogLevel ERROR
EOF
/usr/sbin/sshd -D -e -f "$S/sshd_config" 2>>"$T/sshd.log" &
ECHO_PIDS+=($!)
# The configuration the check reads: the namespace's own.
printf 'AllowTcpForwarding yes\nGatewayPorts clientspecified\n' >"$S/etc_sshd_config"
mount --bind "$S/etc_sshd_config" /etc/ssh/sshd_config
mkdir -p "$S/empty.d" && mount --bind "$S/empty.d" /etc/ssh/sshd_config.d
wait_for "sshd to listen" port_open "$SSHD_PORT"

ssh_item() { # PORT: the stored-server body with the client key
  python3 -c 'import json, sys; print(json.dumps({"user_id": "u1", "user": "root", "value": open(sys.argv[1]).read(),
    "stype": "PRIVATE_KEY", "server_ip": "127.0.0.1", "server_port": int(sys.argv[2])}))' "$S/client_key" "$1"
}
py() { python3 -c 'import json, sys; d = json.loads(sys.stdin.read()); print(eval(sys.argv[1]))' "$1" <<<"$BODY"; }

start_echo 19100 echo
start_pf PORTFERRY_OUTBOUND_NAME=localhost

case_ "save a stored server after the sshd check"
http POST /ssh --data-binary "$(ssh_item $SSHD_PORT)"
expect_eq "save status" "$CODE" 200
expect_eq "save body" "$BODY" ""
http GET /ssh
expect_eq "listed" "$(py '[(i["id"], i["user"], i["value"], i["user_id"], i["server_port"]) for i in d]')" \
  "[(1, 'root', '', '', $SSHD_PORT)]"
expect_not_contains "no key in the list" "$BODY" "PRIVATE KEY"
http GET /lookup_exports -H 'X-Nd-User-Id: u1'
expect_eq "offered as an export" "$(py 'd["ssh_items"]')" "[{'value': '1', 'label': 'root-127.0.0.1-$SSHD_PORT'}]"

case_ "a rule exporting on the stored server carries traffic"
http POST /forward --data-binary \
  '{"protocol":"tcp","lan_export":{"net_type":"SSH","addr":"1","port":18022},"target_ingress":{"net_type":"INTERFACE","addr":"127.0.0.1","port":19100}}'
expect_eq "create" "$CODE" 201
wait_rule_status SSH 1 18022 running
expect_eq "through the server's remote listener" "$(talk 18022 over-ssh)" "echo:over-ssh"
expect_eq "again" "$(talk 18022 second)" "echo:second"

case_ "a server whose sshd forbids forwarding is refused"
printf 'AllowTcpForwarding no\nGatewayPorts clientspecified\n' >"$S/etc_sshd_config"
http POST /ssh --data-binary "$(ssh_item $SSHD_PORT)"
expect_eq "status" "$CODE" 422
expect_eq "type" "$(header Content-Type)" "application/json"
expect_eq "code and missing item" "$(py '(d["code"], d["details"]["missing_items"][0]["key"])')" \
  "('SSHD_CONFIG_INVALID', 'AllowTcpForwarding')"
http POST /ssh --data-binary "$(ssh_item 1)"
expect_eq "closed port" "$CODE" 502
expect_eq "closed port code" "$(py '(d["code"], "details" in d)')" "('SSH_CONNECTION_FAILED', False)"
http GET /ssh
expect_eq "still one server" "$(py 'len(d)')" 1
expect_not_contains "no key in the log" "$(cat "$PF_LOG")" "PRIVATE KEY"

case_ "remove the stored server"
http DELETE /ssh/1
expect_eq "remove" "$CODE" 200
http GET /ssh
expect_eq "empty" "$BODY" "[]"

case_ "list preference"
http PUT /forward/preferences/sort -H 'X-Nd-User-Id: u1' --data-binary '{"sort_field":"Comment","sort_order":"ASC"}'
expect_eq "saved" "$(py '(d["id"], d["sort_field"], d["sort_order"])')" "(1, 'comment', 'asc')"
http GET /forward/preferences/sort -H 'X-Nd-User-Id: u1'
expect_eq "read back" "$(py '(d["id"], d["sort_field"], d["sort_order"])')" "(1, 'comment', 'asc')"

case_ "probes"
rule_to() { printf '{"protocol":"tcp","lan_export":{"net_type":"DOMAIN"},"target_ingress":{"net_type":"%s","addr":%s,"port":%s}}' "$@"; }
http POST /dial_target --data-binary "$(rule_to INTERFACE '"127.0.0.1"' 19100)"
expect_eq "open target" "$CODE/$(header Content-Type)" "200/application/json"
http POST /dial_target --data-binary "$(rule_to NODREL '"{\"nodrel\":\"peer\",\"ip\":\"127.0.0.1\",\"port\":19100}"' 0)"
expect_eq "through the platform's relay" "$CODE" 200
http GET /forward/connectivity/tcp/127.0.0.1/19100
expect_eq "latency" "$CODE" 200
expect_eq "whole milliseconds" "$(printf '%s' "$BODY" | tr -d 0-9)" ""
# A target whose SYNs are dropped: the 3 s limit answers.
nft add table inet pfe2e && nft add chain inet pfe2e out '{ type filter hook output priority 0; }' &&
  nft add rule inet pfe2e out ip daddr 10.77.0.2 drop
ip route add 10.77.0.0/24 dev lo
http POST /dial_target --data-binary "$(rule_to INTERFACE '"10.77.0.2"' 80)"
expect_eq "silent target" "$CODE $BODY" '500 {"err":"dial tcp 10.77.0.2:80: i/o timeout"}'
http GET /forward/connectivity/tcp/10.77.0.2/80
expect_eq "silent latency" "$CODE $BODY" "500 failed to connect to 10.77.0.2:80: dial tcp 10.77.0.2:80: i/o timeout"

stop_pf
umount /etc/ssh/sshd_config.d /etc/ssh/sshd_config

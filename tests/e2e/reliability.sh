# Hostile and unlucky inputs against the real binary: odd rule files at the
# start, bad and oversized bodies, a full, inode-less or read-only disk,
# sessions left half open.

RULES=/jvkapp/var/forward.json
DB=$T/db
mkdir -p "$DB"
start_echo 9001 A

# A small file system of its own at /jvkapp/var (the database stays apart).
small_var() { # tmpfs options
  mount -t tmpfs -o "$1" tmpfs /jvkapp/var
}
fill_var() { dd if=/dev/zero of=/jvkapp/var/fill bs=4k >/dev/null 2>&1 || true; }
fill_inodes() {
  mkdir -p /jvkapp/var/many
  for i in $(seq 1 5000); do : 2>/dev/null >"/jvkapp/var/many/$i" || break; done
}

NOT_SAVED="the change is in effect until restart but could not be saved: "

case_ "a number out of range in the rule file"
printf '[{"protocol":"tcp","lan_export":{"net_type":"WILDCARD_ADDR","addr":"","port":1e400},"target_ingress":{"net_type":"INTERFACE","addr":"127.0.0.1","port":9001}}]\n' >"$RULES"
before=$(cat "$RULES")
: >"$PF_LOG"
start_pf -- -dbpath "$DB"
# Reported as a load failure (here the legacy layouts' interface lookup
# speaks first, as the loader's order has it); the process lives.
expect_contains "load failure logged" "$(cat "$PF_LOG")" "failed to load forward config"
http GET /forward
expect_eq "the API serves" "$CODE" 200
stop_pf
expect_eq "exit" "$PF_STATUS" 0
expect_eq "file kept" "$(cat "$RULES")" "$before"

case_ "a record without a target, stale temporary files"
good='{"protocol":"tcp","lan_export":{"net_type":"WILDCARD_ADDR","addr":"","port":8101},"target_ingress":{"net_type":"INTERFACE","addr":"127.0.0.1","port":9001},"created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"}'
bad='{"protocol":"tcp","lan_export":{"net_type":"WILDCARD_ADDR","addr":"","port":8102},"target_ingress":null}'
printf '[%s,%s]\n' "$good" "$bad" >"$RULES"
for i in 1 2 3; do echo '[' >"/jvkapp/var/.forward.json.tmp-9-$i-ab"; done
: >"$PF_LOG"
start_pf -- -dbpath "$DB"
wait_rule_status WILDCARD_ADDR '' 8101 running
expect_eq "the good rule runs" "$(talk 8101 ping)" "A:ping"
expect_contains "the bad one is reported" "$(cat "$PF_LOG")" "undecodable forward record kept in the rule file"
expect_eq "temporary files removed" "$(find /jvkapp/var -maxdepth 1 -name '.forward.json.tmp-*' | wc -l)" 0
http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8103 9001)"
expect_eq "a change" "$CODE" 201
expect_contains "the bad record stays in the file" "$(cat "$RULES")" '"port":8102},"target_ingress":null}'
stop_pf
rm -f "$RULES"

case_ "a FIFO at the rule path"
mkfifo "$RULES"
: >"$PF_LOG"
start_pf -- -dbpath "$DB"
expect_contains "reported" "$(cat "$PF_LOG")" "is not a regular file"
expect_eq "still a FIFO" "$(stat -c %F "$RULES")" "fifo"
stop_pf
rm -f "$RULES"

case_ "bodies the API refuses"
: >"$PF_LOG"
start_pf -- -dbpath "$DB"
no_target='{"protocol":"tcp","lan_export":{"net_type":"WILDCARD_ADDR","addr":"","port":8110}'
while IFS='|' read -r what body code want; do
  [ -z "$what" ] && continue
  http POST /forward -d "$body"
  expect_eq "$what: status" "$CODE" "$code"
  expect_contains "$what: text" "$BODY" "$want"
done <<EOF
no target|$no_target}|400|illegal target
null target|$no_target,"target_ingress":null}|400|illegal target
empty target net type|$no_target,"target_ingress":{"net_type":"","addr":"h","port":1}}|400|illegal target
range of three|{"protocol":"tcp","is_range":true,"range_port":[8111,8112,8113],"lan_export":{"net_type":"WILDCARD_ADDR","addr":"","port":8111},"target_ingress":{"net_type":"INTERFACE","addr":"127.0.0.1","port":9001}}|400|illegal port range
first above last|{"protocol":"tcp","is_range":true,"range_port":[8115,8111],"lan_export":{"net_type":"WILDCARD_ADDR","addr":"","port":8111},"target_ingress":{"net_type":"INTERFACE","addr":"127.0.0.1","port":9001}}|400|illegal port range
number out of range|{"protocol":"tcp","lan_export":{"net_type":"WILDCARD_ADDR","addr":"","port":1e400}}|400|invalid request body
EOF
http POST /forward -d "$(printf '%0.s[' $(seq 1 5000))"
expect_eq "deep nesting" "$CODE" 400
head -c $((2 << 20)) /dev/zero | tr '\0' 'x' >"$T/big"
http POST /forward --data-binary @"$T/big"
expect_eq "a body past 1 MiB" "$CODE" 413
comment=$(head -c 5000 /dev/zero | tr '\0' 'c')
http POST /forward -d "{\"comment\":\"$comment\",${no_target:1},\"target_ingress\":{\"net_type\":\"INTERFACE\",\"addr\":\"127.0.0.1\",\"port\":9001}}"
expect_eq "a comment past 4 KiB" "$CODE" 400
expect_contains "its text" "$BODY" "comment is longer than 4096 bytes"
http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8116 9001)"
http PATCH "/forward/tcp/8116?net_type=WILDCARD_ADDR" -d '{"protocol":"tcp","is_range":true,"range_port":[9000,8000],"lan_export":{"net_type":"WILDCARD_ADDR","addr":"","port":8116},"target_ingress":{"net_type":"INTERFACE","addr":"127.0.0.1","port":9001}}'
expect_eq "an update to a bad range" "$CODE" 400
expect_eq "the rule is unchanged" "$(talk 8116 ping)" "A:ping"
longest=$(awk '{ if (length($0) > m) m = length($0) } END { print m }' "$PF_LOG")
expect_eq "log lines stay short ($longest bytes at most)" "$([ "$longest" -lt 8192 ] && echo yes)" yes
expect_not_contains "no rule was stored" "$(cat "$RULES")" '"port":8110'
for req in 'GET /generate_204 HTTP/1.1\r\n\r\n' 'GET /generate_204 HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n'; do
  exec 3<>/dev/tcp/127.0.0.1/53443
  # shellcheck disable=SC2059
  printf "$req" >&3
  read -r -t 30 line <&3 || line=
  exec 3>&- 3<&-
  expect_eq "Host fields: $req" "${line%$'\r'}" "HTTP/1.1 400 Bad Request"
done
stop_pf
rm -f "$RULES"

case_ "saves that fail"
for fs in full inodes readonly; do
  small_var "size=512k,nr_inodes=64"
  : >"$PF_LOG"
  start_pf -- -dbpath "$DB"
  http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8120 9001)"
  expect_eq "$fs: before" "$CODE" 201
  saved=$(cat "$RULES")
  case $fs in
  full) fill_var ;;
  inodes) fill_inodes ;;
  readonly) mount -o remount,ro /jvkapp/var ;;
  esac
  http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8121 9001)"
  expect_eq "$fs: create" "$CODE" 500
  expect_contains "$fs: create text" "$BODY" "$NOT_SAVED"
  wait_rule_status WILDCARD_ADDR '' 8121 running
  expect_eq "$fs: the new rule runs until restart" "$(talk 8121 ping)" "A:ping"
  http DELETE "/forward/tcp/8120?net_type=WILDCARD_ADDR"
  expect_eq "$fs: delete" "$CODE" 500
  expect_contains "$fs: delete text" "$BODY" "$NOT_SAVED"
  http PATCH "/forward/tcp/8121?net_type=WILDCARD_ADDR" -d "$(rule tcp WILDCARD_ADDR '' 8121 9001 false)"
  expect_eq "$fs: update" "$CODE" 500
  expect_contains "$fs: update text" "$BODY" "$NOT_SAVED"
  expect_eq "$fs: the file as it was" "$(cat "$RULES")" "$saved"
  case $fs in
  full) rm -f /jvkapp/var/fill ;;
  inodes) rm -rf /jvkapp/var/many ;;
  readonly) mount -o remount,rw /jvkapp/var ;;
  esac
  http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8122 9001)"
  expect_eq "$fs: space again" "$CODE" 201
  r=$(cat "$RULES")
  expect_not_contains "$fs: the next save writes the whole state (delete)" "$r" '"port":8120}'
  expect_contains "$fs: the next save writes the whole state (update)" "$r" '"enabled":false'
  expect_contains "$fs: the next save writes the whole state (create)" "$r" '"port":8122}'
  stop_pf
  umount /jvkapp/var
done

case_ "a backup that fails at start"
small_var "size=256k"
# Records without times: loading rewrites the file after a copy.
printf '[{"protocol":"tcp","lan_export":{"net_type":"WILDCARD_ADDR","addr":"","port":8130},"target_ingress":{"net_type":"INTERFACE","addr":"127.0.0.1","port":9001}}]\n' >"$RULES"
legacy=$(cat "$RULES")
fill_var
: >"$PF_LOG"
start_pf -- -dbpath "$DB"
expect_contains "reported" "$(cat "$PF_LOG")" "write backup file failed"
expect_eq "the rule runs" "$(talk 8130 ping)" "A:ping"
expect_eq "no empty backup" "$(find /jvkapp/var/forward-backups -type f 2>/dev/null | wc -l)" 0
expect_eq "the file as it was" "$(cat "$RULES")" "$legacy"
rm -f /jvkapp/var/fill
http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8131 9001)"
expect_eq "a change once there is space" "$CODE" 201
expect_eq "the backup comes first" "$(cat /jvkapp/var/forward-backups/*-v3-timestamp-migration.json)" "$legacy"
expect_contains "then the whole state" "$(cat "$RULES")" '"port":8130}'
stop_pf
umount /jvkapp/var

case_ "sessions whose one side has ended"
# A target that says bye, ends its sending side and then neither reads nor
# closes; clients that read the bye and never close either.
python3 - <<'PY' &
import socket, time
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 9005))
srv.listen(512)
held = []
while True:
    c, _ = srv.accept()
    # A readiness probe hangs up at once; its reset must not end the target.
    try:
        c.sendall(b"bye\n")
        c.shutdown(socket.SHUT_WR)
    except OSError:
        c.close()
        continue
    held.append(c)
PY
TARGET_PID=$!
ECHO_PIDS+=("$TARGET_PID")
wait_for "the half-closing target to listen" port_open 9005
# The limit must outlast the clients' start however loaded the machine; the
# count below is taken only while every client still holds its bye.
start_pf PORTFERRY_HALF_CLOSE_IDLE_MS=8000 -- -dbpath "$DB"
http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8140 9005)"
wait_rule_status WILDCARD_ADDR '' 8140 running
fds_before=$(ls /proc/"$PF_PID"/fd | wc -l)
python3 - 8140 50 >"$T/clients.out" <<'PY' &
import socket, sys, time
# All connect first, so their sessions start together.
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(int(sys.argv[2]))]
for s in held:
    while s.recv(4096):
        pass
print("clients ready", flush=True)
time.sleep(600)
PY
CLIENTS_PID=$!
wait_for "the clients to read their byes" file_has "$T/clients.out" "clients ready"
during=$(ls /proc/"$PF_PID"/fd | wc -l)
expect_eq "the sessions were open: $fds_before descriptors before, $during with the clients" \
  "$([ "$during" -ge $((fds_before + 50)) ] && echo yes)" yes
# Each I/O thread's splicer keeps one epoll descriptor from its first
# session on.
allowed=$((fds_before + 2 + $(nproc)))
fds_back() { [ "$(ls /proc/"$PF_PID"/fd | wc -l)" -le "$allowed" ]; }
wait_for "sessions to end after the idle limit: $fds_before descriptors before, $(ls /proc/"$PF_PID"/fd | wc -l) now" fds_back && pass
kill "$CLIENTS_PID" 2>/dev/null || true
stop_pf

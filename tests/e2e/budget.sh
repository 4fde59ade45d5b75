# Floods at low descriptor limits (prlimit) and slow readers: the control
# API keeps serving real requests, other rules keep forwarding, and memory
# stays bounded. Each case prints its figures (descriptors, RSS in MiB, the
# API's answers) for the record.

DB=$T/db
mkdir -p "$DB"
start_echo 9001 A

fds() { ls /proc/"$PF_PID"/fd | wc -l; }
rss_mb() { awk '/^VmRSS:/ { print int($2 / 1024) }' /proc/"$PF_PID"/status; }
figures() { echo "figures [$E2E_CASE] $*"; }

# wait_until WHAT COMMAND...: polls the command until it succeeds (60 s).
wait_until() {
  local what=$1
  shift
  for _ in $(seq 1 600); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  fail "never: $what"
  return 1
}

logged() { grep -q -- "$1" "$PF_LOG"; }
file_has() { grep -q -- "$2" "$1" 2>/dev/null; }
fds_at_least() { [ "$(fds)" -ge "$1" ]; }
fds_at_most() { [ "$(fds)" -le "$1" ]; }

# The forwarders' share, from the start line.
budget_share() { sed -n 's/.*descriptor budget.*"forwarders": *\([0-9]*\).*/\1/p' "$PF_LOG" | tail -n1; }

MCP_HDRS=(-H "Accept: application/json" -H "Content-Type: application/json")
MCP_INIT='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"0"}}}'

# holders PORT N OUT: N clients that connect to PORT, hold their connections
# silently and print "ready" once all are connected.
holders() {
  python3 - "$1" "$2" >"$3" 2>&1 <<'PY' &
import socket, sys, time
held = []
for _ in range(int(sys.argv[2])):
    held.append(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30))
print("ready", flush=True)
time.sleep(600)
PY
  HOLDERS_PID=$!
}

case_ "a TCP flood leaves the API usable"
# A target that accepts and never answers nor closes.
python3 - <<'PY' &
import socket
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 9006))
srv.listen(4096)
held = []
while True:
    held.append(srv.accept()[0])
PY
ECHO_PIDS+=($!)
for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/9006) 2>/dev/null && break; sleep 0.05; done
PF_WRAP=(prlimit --nofile=1024:1024)
: >"$PF_LOG"
start_pf -- -dbpath "$DB"
share=$(budget_share)
expect_eq "the budget is logged" "$([ -n "$share" ] && [ "$share" -gt 500 ] && echo yes)" yes
http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8150 9006)"
expect_eq "create" "$CODE" 201
wait_rule_status WILDCARD_ADDR '' 8150 running
fds0=$(fds) rss0=$(rss_mb)
holders 8150 700 "$T/holders.out"
wait_until "700 clients connected" file_has "$T/holders.out" ready
wait_until "the forwarder paused its accepts" logged "descriptors short, tcp accepts paused"
fds1=$(fds) rss1=$(rss_mb)
answers=
for req in "GET /forward" "GET /forward/tcp/8150?net_type=WILDCARD_ADDR"; do
  http ${req% *} "${req#* }"
  answers+="$req $CODE; "
  expect_eq "$req under the flood" "$CODE" 200
done
http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8151 9001)"
answers+="POST $CODE; "
expect_eq "create under the flood" "$CODE" 201
http PATCH "/forward/tcp/8151?net_type=WILDCARD_ADDR" -d "$(rule tcp WILDCARD_ADDR '' 8151 9001 false)"
answers+="PATCH $CODE; "
expect_eq "update under the flood" "$CODE" 200
http POST /mcp "${MCP_HDRS[@]}" -H "X-Nd-User-Id: owner" -d "$MCP_INIT"
answers+="MCP initialize $CODE; "
expect_eq "MCP under the flood" "$CODE" 200
http DELETE "/forward/tcp/8150?net_type=WILDCARD_ADDR"
answers+="DELETE $CODE"
expect_eq "the owner deletes the flooded rule" "$CODE" 204
wait_until "the rule's sessions ended with it" fds_at_most $((fds0 + 20))
fds2=$(fds)
kill "$HOLDERS_PID" 2>/dev/null || true
wait "$HOLDERS_PID" 2>/dev/null || true
figures "limit 1024, share $share; descriptors $fds0 before, $fds1 with 700 clients, $fds2 after the delete;" \
  "RSS $rss0 -> $rss1 MiB; answers: $answers"

# Again, and the clients leave this time: the API answers at once.
http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8150 9006)"
expect_eq "create again" "$CODE" 201
wait_rule_status WILDCARD_ADDR '' 8150 running
holders 8150 700 "$T/holders.out"
wait_until "700 clients connected again" file_has "$T/holders.out" ready
wait_until "the budget taken" fds_at_least $((fds0 + share - 60))
fds3=$(fds)
kill "$HOLDERS_PID" 2>/dev/null || true
wait "$HOLDERS_PID" 2>/dev/null || true
http GET /forward
expect_eq "the API at once after the clients left" "$CODE" 200
figures "second flood: $fds3 descriptors; GET /forward right after the clients left: $CODE"
stop_pf
PF_WRAP=()

case_ "a UDP flood beside a TCP rule"
python3 - <<'PY' &
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 9007))
while True:
    s.recv(65536)
PY
ECHO_PIDS+=($!)
PF_WRAP=(prlimit --nofile=512:512)
: >"$PF_LOG"
start_pf -- -dbpath "$DB"
share=$(budget_share)
http POST /forward -d "$(rule tcp WILDCARD_ADDR '' 8160 9001)"
expect_eq "tcp rule" "$CODE" 201
for p in 8161 8162 8163; do
  http POST /forward -d "$(rule udp WILDCARD_ADDR '' $p 9007)"
  expect_eq "udp rule $p" "$CODE" 201
  wait_rule_status WILDCARD_ADDR '' $p running
done
wait_rule_status WILDCARD_ADDR '' 8160 running
expect_eq "tcp before" "$(talk 8160 ping)" "A:ping"
fds0=$(fds) rss0=$(rss_mb)
# sources PORT N OUT: N source ports that send one datagram each to PORT and
# stay open.
sources() {
  python3 - "$1" "$2" >"$3" 2>&1 <<'PY' &
import socket, sys, time
held = []
for _ in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(b"x", ("127.0.0.1", int(sys.argv[1])))
    held.append(s)
print("ready", flush=True)
time.sleep(600)
PY
  SOURCES_PIDS+=($!)
}
SOURCES_PIDS=()
sources 8161 700 "$T/src1.out"
wait_until "700 sources sent" file_has "$T/src1.out" ready
wait_until "the flooded rule holds its half" fds_at_least $((fds0 + share / 2 - 20))
fds1=$(fds)
expect_eq "one rule holds at most half the share ($fds1 descriptors, share $share)" \
  "$([ "$fds1" -le $((fds0 + share / 2 + 8)) ] && echo yes)" yes
expect_eq "tcp beside one flooded udp rule" "$(talk 8160 ping)" "A:ping"
http GET /forward
expect_eq "the API beside one flood" "$CODE" 200
# Two more flooded rules: the budget runs out and datagrams are dropped.
sources 8162 700 "$T/src2.out"
sources 8163 700 "$T/src3.out"
wait_until "more sources sent" file_has "$T/src3.out" ready
wait_until "drops logged" logged "descriptors short, udp datagrams that need a new route dropped"
fds2=$(fds)
drop_lines=$(grep -c "udp datagrams that need a new route dropped" "$PF_LOG")
expect_eq "drops logged once a minute per rule, not per datagram ($drop_lines lines)" \
  "$([ "$drop_lines" -le 3 ] && echo yes)" yes
expect_eq "no dial failure per datagram" "$(grep -c 'failed to dial udp target' "$PF_LOG")" 0
expect_eq "descriptors stay below the limit ($fds2)" "$([ "$fds2" -lt 500 ] && echo yes)" yes
http GET /forward
code_list=$CODE
expect_eq "the API with the budget spent" "$CODE" 200
http DELETE "/forward/udp/8162?net_type=WILDCARD_ADDR"
expect_eq "delete a flooded udp rule" "$CODE" 204
http DELETE "/forward/udp/8163?net_type=WILDCARD_ADDR"
expect_eq "delete another" "$CODE" 204
wait_until "tcp forwards again once the routes are gone" eval '[ "$(talk 8160 ping)" == "A:ping" ]'
rss1=$(rss_mb)
for p in "${SOURCES_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
figures "limit 512, share $share; descriptors $fds0 before, $fds1 with one flooded rule, $fds2 with three;" \
  "RSS $rss0 -> $rss1 MiB; GET /forward $code_list with the budget spent; $drop_lines drop lines"
stop_pf
PF_WRAP=()

case_ "slow readers of a large file and of a package"
head -c $((16 << 20)) /dev/urandom >"$T/work/static/big.bin"
private_package_folder
TOK=BBBBBBBBBBBBBBBBBBBBBBBB
cp "$T/work/static/big.bin" "$T/xvd/$TOK.xvd"
chmod 0600 "$T/xvd/$TOK.xvd"
: >"$PF_LOG"
start_pf -- -dbpath "$DB"
# slow_readers PATH N OUT: N clients with small receive buffers that ask for
# PATH, read the first bytes of the answer and then stop reading.
slow_readers() {
  python3 - "$1" "$2" >"$3" 2>&1 <<'PY' &
import socket, sys, time
held = []
for _ in range(int(sys.argv[2])):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", 53443))
    s.sendall(b"GET " + sys.argv[1].encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    held.append(s)
for s in held:
    s.settimeout(60)
    assert s.recv(16).startswith(b"HTTP/1.1 200")
print("ready", flush=True)
time.sleep(600)
PY
  READERS_PID=$!
}
for path in /big.bin "/forward/autogen-xvd/$TOK.xvd"; do
  rss0=$(rss_mb) fds0=$(fds)
  slow_readers "$path" 40 "$T/readers.out"
  wait_until "40 readers of $path served" file_has "$T/readers.out" ready
  rss1=$(rss_mb) fds1=$(fds)
  expect_eq "RSS bounded with 40 slow readers of $path ($rss0 -> $rss1 MiB)" \
    "$([ $((rss1 - rss0)) -lt 160 ] && echo yes)" yes
  http GET /forward
  expect_eq "the API beside them" "$CODE" 200
  http GET "$path" -r 10000000-10000099
  expect_eq "a range of 100 bytes" "$CODE $(stat -c %s "$T/body")" "206 100"
  cmp -s "$T/body" <(tail -c +10000001 "$T/work/static/big.bin" | head -c 100) && pass || fail "range bytes differ"
  kill "$READERS_PID" 2>/dev/null || true
  wait "$READERS_PID" 2>/dev/null || true
  figures "$path: RSS $rss0 -> $rss1 MiB, descriptors $fds0 -> $fds1 with 40 slow readers; GET /forward 200"
done
curl -s -o "$T/whole" "$API/big.bin"
cmp -s "$T/whole" "$T/work/static/big.bin" && pass || fail "a reader that reads gets the whole file"
stop_pf

case_ "range requests of thousands of small spans"
head -c $((1 << 20)) /dev/urandom >"$T/work/static/one.bin"
: >"$PF_LOG"
start_pf -- -dbpath "$DB"
rss0=$(rss_mb)
# 24 clients at once, each with 70,000 one-byte spans that touch (some 870 KB
# of header); then spans apart, past the bound of parts; then 200 parts,
# read back with Python's email parser.
python3 - "$T/work/static/one.bin" >"$T/ranges.out" 2>&1 <<'PY'
import email.parser, email.policy, socket, sys, threading
data = open(sys.argv[1], "rb").read()
def get(spans):
    s = socket.create_connection(("127.0.0.1", 53443), timeout=120)
    head = "GET /one.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=%s\r\nConnection: close\r\n\r\n"
    s.sendall((head % ", ".join("%d-%d" % sp for sp in spans)).encode())
    got = bytearray()
    while chunk := s.recv(1 << 16):
        got += chunk
    s.close()
    head, _, body = bytes(got).partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    fields = {k.lower(): v for k, _, v in (line.partition(": ") for line in lines[1:])}
    return int(lines[0].split()[1]), fields, body
results = []
threads = [threading.Thread(target=lambda: results.append(get([(i, i) for i in range(70000)]))) for _ in range(24)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("touching", sum(st == 206 and f.get("content-range") == "bytes 0-69999/1048576" and b == data[:70000]
                      for st, f, b in results))
st, f, b = get([(2 * i, 2 * i) for i in range(201)])
print("apart", st, b == data)
spans = [(7 * i, 7 * i + 2) for i in range(200)]
st, f, b = get(spans)
msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
    b"Content-Type: " + f["content-type"].encode() + b"\r\n\r\n" + b)
parts = [(p["Content-Range"], p.get_content()) for p in msg.iter_parts()]
print("parts", st, len(parts), parts == [("bytes %d-%d/1048576" % sp, data[sp[0]:sp[1] + 1]) for sp in spans],
      int(f["content-length"]) == len(b))
PY
out=$(cat "$T/ranges.out")
peak=$(awk '/^VmHWM:/ { print int($2 / 1024) }' /proc/"$PF_PID"/status)
expect_contains "24 answers of the 70,000 touching spans merged" "$out" "touching 24"
expect_contains "201 spans apart: the whole file" "$out" "apart 200 True"
expect_contains "200 parts read back" "$out" "parts 206 200 True True"
# Generous: the sanitizers' builds keep freed memory a while and shadow what
# is held (some 100 MiB here with ASan, 21 in a Release build). Each answer
# held all its parts before: 450 MiB at the peak in a Release build.
expect_eq "RSS peak bounded ($rss0 -> $peak MiB)" "$([ $((peak - rss0)) -lt 300 ] && echo yes)" yes
figures "$(echo "$out" | tr '\n' ';') RSS $rss0 MiB, peak $peak MiB, after $(rss_mb) MiB"
stop_pf

case_ "one client's 6,000 MCP sessions beside another's live one"
: >"$PF_LOG"
start_pf -- -dbpath "$DB"
python3 - >"$T/mcp.out" 2>&1 <<'PY'
import http.client, json
INIT = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "0"}}})
PING = json.dumps({"jsonrpc": "2.0", "id": 2, "method": "ping"})
H = {"Accept": "application/json", "Content-Type": "application/json"}
def post(c, body, **h):
    c.request("POST", "/mcp", body, {**H, **h})
    r = c.getresponse()
    r.read()
    return r.status, r.getheader("Mcp-Session-Id")
c = http.client.HTTPConnection("127.0.0.1", 53443, timeout=60)
st, alice = post(c, INIT, **{"X-Nd-User-Id": "alice"})
print("alice", st, post(c, PING, **{"X-Nd-User-Id": "alice", "Mcp-Session-Id": alice})[0])
first = None
for i in range(6000):
    st, sid = post(c, INIT, **{"X-Nd-User-Id": "mallory"})
    assert st == 200, st
    first = first or sid
print("alice after", post(c, PING, **{"X-Nd-User-Id": "alice", "Mcp-Session-Id": alice})[0])
print("mallory first", post(c, PING, **{"X-Nd-User-Id": "mallory", "Mcp-Session-Id": first})[0])
print("mallory last", post(c, PING, **{"X-Nd-User-Id": "mallory", "Mcp-Session-Id": sid})[0])
PY
out=$(cat "$T/mcp.out")
expect_contains "alice's session before" "$out" "alice 200 200"
expect_contains "alice's session after 6,000 of another's" "$out" "alice after 200"
expect_contains "the flooder loses its own oldest" "$out" "mallory first 404"
expect_contains "the flooder's newest lives" "$out" "mallory last 200"
figures "$(echo "$out" | tr '\n' ';') RSS $(rss_mb) MiB, descriptors $(fds)"
stop_pf

# Generated packages end to end: the forward-proxy setup against the fake
# platform, whose package manager fetches each package from portferry while
# the install call waits, and the HTTPS store stand-in; the package folder,
# the download route and its ranges. Real readers check the bytes.

FAKE=/jvkapp/fake
XVD=/tmp/portferry-autogen-xvd

private_package_folder
start_store

store_requests() { ls "$STORE/requests" 2>/dev/null | wc -l; }
folder_files() { find "$T/xvd" -mindepth 1 | wc -l; }

# py EXPR: evaluates EXPR with d = the last body as JSON.
py() { python3 -c 'import json, sys; d = json.loads(sys.stdin.read()); print(eval(sys.argv[1]))' "$1" <<<"$BODY"; }

# A small PNG and a GIF made with Python's zlib.
python3 - "$T" <<'PYEOF'
import struct, sys, zlib
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
raw = b"".join(b"\0" + b"\x20\x40\x60\xff" * 4 for _ in range(4))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 6, 0, 0, 0)) + \
      chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(sys.argv[1] + "/icon.png", "wb").write(png)
open(sys.argv[1] + "/cut.png", "wb").write(png[:-12])
open(sys.argv[1] + "/icon.webp", "wb").write(b"RIFF\x1a\0\0\0WEBPVP8 " + b"\x01" * 18)
open(sys.argv[1] + "/icon.txt", "w").write("not a picture\n")
PYEOF

start_pf PORTFERRY_STORE_URL="https://127.0.0.1:$STORE_PORT" PORTFERRY_STORE_CA_FILE="$T/ca.crt" \
  PORTFERRY_STORE_TIMEOUT_MS=2000

case_ "setup: installed from our own download, then the mobile build"
http POST /forward/setup_xvd -H 'X-Nd-User-Id: user-7' -F 'subdomain= web ' -F 'name= My App ' \
  -F 'upstream=HTTP://10.0.0.5:8080/a"b' -F skip_auth=TRUE -F "icon=@$T/icon.png;filename=whatever.bin"
expect_eq "status" "$CODE" 200
expect_eq "content type" "$(header Content-Type)" "application/json"
ID=$(py 'd["package_id"]')
expect_eq "answer" "$(py '(d["subdomain"], d["upstream"], len(d["package_id"]), d["package_id"][:17])')" \
  "('web', 'HTTP://10.0.0.5:8080/a\"b', 29, 'autogen.forward.h')"
expect_eq "installed once" "$(cat "$FAKE/installed/order")" "$ID web My App"
PKG=$FAKE/installed/$ID.xvd
expect_contains "unzip -t" "$(unzip -t "$PKG" 2>&1)" "No errors detected"
python3 - "$PKG" "$ID" "$STORE/requests/0000.json" >"$T/check.out" 2>&1 <<'PYEOF'
import base64, json, sys, yaml, zipfile, struct, zlib
z = zipfile.ZipFile(sys.argv[1])
names = [i.filename for i in z.infolist()]
assert names == ["manifest.yml", "icon.png"], names
for i in z.infolist():
    assert i.compress_type == zipfile.ZIP_DEFLATED and i.flag_bits & 8 and i.date_time == (1980, 0, 0, 0, 0, 0), i
m = yaml.safe_load(z.read("manifest.yml"))
assert m["jvk-sdk-version"] == "0.1" and m["package"] == sys.argv[2] and m["name"] == "My App", m
a = m["application"]
assert a["subdomain"] == "web" and a["public_path"] == ["/"] and a["routes"] == ['/=HTTP://10.0.0.5:8080/a"b'], a
inj = a["injects"][0]
assert inj["on"] == "request" and inj["auth_required"] is False and inj["when"] == ["/*"], inj
assert inj["do"] == 'ctx.proxy.to("HTTP://10.0.0.5:8080/a\\"b", {\n  via: ctx.net.via.host(),\n  use_target_host: true,\n});', inj["do"]
icon = z.read("icon.png")
assert icon[:8] == b"\x89PNG\r\n\x1a\n" and icon[24:26] == b"\x08\x06", icon[:32]
req = json.load(open(sys.argv[3]))
assert req["path"] == "/api/trigger_latest_for_app", req
parts = {p["name"]: p for p in req["parts"]}
assert [p["name"] for p in req["parts"]] == ["app_id", "app_name_map", "app_icon"], req
assert base64.b64decode(parts["app_id"]["data"]) == sys.argv[2].encode()
assert json.loads(base64.b64decode(parts["app_name_map"]["data"])) == {"en": "My App", "zh": "My App"}
assert parts["app_icon"]["filename"] == "icon.png" and base64.b64decode(parts["app_icon"]["data"]) == icon
print("ok")
PYEOF
expect_eq "package, manifest and store request read back" "$(cat "$T/check.out")" "ok"
expect_eq "no file left" "$(folder_files)" 0
expect_contains "fetched by the platform" "$(cat "$PF_LOG")" "/forward/autogen-xvd/"

case_ "texts a YAML 1.1 reader takes apart are quoted; the inject literal escapes what is not printable"
python3 - "$T" <<'PYEOF'
import sys
open(sys.argv[1] + "/name", "w", encoding="utf-8").write("a\u2028b\u0085c\u2029d \u00e9")
open(sys.argv[1] + "/upstream", "w", encoding="utf-8").write("http://h/\u00e9\u00a0\u200b\u2028x")
PYEOF
http POST /forward/setup_xvd -F subdomain=texts -F "name=<$T/name" -F "upstream=<$T/upstream"
expect_eq "status" "$CODE" 200
python3 - "$FAKE/installed/$(py 'd["package_id"]').xvd" >"$T/check.out" 2>&1 <<'PYEOF' || true
import sys, yaml, zipfile
text = zipfile.ZipFile(sys.argv[1]).read("manifest.yml")
for loader in (yaml.SafeLoader, yaml.CSafeLoader):
    m = yaml.load(text, Loader=loader)
    assert m["name"] == "a\u2028b\u0085c\u2029d \u00e9", m["name"]
    assert m["application"]["routes"] == ["/=http://h/\u00e9\u00a0\u200b\u2028x"], m["application"]["routes"]
    do = m["application"]["injects"][0]["do"]
    assert do.startswith('ctx.proxy.to("http://h/\u00e9\\u00a0\\u200b\\u2028x", {\n'), do
print("ok")
PYEOF
expect_eq "read back by PyYAML and libyaml" "$(cat "$T/check.out")" "ok"

case_ "preview: the same id for the same trimmed name and icon"
http POST /forward/setup_xvd/package_id_preview -F 'name=My App' -F "icon=@$T/icon.png"
expect_eq "same id" "$(py 'd["package_id"]')" "$ID"
http POST '/forward/setup_xvd/package_id_preview?name=My%20App' -F 'name=other'
DEFAULT_ID=$(py 'd["package_id"]')
http POST /forward/setup_xvd/package_id_preview -F 'name=My App' -F 'icon=@/dev/null;filename=empty.png'
expect_eq "empty icon is the default icon; the query comes first" "$(py 'd["package_id"]')" "$DEFAULT_ID"
http POST /forward/setup_xvd/package_id_preview -F 'other=1'
expect_eq "no name" "$CODE $BODY" '200 {"package_id":""}'

case_ "the install fails: 500, no build asked, no file"
BEFORE=$(store_requests)
echo "disk full" >"$FAKE/install-fail"
http POST /forward/setup_xvd -F subdomain=fail -F name=Fail -F upstream=http://h/
rm -f "$FAKE/install-fail"
expect_eq "status" "$CODE" 500
expect_contains "body" "$BODY" "install xvd failed: "
expect_contains "the platform's reason" "$BODY" "disk full"
expect_eq "no build asked" "$(store_requests)" "$BEFORE"
expect_eq "no file left" "$(folder_files)" 0

case_ "the store refuses: 502, the application stays installed"
echo 404 >"$STORE/answer"
echo -n "unknown app" >"$STORE/answer-body"
http POST /forward/setup_xvd -F subdomain=refused -F name=Refused -F upstream=https://h/
expect_eq "status" "$CODE $BODY" "502 xvd installed, but trigger apk build failed: status 404: unknown app"
expect_contains "installed" "$(cat "$FAKE/installed/order")" " refused Refused"
expect_eq "no file left" "$(folder_files)" 0

case_ "a silent store: 502 at the store limit"
echo silent >"$STORE/answer"
http POST /forward/setup_xvd -F subdomain=silent -F name=Silent -F upstream=https://h/
expect_eq "status" "$CODE" 502
expect_contains "timeout" "$BODY" "xvd installed, but trigger apk build failed: "
echo 201 >"$STORE/answer"
expect_eq "no file left" "$(folder_files)" 0

case_ "while an install waits, other requests and the download are served"
touch "$FAKE/install-stall"
curl -s -o "$T/stall.body" -w '%{http_code}' -F subdomain=stall -F name=Stall -F upstream=http://h/ \
  "$API/forward/setup_xvd" >"$T/stall.code" &
SETUP=$!
package_stored() { [ "$(folder_files)" -ne 0 ]; }
wait_for "the package to be stored" package_stored
expect_eq "package stored meanwhile" "$(folder_files)" 1
F=$(ls "$T/xvd")
expect_eq "served meanwhile" "$(curl -s -o /dev/null -w '%{http_code}' "$API/generate_204")" 204
expect_eq "download meanwhile" "$(curl -s -o /dev/null -w '%{http_code}' "$API/forward/autogen-xvd/$F")" 200
rm -f "$FAKE/install-stall"
wait "$SETUP" || true
expect_eq "status" "$(cat "$T/stall.code")" 500
expect_contains "body" "$(cat "$T/stall.body")" "install xvd failed: "
expect_contains "the install's reason" "$(cat "$T/stall.body")" "released without installing"
expect_eq "no file left" "$(folder_files)" 0
expect_eq "gone after the request" "$(curl -s -o /dev/null -w '%{http_code}' "$API/forward/autogen-xvd/$F")" 404

case_ "bad input: 400 and no file"
BEFORE=$(store_requests)
bad() { # WHAT WANT_BODY CURL_ARGS...
  local what=$1 want=$2
  shift 2
  http POST /forward/setup_xvd "$@"
  expect_eq "$what" "$CODE $BODY" "400 $want"
}
ok=(-F name=N -F upstream=http://h/)
bad "no boundary" "invalid multipart form" -H 'Content-Type: multipart/form-data' --data-binary $'--x\r\n\r\n--x--\r\n'
bad "wrong boundary" "invalid multipart form" -H 'Content-Type: multipart/form-data; boundary=other' \
  --data-binary $'--x\r\nContent-Disposition: form-data; name="a"\r\n\r\nb\r\n--x--\r\n'
bad "unterminated part" "invalid multipart form" -H 'Content-Type: multipart/form-data; boundary=x' \
  --data-binary $'--x\r\nContent-Disposition: form-data; name="a"\r\n\r\nb'
bad "not multipart" "invalid multipart form" --data 'name=a'
python3 -c 'import sys; sys.stdout.write("".join("--x\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n" for _ in range(10000)) + "--x--\r\n")' >"$T/many"
bad "10 000 parts" "invalid multipart form" -H 'Content-Type: multipart/form-data; boundary=x' --data-binary "@$T/many"
python3 -c 'import sys; sys.stdout.write("--x\r\nContent-Disposition: form-data; name=\"f\"\r\nX-Long: " + "h" * 1000000 + "\r\n\r\nv\r\n--x--\r\n")' >"$T/longheader"
bad "a header line of 1 MB" "invalid multipart form" -H 'Content-Type: multipart/form-data; boundary=x' --data-binary "@$T/longheader"
head -c 9000000 /dev/zero | tr '\0' a >"$T/bigfield"
bad "fields over 8 MiB" "invalid multipart form" -F subdomain=big -F "name=<$T/bigfield" -F upstream=http://h/
bad "capital letter" "subdomain must be lowercase" -F subdomain=Web "${ok[@]}"
bad "capital letter past ASCII" "subdomain must be lowercase" -F subdomain=Äpp "${ok[@]}"
bad "the Kelvin sign" "subdomain must be lowercase" -F "subdomain=$(printf '\xe2\x84\xaaey')" "${ok[@]}"
bad "64 characters" "invalid subdomain" -F "subdomain=$(printf 'a%.0s' $(seq 64))" "${ok[@]}"
bad "ending in a hyphen" "invalid subdomain" -F subdomain=web- "${ok[@]}"
bad "no subdomain" "invalid subdomain" "${ok[@]}"
bad "skip_auth yes" "skip_auth must be a boolean" -F subdomain=web -F skip_auth=yes "${ok[@]}"
bad "no name" "name is required" -F subdomain=web -F 'name=  ' -F upstream=http://h/
for u in ftp://h/ http:///x $'http://h/\nx' 'http://u{}@h/' 'http://h:port/' 'http://h\x/' 'http://h/%zz' \
  'http://%41/' 'http://[fe80::1%25%2f]/'; do
  bad "upstream $u" "upstream must be a valid http/https url" -F subdomain=web -F name=N -F "upstream=$u"
done
for f in icon.webp icon.txt cut.png; do
  bad "icon $f" "icon must be a valid png/jpg/gif image" -F subdomain=web "${ok[@]}" -F "icon=@$T/$f"
done
expect_eq "no install, no build" "$(store_requests)" "$BEFORE"
expect_eq "no file left" "$(folder_files)" 0
expect_eq "63 characters pass" "$(curl -s -o /dev/null -w '%{http_code}' -F "subdomain=$(printf 'a%.0s' $(seq 63))" \
  "${ok[@]}" "$API/forward/setup_xvd")" 200

case_ "download: tokens, ranges and conditions"
TOK=AAAAAAAAAAAAAAAAAAAAAAAA
head -c 1000 /dev/urandom >"$T/xvd/$TOK.xvd"
chmod 0600 "$T/xvd/$TOK.xvd"
http GET "/forward/autogen-xvd/$TOK.xvd"
expect_eq "whole" "$CODE $(header Content-Type) $(header Content-Length)" "200 application/octet-stream 1000"
expect_eq "disposition" "$(header Content-Disposition)" "attachment; filename=\"$TOK.xvd\""
cmp -s "$T/body" "$T/xvd/$TOK.xvd" && pass || fail "body differs"
http GET "/forward/autogen-xvd/$TOK.xvd" -r 10-19
expect_eq "one range" "$CODE $(header Content-Range) $(header Content-Length)" "206 bytes 10-19/1000 10"
expect_eq "its bytes" "$(od -An -tx1 "$T/body")" "$(tail -c +11 "$T/xvd/$TOK.xvd" | head -c 10 | od -An -tx1)"
http GET "/forward/autogen-xvd/$TOK.xvd" -r 0-1,-2
expect_eq "two ranges" "$CODE" 206
expect_contains "multipart" "$(header Content-Type)" "multipart/byteranges; boundary="
expect_eq "the two parts, read back" "$(python3 - "$(header Content-Type)" "$T/body" "$T/xvd/$TOK.xvd" <<'PY'
import email.parser, email.policy, sys
data = open(sys.argv[3], "rb").read()
body = open(sys.argv[2], "rb").read()
msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(b"Content-Type: " + sys.argv[1].encode() +
                                                                    b"\r\n\r\n" + body)
parts = [(p["Content-Range"], p["Content-Type"], p.get_content()) for p in msg.iter_parts()]
print(parts == [("bytes 0-1/1000", "application/octet-stream", data[:2]),
                ("bytes 998-999/1000", "application/octet-stream", data[998:])])
PY
)" True
http GET "/forward/autogen-xvd/$TOK.xvd" -r 5000-
expect_eq "unsatisfiable" "$CODE $(header Content-Range)" "416 bytes */1000"
LM=$(curl -s -D - -o /dev/null "$API/forward/autogen-xvd/$TOK.xvd" | tr -d '\r' | sed -n 's/^Last-Modified: //p')
http GET "/forward/autogen-xvd/$TOK.xvd" -H "If-Modified-Since: $LM"
expect_eq "not modified" "$CODE" 304
http GET "/forward/autogen-xvd/$TOK.xvd" -H 'If-Match: "nope"'
expect_eq "precondition" "$CODE" 412
http GET "/forward/autogen-xvd/$TOK.xvd" -r 0-3 -H 'If-Range: "old"'
expect_eq "stale If-Range: whole" "$CODE" 200
http GET /forward/autogen-xvd/AAAAAAAAAAAAAAA.xvd
expect_eq "15 characters" "$CODE $BODY" "400 invalid token"
http GET /forward/autogen-xvd/BBBBBBBBBBBBBBBB.xvd
expect_eq "16 characters, no file" "$CODE $BODY" "404 xvd not found"
http GET "/forward/autogen-xvd/%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41.xvd"
expect_eq "percent-encoded token" "$CODE" 200
http GET "/forward/autogen-xvd/../autogen-xvd/$TOK.xvd"
expect_eq "dot segments" "$CODE" 301
http GET "/forward/autogen-xvd/AAAA..AAAAAAAAAAAAAAAAAA.xvd"
expect_eq "dots in the token" "$CODE" 404
mkdir "$T/xvd/CCCCCCCCCCCCCCCCCCCCCCCC.xvd"
http GET /forward/autogen-xvd/CCCCCCCCCCCCCCCCCCCCCCCC.xvd
expect_eq "a directory" "$CODE $BODY" "404 xvd not found"
rmdir "$T/xvd/CCCCCCCCCCCCCCCCCCCCCCCC.xvd"
OLD=DDDDDDDDDDDDDDDDDDDDDDDD
echo old >"$T/xvd/$OLD.xvd"
touch -d "@$(($(date +%s) - 3 * 3600 - 60))" "$T/xvd/$OLD.xvd"
http GET "/forward/autogen-xvd/$TOK.xvd"
expect_eq "an old file is swept by a download" "$(ls "$T/xvd")" "$TOK.xvd"
rm -f "$T/xvd/$TOK.xvd"

case_ "a folder that is not ours is refused"
chmod 0777 "$T/xvd"
http POST /forward/setup_xvd -F subdomain=web "${ok[@]}"
expect_eq "status" "$CODE $BODY" "500 prepare temp dir failed"
expect_contains "logged why" "$(cat "$PF_LOG")" "is writable by other users"
chmod 0755 "$T/xvd"

stop_pf
umount "$XVD" 2>/dev/null || true

# The relay-tool package end to end: POST /forward/setup_zephyn_xvd against
# the fake platform, whose package manager fetches the package from
# portferry during the install, and the HTTPS store stand-in. The package
# is then unpacked as the platform would and its launch command run: the
# relay it starts carries a connection to a loopback target.

FAKE=/jvkapp/fake
private_package_folder
start_store
store_requests() { ls "$STORE/requests" 2>/dev/null | wc -l; }
folder_files() { find "$T/xvd" -mindepth 1 | wc -l; }
py() { python3 -c 'import json, sys; d = json.loads(sys.stdin.read()); print(eval(sys.argv[1]))' "$1" <<<"$BODY"; }

# portferry runs from a copy of its own, beside assets this suite can change.
ASSETS_SRC=$(dirname "$PF_BIN")/zephyn-assets
mkdir -p "$T/bin"
cp "$PF_BIN" "$T/bin/portferry"
cp -a "$ASSETS_SRC" "$T/bin/zephyn-assets"
ASSETS=$T/bin/zephyn-assets
PF_BIN=$T/bin/portferry
start_pf PORTFERRY_STORE_URL="https://127.0.0.1:$STORE_PORT" PORTFERRY_STORE_CA_FILE="$T/ca.crt" \
  PORTFERRY_INSTALL_TIMEOUT_MS=60000 PORTFERRY_STORE_TIMEOUT_MS=5000

zsetup() { http POST /forward/setup_zephyn_xvd -H 'X-Nd-User-Id: user-7' -H 'Content-Type: application/json' "$@"; }

case_ "setup: built from the assets, installed, the mobile build asked"
zsetup --data-binary '{"Target":" 127.0.0.1 ","SUBDOMAIN":" NAS "}'
expect_eq "status" "$CODE" 200
expect_eq "content type" "$(header Content-Type)" "application/json"
ID=$(py 'd["package_id"]')
expect_eq "answer" "$(py '(d["subdomain"], d["target"], len(d["package_id"]), d["package_id"][:17])')" \
  "('nas', '127.0.0.1', 29, 'autogen.forward.h')"
expect_eq "installed once" "$(tail -n1 "$FAKE/installed/order")" "$ID nas zephyn to 127.0.0.1"
PKG=$FAKE/installed/$ID.xvd
python3 - "$PKG" "$ID" "$ASSETS" "$STORE/requests/0000.json" "$T/content.tar" >"$T/check.out" 2>&1 <<'PYEOF'
import base64, hashlib, io, json, os, sys, tarfile, yaml, zipfile
pkg, pid, assets, store, out = sys.argv[1:]
z = zipfile.ZipFile(pkg)
assert [i.filename for i in z.infolist()] == ["manifest.yml", "content.tar", "icon.png"], z.namelist()
for i in z.infolist():
    assert i.compress_type == zipfile.ZIP_DEFLATED and i.flag_bits & 8 and i.date_time == (1980, 0, 0, 0, 0, 0), i
icon = open(assets + "/icon.png", "rb").read()
assert z.read("icon.png") == icon
want_id = "autogen.forward.h" + hashlib.sha256(b"zephyn to 127.0.0.1\0" + icon).hexdigest()[:12]
assert pid == want_id, (pid, want_id)
m = yaml.safe_load(z.read("manifest.yml"))
assert list(m) == ["jvk-sdk-version", "package", "version", "name", "min_os_version", "locales", "application",
                   "ext_config"], list(m)
assert m["package"] == pid and m["name"] == "zephyn to 127.0.0.1" and m["jvk-sdk-version"] == "0.1", m
assert m["locales"] == {"en": {"name": "zephyn to 127.0.0.1"}, "zh": {"name": "Zephyn 到 127.0.0.1"}}, m
a = m["application"]
assert a["subdomain"] == "nas", a
assert a["upstreams"] == [{"location": "/", "backend_launch_command": "/jvkapp/pkg/content/zephyn -target=127.0.0.1 -port=33",
                           "backend": "file:///jvkapp/var/docs/"}], a
assert a["ingress"] == [{"protocol": "tcp", "port": 33, "publish_port": "0-65536", "send_port_info": True,
                         "yes_i_want_80_443": True}], a
assert m["ext_config"] == {"default_prefix_domain": "config", "disable_grpc_web_on_root": True}, m
content = z.read("content.tar")
open(out, "wb").write(content)
t = tarfile.open(fileobj=io.BytesIO(content))
names = [x.name for x in t.getmembers()]
docs = sorted(os.path.relpath(os.path.join(d, f), assets + "/docs") for d, _, fs in os.walk(assets + "/docs") for f in fs)
assert names == ["docs", "docs/res", "zephyn"] + ["docs/" + d for d in docs], names
for x in t.getmembers():
    assert x.mtime == 0 and x.uid == 0 and x.gid == 0 and x.uname == "" and x.gname == "", x
    if x.isdir():
        assert x.mode == 0o755, x
    else:
        src = assets + "/" + x.name
        assert t.extractfile(x).read() == open(src, "rb").read(), x.name
        assert x.mode == (0o755 if x.name == "zephyn" else os.stat(src).st_mode & 0o777), (x.name, oct(x.mode))
assert len(content) % 512 == 0 and content[-1024:] == bytes(1024) and content[-1536:-1024] != bytes(512)
req = json.load(open(store))
parts = {p["name"]: p for p in req["parts"]}
assert base64.b64decode(parts["app_id"]["data"]) == pid.encode()
assert json.loads(base64.b64decode(parts["app_name_map"]["data"])) == {"en": "zephyn to 127.0.0.1", "zh": "zephyn to 127.0.0.1"}
assert base64.b64decode(parts["app_icon"]["data"]) == icon
print("ok")
PYEOF
expect_eq "package, manifest, archive and store request read back" "$(cat "$T/check.out")" "ok"
LISTING=$(tar --numeric-owner -tvf "$T/content.tar" 2>&1)
expect_contains "GNU tar: directories first, no trailing slash" "$LISTING" \
  "drwxr-xr-x 0/0               0 1970-01-01 00:00 docs
drwxr-xr-x 0/0               0 1970-01-01 00:00 docs/res
-rwxr-xr-x 0/0"
expect_not_contains "GNU tar: no warning" "$LISTING" "tar:"
expect_eq "no file left" "$(folder_files)" 0

case_ "the installed package runs: page rendered, a connection relayed by its header"
mkdir -p /jvkapp/pkg/content /jvkapp/var
tar -xf "$T/content.tar" -C /jvkapp/pkg/content
LAUNCH=$(python3 -c 'import sys, yaml, zipfile; print(yaml.safe_load(zipfile.ZipFile(sys.argv[1]).read("manifest.yml"))["application"]["upstreams"][0]["backend_launch_command"])' "$PKG")
# shellcheck disable=SC2086
env TOVRILE_APP_DOMAIN=app.nas.box.example $LAUNCH >"$T/relay.out" 2>&1 &
RELAY=$!
ECHO_PIDS+=($RELAY)
wait_for "the relay tool to listen" file_has "$T/relay.out" "TARGET IP IS"
expect_eq "listening" "$(head -n1 "$T/relay.out")" "TARGET IP IS 127.0.0.1 LISTEN PORT IS:33"
expect_contains "page" "$(cat /jvkapp/var/docs/index.html)" "app.nas.box.example"
start_echo 7070 relayed
REPLY=$(python3 -c '
import socket
c = socket.create_connection(("127.0.0.1", 33), timeout=10)
c.sendall(bytes([7070 & 255, 7070 >> 8]) + b"hello\n")
print(c.makefile().readline().strip())')
expect_eq "relayed by the header" "$REPLY" "relayed:hello"
kill "$RELAY" 2>/dev/null || true

case_ "bad bodies, subdomains and targets: 400, nothing built"
BEFORE=$(store_requests)
bad() { # WANT_BODY CURL_ARGS...
  local want=$1
  shift
  zsetup "$@"
  expect_eq "${*: -1}" "$CODE $BODY" "400 $want"
}
bad "invalid request body" --data-binary '{"target":"10.0.0.5","subdomain":"nas","extra":1}'
bad "invalid request body" --data-binary '{"target":5,"subdomain":"nas"}'
bad "invalid request body" --data-binary ''
bad "invalid request body" --data-binary '{"target":"10.0.0.5",'
bad "invalid request body" --data-binary '["10.0.0.5"]'
python3 -c 'import sys; sys.stdout.write("{\"target\":\"" + "a" * 2000000 + "\",\"subdomain\":\"nas\"}")' >"$T/big.json"
bad "invalid request body" --data-binary "@$T/big.json"
bad "invalid subdomain" --data-binary '{"target":"10.0.0.5","subdomain":"na_s"}'
bad "invalid subdomain" --data-binary '{"target":"10.0.0.5"}'
for target in "" "10.0.0.5:22" "[fd00::1]" "http://nas" "nas/x" "u@nas" "a b" "nas." "-nas" \
  "fe80::1%eth0;reboot" 'fe80::1%$(id)' 'fe80::1%`id`' "fe80::1%a|b" "$(printf 'a%.0s' $(seq 256))"; do
  bad "invalid target" --data-binary "{\"target\":\"$target\",\"subdomain\":\"nas\"}"
done
expect_eq "no install, no build" "$(store_requests)" "$BEFORE"
expect_eq "no file left" "$(folder_files)" 0

case_ "only the first JSON value counts; an IPv6 target with a zone"
zsetup --data-binary '{"target":"fe80::1%br-lan","subdomain":"six"} {"extra":1}'
expect_eq "status" "$CODE $(py 'd["target"]')" "200 fe80::1%br-lan"
expect_contains "launch command" "$(unzip -p "$FAKE/installed/$(py 'd["package_id"]').xvd" manifest.yml)" \
  "/jvkapp/pkg/content/zephyn -target=fe80::1%br-lan -port=33"

case_ "the subdomain is lower-cased as Unicode text"
zsetup --data-binary '{"target":"nas","subdomain":"\u212aEY"}'
expect_eq "the Kelvin sign is a k" "$CODE $(py 'd["subdomain"]')" "200 key"

case_ "assets missing a piece: 500"
BEFORE=$(store_requests)
mv "$ASSETS/icon.png" "$T/icon.png"
zsetup --data-binary '{"target":"nas","subdomain":"nas"}'
expect_eq "no icon" "$CODE $BODY" "500 load zephyn icon failed"
mv "$T/icon.png" "$ASSETS/icon.png"
mv "$ASSETS/docs" "$T/docs"
zsetup --data-binary '{"target":"nas","subdomain":"nas"}'
expect_eq "no docs" "$CODE $BODY" "500 build zephyn xvd failed"
mkdir -p "$ASSETS/docs/res"
zsetup --data-binary '{"target":"nas","subdomain":"nas"}'
expect_eq "empty docs" "$CODE $BODY" "500 build zephyn xvd failed"
expect_contains "logged why" "$(cat "$PF_LOG")" "zephyn docs is empty"
rm -rf "$ASSETS/docs"
mv "$T/docs" "$ASSETS/docs"
mv "$ASSETS/zephyn" "$T/zephyn.bin"
zsetup --data-binary '{"target":"nas","subdomain":"nas"}'
expect_eq "no program" "$CODE $BODY" "500 build zephyn xvd failed"
mv "$T/zephyn.bin" "$ASSETS/zephyn"
expect_eq "no install, no build" "$(store_requests)" "$BEFORE"

stop_pf
umount /tmp/portferry-autogen-xvd 2>/dev/null || true

#!/usr/bin/env python3
"""A stand-in for the store service: HTTPS with a test certificate. It
records every request's multipart parts and answers as scripted.

  fake_store.py --cert C --key K --dir D [--port P]

Prints "listening PORT" once it accepts connections. Each request is written
to D/requests/NNNN.json: {"path", "content_type", "parts": [{"name",
"filename", "content_type", "data" (base64)}]}. The answer is read from
D/answer at every request: a status such as 201, 404 or 500 (default 201),
or "silent" to read the request and never answer; D/answer-body, when
present, is the answer's body.
"""
import argparse
import base64
import email.parser
import email.policy
import http.server
import json
import os
import ssl
import sys
import threading
import time


def parse_parts(content_type, body):
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    if not msg.is_multipart():
        return None
    parts = []
    for p in msg.iter_parts():
        parts.append({
            "name": p.get_param("name", header="content-disposition"),
            "filename": p.get_filename(),
            "content_type": p.get("Content-Type"),
            "data": base64.b64encode(p.get_payload(decode=True) or b"").decode(),
        })
    return parts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    reqdir = os.path.join(args.dir, "requests")
    os.makedirs(reqdir, exist_ok=True)
    lock = threading.Lock()

    def read(name, default=None):
        try:
            with open(os.path.join(args.dir, name), "rb") as f:
                return f.read()
        except OSError:
            return default

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(n)
            ct = self.headers.get("Content-Type", "")
            rec = {"path": self.path, "content_type": ct, "expect": self.headers.get("Expect"),
                   "parts": parse_parts(ct, body)}
            with lock:
                k = len(os.listdir(reqdir))
                with open(os.path.join(reqdir, "%04d.json" % k), "w") as f:
                    json.dump(rec, f)
            answer = (read("answer", b"201") or b"201").strip().decode()
            if answer == "silent":
                time.sleep(3600)
                return
            out = read("answer-body", b"")
            self.send_response(int(answer))
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    srv.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("listening %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

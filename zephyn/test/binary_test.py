"""The relay tool as the platform runs it: the real binary, the package's
files under /jvkapp/pkg/content, an ingress stand-in that sends the port
header, and loopback echo targets. Run by binary.sh inside namespaces."""

import os
import queue
import shutil
import socket
import subprocess
import sys
import threading
import time

ZEPHYN, DOCS = sys.argv[1], sys.argv[2]
CONTENT = "/jvkapp/pkg/content"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL", what, flush=True)


def install_package(docs=DOCS):
    shutil.rmtree("/jvkapp/pkg", ignore_errors=True)
    shutil.rmtree("/jvkapp/var", ignore_errors=True)
    os.makedirs(CONTENT)
    shutil.copytree(docs, CONTENT + "/docs")
    shutil.copy(ZEPHYN, CONTENT + "/zephyn")
    os.makedirs("/jvkapp/var")


def run_once(*args):
    """A start that ends by itself: (status, stdout, stderr)."""
    p = subprocess.run([CONTENT + "/zephyn", *args], capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class Relay:
    """A running zephyn whose output lines are collected as they come."""

    def __init__(self, *args, env=None, nofile=None):
        e = dict(os.environ)
        e.update(env or {})
        limit = ["prlimit", f"--nofile={nofile}:{nofile}"] if nofile else []
        self.p = subprocess.Popen([*limit, CONTENT + "/zephyn", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=e)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.decode())

    def line(self, want_prefix, timeout=20):
        """The next output line that starts with want_prefix (others are skipped)."""
        while True:
            try:
                got = self.lines.get(timeout=timeout)
            except queue.Empty:
                return None
            if got.startswith(want_prefix):
                return got

    def stop(self):
        self.p.kill()
        self.p.wait()


class Echo:
    """A target that answers every chunk with "echo:" and the chunk, and
    notes when a connection of it sees the end."""

    def __init__(self, host="127.0.0.1", family=socket.AF_INET):
        self.s = socket.socket(family, socket.SOCK_STREAM)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.s.bind((host, 0))
        self.s.listen(64)
        self.port = self.s.getsockname()[1]
        self.ended = queue.Queue()
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.s.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            while True:
                d = c.recv(65536)
                if not d:
                    break
                c.sendall(b"echo:" + d)
        except OSError:
            pass
        self.ended.put(True)


def connect(port, payload=b"", host="127.0.0.1"):
    c = socket.create_connection((host, port), timeout=20)
    if payload:
        c.sendall(payload)
    return c


def recv_exactly(c, n):
    out = b""
    while len(out) < n:
        d = c.recv(n - len(out))
        if not d:
            break
        out += d
    return out


def sees_end(c):
    try:
        return c.recv(1) == b""
    except (ConnectionResetError, socket.timeout):
        return False


def hdr(port):
    return bytes([port & 0xFF, port >> 8])


def test_start_up():
    install_package()
    usage = "  -port string\n    \tthe local listen port (default \"10\")\n"
    cases = [
        # args, status, stdout, stderr contains
        (["-h"], 0, "", usage),
        (["-help"], 0, "", usage),
        (["-bogus=1"], 2, "", "flag provided but not defined: -bogus\nUsage of "),
        (["-port"], 2, "", "flag needs an argument: -port"),
        (["-port=abc"], 255, 'Listen on "abc" failed: ', ""),
        (["-port", "70000"], 255, 'Listen on "70000" failed: ', ""),
    ]
    for args, status, out, err in cases:
        st, so, se = run_once(*args)
        check(st == status, f"{args}: status {st}, want {status}")
        check(so.startswith(out) and (out or so == ""), f"{args}: stdout {so!r}")
        check(err in se, f"{args}: stderr {se!r}")
        if status == 255:
            check(not so.endswith("\n") and len(so) > len(out), f"{args}: the listen line has no line end: {so!r}")

    # A port another socket holds.
    held = socket.socket()
    held.bind(("0.0.0.0", 0))
    held.listen(1)
    port = str(held.getsockname()[1])
    st, so, _ = run_once("-port=" + port)
    check(st == 255 and so.startswith(f'Listen on "{port}" failed: ') and "in use" in so, f"port in use: {st} {so!r}")
    held.close()

    # No page template: ends before it listens.
    os.remove(CONTENT + "/docs/index.html")
    st, so, se = run_once("-port=0")
    check(st == 2 and so == "" and CONTENT + "/docs/index.html" in se, f"no template: {st} {so!r} {se!r}")
    install_package()


def test_relay():
    install_package()
    echo = Echo()
    echo6 = Echo("::1", socket.AF_INET6)
    env = {"TOVRILE_APP_DOMAIN": "app.z1.box.example"}
    r = Relay("-target=127.0.0.1", "-port", "33", env=env)
    check(r.line("TARGET") == "TARGET IP IS 127.0.0.1 LISTEN PORT IS:33\n", "the listening line")
    page = open("/jvkapp/var/docs/index.html").read()
    for want in ("127.0.0.1", "app.z1.box.example", "33", 'href="/_jvk/sys/setup/index"'):
        check(want in page, f"page shows {want}")
    check(os.readlink("/jvkapp/var/docs/res") == CONTENT + "/docs/res/", "res link")

    # Bytes after the header in the same packet reach the target; the answer comes back.
    c = connect(33, hdr(echo.port) + b"hello")
    check(recv_exactly(c, 10) == b"echo:hello", "relayed both ways")
    check(r.line("BEGIN") == f"BEGIN FORWARD 127.0.0.1:33 -> 127.0.0.1:{echo.port}\n", "begin line")
    # The client closes: the target's connection ends too.
    c.close()
    check(echo.ended.get(timeout=20), "target connection closed after the client")

    # The target closes: the client's connection ends.
    c = connect(33, hdr(echo.port) + b"x")
    check(recv_exactly(c, 6) == b"echo:x", "second session")
    check(r.line("BEGIN") is not None, "second session's begin line")
    for t in list(echo.conns):
        try:
            t.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    check(sees_end(c), "client connection closed after the target")
    c.close()

    # Headers that name other ports, a short header, a target that refuses.
    cases = [
        (bytes([0x50, 0x00]), "127.0.0.1:80"),
        (bytes([0x00, 0x50]), "127.0.0.1:20480"),
        (bytes([0x07]), "127.0.0.1:0"),
        (b"", "127.0.0.1:0"),
    ]
    for head, addr in cases:
        c = connect(33, head)
        c.shutdown(socket.SHUT_WR)
        check(r.line("BEGIN") == f"BEGIN FORWARD 127.0.0.1:33 -> {addr}\n", f"header {head!r}: begin line")
        fail = r.line("dial target")
        check(fail is not None and fail.startswith(f"dial target {addr} failed, err:") and "refused" in fail,
              f"header {head!r}: {fail!r}")
        check(sees_end(c), f"header {head!r}: connection closed after the failed dial")
        c.close()

    # A thousand silent clients hold nothing up.
    silent = [connect(33) for _ in range(1000)]
    c = connect(33, hdr(echo.port) + b"late")
    check(recv_exactly(c, 9) == b"echo:late", "a real client is served behind 1000 silent ones")
    c.close()
    for s in silent:
        s.close()
    r.stop()

    # IPv6 targets go in brackets.
    r = Relay("-target=::1", "-port=33")
    check(r.line("TARGET") == "TARGET IP IS ::1 LISTEN PORT IS:33\n", "IPv6 listening line")
    c = connect(33, hdr(echo6.port) + b"six")
    check(recv_exactly(c, 8) == b"echo:six", "relayed to an IPv6 target")
    check(r.line("BEGIN") == f"BEGIN FORWARD 127.0.0.1:33 -> [::1]:{echo6.port}\n", "IPv6 begin line")
    c.close()
    c = connect(33, hdr(22))
    check(r.line("BEGIN") == "BEGIN FORWARD 127.0.0.1:33 -> [::1]:22\n", "IPv6 port 22")
    c.close()
    r.stop()

    # A name that does not resolve; a second start over the page and link of the first.
    r = Relay("-target=no-such-host.invalid", "-port=33")
    check(r.line("TARGET") is not None, "restart over an existing page and link")
    check("no-such-host.invalid" in open("/jvkapp/var/docs/index.html").read(), "page rewritten")
    c = connect(33, hdr(80))
    fail = r.line("dial target")
    check(fail is not None and fail.startswith("dial target no-such-host.invalid:80 failed, err:"), f"lookup: {fail!r}")
    check(sees_end(c), "closed after a failed lookup")
    c.close()
    r.stop()


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_low_descriptor_limits():
    """Silent clients past the descriptor limit: the relay waits the
    shortage out and serves again once they leave."""
    install_package()
    echo = Echo()
    for limit in (16, 24, 32, 40):
        r = Relay("-target=127.0.0.1", "-port=33", nofile=limit)
        check(r.line("TARGET") is not None, f"limit {limit}: started")
        before = open_fds(r.p.pid)
        silent = [connect(33) for _ in range(limit + 8)]
        # Every descriptor is taken once the accepts that fit have been made.
        full = False
        for _ in range(400):
            if open_fds(r.p.pid) >= limit - 1:
                full = True
                break
            time.sleep(0.05)
        during = open_fds(r.p.pid)
        check(full, f"limit {limit}: the silent clients took the descriptors ({before} before, {during} with them)")
        check(r.p.poll() is None, f"limit {limit}: alive at the limit")
        for s in silent:
            s.close()
        # The backlog of closed clients drains first; a client that meets
        # the last of the shortage (its dial refused) tries again.
        got = b""
        deadline = time.monotonic() + 30
        while got != b"echo:again" and time.monotonic() < deadline:
            try:
                c = connect(33, hdr(echo.port) + b"again")
                got = recv_exactly(c, 10)
                c.close()
            except OSError:
                got = b""
            if got != b"echo:again":
                time.sleep(0.05)
        check(got == b"echo:again", f"limit {limit}: a client is served once the silent ones left: {got!r}")
        check(r.p.poll() is None, f"limit {limit}: still running")
        print(f"zephyn at limit {limit}: {before} descriptors at start, {during} with {limit + 8} silent clients",
              flush=True)
        r.stop()
        err = r.p.stderr.read().decode()
        check("Too many open files" not in err, f"limit {limit}: stderr {err!r}")


def test_page_in_a_browser():
    """The rendered page as a browser builds it: a hostile target stays text."""
    chromium = shutil.which("chromium")
    check(chromium is not None, "chromium is installed (scripts/setup installs it)")
    if not chromium:
        return
    install_package()
    hostile = "\"><img src=x onerror=alert(1)><script>document.title='pwned'</script>"
    r = Relay("-target=" + hostile, "-port=33", env={"TOVRILE_APP_DOMAIN": "app.z1.box.example"})
    check(r.line("TARGET") is not None, "started with a hostile target")
    r.stop()
    profile = "/tmp/zephyn-chromium-profile"
    shutil.rmtree(profile, ignore_errors=True)
    dom = subprocess.run(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + profile, "--dump-dom", "file:///jvkapp/var/docs/index.html"],
        capture_output=True, timeout=120).stdout.decode()
    shutil.rmtree(profile, ignore_errors=True)
    check("<script" not in dom.lower() and "<img src=\"x\"" not in dom, "no element from the target")
    check("&lt;script&gt;document.title='pwned'&lt;/script&gt;" in dom, "the target shows as text")
    check('href="/_jvk/sys/setup/index"' in dom, "the setup link")
    check("app.z1.box.example" in dom and ">33<" in dom, "domain and port shown")


test_start_up()
test_relay()
test_low_descriptor_limits()
test_page_in_a_browser()
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""SSH exports side by side with `ssh -N -R`, against one real sshd.

Run by bench/ssh-run inside a network namespace of its own. sshd offers
chacha20-poly1305 only, so both clients negotiate it; its DEBUG1 log shows
what each connection agreed on, and the table quotes it. Figures:

- bulk through the remote port with iperf3: one stream client to target,
  one stream target to client, eight streams client to target;
- the forwarding client's CPU seconds per GB moved (the ssh process for
  `ssh -R`, portferry for the export) and its resident memory, idle and at
  the highest point during the bulk runs;
- connections per second with the load generator (16 clients, 64 bytes
  echoed, the client closes);
- with --checked N: N uploads through the export (--checked-mb each, an
  AES-CTR stream), each read back by a sink whose SHA-256 must match, and
  portferry still running after each.
"""

import argparse
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

HOST = "127.0.0.1"
SSHD_PORT = 2222
IPERF_PORT = 5201
ECHO_PORT = 5300
SINK_PORT = 5400
CHECK_PORT = 6022  # portferry's remote port to the sink
# remote ports on the sshd: (iperf, echo) for each client
PORTS = {"ssh -R": (6001, 6011), "portferry": (6002, 6012)}
API = "http://127.0.0.3:53443"


def wait_tcp(port: int, limit: float) -> bool:
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with socket.create_connection((HOST, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def spawn(argv, log: Path, **kw) -> subprocess.Popen:
    return subprocess.Popen(argv, stdout=open(log, "wb"), stderr=subprocess.STDOUT, start_new_session=True, **kw)


def stop(p: subprocess.Popen):
    if p.poll() is not None:
        return
    try:
        os.killpg(p.pid, signal.SIGTERM)
        p.wait(5)
    except (subprocess.TimeoutExpired, ProcessLookupError):
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()


def children(pid: int) -> list[int]:
    out = []
    for d in Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                fields = (d / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                out.append(int(d.name))
    return out


def tree(pid: int) -> list[int]:
    todo, seen = [pid], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo.extend(children(p))
    return seen


def cpu_seconds(pids: list[int]) -> float:
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for p in pids:
        try:
            f = Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()
            total += int(f[11]) + int(f[12])
        except OSError:
            pass
    return total / tick


def rss_bytes(pids: list[int]) -> int:
    total = 0
    for p in pids:
        try:
            for line in Path(f"/proc/{p}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


class RssPeak:
    def __init__(self, pids):
        self.pids, self.peak, self.stop = pids, 0, threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss_bytes(self.pids))
            time.sleep(0.05)

    def done(self) -> int:
        self.stop.set()
        self.t.join()
        return self.peak


def iperf(port: int, seconds: int, reverse=False, streams=1) -> tuple[float, float]:
    """Gbit/s received, and GB moved."""
    argv = ["iperf3", "-c", HOST, "-p", str(port), "-t", str(seconds), "-J", "-P", str(streams)]
    if reverse:
        argv.append("-R")
    # The server takes one test at a time and may still be closing the last.
    for _ in range(20):
        r = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
        j = json.loads(r.stdout)
        if "busy" not in j.get("error", ""):
            break
        time.sleep(0.5)
    if "error" in j:
        raise RuntimeError(j["error"])
    s = j["end"]["sum_received"]
    return s["bits_per_second"] / 1e9, s["bytes"] / 1e9


def connrate(loadgen: Path, port: int, seconds: int) -> float:
    r = subprocess.run([str(loadgen), "connrate", "--target", f"{HOST}:{port}", "--clients", "16",
                        "--seconds", str(seconds), "--size", "64"], capture_output=True, text=True,
                       timeout=seconds + 60)
    if r.returncode != 0:
        raise RuntimeError(r.stderr[-300:])
    j = json.loads(r.stdout)
    return float(j.get("conns_per_s") or j.get("rate") or j.get("per_second"))


def stream_cmd(i: int, size: int) -> str:
    """A shell pipeline writing upload i: size bytes of AES-128-CTR over zeros."""
    return (f"openssl enc -aes-128-ctr -nosalt -K {'0' * 32} -iv {i:032x} -in /dev/zero 2>/dev/null"
            f" | head -c {size}")


def checked_upload(i: int, size: int) -> tuple[bool, str]:
    """Upload i through the export to a sink; whether its SHA-256 matched."""
    want = subprocess.run(["sh", "-c", stream_cmd(i, size) + " | sha256sum"], capture_output=True, text=True,
                          check=True).stdout.split()[0]
    sink = subprocess.Popen(["sh", "-c", f"socat -u TCP-LISTEN:{SINK_PORT},bind={HOST},reuseaddr STDOUT | sha256sum"],
                            stdout=subprocess.PIPE, text=True)
    if not wait_listen(SINK_PORT, 10):
        sink.kill()
        return False, "the sink never listened"
    send = subprocess.run(["sh", "-c", stream_cmd(i, size) + f" | socat -u STDIN TCP:{HOST}:{CHECK_PORT}"],
                          capture_output=True, text=True, timeout=600)
    try:
        out, _ = sink.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        sink.kill()
        return False, "the sink never saw the end"
    got = out.split()[0] if out.split() else ""
    if send.returncode != 0:
        return False, f"the sender failed: {send.stderr[-200:]}"
    return got == want, "" if got == want else f"sha256 {got} != {want}"


def wait_listen(port: int, limit: float) -> bool:
    """Whether something listens on port (any address), without connecting to it."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            for line in Path(table).read_text().splitlines()[1:]:
                f = line.split()
                if f[1].endswith(f":{port:04X}") and f[3] == "0A":
                    return True
        time.sleep(0.05)
    return False


def sshd_config(wd: Path) -> str:
    return "\n".join([
        f"Port {SSHD_PORT}", f"ListenAddress {HOST}", f"HostKey {wd}/host_key", "PermitRootLogin yes",
        f"AuthorizedKeysFile {wd}/authorized_keys", "PasswordAuthentication no", "UsePAM no",
        f"PidFile {wd}/sshd.pid", "Ciphers chacha20-poly1305@openssh.com", "AllowTcpForwarding yes", "GatewayPorts clientspecified",
        "LogLevel DEBUG1", "MaxStartups 100:30:200", "MaxSessions 100", "StrictModes no", ""])


def rule(port: int, target: int) -> dict:
    now = "2024-01-01T00:00:00Z"
    return {"enabled": True, "protocol": "tcp", "is_range": False, "range_port": None, "runtime_status": None,
            "runtime_message": None, "last_error_at": "0001-01-01T00:00:00Z", "user_id": "bench",
            "multi_instance": False, "lan_export": {"net_type": "SSH", "addr": "1", "port": port},
            "target_ingress": {"net_type": "OTHER", "addr": HOST, "port": target}, "comment": f"ssh {port}",
            "created_at": now, "updated_at": now}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--portferry", type=Path, required=True)
    ap.add_argument("--platform", type=Path, required=True)
    ap.add_argument("--loadgen", type=Path, required=True)
    ap.add_argument("--launcher", type=Path, default=Path(__file__).with_name("portferry-launch"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--out", type=Path, required=True)
    ap.add_argument("--checked", type=int, default=0, help="checked uploads through the export")
    ap.add_argument("--checked-mb", type=int, default=500)
    a = ap.parse_args()
    a.out.mkdir(parents=True, exist_ok=True)
    wd = Path(tempfile.mkdtemp(prefix="pf-ssh-bench-"))
    os.chmod(wd, 0o755)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", wd / "host_key"], check=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-m", "PEM", "-f", wd / "client_key"], check=True)
    (wd / "authorized_keys").write_text((wd / "client_key.pub").read_text())
    (wd / "sshd_config").write_text(sshd_config(wd))
    # The export's sshd check runs `sshd -T`, which reads the system's file:
    # in this mount namespace that is the benchmark's.
    subprocess.run(["mount", "--bind", wd / "sshd_config", "/etc/ssh/sshd_config"], check=True)
    procs = []
    try:
        sshd = spawn(["/usr/sbin/sshd", "-D", "-e", "-f", wd / "sshd_config"], a.out / "sshd.log")
        procs.append(sshd)
        procs.append(spawn(["iperf3", "-s", "-B", HOST, "-p", str(IPERF_PORT)], a.out / "iperf3.log"))
        procs.append(spawn([str(a.loadgen), "echo", "--tcp", str(ECHO_PORT), "--threads", "2"], a.out / "echo.log"))
        for p in (SSHD_PORT, IPERF_PORT, ECHO_PORT):
            if not wait_tcp(p, 10):
                raise RuntimeError(f"port {p} never opened")

        ip, ep = PORTS["ssh -R"]
        ssh = spawn(["ssh", "-N", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                     "-o", "ExitOnForwardFailure=yes", "-c", "chacha20-poly1305@openssh.com", "-i", wd / "client_key",
                     "-p", str(SSHD_PORT), "-R", f"{HOST}:{ip}:{HOST}:{IPERF_PORT}",
                     "-R", f"{HOST}:{ep}:{HOST}:{ECHO_PORT}", f"root@{HOST}"], a.out / "ssh.log")
        procs.append(ssh)

        ip, ep = PORTS["portferry"]
        rules = wd / "forward.json"
        rules.write_text(json.dumps([rule(ip, IPERF_PORT), rule(ep, ECHO_PORT), rule(CHECK_PORT, SINK_PORT)]) + "\n")
        env = {**os.environ, "PF_BENCH_PLATFORM": str(a.platform), "PF_BENCH_PRELOAD": ""}
        pf = spawn([str(a.launcher), str(a.portferry), str(rules), str(wd / "pf")], a.out / "portferry.log", env=env)
        procs.append(pf)
        # The server row the rules name: checked and stored through the API;
        # the rules bind on their next attempt.
        body = json.dumps({"user": "root", "value": (wd / "client_key").read_text(), "stype": "PRIVATE_KEY",
                           "server_ip": HOST, "server_port": SSHD_PORT}).encode()
        end = time.monotonic() + 8
        while True:
            try:
                req = urllib.request.Request(API + "/ssh", data=body, headers={"Content-Type": "application/json"})
                urllib.request.urlopen(req, timeout=10).read()
                break
            except OSError as e:
                if time.monotonic() > end:
                    detail = e.read().decode(errors="replace") if hasattr(e, "read") else ""
                    raise RuntimeError(f"storing the ssh server failed: {e} {detail}")
                time.sleep(0.5)
        for name, (ip, ep) in PORTS.items():
            if not (wait_tcp(ip, 40) and wait_tcp(ep, 40)):
                raise RuntimeError(f"{name}: remote ports never opened")
        if a.checked and not wait_listen(CHECK_PORT, 40):
            raise RuntimeError("portferry: the checked upload's remote port never opened")

        pids = {"ssh -R": tree(ssh.pid), "portferry": [p for p in tree(pf.pid) if
                                                      "portferry" in Path(f"/proc/{p}/cmdline").read_bytes().decode(
                                                          errors="replace").split("\0")[0]]}
        rounds = []
        for r in range(a.rounds):
            row = {}
            for name, (ip, ep) in [("direct", (IPERF_PORT, ECHO_PORT))] + list(PORTS.items()):
                m = {}
                ps = pids.get(name, [])
                m["rss_idle"] = rss_bytes(ps)
                peak = RssPeak(ps)
                cpu0, gb = cpu_seconds(ps), 0.0
                for key, kw in (("up1", {}), ("down1", {"reverse": True}), ("up8", {"streams": 8})):
                    m[key], moved = iperf(ip, a.seconds, **kw)
                    gb += moved
                m["cpu_per_gb"] = (cpu_seconds(ps) - cpu0) / gb if ps else None
                m["rss_peak"] = peak.done()
                m["conns"] = connrate(a.loadgen, ep, a.seconds)
                row[name] = m
                print(f"round {r + 1} {name}: {json.dumps(m)}", flush=True)
            rounds.append(row)
        (a.out / "rounds.json").write_text(json.dumps(rounds, indent=1))

        # Which client each connection's key exchange belongs to: the last
        # software version announced before it (both sides here announce
        # theirs: OpenSSH for `ssh -R`, libssh for portferry).
        per_client, who = {}, "?"
        for line in (a.out / "sshd.log").read_text(errors="replace").splitlines():
            m = re.search(r"remote software version (\S+)", line)
            if m:
                who = m.group(1).split("_")[0]
            m = re.search(r"kex: (client->server|server->client) cipher: (\S+)", line)
            if m:
                per_client.setdefault(who, set()).add(m.group(2))
        sides = {"OpenSSH": "`ssh -R`", "libssh": "portferry"}
        negotiated = "; ".join(f"{sides.get(k, k)} ({k}): {', '.join(sorted(v))}" for k, v in sorted(per_client.items()))
        med = {n: {k: statistics.median(r[n][k] for r in rounds) if rounds[0][n][k] is not None else None
                   for k in rounds[0][n]} for n in rounds[0]}
        lines = [f"Ciphers sshd negotiated, both directions, by client: {negotiated}", "",
                 "| figure | direct | portferry SSH export | `ssh -R` | portferry ÷ `ssh -R` |",
                 "|---|---:|---:|---:|---:|"]

        def line(label, key, f, scale=1.0):
            d, p, s = (med[n][key] for n in ("direct", "portferry", "ssh -R"))
            cell = lambda v: "—" if v is None else f.format(v * scale)
            ratio = "—" if not (p and s) else f"{p / s:.2f}×"
            lines.append(f"| {label} | {cell(d)} | {cell(p)} | {cell(s)} | {ratio} |")

        line("bulk 1 stream, client to target, Gbit/s", "up1", "{:.2f}")
        line("bulk 1 stream, target to client, Gbit/s", "down1", "{:.2f}")
        line("bulk 8 streams, Gbit/s", "up8", "{:.2f}")
        line("CPU seconds per GB (the forwarding client)", "cpu_per_gb", "{:.2f}")
        line("RSS idle, MB", "rss_idle", "{:.1f}", 1e-6)
        line("RSS peak during bulk, MB", "rss_peak", "{:.1f}", 1e-6)
        line("connections/s, 16 clients", "conns", "{:.0f}")
        if a.checked:
            ok = 0
            for i in range(a.checked):
                good, why = checked_upload(i, a.checked_mb << 20)
                alive = all(Path(f"/proc/{p}").exists() for p in pids["portferry"])
                print(f"checked upload {i + 1}: {'intact' if good else 'FAILED ' + why}"
                      f"{'' if alive else ', portferry is gone'}", flush=True)
                ok += good and alive
                if not alive:
                    break
            lines += ["", f"Checked uploads through the export: {ok} of {a.checked} intact "
                          f"({a.checked_mb} MiB each, SHA-256 read back by the sink), portferry running after each."
                      if ok == a.checked else f"Checked uploads through the export: {ok} of {a.checked} intact."]
        table = "\n".join(lines) + "\n"
        (a.out / "table.md").write_text(table)
        print(table)
        return 0
    finally:
        for p in reversed(procs):
            stop(p)


if __name__ == "__main__":
    sys.exit(main())

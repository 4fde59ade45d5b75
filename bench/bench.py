#!/usr/bin/env python3
"""Forwarding benchmark: portferry side by side with established forwarders.

Run through bench/run, which installs the peers and builds the tools first.
Every figure is measured in every round for every peer; a peer's ratio to
direct (no forwarder) is taken within the round, and the table shows the
median over the rounds of both the figure and the ratio.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

HOST = "127.0.0.1"
# Targets, served by the load side.
IPERF_PORT, ECHO_PORT, UDP_PORT = 21201, 21202, 21203
# Where every forwarder listens; each forwards one of the targets above.
FWD_IPERF, FWD_ECHO, FWD_UDP = 21301, 21302, 21303
RULES = [  # (protocol, listen port, target port)
    ("tcp", FWD_IPERF, IPERF_PORT),
    ("tcp", FWD_ECHO, ECHO_PORT),
    ("udp", FWD_UDP, UDP_PORT),
]
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


# ----------------------------------------------------------------- processes


def parse_stat(text: str) -> tuple[int, int]:
    """(ppid, utime+stime+cutime+cstime in ticks) of a /proc/PID/stat line.

    The command name sits in parentheses and may itself hold blanks and
    parentheses, so the fields are counted from the last ')'.
    """
    rest = text[text.rindex(")") + 2 :].split()
    # rest[0] is the state (field 3); ppid is field 4, utime..cstime 14..17.
    ppid = int(rest[1])
    ticks = sum(int(x) for x in rest[11:15])
    return ppid, ticks


def process_table() -> dict[int, tuple[int, int]]:
    table = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                table[int(d)] = parse_stat(f.read())
        except (OSError, ValueError, IndexError):
            pass  # gone meanwhile
    return table


def tree(roots: list[int], table: dict[int, tuple[int, int]]) -> list[int]:
    """The roots and all their descendants that are in the table."""
    children: dict[int, list[int]] = {}
    for pid, (ppid, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    out, todo = [], [r for r in roots if r in table]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_seconds(roots: list[int]) -> float:
    """CPU time of a process tree, reaped children included."""
    table = process_table()
    return sum(table[p][1] for p in tree(roots, table)) / CLK_TCK


def rss_bytes(roots: list[int]) -> int:
    total = 0
    for p in tree(roots, process_table()):
        try:
            with open(f"/proc/{p}/statm") as f:
                total += int(f.read().split()[1]) * PAGE
        except (OSError, ValueError, IndexError):
            pass
    return total


def fd_count(roots: list[int]) -> int:
    """Open descriptors of a process tree."""
    total = 0
    for p in tree(roots, process_table()):
        try:
            total += len(os.listdir(f"/proc/{p}/fd"))
        except OSError:
            pass
    return total


def anon_bytes(roots: list[int]) -> int:
    """Resident anonymous memory of a process tree: what the forwarder itself
    allocated, without the code pages of its binary and libraries that RSS
    also counts."""
    total = 0
    for p in tree(roots, process_table()):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Anonymous:"):
                        total += int(line.split()[1]) * 1024
                        break
        except (OSError, ValueError, IndexError):
            pass
    return total


class RssSampler:
    """Peak RSS of a process tree while a block runs."""

    def __init__(self, roots: list[int], period: float = 0.2):
        self.roots, self.period, self.peak, self.peak_anon = roots, period, 0, 0
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_bytes(self.roots))
            self.peak_anon = max(self.peak_anon, anon_bytes(self.roots))
            self._stop.wait(self.period)

    def __enter__(self):
        if self.roots:
            self._t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        if self.roots:
            self._t.join()


def taskset(cpus: list[int] | None, argv: list[str]) -> list[str]:
    if not cpus:
        return argv
    return ["taskset", "-c", ",".join(map(str, cpus))] + argv


def stop_process(p: subprocess.Popen, timeout: float = 5.0):
    """Ends one process we started, and its process group."""
    if p.poll() is not None:
        return
    try:
        os.killpg(p.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()


def spawn(argv: list[str], log: Path, env: dict | None = None) -> subprocess.Popen:
    with open(log, "ab") as out:
        # A process group of its own, so that stopping it ends its children.
        return subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                start_new_session=True, env=env)


def wait_tcp(port: int, deadline: float) -> bool:
    """Whether the port takes a connection before the deadline (one try at least)."""
    while True:
        try:
            with socket.create_connection((HOST, port), timeout=0.5):
                return True
        except OSError:
            if time.time() >= deadline:
                return False
            time.sleep(0.05)


def wait_udp_echo(port: int, deadline: float) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        while time.time() < deadline:
            try:
                s.sendto(b"ready?", (HOST, port))
                data, _ = s.recvfrom(64)
                if data == b"ready?":
                    return True
            except OSError:
                time.sleep(0.05)
    return False


# ----------------------------------------------------------------- peers


@dataclass
class Peer:
    name: str
    udp: bool = True
    # (workdir, forwarder cpus) -> started processes
    start: Callable[[Path, list[int] | None], list[subprocess.Popen]] | None = None
    note: str = ""
    procs: list[subprocess.Popen] = field(default_factory=list)

    @property
    def pids(self) -> list[int]:
        return [p.pid for p in self.procs]


def start_socat(wd: Path, cpus):
    procs = []
    for proto, lport, tport in RULES:
        if proto == "tcp":
            argv = ["socat", f"TCP4-LISTEN:{lport},bind={HOST},reuseaddr,fork,backlog=4096",
                    f"TCP4:{HOST}:{tport},nodelay"]
        else:
            argv = ["socat", "-T", "30", f"UDP4-LISTEN:{lport},bind={HOST},reuseaddr,fork", f"UDP4:{HOST}:{tport}"]
        procs.append(spawn(taskset(cpus, argv), wd / "socat.log"))
    return procs


def fd_limit() -> int:
    """The descriptor limit the peers inherit; raised to the hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard if hard != resource.RLIM_INFINITY else 1 << 20


def haproxy_config(splice: bool, maxconn: int | None = None) -> str:
    # haproxy asks for two descriptors per connection, and with splicing two
    # more per pipe (a quarter of maxconn); it will not start when the limit
    # cannot be raised that far.
    maxconn = maxconn or max(1000, fd_limit() // 3 - 500)
    lines = [
        "global",
        f"  maxconn {maxconn}",
        "  log stderr format raw local0 emerg",
        "defaults",
        "  mode tcp",
        "  timeout connect 5s",
        "  timeout client 60s",
        "  timeout server 60s",
    ]
    if splice:
        lines.append("  option splice-auto")
    for proto, lport, tport in RULES:
        if proto != "tcp":
            continue
        lines += [f"listen fwd{lport}", f"  bind {HOST}:{lport}", f"  server t {HOST}:{tport}"]
    return "\n".join(lines) + "\n"


def start_haproxy(splice: bool):
    def start(wd: Path, cpus):
        cfg = wd / f"haproxy{'-splice' if splice else ''}.cfg"
        cfg.write_text(haproxy_config(splice))
        # nbthread follows the CPUs the process is bound to.
        return [spawn(taskset(cpus, ["haproxy", "-db", "-f", str(cfg)]), wd / "haproxy.log")]

    return start


def nginx_config(wd: Path, workers: int) -> str:
    servers = []
    for proto, lport, tport in RULES:
        if proto == "tcp":
            servers.append(f"  server {{ listen {HOST}:{lport} backlog=4096; proxy_pass {HOST}:{tport}; }}")
        else:
            servers.append(f"  server {{ listen {HOST}:{lport} udp; proxy_pass {HOST}:{tport}; proxy_timeout 30s; }}")
    return "\n".join([
        "load_module /usr/lib/nginx/modules/ngx_stream_module.so;",
        f"worker_processes {workers};",
        f"worker_rlimit_nofile {fd_limit()};",
        "daemon off;",
        f"pid {wd}/nginx.pid;",
        f"error_log {wd}/nginx-error.log error;",
        f"events {{ worker_connections {max(1000, fd_limit() // 2 - 100)}; }}",
        "stream {",
        *servers,
        "}",
    ]) + "\n"


def start_nginx(wd: Path, cpus):
    cfg = wd / "nginx.conf"
    cfg.write_text(nginx_config(wd, len(cpus) if cpus else os.cpu_count() or 1))
    return [spawn(taskset(cpus, ["nginx", "-p", str(wd), "-e", str(wd / "nginx-error.log"), "-c", str(cfg)]),
                  wd / "nginx.log")]


def rinetd_config() -> str:
    lines = []
    for proto, lport, tport in RULES:
        suffix = "/udp" if proto == "udp" else ""
        lines.append(f"{HOST} {lport}{suffix} {HOST} {tport}{suffix}")
    return "\n".join(lines) + "\n"


def start_rinetd(wd: Path, cpus):
    cfg = wd / "rinetd.conf"
    cfg.write_text(rinetd_config())
    return [spawn(taskset(cpus, ["rinetd", "-f", "-c", str(cfg)]), wd / "rinetd.log")]


def portferry_rules(now: str = "2024-01-01T00:00:00Z") -> list[dict]:
    """The rule file's records for the three benchmark rules."""
    out = []
    for proto, lport, tport in RULES:
        out.append({
            "enabled": True,
            "protocol": proto,
            "is_range": False,
            "range_port": None,
            "runtime_status": None,
            "runtime_message": None,
            "last_error_at": "0001-01-01T00:00:00Z",
            "user_id": "bench",
            "multi_instance": False,
            "lan_export": {"net_type": "DOMAIN", "addr": HOST, "port": lport},
            "target_ingress": {"net_type": "OTHER", "addr": HOST, "port": tport},
            "comment": f"bench {proto} {lport}",
            "created_at": now,
            "updated_at": now,
        })
    return out


def start_portferry(binary: Path, launcher: Path):
    def start(wd: Path, cpus):
        # The launcher gives the binary a private /jvkapp holding the rule
        # file (and whatever else the program needs to start).
        rules = wd / "forward.json"
        rules.write_text(json.dumps(portferry_rules()) + "\n")
        argv = taskset(cpus, [str(launcher), str(binary), str(rules), str(wd)])
        return [spawn(argv, wd / "portferry.log")]

    return start


# ----------------------------------------------------------------- figures


def run_json(argv: list[str], timeout: float) -> dict:
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({r.returncode}): {r.stderr.strip()[-500:]}")
    return json.loads(r.stdout)


def iperf_result(doc: dict) -> tuple[float, int]:
    """(received bits per second, received bytes) of an iperf3 -J report."""
    if "error" in doc:
        raise RuntimeError("iperf3: " + doc["error"])
    s = doc["end"]["sum_received"]
    return float(s["bits_per_second"]), int(s["bytes"])


@dataclass
class Setup:
    loadgen: Path
    seconds: int
    fwd_cpus: list[int] | None
    load_cpus: list[int] | None
    pingpong_rounds: int = 10000
    clients: int = 32
    inflight: int = 64


def bulk(s: Setup, port: int, streams: int) -> tuple[float, int]:
    argv = taskset(s.load_cpus, ["iperf3", "-c", HOST, "-p", str(port), "-t", str(s.seconds), "-P", str(streams),
                                 "-J", "--connect-timeout", "3000"])
    last = None
    for _ in range(3):  # the server may still be finishing the previous test
        try:
            return iperf_result(run_json(argv, s.seconds + 20))
        except (RuntimeError, json.JSONDecodeError) as e:
            last = e
            time.sleep(1)
    raise RuntimeError(str(last))


def loadgen(s: Setup, *args: str, timeout: float) -> dict:
    return run_json(taskset(s.load_cpus, [str(s.loadgen), *args]), timeout)


def measure_peer(s: Setup, peer: Peer, direct: bool, failed: Callable[[str, Exception], None], udp: bool) -> dict:
    """All figures of one peer in one round; a figure that fails is left out
    (and reported through failed) and the others are still measured."""
    iperf, echo, udp_port = (IPERF_PORT, ECHO_PORT, UDP_PORT) if direct else (FWD_IPERF, FWD_ECHO, FWD_UDP)
    pids = [] if direct else peer.pids
    m: dict = {}

    def figure(name: str, fn: Callable[[], None]):
        try:
            fn()
        except Exception as e:  # noqa: BLE001 - every failure is reported, none stops the run
            failed(name, e)

    def bulk_figures():
        c0 = cpu_seconds(pids) if pids else 0
        m["bulk1_bps"], b1 = bulk(s, iperf, 1)
        # Descriptors per session, sampled half-way through the 8 streams
        # (iperf3 adds its control connection: 9 sessions).
        idle_fds = fd_count(pids) if pids else 0
        mid: dict = {}
        sampler = threading.Timer(s.seconds / 2, lambda: mid.setdefault("fds", fd_count(pids)))
        if pids:
            sampler.start()
        m["bulk8_bps"], b8 = bulk(s, iperf, 8)
        sampler.cancel()
        if "fds" in mid:
            m["fds_per_session"] = (mid["fds"] - idle_fds) / 9
        if pids:
            m["cpu_per_gb"] = (cpu_seconds(pids) - c0) / ((b1 + b8) / 1e9)

    def conn_figures():
        c0 = cpu_seconds(pids) if pids else 0
        r = loadgen(s, "connrate", "--target", f"{HOST}:{echo}", "--clients", str(s.clients),
                    "--seconds", str(s.seconds), timeout=s.seconds + 30)
        if pids:
            m["cpu_per_kconn"] = (cpu_seconds(pids) - c0) / (r["conns"] / 1000)
        m["conn_rate"], m["conn_p50"], m["conn_p99"] = r["rate"], r["p50_us"], r["p99_us"]
        m["conn_failures"] = r["failures"]

    def ping_figures():
        r = loadgen(s, "pingpong", "--target", f"{HOST}:{echo}", "--count", str(s.pingpong_rounds), timeout=60)
        m["ping_p50"], m["ping_p99"] = r["p50_us"], r["p99_us"]

    def udp_figures():
        r = loadgen(s, "udp", "--target", f"{HOST}:{udp_port}", "--inflight", str(s.inflight),
                    "--seconds", str(s.seconds), timeout=s.seconds + 30)
        m["udp_rate"], m["udp_p50"], m["udp_p99"], m["udp_loss"] = r["rate"], r["p50_us"], r["p99_us"], r["loss_pct"]

    if pids:
        time.sleep(0.5)
        m["rss_idle"], m["anon_idle"] = rss_bytes(pids), anon_bytes(pids)
    with RssSampler(pids) as peak:
        figure("bulk", bulk_figures)
        figure("connection rate", conn_figures)
        figure("ping-pong", ping_figures)
        if udp:
            figure("udp", udp_figures)
    if pids:
        m["rss_load"], m["anon_load"] = peak.peak, peak.peak_anon
    return m


# Figures where more is better get a ratio to direct; latencies get the
# difference to direct ("added").
RATIO_KEYS = ["bulk1_bps", "bulk8_bps", "conn_rate", "udp_rate"]
ADDED_KEYS = ["conn_p50", "conn_p99", "ping_p50", "ping_p99", "udp_p50", "udp_p99"]


def relative(rounds: list[dict[str, dict]]) -> list[dict[str, dict]]:
    """Adds, per round, each peer's ratio or difference to that round's direct."""
    out = []
    for rd in rounds:
        base = rd.get("direct", {})
        new = {}
        for name, m in rd.items():
            m = dict(m)
            for k in RATIO_KEYS:
                if k in m and base.get(k):
                    m[k + "_x"] = m[k] / base[k]
            for k in ADDED_KEYS:
                if k in m and k in base:
                    m[k + "_add"] = m[k] - base[k]
            new[name] = m
        out.append(new)
    return out


def summarize(rounds: list[dict[str, dict]]) -> dict[str, dict]:
    """Median over the rounds of every figure of every peer."""
    rel = relative(rounds)
    names = []
    for rd in rel:
        names += [n for n in rd if n not in names]
    out = {}
    for n in names:
        keys = []
        for rd in rel:
            keys += [k for k in rd.get(n, {}) if k not in keys]
        out[n] = {k: statistics.median([rd[n][k] for rd in rel if k in rd.get(n, {})]) for k in keys}
        out[n]["rounds"] = sum(1 for rd in rel if n in rd)
    return out


def fmt(v, kind: str) -> str:
    if v is None:
        return "–"
    if kind == "gbps":
        return f"{v / 1e9:.1f}"
    if kind == "x":
        return f"{v:.2f}×"
    if kind == "rate":
        return f"{v / 1000:.1f}k"
    if kind == "us":
        return f"{v:.0f}"
    if kind == "add":
        return f"{v:+.0f}"
    if kind == "mb":
        return f"{v / 1e6:.1f}"
    if kind == "cpu":
        return f"{v:.2f}"
    if kind == "pct":
        return f"{v:.2f}"
    return str(v)


def table(summary: dict[str, dict], order: list[str]) -> str:
    cols_tcp = [
        ("bulk 1 Gbit/s", "bulk1_bps", "gbps"), ("×direct", "bulk1_bps_x", "x"),
        ("bulk 8 Gbit/s", "bulk8_bps", "gbps"), ("×direct", "bulk8_bps_x", "x"),
        ("conn/s", "conn_rate", "rate"), ("×direct", "conn_rate_x", "x"),
        ("conn p50 µs", "conn_p50", "us"), ("conn p99 µs", "conn_p99", "us"),
        ("ping p50 µs", "ping_p50", "us"), ("added", "ping_p50_add", "add"), ("ping p99 µs", "ping_p99", "us"),
    ]
    cols_other = [
        ("UDP rtt/s", "udp_rate", "rate"), ("×direct", "udp_rate_x", "x"), ("UDP p50 µs", "udp_p50", "us"),
        ("UDP p99 µs", "udp_p99", "us"), ("loss %", "udp_loss", "pct"),
        ("CPU s/GB", "cpu_per_gb", "cpu"), ("CPU s/1000 conn", "cpu_per_kconn", "cpu"),
        ("RSS idle MB", "rss_idle", "mb"), ("RSS load MB", "rss_load", "mb"),
        ("anon idle MB", "anon_idle", "mb"), ("anon load MB", "anon_load", "mb"),
        ("fds/session", "fds_per_session", "cpu"),
    ]
    parts = []
    for cols in (cols_tcp, cols_other):
        head = "| peer | " + " | ".join(c[0] for c in cols) + " |"
        sep = "|---|" + "---:|" * len(cols)
        rows = [head, sep]
        for n in order:
            if n not in summary:
                continue
            m = summary[n]
            rows.append(f"| {n} | " + " | ".join(fmt(m.get(k), kind) for _, k, kind in cols) + " |")
        parts.append("\n".join(rows))
    return "\n\n".join(parts)


def machine_info(s: Setup) -> str:
    model = "unknown CPU"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    load = os.getloadavg()
    pin = (f"forwarder on CPUs {','.join(map(str, s.fwd_cpus))}, load on CPUs {','.join(map(str, s.load_cpus))}"
           if s.fwd_cpus else "not pinned (too few CPUs)")
    return (f"{time.strftime('%Y-%m-%d %H:%M %Z')}; {os.cpu_count()} cores ({model}), kernel {platform.release()}; "
            f"{pin}; load average at start {load[0]:.1f}")


def run_peer(s: Setup, peer: Peer, wd: Path, failed: Callable[[str, Exception], None]) -> dict | None:
    """Starts the peer, measures it and stops it again; None when it never forwarded."""
    direct = peer.name == "direct"
    wd.mkdir(parents=True, exist_ok=True)
    udp = peer.udp
    try:
        if not direct:
            busy = [p for p in (FWD_IPERF, FWD_ECHO) if wait_tcp(p, time.time())]
            if busy:
                raise RuntimeError(f"port {busy[0]} is taken by another program")
            peer.procs = peer.start(wd, s.fwd_cpus)
            deadline = time.time() + 60
            if not (wait_tcp(FWD_IPERF, deadline) and wait_tcp(FWD_ECHO, deadline)):
                raise RuntimeError(f"it did not start forwarding (see {wd})")
            if udp and not wait_udp_echo(FWD_UDP, time.time() + 10):
                failed("udp", RuntimeError("no datagram came back through the forwarder"))
                udp = False
        return measure_peer(s, peer, direct, failed, udp=udp)
    except Exception as e:  # noqa: BLE001 - one peer's failure leaves the others' figures
        failed("", e)
        return None
    finally:
        for p in peer.procs:
            if p.poll() is not None:
                how = f"signal {-p.returncode}" if p.returncode < 0 else f"status {p.returncode}"
                failed("", RuntimeError(f"it exited during the run with {how} (see {wd})"))
        for p in peer.procs:
            stop_process(p)
        peer.procs = []


# ----------------------------------------------------------------- main


def split_cpus(cpus: list[int]) -> tuple[list[int] | None, list[int] | None]:
    """Forwarder on the first half of the CPUs, load on the rest."""
    if len(cpus) < 2:
        return None, None
    half = len(cpus) // 2
    return cpus[:half], cpus[half:]


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--loadgen", required=True, type=Path)
    ap.add_argument("--portferry", type=Path, help="the portferry binary; left out when missing")
    ap.add_argument("--launcher", type=Path, default=Path(__file__).with_name("portferry-launch"))
    ap.add_argument("--variant", action="append", default=[], metavar="NAME=BINARY",
                    help="another portferry build to measure beside the first (an A/B of a change)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=3, help="length of each timed figure")
    ap.add_argument("--only", default="", help="comma-separated peers (direct is always measured)")
    ap.add_argument("--out", type=Path, default=None, help="folder for the raw results and the table")
    ap.add_argument("--readme", type=Path, default=None, help="write the table into this README's results block")
    ap.add_argument("--label", default="", help="said with the results, e.g. the commit portferry was built from")
    a = ap.parse_args(argv)

    fwd_cpus, load_cpus = split_cpus(sorted(os.sched_getaffinity(0)))
    s = Setup(loadgen=a.loadgen, seconds=a.seconds, fwd_cpus=fwd_cpus, load_cpus=load_cpus)
    if load_cpus:
        os.sched_setaffinity(0, load_cpus)  # the harness's own sampling stays off the forwarder's CPUs

    peers = [
        Peer("direct"),
        Peer("portferry", start=None),
        Peer("socat", start=start_socat, note="fork per connection"),
        Peer("haproxy", udp=False, start=start_haproxy(False)),
        Peer("haproxy-splice", udp=False, start=start_haproxy(True)),
        Peer("nginx", start=start_nginx),
        Peer("rinetd", start=start_rinetd),
    ]
    if a.portferry and a.portferry.exists():
        peers[1].start = start_portferry(a.portferry.resolve(), a.launcher.resolve())
    else:
        print("bench: no portferry binary; measuring the peers only", file=sys.stderr)
        peers.pop(1)
    for v in a.variant:
        name, _, path = v.partition("=")
        if not name or not Path(path).exists():
            ap.error(f"--variant {v}: want NAME=BINARY of an existing binary")
        peers.insert(2, Peer(name, start=start_portferry(Path(path).resolve(), a.launcher.resolve())))
    if a.only:
        want = set(a.only.split(",")) | {"direct"}
        peers = [p for p in peers if p.name in want]
    order = [p.name for p in peers]

    out = a.out or Path(tempfile.mkdtemp(prefix="pf-bench-"))
    out.mkdir(parents=True, exist_ok=True)
    info = machine_info(s) + (f"; {a.label}" if a.label else "")
    print(f"bench: {info}", flush=True)
    print(f"bench: results in {out}", flush=True)

    # A stop from outside still runs the clean-up below: no peer or server
    # outlives the run.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    taken = [p for p in (IPERF_PORT, ECHO_PORT) if wait_tcp(p, time.time())]
    if taken:
        print(f"bench: port {taken[0]} is taken by another program", file=sys.stderr)
        return 1
    servers = [
        spawn(taskset(load_cpus, ["iperf3", "-s", "-p", str(IPERF_PORT), "-B", HOST]), out / "iperf3-server.log"),
        spawn(taskset(load_cpus, [str(a.loadgen), "echo", "--tcp", str(ECHO_PORT), "--udp", str(UDP_PORT),
                                  "--threads", "2"]), out / "echo.log"),
    ]
    rounds: list[dict[str, dict]] = []
    failures: list[str] = []
    try:
        deadline = time.time() + 10
        if not (wait_tcp(IPERF_PORT, deadline) and wait_tcp(ECHO_PORT, deadline) and wait_udp_echo(UDP_PORT, deadline)):
            raise RuntimeError("the target servers did not come up")
        for rnd in range(a.rounds):
            results: dict[str, dict] = {}
            for peer in peers:
                t0 = time.time()

                def failed(what: str, e: Exception, rnd=rnd, peer=peer):
                    failures.append(f"round {rnd} {peer.name}{' ' + what if what else ''}: {e}")
                    print(f"bench: round {rnd} {peer.name} {what} FAILED: {e}", file=sys.stderr, flush=True)

                m = run_peer(s, peer, out / f"round{rnd}-{peer.name}", failed)
                if m is not None:
                    results[peer.name] = m
                print(f"bench: round {rnd} {peer.name} done in {time.time() - t0:.0f}s", flush=True)
                time.sleep(0.5)  # let the sockets of the last peer go
            rounds.append(results)
            (out / "rounds.json").write_text(json.dumps(rounds, indent=1))
    finally:
        for p in servers:
            stop_process(p)

    summary = summarize(rounds)
    (out / "summary.json").write_text(json.dumps({"machine": info, "summary": summary, "failures": failures}, indent=1))
    text = (f"Measured {info}; medians of {a.rounds} rounds of {a.seconds} s per figure.\n\n"
            + table(summary, order) + "\n")
    if failures:
        text += "\nFailed measurements:\n" + "\n".join(f"- {f}" for f in failures) + "\n"
    (out / "table.md").write_text(text)
    print("\n" + text)
    if a.readme:
        write_readme(a.readme, text)
    return 1 if failures else 0


BEGIN, END = "<!-- results:begin -->", "<!-- results:end -->"


def write_readme(path: Path, text: str):
    doc = path.read_text()
    if BEGIN not in doc or END not in doc:
        raise SystemExit(f"{path} has no results block")
    head, rest = doc.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    path.write_text(head + BEGIN + "\n" + text + END + tail)


if __name__ == "__main__":
    sys.exit(main())

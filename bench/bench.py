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
# Targets, served by the load side: a sink for bulk data, an echo, a UDP
# echo, and an echo that closes after its reply. Below 1024, outside the
# ephemeral range that bench/run opens to every other port.
SINK_PORT, ECHO_PORT, UDP_PORT, CLOSE_PORT = 901, 902, 903, 904
# Where every forwarder listens; each forwards one of the targets above.
FWD_SINK, FWD_ECHO, FWD_UDP, FWD_CLOSE = 911, 912, 913, 914
RULES = [  # (protocol, listen port, target port)
    ("tcp", FWD_SINK, SINK_PORT),
    ("tcp", FWD_ECHO, ECHO_PORT),
    ("udp", FWD_UDP, UDP_PORT),
    ("tcp", FWD_CLOSE, CLOSE_PORT),
]
# The connection patterns: (tag, loadgen pattern, target, forwarded port).
PATTERNS = [
    ("cc", "client-close", ECHO_PORT, FWD_ECHO),
    ("tc", "target-close", CLOSE_PORT, FWD_CLOSE),
    ("hc", "half-close", ECHO_PORT, FWD_ECHO),
]
PATTERN_NAMES = {"cc": "the client closes first", "tc": "the target closes after its reply",
                 "hc": "the client half-closes first"}
# Open idle connections at which memory is read.
HOLD_STEPS = (1000, 8000)
# The descriptor limit the run asks for: the forwarder holds two per open
# connection, and the load side one each.
WANT_FILES = 65536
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


def rollup_bytes(roots: list[int], key: str) -> int:
    """One line of smaps_rollup summed over a process tree."""
    total = 0
    for p in tree(roots, process_table()):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(key + ":"):
                        total += int(line.split()[1]) * 1024
                        break
        except (OSError, ValueError, IndexError):
            pass
    return total


def anon_bytes(roots: list[int]) -> int:
    """Resident anonymous memory of a process tree: what the forwarder itself
    allocated, without the code pages of its binary and libraries that RSS
    also counts."""
    return rollup_bytes(roots, "Anonymous")


def pss_bytes(roots: list[int]) -> int:
    """Proportional set size of a process tree: pages shared between its
    processes (nginx's workers) count once in all."""
    return rollup_bytes(roots, "Pss")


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
    memory: bool = True  # measured with thousands of open connections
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


def fd_limit(want: int = WANT_FILES) -> int:
    """The descriptor limit the peers inherit: raised to want where the hard
    limit may be raised (root), else to the hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return want
        except (ValueError, OSError):
            pass
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard if hard != resource.RLIM_INFINITY else 1 << 20


def haproxy_config(splice: bool, maxconn: int | None = None) -> str:
    # haproxy asks for two descriptors per connection, and with splicing two
    # more per pipe (a quarter of maxconn unless told); it will not start
    # when the limit cannot be raised that far. The held connections need
    # maxconn above their count; the pipes get what is left.
    limit = fd_limit()
    maxconn = maxconn or max(1000, min(max(HOLD_STEPS) + 500, (limit - 200) // 2))
    pipes = max(64, (limit - 2 * maxconn - 200) // 2)
    lines = [
        "global",
        f"  maxconn {maxconn}",
        f"  maxpipes {min(pipes, maxconn // 4)}",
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
            servers.append(f"  server {{ listen {HOST}:{lport} backlog=4096; proxy_pass {HOST}:{tport}; proxy_half_close on; }}")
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


def start_portferry(binary: Path, launcher: Path, preload: str = "", platform: Path | None = None):
    def start(wd: Path, cpus):
        # The launcher gives the binary a private /jvkapp holding the rule
        # file (and whatever else the program needs to start).
        rules = wd / "forward.json"
        rules.write_text(json.dumps(portferry_rules()) + "\n")
        argv = taskset(cpus, [str(launcher), str(binary), str(rules), str(wd)])
        env = {**os.environ, "PF_BENCH_PRELOAD": preload, "PF_BENCH_PLATFORM": str(platform or "")}
        return [spawn(argv, wd / "portferry.log", env=env)]

    return start


# ----------------------------------------------------------------- figures


def run_json(argv: list[str], timeout: float) -> dict:
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({r.returncode}): {r.stderr.strip()[-500:]}")
    return json.loads(r.stdout)


@dataclass
class Setup:
    loadgen: Path
    seconds: int
    fwd_cpus: list[int] | None
    load_cpus: list[int] | None
    pingpong_rounds: int = 10000
    clients: int = 32
    inflight: int = 64
    hold_steps: tuple[int, ...] = HOLD_STEPS
    settle: float = 5.0  # after the held connections closed


def loadgen(s: Setup, *args: str, timeout: float) -> dict:
    return run_json(taskset(s.load_cpus, [str(s.loadgen), *args]), timeout)


def held_memory(s: Setup, port: int, pids: list[int], idle: tuple[int, int]) -> dict:
    """Memory per open idle connection at each hold step (RSS and PSS over
    idle, per connection) and the RSS left over idle s.settle seconds after
    they all closed."""
    m: dict = {}
    argv = taskset(s.load_cpus, [str(s.loadgen), "hold", "--target", f"{HOST}:{port}",
                                 "--steps", ",".join(map(str, s.hold_steps))])
    with subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True) as p:
        # A forwarder that takes the connections too slowly fails the figure.
        limit = threading.Timer(120, p.kill)
        limit.start()
        try:
            hold_steps(s, p, pids, idle, m)
        finally:
            limit.cancel()
    time.sleep(s.settle)
    m["rss_after_close"] = rss_bytes(pids) - idle[0]
    return m


def hold_steps(s: Setup, p: subprocess.Popen, pids: list[int], idle: tuple[int, int], m: dict):
    try:
        for n in s.hold_steps:
            line = p.stdout.readline()
            if not line.startswith('{"open"'):
                p.kill()
                raise RuntimeError(f"hold: {line.strip() or p.stderr.read().strip()[-300:]}")
            time.sleep(0.5)  # what the forwarder frees or allocates late
            m[f"rss_per_conn_{n}"] = (rss_bytes(pids) - idle[0]) / n
            m[f"pss_per_conn_{n}"] = (pss_bytes(pids) - idle[1]) / n
            p.stdin.write("\n")
            p.stdin.flush()
        if not p.stdout.readline().startswith('{"closed"'):
            raise RuntimeError("hold: the connections did not close")
        p.wait(30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def measure_peer(s: Setup, peer: Peer, direct: bool, failed: Callable[[str, Exception], None], udp: bool) -> dict:
    """All figures of one peer in one round; a figure that fails is left out
    (and reported through failed) and the others are still measured."""
    fwd = {p: p for p in (SINK_PORT, ECHO_PORT, UDP_PORT, CLOSE_PORT)} if direct else {
        SINK_PORT: FWD_SINK, ECHO_PORT: FWD_ECHO, UDP_PORT: FWD_UDP, CLOSE_PORT: FWD_CLOSE}
    pids = [] if direct else peer.pids
    m: dict = {}

    def figure(name: str, fn: Callable[[], None]):
        try:
            fn()
        except Exception as e:  # noqa: BLE001 - every failure is reported, none stops the run
            failed(name, e)

    def memory_figures():
        m.update(held_memory(s, fwd[ECHO_PORT], pids, (m["rss_idle"], m["pss_idle"])))

    def bulk_figures():
        c0 = cpu_seconds(pids) if pids else 0
        total = 0
        for streams in (1, 8):
            r = loadgen(s, "bulk", "--target", f"{HOST}:{fwd[SINK_PORT]}", "--streams", str(streams),
                        "--seconds", str(s.seconds), timeout=s.seconds + 30)
            m[f"bulk{streams}_bps"] = r["bps"]
            total += r["bytes"]
        if pids:
            m["cpu_per_gb"] = (cpu_seconds(pids) - c0) / (total / 1e9)

    def conn_figures(tag: str, pattern: str, target: int):
        c0 = cpu_seconds(pids) if pids else 0
        r = loadgen(s, "connrate", "--target", f"{HOST}:{fwd[target]}", "--pattern", pattern,
                    "--clients", str(s.clients), "--seconds", str(s.seconds), timeout=s.seconds + 30)
        if pids:
            m[f"cpu_us_per_conn_{tag}"] = (cpu_seconds(pids) - c0) / r["conns"] * 1e6
        m[f"conn_rate_{tag}"], m[f"conn_p50_{tag}"], m[f"conn_p99_{tag}"] = r["rate"], r["p50_us"], r["p99_us"]
        m[f"conn_failures_{tag}"] = r["failures"]

    def ping_figures():
        r = loadgen(s, "pingpong", "--target", f"{HOST}:{fwd[ECHO_PORT]}", "--count", str(s.pingpong_rounds),
                    timeout=60)
        m["ping_p50"], m["ping_p99"] = r["p50_us"], r["p99_us"]

    def udp_figures():
        r = loadgen(s, "udp", "--target", f"{HOST}:{fwd[UDP_PORT]}", "--inflight", str(s.inflight),
                    "--seconds", str(s.seconds), timeout=s.seconds + 30)
        m["udp_rate"], m["udp_p50"], m["udp_p99"], m["udp_loss"] = r["rate"], r["p50_us"], r["p99_us"], r["loss_pct"]

    if pids:
        time.sleep(0.5)
        m["rss_idle"], m["anon_idle"], m["pss_idle"] = rss_bytes(pids), anon_bytes(pids), pss_bytes(pids)
        if peer.memory and s.hold_steps:
            figure("memory", memory_figures)
    with RssSampler(pids) as peak:
        figure("bulk", bulk_figures)
        for tag, pattern, target, _ in PATTERNS:
            figure(f"connections ({pattern})", lambda tag=tag, pattern=pattern, target=target:
                   conn_figures(tag, pattern, target))
        figure("ping-pong", ping_figures)
        if udp:
            figure("udp", udp_figures)
    if pids:
        m["rss_load"], m["anon_load"] = peak.peak, peak.peak_anon
    return m


# Figures where more is better get a ratio to direct; latencies get the
# difference to direct ("added").
RATIO_KEYS = ["bulk1_bps", "bulk8_bps", "udp_rate"] + [f"conn_rate_{t}" for t, *_ in PATTERNS]
ADDED_KEYS = ["ping_p50", "ping_p99", "udp_p50", "udp_p99"] + [
    f"conn_{q}_{t}" for t, *_ in PATTERNS for q in ("p50", "p99")]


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
    if kind == "kb":
        return f"{v / 1e3:.1f}"
    if kind == "cpu":
        return f"{v:.2f}"
    if kind == "pct":
        return f"{v:.2f}"
    if kind == "n":
        return f"{v:.0f}"
    return str(v)


def conn_cols() -> list[tuple[str, str, str]]:
    cols = []
    for t, pattern, *_ in PATTERNS:
        cols += [(f"{pattern} conn/s", f"conn_rate_{t}", "rate"), ("×direct", f"conn_rate_{t}_x", "x"),
                 ("p50 µs", f"conn_p50_{t}", "us"), ("p99 µs", f"conn_p99_{t}", "us")]
    return cols


def table(summary: dict[str, dict], order: list[str]) -> str:
    cols_bulk = [
        ("bulk 1 Gbit/s", "bulk1_bps", "gbps"), ("×direct", "bulk1_bps_x", "x"),
        ("bulk 8 Gbit/s", "bulk8_bps", "gbps"), ("×direct", "bulk8_bps_x", "x"),
        ("ping p50 µs", "ping_p50", "us"), ("added", "ping_p50_add", "add"), ("ping p99 µs", "ping_p99", "us"),
        ("UDP rtt/s", "udp_rate", "rate"), ("×direct", "udp_rate_x", "x"), ("UDP p50 µs", "udp_p50", "us"),
        ("UDP p99 µs", "udp_p99", "us"), ("loss %", "udp_loss", "pct"),
    ]
    cols_cost = [("CPU s/GB", "cpu_per_gb", "cpu")] + [
        (f"CPU µs/conn {pattern}", f"cpu_us_per_conn_{t}", "us") for t, pattern, *_ in PATTERNS] + [
        ("RSS idle MB", "rss_idle", "mb"), ("PSS idle MB", "pss_idle", "mb"), ("anon idle MB", "anon_idle", "mb"),
        ("RSS load MB", "rss_load", "mb"), ("anon load MB", "anon_load", "mb"),
    ]
    cols_mem = []
    for n in HOLD_STEPS:
        cols_mem += [(f"RSS KB/conn at {n}", f"rss_per_conn_{n}", "kb"), (f"PSS KB/conn at {n}", f"pss_per_conn_{n}", "kb")]
    cols_mem.append(("RSS over idle 5 s after closing, MB", "rss_after_close", "mb"))
    parts = []
    for cols in (cols_bulk, conn_cols(), cols_cost, cols_mem):
        names = [n for n in order if n in summary and any(summary[n].get(k) is not None for _, k, _ in cols)]
        if not names:
            continue
        head = "| peer | " + " | ".join(c[0] for c in cols) + " |"
        sep = "|---|" + "---:|" * len(cols)
        rows = [head, sep]
        for n in names:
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
    files = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    cores = f"{os.cpu_count()} cores ({model})"
    mine = len((s.fwd_cpus or []) + (s.load_cpus or []))
    if s.fwd_cpus and mine < (os.cpu_count() or 0):
        cores += f", {mine} of them the benchmark's (the rest were left to other work)"
    return (f"{time.strftime('%Y-%m-%d %H:%M %Z')}; {cores}, kernel {platform.release()}; "
            f"{pin}; load average at start {load[0]:.1f}; descriptor limit {files}")


def run_peer(s: Setup, peer: Peer, wd: Path, failed: Callable[[str, Exception], None]) -> dict | None:
    """Starts the peer, measures it and stops it again; None when it never forwarded."""
    direct = peer.name == "direct"
    wd.mkdir(parents=True, exist_ok=True)
    udp = peer.udp
    try:
        if not direct:
            busy = [r[1] for r in RULES if r[0] == "tcp" and wait_tcp(r[1], time.time())]
            if busy:
                raise RuntimeError(f"port {busy[0]} is taken by another program")
            peer.procs = peer.start(wd, s.fwd_cpus)
            deadline = time.time() + 60
            if not all(wait_tcp(r[1], deadline) for r in RULES if r[0] == "tcp"):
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


def split_cpus(cpus: list[int], forwarder: int = 0) -> tuple[list[int] | None, list[int] | None]:
    """Forwarder on the first half of the CPUs (or its first `forwarder`), load on the rest."""
    if len(cpus) < 2:
        return None, None
    n = forwarder if 0 < forwarder < len(cpus) else len(cpus) // 2
    return cpus[:n], cpus[n:]


def start_targets(s: Setup, out: Path, tag: str = "") -> list[subprocess.Popen]:
    """The load side's targets, one loop per load CPU."""
    threads = len(s.load_cpus) if s.load_cpus else (os.cpu_count() or 1)
    argv = [str(s.loadgen), "echo", "--tcp", str(ECHO_PORT), "--tcp-close", str(CLOSE_PORT), "--sink",
            str(SINK_PORT), "--udp", str(UDP_PORT), "--threads", str(threads)]
    servers = [spawn(taskset(s.load_cpus, argv), out / f"targets{tag}.log")]
    deadline = time.time() + 10
    if not (all(wait_tcp(p, deadline) for p in (ECHO_PORT, CLOSE_PORT, SINK_PORT))
            and wait_udp_echo(UDP_PORT, deadline)):
        for p in servers:
            stop_process(p)
        raise RuntimeError("the target servers did not come up")
    return servers


def run_rounds(s: Setup, peers: list[Peer], rounds_n: int, out: Path, failures: list[str], tag: str = ""
               ) -> list[dict[str, dict]]:
    servers = start_targets(s, out, tag)
    rounds: list[dict[str, dict]] = []
    try:
        for rnd in range(rounds_n):
            results: dict[str, dict] = {}
            for peer in peers:
                t0 = time.time()

                def failed(what: str, e: Exception, rnd=rnd, peer=peer):
                    failures.append(f"round {rnd}{tag} {peer.name}{' ' + what if what else ''}: {e}")
                    print(f"bench: round {rnd}{tag} {peer.name} {what} FAILED: {e}", file=sys.stderr, flush=True)

                m = run_peer(s, peer, out / f"round{rnd}{tag}-{peer.name}", failed)
                if m is not None:
                    results[peer.name] = m
                print(f"bench: round {rnd}{tag} {peer.name} done in {time.time() - t0:.0f}s", flush=True)
                time.sleep(0.5)  # let the sockets of the last peer go
            rounds.append(results)
            (out / f"rounds{tag}.json").write_text(json.dumps(rounds, indent=1))
    finally:
        for p in servers:
            stop_process(p)
    return rounds


def parse_strace_summary(text: str) -> dict[str, int]:
    """Calls per system call from the table of strace -c."""
    calls = {}
    for line in text.splitlines():
        f = line.split()
        # % time, seconds, usecs/call, calls, [errors,] name
        if len(f) >= 5 and f[0].replace(".", "", 1).isdigit() and f[3].isdigit() and f[-1] != "total":
            calls[f[-1]] = int(f[3])
    return calls


def syscall_profile(s: Setup, peer: Peer, wd: Path, seconds: int) -> dict[str, dict[str, float]]:
    """System calls per forwarded connection of each pattern, counted with
    strace -c on every thread of the forwarder (strace slows it down; the
    counts per connection stay what they are). Pattern tag -> name -> calls."""
    wd.mkdir(parents=True, exist_ok=True)
    peer.procs = peer.start(wd, s.fwd_cpus)
    out: dict[str, dict[str, float]] = {}
    try:
        deadline = time.time() + 60
        if not all(wait_tcp(r[1], deadline) for r in RULES if r[0] == "tcp"):
            raise RuntimeError(f"{peer.name} did not start forwarding (see {wd})")
        time.sleep(0.5)
        for tag, pattern, target, port in PATTERNS:
            pids = tree(peer.pids, process_table())
            log = wd / f"strace-{tag}.txt"
            argv = ["strace", "-c", "-f", "-o", str(log)] + [a for p in pids for a in ("-p", str(p))]
            st = subprocess.Popen(argv, stderr=subprocess.DEVNULL, start_new_session=True)
            time.sleep(1)  # attached
            r = loadgen(s, "connrate", "--target", f"{HOST}:{port}", "--pattern", pattern, "--clients", "8",
                        "--seconds", str(seconds), timeout=seconds + 60)
            os.killpg(st.pid, signal.SIGINT)
            st.wait(30)
            calls = parse_strace_summary(log.read_text())
            out[tag] = {k: v / max(1, r["conns"]) for k, v in calls.items()}
            out[tag]["total"] = sum(out[tag].values())
    finally:
        for p in peer.procs:
            stop_process(p)
        peer.procs = []
    return out


def syscall_table(profiles: dict[str, dict[str, dict[str, float]]]) -> str:
    names = sorted({k for prof in profiles.values() for d in prof.values() for k in d if k != "total"})
    cols = [(peer, tag) for peer in profiles for tag, *_ in PATTERNS if tag in profiles[peer]]
    rows = ["| per connection | " + " | ".join(f"{p} {dict((t, pt) for t, pt, *_ in PATTERNS)[t]}"
                                              for p, t in cols) + " |",
            "|---|" + "---:|" * len(cols)]
    for n in ["total"] + names:
        vals = [profiles[p][t].get(n, 0.0) for p, t in cols]
        if n != "total" and max(vals) < 0.05:
            continue
        rows.append(f"| {n} | " + " | ".join(f"{v:.1f}" for v in vals) + " |")
    return "\n".join(rows)


LOAD_CHECK_KEYS = ["bulk1_bps", "bulk8_bps", "ping_p50", "udp_rate"] + [
    f"conn_{q}_{t}" for t, *_ in PATTERNS for q in ("rate", "p50")]


def load_check_table(narrow: dict, wide: dict, narrow_cpus: list[int], wide_cpus: list[int]) -> str:
    """Direct's figures with the load on its own CPUs and on every CPU: a
    figure that rises with the CPUs is one the load side limits."""
    kinds = {"bulk1_bps": "gbps", "bulk8_bps": "gbps", "ping_p50": "us", "udp_rate": "rate"}
    rows = [f"| direct's figure | load on CPUs {','.join(map(str, narrow_cpus))} | "
            f"load on CPUs {','.join(map(str, wide_cpus))} | wide ÷ narrow |", "|---|---:|---:|---:|"]
    for k in LOAD_CHECK_KEYS:
        a, b = narrow.get(k), wide.get(k)
        kind = kinds.get(k, "rate" if k.startswith("conn_rate") else "us")
        ratio = f"{b / a:.2f}" if a and b else "–"
        rows.append(f"| {k} | {fmt(a, kind)} | {fmt(b, kind)} | {ratio} |")
    return "\n".join(rows)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--loadgen", required=True, type=Path)
    ap.add_argument("--portferry", type=Path, help="the portferry binary; left out when missing")
    ap.add_argument("--launcher", type=Path, default=Path(__file__).with_name("portferry-launch"))
    ap.add_argument("--platform", type=Path, help="the stand-in of the platform's services the program waits for")
    ap.add_argument("--variant", action="append", default=[], metavar="NAME=BINARY",
                    help="another portferry build to measure beside the first (an A/B of a change)")
    ap.add_argument("--preload", action="append", default=[], metavar="NAME=LIBRARY",
                    help="portferry once more with LIBRARY preloaded (another allocator, side by side)")
    ap.add_argument("--forwarder-cpus", type=int, default=0, metavar="N",
                    help="the forwarder's CPUs are the first N (default: half); the load gets the rest")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=3, help="length of each timed figure")
    ap.add_argument("--only", default="", help="comma-separated peers (direct is always measured)")
    ap.add_argument("--no-memory", action="store_true", help="leave out the open-connection memory figures")
    ap.add_argument("--load-check", action="store_true",
                    help="measure direct only, with the load on its own CPUs and then on every CPU")
    ap.add_argument("--syscalls", action="store_true",
                    help="count each peer's system calls per connection with strace instead of the figures")
    ap.add_argument("--out", type=Path, default=None, help="folder for the raw results and the table")
    ap.add_argument("--readme", type=Path, default=None, help="write the table into this README's results block")
    ap.add_argument("--label", default="", help="said with the results, e.g. the commit portferry was built from")
    a = ap.parse_args(argv)

    fd_limit()
    all_cpus = sorted(os.sched_getaffinity(0))
    fwd_cpus, load_cpus = split_cpus(all_cpus, a.forwarder_cpus)
    s = Setup(loadgen=a.loadgen, seconds=a.seconds, fwd_cpus=fwd_cpus, load_cpus=load_cpus,
              hold_steps=() if a.no_memory else HOLD_STEPS)
    if load_cpus:
        os.sched_setaffinity(0, load_cpus)  # the harness's own sampling stays off the forwarder's CPUs

    peers = [
        Peer("direct"),
        Peer("portferry", start=None),
        Peer("socat", start=start_socat, note="fork per connection", memory=False),
        Peer("haproxy", udp=False, start=start_haproxy(False)),
        Peer("haproxy-splice", udp=False, start=start_haproxy(True)),
        Peer("nginx", start=start_nginx),
        # rinetd takes minutes for the thousands of connections.
        Peer("rinetd", start=start_rinetd, memory=False),
    ]
    platform = a.platform.resolve() if a.platform and a.platform.exists() else None
    if a.portferry and a.portferry.exists():
        peers[1].start = start_portferry(a.portferry.resolve(), a.launcher.resolve(), platform=platform)
    else:
        print("bench: no portferry binary; measuring the peers only", file=sys.stderr)
        peers.pop(1)
    for v in a.variant:
        name, _, path = v.partition("=")
        if not name or not Path(path).exists():
            ap.error(f"--variant {v}: want NAME=BINARY of an existing binary")
        peers.insert(2, Peer(name, start=start_portferry(Path(path).resolve(), a.launcher.resolve(),
                                                         platform=platform)))
    for v in a.preload:
        name, _, lib = v.partition("=")
        if not name or not Path(lib).exists() or not (a.portferry and a.portferry.exists()):
            ap.error(f"--preload {v}: want NAME=LIBRARY of an existing library, and a portferry binary")
        peers.insert(2, Peer(name, start=start_portferry(a.portferry.resolve(), a.launcher.resolve(), lib,
                                                         platform=platform)))
    if a.only:
        # A variant or preload asked for by name is always measured.
        want = set(a.only.split(",")) | {"direct"} | {v.partition("=")[0] for v in a.variant + a.preload}
        peers = [p for p in peers if p.name in want]
    if a.load_check:
        peers = [p for p in peers if p.name == "direct"]
    order = [p.name for p in peers]

    out = a.out or Path(tempfile.mkdtemp(prefix="pf-bench-"))
    out.mkdir(parents=True, exist_ok=True)
    info = machine_info(s) + (f"; {a.label}" if a.label else "")
    print(f"bench: {info}", flush=True)
    print(f"bench: results in {out}", flush=True)

    # A stop from outside still runs the clean-up below: no peer or server
    # outlives the run.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    taken = [p for p in (SINK_PORT, ECHO_PORT, CLOSE_PORT) if wait_tcp(p, time.time())]
    if taken:
        print(f"bench: port {taken[0]} is taken by another program", file=sys.stderr)
        return 1
    failures: list[str] = []
    if a.syscalls:
        servers = start_targets(s, out)
        profiles = {}
        try:
            for peer in peers:
                if peer.name == "direct":
                    continue
                try:
                    profiles[peer.name] = syscall_profile(s, peer, out / f"syscalls-{peer.name}", a.seconds)
                except Exception as e:  # noqa: BLE001 - one peer's failure leaves the others' counts
                    failures.append(f"{peer.name} system calls: {e}")
                    print(f"bench: {failures[-1]}", file=sys.stderr, flush=True)
        finally:
            for p in servers:
                stop_process(p)
        (out / "syscalls.json").write_text(json.dumps(profiles, indent=1))
        text = f"Counted {info}; strace -c over {a.seconds} s of each pattern, 8 clients.\n\n" + syscall_table(
            profiles) + "\n"
        print("\n" + text)
        (out / "syscalls.md").write_text(text)
        return 1 if failures else 0
    if a.load_check:
        narrow = summarize(run_rounds(s, peers, a.rounds, out, failures)).get("direct", {})
        wide_s = Setup(**{**s.__dict__, "load_cpus": all_cpus})
        os.sched_setaffinity(0, all_cpus)
        wide = summarize(run_rounds(wide_s, peers, a.rounds, out, failures, "-wide")).get("direct", {})
        text = (f"Measured {info}; medians of {a.rounds} rounds of {a.seconds} s per figure.\n\n"
                + load_check_table(narrow, wide, load_cpus or all_cpus, all_cpus) + "\n")
        block = (LOAD_BEGIN, LOAD_END)
    else:
        rounds = run_rounds(s, peers, a.rounds, out, failures)
        summary = summarize(rounds)
        (out / "summary.json").write_text(json.dumps({"machine": info, "summary": summary, "failures": failures},
                                                     indent=1))
        text = (f"Measured {info}; medians of {a.rounds} rounds of {a.seconds} s per figure.\n\n"
                + table(summary, order) + "\n")
        block = (BEGIN, END)
    if failures:
        text += "\nFailed measurements:\n" + "\n".join(f"- {f}" for f in failures) + "\n"
    (out / ("load-check.md" if a.load_check else "table.md")).write_text(text)
    print("\n" + text)
    if a.readme:
        write_readme(a.readme, text, *block)
    return 1 if failures else 0


BEGIN, END = "<!-- results:begin -->", "<!-- results:end -->"
LOAD_BEGIN, LOAD_END = "<!-- load-check:begin -->", "<!-- load-check:end -->"


def write_readme(path: Path, text: str, begin: str = BEGIN, end: str = END):
    doc = path.read_text()
    if begin not in doc or end not in doc:
        raise SystemExit(f"{path} has no {begin} block")
    head, rest = doc.split(begin, 1)
    _, tail = rest.split(end, 1)
    path.write_text(head + begin + "\n" + text + end + tail)


if __name__ == "__main__":
    sys.exit(main())

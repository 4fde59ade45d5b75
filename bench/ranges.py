#!/usr/bin/env python3
"""Memory of many-span range requests (see bench/README.md).

Starts portferry (bench/portferry-launch, the fake platform) with a static
file of 1 MiB, then sends concurrent GETs for it whose Range header holds
tens of thousands of one-byte spans. Prints the process's RSS before, its
peak (sampled, and VmHWM) and after, the answers' status and size and the
time they took. Run it in a network namespace of its own (bench/ranges-run).
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

HOST = "127.0.0.3"
PORT = 53443


def status_kb(pid: int, key: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def children(pid: int) -> list[int]:
    out = []
    for p in Path("/proc").iterdir():
        if p.name.isdigit():
            try:
                if int((p / "stat").read_text().rsplit(")", 1)[1].split()[1]) == pid:
                    out.append(int(p.name))
            except (OSError, IndexError, ValueError):
                pass
    return out


def find_binary(root: int, name: str, deadline: float) -> int:
    while time.monotonic() < deadline:
        todo = [root]
        while todo:
            p = todo.pop()
            try:
                if Path(f"/proc/{p}/exe").resolve().name == name:
                    return p
            except OSError:
                pass
            todo += children(p)
        time.sleep(0.05)
    raise RuntimeError(f"{name} never started")


def wait_api(deadline: float):
    while time.monotonic() < deadline:
        try:
            socket.create_connection((HOST, PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("the API never answered")


def get(path: str, range_header: str) -> tuple[int, int]:
    """One GET on its own connection: its status and body length."""
    s = socket.create_connection((HOST, PORT), timeout=300)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: {range_header}\r\nConnection: close\r\n\r\n".encode())
    data = bytearray()
    while chunk := s.recv(1 << 20):
        data += chunk
    s.close()
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    return int(head.split()[1]), len(body)


def load(pid: int, clients: int, header: str) -> dict:
    """One round: the concurrent GETs, with RSS before, at its peak and 3 s after."""
    before = status_kb(pid, "VmRSS")
    peak = before
    results = []
    done = threading.Event()

    def sample():
        nonlocal peak
        while not done.is_set():
            peak = max(peak, status_kb(pid, "VmRSS"))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    t0 = time.monotonic()
    threads = [threading.Thread(target=lambda: results.append(get("/big.bin", header))) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - t0
    done.set()
    sampler.join()
    time.sleep(3)
    return {
        "answers": sorted(set(results)),
        "seconds": round(took, 2),
        "rss_before_mb": round(before / 1024, 1),
        "rss_peak_mb": round(peak / 1024, 1),
        "rss_after_mb": round(status_kb(pid, "VmRSS") / 1024, 1),
    }


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--portferry", required=True, type=Path)
    ap.add_argument("--platform", required=True, type=Path)
    ap.add_argument("--out", required=True, type=Path)
    ap.add_argument("--clients", type=int, default=24)
    ap.add_argument("--spans", type=int, default=70000)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--hold", type=float, default=0, help="seconds to keep the process after the figures")
    ap.add_argument("--step", type=int, default=1, help="bytes from one span to the next (1: they touch)")
    a = ap.parse_args()
    a.portferry, a.platform = a.portferry.resolve(), a.platform.resolve()

    a.out.mkdir(parents=True, exist_ok=True)
    wd = a.out / "pf"
    shutil.rmtree(wd, ignore_errors=True)  # a platform of an earlier run would not be trusted
    (wd / "static").mkdir(parents=True, exist_ok=True)
    (wd / "static" / "big.bin").write_bytes(os.urandom(1 << 20))
    rules = a.out / "forward.json"
    rules.write_text("[]\n")
    launcher = Path(__file__).resolve().parent / "portferry-launch"
    env = {**os.environ, "PF_BENCH_PLATFORM": str(a.platform), "PF_BENCH_PRELOAD": "", "PF_BENCH_API_HOST": HOST}
    log = open(a.out / "portferry.log", "wb")
    proc = subprocess.Popen([str(launcher), str(a.portferry), str(rules), str(wd)], stdout=log, stderr=log, env=env,
                            start_new_session=True)
    try:
        pid = find_binary(proc.pid, a.portferry.name, time.monotonic() + 20)
        wait_api(time.monotonic() + 30)
        time.sleep(1)
        spans = ", ".join(f"{i * a.step}-{i * a.step}" for i in range(a.spans))
        header = "bytes=" + spans
        rounds = []
        for _ in range(a.rounds):
            rounds.append(load(pid, a.clients, header))
            print(json.dumps(rounds[-1]), flush=True)
        figures = {"clients": a.clients, "spans": a.spans, "step": a.step, "header_bytes": len(header),
                   "rounds": rounds}
        (a.out / "figures.json").write_text(json.dumps(figures, indent=2) + "\n")
        (a.out / "pid").write_text(f"{pid}\n")
        time.sleep(a.hold)
        return 0
    finally:
        os.killpg(proc.pid, 15)
        proc.wait(timeout=20)


if __name__ == "__main__":
    sys.exit(main())

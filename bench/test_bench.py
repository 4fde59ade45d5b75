#!/usr/bin/env python3
"""Checks of the benchmark itself: that its load generator catches a
forwarder that damages traffic, that its accounting counts what it claims,
and that the peers' configurations are accepted by the peers.

    bench/run --self-test        (builds loadgen, then runs this)
    python3 bench/test_bench.py --loadgen PATH
"""

from __future__ import annotations

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402

LOADGEN: Path | None = None


def free_port(kind=socket.SOCK_STREAM) -> int:
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TcpRelay:
    """A TCP relay whose client-to-target bytes go through mangle; the
    stand-in for a faulty forwarder. Each end passes on as a half-close,
    except that with pass_end=False the target's end never reaches the
    client."""

    def __init__(self, target_port: int, mangle, pass_end: bool = True):
        self.target_port, self.mangle, self.pass_end = target_port, mangle, pass_end
        self.held: list[socket.socket] = []
        self.ls = socket.socket()
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(64)
        self.port = self.ls.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.ls.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c: socket.socket):
        t = socket.create_connection(("127.0.0.1", self.target_port))

        def back():
            try:
                while data := t.recv(65536):
                    c.sendall(data)
                if self.pass_end:
                    c.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        b = threading.Thread(target=back, daemon=True)
        b.start()
        try:
            while data := c.recv(65536):
                t.sendall(self.mangle(data))
            t.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        b.join(10)
        t.close()
        if self.pass_end:
            c.close()
        else:
            self.held.append(c)  # until the relay closes

    def close(self):
        self.ls.close()
        for c in self.held:
            c.close()


class UdpRelay:
    """Relays datagrams to the target and replies back to the last sender;
    mangle returns the datagram to pass on, or None to drop it."""

    def __init__(self, target_port: int, mangle):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.port = self.s.getsockname()[1]
        self.t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.t.connect(("127.0.0.1", target_port))
        self.client = None
        self.mangle = mangle
        threading.Thread(target=self._up, daemon=True).start()
        threading.Thread(target=self._down, daemon=True).start()

    def _up(self):
        while True:
            try:
                data, self.client = self.s.recvfrom(65536)
            except OSError:
                return
            out = self.mangle(data)
            if out is not None:
                self.t.send(out)

    def _down(self):
        while True:
            try:
                data = self.t.recv(65536)
                self.s.sendto(data, self.client)
            except OSError:
                return

    def close(self):
        self.s.close()
        self.t.close()


def flip_last_byte(data: bytes) -> bytes:
    return data[:-1] + bytes([data[-1] ^ 0xFF])


class LoadgenChecks(unittest.TestCase):
    """The load generator scores a sound forwarder and fails a faulty one."""

    @classmethod
    def setUpClass(cls):
        if LOADGEN is None:
            raise unittest.SkipTest("needs --loadgen")
        cls.tcp, cls.close, cls.sink = free_port(), free_port(), free_port()
        cls.udp = free_port(socket.SOCK_DGRAM)
        cls.echo = subprocess.Popen([str(LOADGEN), "echo", "--tcp", str(cls.tcp), "--tcp-close", str(cls.close),
                                     "--sink", str(cls.sink), "--udp", str(cls.udp)], stderr=subprocess.DEVNULL)
        deadline = time.time() + 5
        if not (all(bench.wait_tcp(p, deadline) for p in (cls.tcp, cls.close, cls.sink))
                and bench.wait_udp_echo(cls.udp, deadline)):
            raise RuntimeError("echo server did not start")

    @classmethod
    def tearDownClass(cls):
        cls.echo.kill()
        cls.echo.wait()

    def run_loadgen(self, *args, timeout=30) -> subprocess.CompletedProcess:
        return subprocess.run([str(LOADGEN), *args], capture_output=True, text=True, timeout=timeout)

    def test_sound_path_scores(self):
        conn = ["--clients", "4", "--seconds", "1"]
        cases = [
            ("connrate", "--target", f"127.0.0.1:{self.tcp}", *conn),
            ("connrate", "--target", f"127.0.0.1:{self.tcp}", "--pattern", "half-close", *conn),
            ("connrate", "--target", f"127.0.0.1:{self.close}", "--pattern", "target-close", *conn),
            ("pingpong", "--target", f"127.0.0.1:{self.tcp}", "--count", "200", "--size", "1000"),
            ("udp", "--target", f"127.0.0.1:{self.udp}", "--inflight", "8", "--seconds", "1"),
            ("bulk", "--target", f"127.0.0.1:{self.sink}", "--streams", "3", "--seconds", "1"),
        ]
        for args in cases:
            with self.subTest(args=" ".join(args[:1] + args[3:])):
                r = self.run_loadgen(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                doc = json.loads(r.stdout)
                if args[0] == "bulk":
                    self.assertGreater(doc["bytes"], 0)
                    continue
                self.assertGreater(doc["p50_us"], 0)
                if args[0] == "udp":
                    self.assertEqual(doc["lost"], 0)
                    self.assertGreater(doc["received"], 0)
                if args[0] == "connrate":
                    self.assertEqual(doc["failures"], 0)
                    self.assertGreater(doc["conns"], 0)

    def test_patterns_need_the_end_passed_on(self):
        # A forwarder that keeps the client's side open after the target's
        # end scores nothing where the pattern waits for that end.
        for pattern, port in (("target-close", self.close), ("half-close", self.tcp)):
            with self.subTest(pattern=pattern):
                relay = TcpRelay(port, lambda d: d, pass_end=False)
                try:
                    r = self.run_loadgen("connrate", "--target", f"127.0.0.1:{relay.port}", "--pattern", pattern,
                                         "--clients", "2", "--seconds", "1")
                finally:
                    relay.close()
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(json.loads(r.stdout)["conns"], 0)

    def test_bulk_counts_what_arrived(self):
        relay = TcpRelay(self.sink, lambda d: d[:-1])
        try:
            r = self.run_loadgen("bulk", "--target", f"127.0.0.1:{relay.port}", "--seconds", "1")
        finally:
            relay.close()
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)

    def test_held_memory_steps(self):
        # The harness and the hold mode agree on the steps; the echo target
        # stands in for a forwarder.
        s = bench.Setup(loadgen=LOADGEN, seconds=1, fwd_cpus=None, load_cpus=None, hold_steps=(20, 200), settle=0.1)
        pids = [self.echo.pid]
        m = bench.held_memory(s, self.tcp, pids, (bench.rss_bytes(pids), bench.pss_bytes(pids)))
        self.assertEqual(sorted(m), ["pss_per_conn_20", "pss_per_conn_200", "rss_after_close", "rss_per_conn_20",
                                     "rss_per_conn_200"])
        # The target keeps some state per connection.
        self.assertGreater(m["rss_per_conn_200"], 0)

    def test_stream_damage_fails_the_figure(self):
        cases = [
            ("flipped byte", flip_last_byte, 2),
            ("lost byte", lambda d: d[:-1], None),  # the reply never completes: bounded by the read time-out
        ]
        for name, mangle, want in cases:
            for mode in ("pingpong", "connrate"):
                with self.subTest(damage=name, mode=mode):
                    relay = TcpRelay(self.tcp, mangle)
                    try:
                        extra = ["--count", "50"] if mode == "pingpong" else ["--clients", "2", "--seconds", "1"]
                        r = self.run_loadgen(mode, "--target", f"127.0.0.1:{relay.port}", *extra)
                    finally:
                        relay.close()
                    if want is None:
                        self.assertNotEqual(r.returncode, 0, r.stdout)
                    else:
                        self.assertEqual(r.returncode, want, r.stdout + r.stderr)

    def test_udp_damage_fails_and_loss_is_counted(self):
        relay = UdpRelay(self.udp, flip_last_byte)
        try:
            r = self.run_loadgen("udp", "--target", f"127.0.0.1:{relay.port}", "--inflight", "4", "--seconds", "1")
        finally:
            relay.close()
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)

        n = {"i": 0}

        def drop_every_other(d):
            n["i"] += 1
            return d if n["i"] % 2 else None

        relay = UdpRelay(self.udp, drop_every_other)
        try:
            r = self.run_loadgen("udp", "--target", f"127.0.0.1:{relay.port}", "--inflight", "4", "--seconds", "1",
                                 "--timeout-ms", "50")
        finally:
            relay.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        self.assertEqual(doc["sent"], doc["received"] + doc["lost"])
        self.assertGreater(doc["loss_pct"], 35)
        self.assertLess(doc["loss_pct"], 65)


class Accounting(unittest.TestCase):
    def test_stat_line_with_awkward_command_name(self):
        # Fields after the name: state ppid pgrp session tty tpgid flags
        # minflt cminflt majflt cmajflt utime stime cutime cstime ...
        line = "4242 (we (ird) name) S 17 4242 4242 0 -1 4194560 10 0 0 0 100 20 3 4 20 0 1 0 5 0 0"
        self.assertEqual(bench.parse_stat(line), (17, 127))

    def test_tree_follows_descendants_only(self):
        table = {1: (0, 0), 10: (1, 0), 11: (10, 0), 12: (11, 0), 20: (1, 0)}
        self.assertEqual(sorted(bench.tree([10], table)), [10, 11, 12])
        self.assertEqual(bench.tree([99], table), [])

    def test_cpu_of_reaped_children_counts(self):
        # A forking forwarder does its work in children that are gone by the
        # time the figure is read: their time must still count.
        busy = "import time\nt=time.process_time()\nwhile time.process_time()-t<0.3: pass"
        p = subprocess.Popen(["sh", "-c", f"{sys.executable} -c '{busy}'; sleep 5"])
        try:
            deadline = time.time() + 20
            while time.time() < deadline:
                kids = [pid for pid, (ppid, _) in bench.process_table().items() if ppid == p.pid]
                if kids and all("sleep" in Path(f"/proc/{k}/cmdline").read_text() for k in kids):
                    break  # the busy child has been reaped
                time.sleep(0.05)
            self.assertGreaterEqual(bench.cpu_seconds([p.pid]), 0.25)
        finally:
            p.kill()
            p.wait()

    def test_anonymous_memory_follows_allocation(self):
        # A child that touches 64 MB of fresh memory: the anonymous figure
        # must see it (RSS alone would too, but it also counts code pages).
        grow = "import time\nb=bytearray(64<<20)\nfor i in range(0,len(b),4096): b[i]=1\nprint('x',flush=True)\ntime.sleep(5)"
        p = subprocess.Popen([sys.executable, "-c", grow], stdout=subprocess.PIPE)
        try:
            p.stdout.readline()
            self.assertGreater(bench.anon_bytes([p.pid]), 60 << 20)
            self.assertGreater(bench.pss_bytes([p.pid]), 60 << 20)
            self.assertGreaterEqual(bench.rss_bytes([p.pid]), bench.anon_bytes([p.pid]))
        finally:
            p.kill()
            p.wait()

    def test_rss_counts_the_whole_tree(self):
        p = subprocess.Popen(["sh", "-c", "sleep 5 & sleep 5 & wait"], start_new_session=True)
        try:
            time.sleep(0.3)
            own = int(Path(f"/proc/{p.pid}/statm").read_text().split()[1]) * bench.PAGE
            self.assertGreater(bench.rss_bytes([p.pid]), own)
        finally:
            bench.stop_process(p)


class Figures(unittest.TestCase):
    def test_ratio_is_taken_within_each_round(self):
        rounds = [
            {"direct": {"conn_rate_tc": 10.0, "ping_p50": 20.0}, "x": {"conn_rate_tc": 5.0, "ping_p50": 30.0}},
            {"direct": {"conn_rate_tc": 20.0, "ping_p50": 40.0}, "x": {"conn_rate_tc": 20.0, "ping_p50": 41.0}},
            {"direct": {"conn_rate_tc": 30.0, "ping_p50": 10.0}, "x": {"conn_rate_tc": 27.0, "ping_p50": 60.0}},
        ]
        s = bench.summarize(rounds)
        # Ratios 0.5, 1.0, 0.9: median 0.9 (the ratio of the medians would be 1.0).
        self.assertAlmostEqual(s["x"]["conn_rate_tc_x"], 0.9)
        self.assertAlmostEqual(s["x"]["conn_rate_tc"], 20.0)
        # Added latency 10, 1, 50: median 10.
        self.assertAlmostEqual(s["x"]["ping_p50_add"], 10.0)
        self.assertEqual(s["x"]["rounds"], 3)

    def test_missing_figures_and_rounds(self):
        rounds = [
            {"direct": {"udp_rate": 100.0}, "x": {"udp_rate": 50.0}},
            {"direct": {"udp_rate": 100.0}},  # x failed this round
            {"x": {"udp_rate": 70.0}},  # direct failed: no ratio from this round
        ]
        s = bench.summarize(rounds)
        self.assertAlmostEqual(s["x"]["udp_rate_x"], 0.5)
        self.assertAlmostEqual(s["x"]["udp_rate"], 60.0)
        self.assertEqual(s["x"]["rounds"], 2)
        text = bench.table(s, ["direct", "x", "absent"])
        self.assertIn("| x |", text)
        self.assertNotIn("absent", text)

    def test_strace_summary(self):
        # Rows with and without an errors column; the total row is not a call.
        text = "\n".join([
            "% time     seconds  usecs/call     calls    errors syscall",
            "------ ----------- ----------- --------- --------- ----------------",
            " 35.12    0.123456          12     10000      5000 recvfrom",
            "  0.00    0.000000           0         7           epoll_ctl",
            "------ ----------- ----------- --------- --------- ----------------",
            "100.00    0.223456          15     10007      5000 total",
        ])
        self.assertEqual(bench.parse_strace_summary(text), {"recvfrom": 10000, "epoll_ctl": 7})

    def test_readme_block_is_replaced_and_the_rest_kept(self):
        with tempfile.TemporaryDirectory() as d:
            p = Path(d) / "README.md"
            p.write_text(f"intro\n{bench.BEGIN}\nold table\n{bench.END}\noutro\n")
            bench.write_readme(p, "new table\n")
            self.assertEqual(p.read_text(), f"intro\n{bench.BEGIN}\nnew table\n{bench.END}\noutro\n")
            p.write_text("no block\n")
            with self.assertRaises(SystemExit):
                bench.write_readme(p, "x")

    def test_cpu_split(self):
        self.assertEqual(bench.split_cpus([0]), (None, None))
        self.assertEqual(bench.split_cpus([0, 1]), ([0], [1]))
        self.assertEqual(bench.split_cpus([2, 3, 5, 7, 8, 9, 10, 11]), ([2, 3, 5, 7], [8, 9, 10, 11]))
        self.assertEqual(bench.split_cpus(list(range(8)), 3), ([0, 1, 2], [3, 4, 5, 6, 7]))
        self.assertEqual(bench.split_cpus(list(range(8)), 8), ([0, 1, 2, 3], [4, 5, 6, 7]))


class PeerConfigs(unittest.TestCase):
    """Each peer accepts the configuration the benchmark writes for it."""

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="pf-bench-test-"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    @unittest.skipUnless(shutil.which("haproxy"), "haproxy not installed")
    def test_haproxy(self):
        for splice in (False, True):
            with self.subTest(splice=splice):
                cfg = self.dir / "h.cfg"
                cfg.write_text(bench.haproxy_config(splice))
                r = subprocess.run(["haproxy", "-c", "-f", str(cfg)], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual("splice-auto" in cfg.read_text(), splice)

    @unittest.skipUnless(shutil.which("nginx"), "nginx not installed")
    def test_nginx(self):
        cfg = self.dir / "nginx.conf"
        cfg.write_text(bench.nginx_config(self.dir, 2))
        r = subprocess.run(["nginx", "-t", "-p", str(self.dir), "-e", str(self.dir / "e.log"), "-c", str(cfg)],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_portferry_rules_are_current_records(self):
        # The program rewrites (after a backup) a rule file that is not in the
        # current layout; the benchmark's must load as it is.
        for rec in bench.portferry_rules():
            self.assertTrue(rec["protocol"])
            self.assertTrue(rec["lan_export"]["net_type"])
            self.assertNotEqual(rec["lan_export"]["port"], 0)
            self.assertTrue(rec["target_ingress"]["net_type"])
            self.assertNotEqual(rec["target_ingress"]["net_type"], "NODREL")
        ports = [(r["protocol"], r["lan_export"]["port"]) for r in bench.portferry_rules()]
        self.assertEqual(sorted(ports), sorted((p, lp) for p, lp, _ in bench.RULES))


if __name__ == "__main__":
    if "--loadgen" in sys.argv:
        i = sys.argv.index("--loadgen")
        LOADGEN = Path(sys.argv[i + 1]).resolve()
        del sys.argv[i : i + 2]
    os.chdir(Path(__file__).resolve().parent)
    unittest.main(verbosity=2)

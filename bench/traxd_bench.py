#!/usr/bin/env python3
"""The figures of traxd on simulated fleets (one traxsim --count process each), as JSON.

    traxd_bench.py --traxd PATH --traxsim PATH [--count 1000] [--unreachable 100]
                   [--connect-ticks 20] [--idle-seconds 10] [--events 300]
                   [--call-seconds 5] [--call-threads 8]
                   [--log-terminals 40] [--log-entries 10000] [--traxd-cpu LIST] [--sim-cpu LIST]
    traxd_bench.py --postgres --traxd PATH --traxsim PATH [--log-terminals 40]
                   [--log-entries 10000] [--shared-count 300] [--lease-seconds 5]

With --postgres, on a PostgreSQL server of its own (Debian's postgresql: initdb in a temporary
folder, run as "nobody" when the benchmark runs as root, on a free port of 127.0.0.1, with its
defaults, fsync on): entries stored per second by one traxd from LOG_TERMINALS terminals of
LOG_ENTRIES entries each, and three traxd instances sharing SHARED_COUNT terminals, one of them
killed (SIGKILL): the time until the others serve all of them again, beside the lease time.

The fleet: COUNT terminals of one traxsim, the last UNREACHABLE of them never completing a
connect; traxd opens all of them at once. Measured: the time from traxd's start until every
reachable terminal is online (beside the connect time-out, CONNECT_TICKS × 100 ms), traxd's
resident memory with no terminal and with the fleet, its CPU while the fleet is idle, the
latency of a key report from its control line written to traxsim to its event read by a client
of GET /api/events, and calls per second on POST /api/terminals/{name}/call from several client
threads. Then a second fleet of LOG_TERMINALS terminals with LOG_ENTRIES made log entries each:
entries stored per second, from the first stored to the last. Talks to 127.0.0.1 only. The
standard library only (http.client), so that it runs wherever Python 3 does.
"""

import argparse
import glob
import http.client
import json
import os
import pwd
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


def log(*a):
    print("traxd_bench:", *a, file=sys.stderr, flush=True)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def thread_cpu_seconds(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE_KIB


def pinned(cmd, cpu):
    return (["taskset", "-c", str(cpu)] + cmd) if cpu is not None else cmd


class Sim:
    """One traxsim --count N on free TCP ports; its control input a pipe of ours."""

    def __init__(self, path, count, unreachable=None, log_entries=None, cpu=None):
        cmd = [path, "--model", "10", "--variant", "100", "--count", str(count), "--tcp", "0",
               "--quiet"]
        if unreachable:
            cmd.append(f"--unreachable={unreachable}")
        if log_entries is not None:
            cmd += ["--log-entries", str(log_entries)]
        self.p = subprocess.Popen(pinned(cmd, cpu), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                  bufsize=1)
        self.ports = []
        for _ in range(count):
            line = self.p.stdout.readline()
            if not line.startswith("127.0.0.1:"):
                raise RuntimeError(f"traxsim printed {line!r}")
            self.ports.append(int(line.strip().split(":")[1]))
        # Its output after the links (displays, relays) is read and dropped, so that it never
        # blocks on a full pipe.
        threading.Thread(target=lambda: [None for _ in self.p.stdout], daemon=True).start()

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def stop(self):
        self.p.kill()
        self.p.wait()


class Traxd:
    def __init__(self, path, terminals, work, cpu=None, database=None, extra=None, name="traxd"):
        cfg = {"database": database or os.path.join(work, "traxd.db"), "terminals": terminals}
        cfg.update(extra or {})
        cfgpath = os.path.join(work, name + ".json")
        with open(cfgpath, "w") as f:
            json.dump(cfg, f)
        self.started = time.monotonic()
        self.p = subprocess.Popen(pinned([path, "--config", cfgpath, "--listen", "127.0.0.1:0"],
                                         cpu), stdout=subprocess.PIPE,
                                  stderr=open(os.path.join(work, name + ".err"), "w"), text=True)
        line = self.p.stdout.readline()
        if not line.startswith("listening on "):
            raise RuntimeError(f"traxd printed {line!r}")
        self.port = int(line.strip().rsplit(":", 1)[1])

    def get(self, path):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", path)
        r = c.getresponse()
        body = r.read().decode()
        c.close()
        return body

    def metrics(self):
        out = {}
        for line in self.get("/metrics").splitlines():
            if line and not line.startswith("#"):
                k, v = line.rsplit(" ", 1)
                out[k] = float(v)
        return out

    def wait_for(self, pred, timeout, step=0.02):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            m = self.metrics()
            if pred(m):
                return m
            time.sleep(step)
        return None

    def stop(self):
        self.p.terminate()
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def online(m):
    return m.get('traxd_terminals{state="online"}', 0)


def terminal(name, port, **extra):
    t = {"name": name, "link": f"tcp://127.0.0.1:{port}", "model": "OrvantPlus", "variant": 100}
    t.update(extra)
    return t


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


class EventClient:
    """A client of GET /api/events: the arrival time of every event, by terminal."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          b"Accept: text/event-stream\r\n\r\n")
        self.cond = threading.Condition()
        self.arrivals = []  # (time, event name, data)
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        buf = b""
        headers = True
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            now = time.monotonic()
            buf += chunk
            if headers:
                if b"\r\n\r\n" not in buf:
                    continue
                buf = buf.split(b"\r\n\r\n", 1)[1]
                headers = False
            # Chunked or not, each event's "data:" line stands on a line of its own.
            *lines, buf = buf.split(b"\n")
            with self.cond:
                for line in lines:
                    if line.startswith(b"data: "):
                        self.arrivals.append((now, line[6:].decode(errors="replace")))
                self.cond.notify_all()

    def wait_for(self, needle, since_index, timeout):
        end = time.monotonic() + timeout
        with self.cond:
            i = since_index
            while True:
                while i < len(self.arrivals):
                    if needle in self.arrivals[i][1]:
                        return self.arrivals[i][0], i + 1
                    i += 1
                left = end - time.monotonic()
                if left <= 0:
                    return None, i
                self.cond.wait(left)

    def close(self):
        self.sock.close()


def event_latency(d, sim, names, n):
    client = EventClient(d.port)
    d.wait_for(lambda m: m.get("traxd_event_stream_clients", 0) >= 1, 10)
    time.sleep(0.3)
    lat, lost = [], 0
    index = len(client.arrivals)
    for k in range(n):
        i = k % len(names)
        key = "0123456789"[k % 10]
        t0 = time.monotonic()
        sim.send(f"@{i} key {key}")
        # The event names its terminal; the first of that terminal's events after the write.
        arrived, index = client.wait_for(f'"{names[i]}"', index, 2.0)
        if arrived is None:
            lost += 1
        else:
            lat.append((arrived - t0) * 1e3)
        time.sleep(0.01)
    client.close()
    return {"samples": len(lat), "lost": lost, "p50_ms": pct(lat, 50) if lat else -1,
            "p99_ms": pct(lat, 99) if lat else -1, "max_ms": max(lat) if lat else -1}


def calls(d, names, seconds, threads):
    counts = [0] * threads
    errors = [0] * threads
    stop = time.monotonic() + seconds
    body = json.dumps({"method": "TestNodeLink"})

    def worker(w):
        c = http.client.HTTPConnection("127.0.0.1", d.port, timeout=10)
        k = w
        while time.monotonic() < stop:
            name = names[k % len(names)]
            k += threads
            c.request("POST", f"/api/terminals/{name}/call", body,
                      {"Content-Type": "application/json"})
            r = c.getresponse()
            answer = json.loads(r.read() or b"null")
            if (r.status == 200 and isinstance(answer, dict) and answer.get("result") == 0
                    and (answer.get("completion") or {}).get("event") == "AnsTestNodeLink"):
                counts[w] += 1
            else:
                errors[w] += 1
        c.close()

    ts = [threading.Thread(target=worker, args=(w,)) for w in range(threads)]
    cpu0, t0 = cpu_seconds(d.p.pid), time.monotonic()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    elapsed, cpu = time.monotonic() - t0, cpu_seconds(d.p.pid) - cpu0
    done = sum(counts)
    return {"threads": threads, "seconds": elapsed, "calls": done, "errors": sum(errors),
            "rate": done / elapsed, "traxd_cpu_us_per_call": cpu * 1e6 / max(done, 1)}


class PgServer:
    """A PostgreSQL cluster of its own in a temporary folder, on a free port of 127.0.0.1."""

    def __init__(self):
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"))
        if not bins:
            raise RuntimeError("no /usr/lib/postgresql/*/bin/postgres (scripts/setup.sh installs it)")
        self.bin = os.path.dirname(bins[-1])
        self.dir = tempfile.mkdtemp(prefix="traxd_bench_pg_")
        self.password = secrets.token_hex(12)
        self.pre = []
        if os.geteuid() == 0:
            # initdb and postgres refuse root: they run as nobody, in a folder of its own.
            nobody = pwd.getpwnam("nobody")
            os.chown(self.dir, nobody.pw_uid, nobody.pw_gid)
            self.pre = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                        "--clear-groups"]
        pwfile = os.path.join(self.dir, "pw")
        with open(pwfile, "w") as f:
            f.write(self.password + "\n")
        if self.pre:
            os.chown(pwfile, nobody.pw_uid, nobody.pw_gid)
        subprocess.run(self.pre + [f"{self.bin}/initdb", "-D", f"{self.dir}/data", "-U",
                                   "postgres", "-A", "scram-sha-256", f"--pwfile={pwfile}",
                                   "-E", "UTF8", "--locale=C"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.remove(pwfile)
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        self.p = subprocess.Popen(self.pre + [f"{self.bin}/postgres", "-D", f"{self.dir}/data",
                                              "-p", str(self.port), "-c",
                                              "listen_addresses=127.0.0.1", "-c",
                                              f"unix_socket_directories={self.dir}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 30
        while subprocess.run([f"{self.bin}/pg_isready", "-q", "-h", "127.0.0.1", "-p",
                              str(self.port)]).returncode != 0:
            if time.monotonic() > end or self.p.poll() is not None:
                raise RuntimeError("postgres did not start")
            time.sleep(0.05)
        self.databases = 0

    def new_database(self):
        self.databases += 1
        name = f"bench{self.databases}"
        subprocess.run([f"{self.bin}/createdb", "-h", "127.0.0.1", "-p", str(self.port), "-U",
                        "postgres", name], check=True,
                       env=dict(os.environ, PGPASSWORD=self.password))
        return f"postgresql://postgres:{self.password}@127.0.0.1:{self.port}/{name}"

    def cpu_seconds(self):
        """The CPU of the server's processes: the postmaster and those it started (the ones
        still running)."""
        total = cpu_seconds(self.p.pid)
        for stat in glob.glob("/proc/[0-9]*/stat"):
            try:
                with open(stat) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == self.p.pid:
                total += (int(fields[11]) + int(fields[12])) / TICK
        return total

    def stop(self):
        self.p.send_signal(signal.SIGINT)
        self.p.wait(30)
        shutil.rmtree(self.dir, ignore_errors=True)


def idle(d, seconds):
    """traxd d's CPU while left alone for seconds, with the commands and reopens meanwhile."""
    m0 = d.metrics()
    cpu0, t0 = cpu_seconds(d.p.pid), time.monotonic()
    time.sleep(seconds)
    cpu, el = cpu_seconds(d.p.pid) - cpu0, time.monotonic() - t0
    m = d.metrics()
    delta = lambda k: m.get(k, 0) - m0.get(k, 0)
    return {"seconds": el, "cpu_percent": cpu * 100 / el, "after_s": t0 - d.started,
            "commands_per_second": delta("traxd_commands_total") / el,
            "reconnects": delta("traxd_reconnects_total")}


def log_store(d, total, timeout=180, server=None):
    """Entries stored per second by traxd d, from the first stored to the last of total; with
    its CPU, its loop thread's and (a PgServer) the database server's meanwhile."""
    first = None
    end = time.monotonic() + timeout
    stored = 0
    while time.monotonic() < end:
        stored = d.metrics().get("traxd_log_entries_stored_total", 0)
        now = time.monotonic()
        if first is None and stored > 0:
            first, first_stored, cpu0 = now, stored, cpu_seconds(d.p.pid)
            loop0 = thread_cpu_seconds(d.p.pid, d.p.pid)
            server0 = server.cpu_seconds() if server else 0
        if stored >= total:
            break
        time.sleep(0.01)
    last = time.monotonic()
    lg = {"total": total, "stored": stored}
    if first is not None and stored >= total and last > first:
        lg["seconds"] = last - first
        lg["rate"] = (stored - first_stored) / (last - first)
        lg["traxd_cpu_percent"] = (cpu_seconds(d.p.pid) - cpu0) * 100 / (last - first)
        # The loop thread is the process's first (its id the process's).
        lg["traxd_loop_cpu_percent"] = ((thread_cpu_seconds(d.p.pid, d.p.pid) - loop0) * 100
                                        / (last - first))
        if server:
            lg["server_cpu_percent"] = (server.cpu_seconds() - server0) * 100 / (last - first)
        lg["from_start_seconds"] = last - d.started
    return lg


def postgres(a):
    out = {"load_before": os.getloadavg()[0]}
    pg = PgServer()
    try:
        with tempfile.TemporaryDirectory() as work:
            total = a.log_terminals * a.log_entries
            log(f"PostgreSQL log store: {a.log_terminals} terminals × {a.log_entries} entries")
            sim = Sim(a.traxsim, a.log_terminals, log_entries=a.log_entries)
            terms = [terminal(f"l{i}", p, logPollSeconds=600) for i, p in enumerate(sim.ports)]
            d = Traxd(a.traxd, terms, work, database=pg.new_database(),
                      extra={"leaseSeconds": 30})
            lg = log_store(d, total, server=pg)
            lg.update({"terminals": a.log_terminals, "entries_each": a.log_entries})
            out["log"] = lg
            d.stop()
            sim.stop()

            n = a.shared_count
            log(f"three instances sharing {n} terminals, one killed")
            sim = Sim(a.traxsim, n)
            terms = [terminal(f"t{i}", p, logPollSeconds=10) for i, p in enumerate(sim.ports)]
            db = pg.new_database()
            ds = [Traxd(a.traxd, terms, work, database=db, name=f"traxd{k}",
                        extra={"leaseSeconds": a.lease_seconds}) for k in range(3)]
            split = None
            end = time.monotonic() + 60
            while time.monotonic() < end:
                ms = [x.metrics() for x in ds]
                if sum(online(m) for m in ms) >= n:
                    split = [m.get("traxd_leases_held", 0) for m in ms]
                    if max(split) - min(split) <= 1:
                        break
                time.sleep(0.05)
            out["shared"] = {"count": n, "lease_seconds": a.lease_seconds, "split": split,
                             "split_seconds": time.monotonic() - ds[0].started}
            time.sleep(1)
            victim = ds.pop(1)
            victim.p.kill()
            victim.p.wait()
            t0 = time.monotonic()
            taken = -1
            while time.monotonic() < t0 + 60:
                if sum(online(x.metrics()) for x in ds) >= n:
                    taken = (time.monotonic() - t0) * 1e3
                    break
                time.sleep(0.02)
            out["shared"]["takeover_ms"] = taken
            for x in ds:
                x.stop()
            sim.stop()
    finally:
        pg.stop()
    out["load_after"] = os.getloadavg()[0]
    json.dump(out, sys.stdout, indent=1)
    print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--traxd", required=True)
    ap.add_argument("--traxsim", required=True)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--unreachable", type=int, default=100)
    ap.add_argument("--connect-ticks", type=int, default=20)
    ap.add_argument("--idle-seconds", type=float, default=10)
    ap.add_argument("--log-poll-seconds", type=float, default=10)
    ap.add_argument("--events", type=int, default=300)
    ap.add_argument("--call-seconds", type=float, default=5)
    ap.add_argument("--call-threads", type=int, default=8)
    ap.add_argument("--log-terminals", type=int, default=40)
    ap.add_argument("--log-entries", type=int, default=10000)
    ap.add_argument("--traxd-cpu", help="CPUs for traxd (taskset's list)")
    ap.add_argument("--sim-cpu", help="CPUs for traxsim (taskset's list)")
    ap.add_argument("--postgres", action="store_true",
                    help="the figures on PostgreSQL (log store, takeover) instead")
    ap.add_argument("--shared-count", type=int, default=300)
    ap.add_argument("--lease-seconds", type=float, default=5)
    a = ap.parse_args()
    if a.postgres:
        return postgres(a)
    out = {"count": a.count, "unreachable": a.unreachable, "connect_ticks": a.connect_ticks,
           "log_poll_seconds": a.log_poll_seconds,
           "load_before": os.getloadavg()[0], "traxd_cpu": a.traxd_cpu, "sim_cpu": a.sim_cpu}
    reachable = a.count - a.unreachable

    with tempfile.TemporaryDirectory() as work:
        # traxd with no terminal: its resident memory before the fleet.
        d = Traxd(a.traxd, [], work, a.traxd_cpu)
        d.metrics()
        time.sleep(1)
        out["rss_kib_empty"] = rss_kib(d.p.pid)
        d.stop()
        os.remove(os.path.join(work, "traxd.db"))

        log(f"{a.count} terminals, {a.unreachable} unreachable")
        sim = Sim(a.traxsim, a.count, f"{reachable}-{a.count - 1}" if a.unreachable else None,
                  cpu=a.sim_cpu)
        names = [f"t{i}" for i in range(a.count)]
        terms = [terminal(names[i], p, connectTicks=a.connect_ticks,
                          logPollSeconds=a.log_poll_seconds)
                 for i, p in enumerate(sim.ports)]
        d = Traxd(a.traxd, terms, work, a.traxd_cpu)
        m = d.wait_for(lambda m: online(m) >= reachable, 60, step=0.01)
        out["all_online_ms"] = (time.monotonic() - d.started) * 1e3 if m else -1
        out["online"] = online(m) if m else online(d.metrics())
        # The sample logs (three entries each) stored, then the fleet left alone.
        d.wait_for(lambda m: m.get("traxd_log_entries_stored_total", 0) >= 3 * reachable, 30)
        time.sleep(2)
        out["rss_kib_fleet"] = rss_kib(d.p.pid)
        log(f"idle for {a.idle_seconds} s")
        out["idle"] = idle(d, a.idle_seconds)
        log(f"event latency, {a.events} key reports")
        out["events"] = event_latency(d, sim, names[:reachable], a.events)
        log(f"calls for {a.call_seconds} s from {a.call_threads} threads")
        out["calls"] = calls(d, names[:reachable], a.call_seconds, a.call_threads)
        out["rss_kib_after"] = rss_kib(d.p.pid)
        # Once the unreachable terminals' reopens have reached their longest step (60 s after
        # 1 + 2 + ... + 32 s): the fleet as it idles for good.
        settle = d.started + 75 - time.monotonic()
        if settle > 0:
            log(f"idle once settled, in {settle:.0f} s")
            time.sleep(settle)
        out["idle_settled"] = idle(d, a.idle_seconds)
        d.stop()
        sim.stop()
        os.remove(os.path.join(work, "traxd.db"))

        # Where the idle CPU goes: the same fleet with no log polls, with and without its
        # unreachable terminals (whose reopens, 1 s doubling to 60 s, fall in the measured
        # stretch of the first minute).
        out["idle_variants"] = []
        for off in ([a.unreachable, 0] if a.unreachable else [0]):
            log(f"idle, {a.count - off} reachable and {off} unreachable, no log polls")
            sim = Sim(a.traxsim, a.count, f"{a.count - off}-{a.count - 1}" if off else None,
                      cpu=a.sim_cpu)
            terms = [terminal(f"t{i}", p, connectTicks=a.connect_ticks, logPollSeconds=0)
                     for i, p in enumerate(sim.ports)]
            d = Traxd(a.traxd, terms, work, a.traxd_cpu)
            d.wait_for(lambda m: online(m) >= a.count - off, 60)
            time.sleep(2)
            out["idle_variants"].append({"reachable": a.count - off, "unreachable": off,
                                         **idle(d, a.idle_seconds)})
            d.stop()
            sim.stop()
            os.remove(os.path.join(work, "traxd.db"))

        total = a.log_terminals * a.log_entries
        log(f"log store: {a.log_terminals} terminals × {a.log_entries} entries")
        sim = Sim(a.traxsim, a.log_terminals, log_entries=a.log_entries, cpu=a.sim_cpu)
        terms = [terminal(f"l{i}", p, logPollSeconds=600) for i, p in enumerate(sim.ports)]
        d = Traxd(a.traxd, terms, work, a.traxd_cpu)
        lg = {"terminals": a.log_terminals, "entries_each": a.log_entries,
              **log_store(d, total, timeout=120)}
        out["log"] = lg
        d.stop()
        sim.stop()
        out["load_after"] = os.getloadavg()[0]
    json.dump(out, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Turns the outputs of one benchmark run (scripts/bench.sh) into a markdown table per system,
each figure beside its reference or target from the same run.

    table.py DIR [--parts linux,windows,traxd] [--results FILE] [--revision TEXT]

DIR holds, for the Linux rows, receiver.json (Google Benchmark), roundtrip-{tcp,udp,pty}.json,
callgrind.json, scale-N.json and opens.json; for the Windows rows, windows.json (Wine and
compiler) and windows-{64,32}/ with roundtrip-{tcp,udp}.json, scale-N.json and com.json; for
traxd's rows, traxd.json (bench/traxd_bench.py). The
tables go to standard output; --results also writes FILE with the machine, the date and the
table of each part measured, and keeps the section of a part that was not.
"""

import argparse
import datetime
import json
import os
import platform
import re
import sys
from pathlib import Path

LINKS = [("tcp", "TCP"), ("udp", "UDP"), ("pty", "pty")]
BUILDS = [
    ("TestNodeLink", "TestNodeLink"),
    ("Args20", "20-argument command"),
    ("WriteDisplay40", "display text, 40 characters"),
    ("ExtendedBlock830", "extended block of 830 bytes"),
]


def load(path):
    with open(path) as f:
        return json.load(f)


def num(v, digits=3):
    """A figure with k/M suffixes and about `digits` significant digits."""
    if v is None:
        return "—"
    a = abs(v)
    for div, suffix in ((1e9, " G"), (1e6, " M"), (1e3, " k")):
        if a >= div:
            return f"{v / div:.{max(0, digits - len(str(int(a // div))))}f}{suffix}"
    if a == 0:
        return "0"
    if a >= 100:
        return f"{v:.0f}"
    return f"{v:.{digits - 1}f}" if a >= 1 else f"{v:.{digits}f}"


class Table:
    def __init__(self):
        self.rows = []

    def section(self, title):
        self.rows.append((f"**{title}**", "", "", "", "", ""))

    def row(self, what, figure, ref=None, ref_label="", target=None, met=None, ratio=None):
        if ratio is None and ref not in (None, 0) and figure is not None:
            ratio = figure / ref
        self.rows.append(
            (
                what,
                figure if isinstance(figure, str) else num(figure),
                (ref_label + " " + num(ref)).strip() if ref is not None else ref_label or "—",
                "—" if ratio is None else f"{ratio:.2f}" if abs(ratio) < 100 else f"{ratio:.0f}",
                target or "—",
                "—" if met is None else ("yes" if met else "**no**"),
            )
        )

    def markdown(self):
        head = ("Measure", "Figure", "Reference (same run)", "Ratio", "Target", "Met")
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(r) + " |" for r in self.rows]
        return "\n".join(lines)


def runs_by_name(gbench, aggregate):
    """Google Benchmark results by run name: the given aggregate (median, mean) when there are
    repetitions, else the single run."""
    out = {}
    for b in gbench["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == aggregate:
                out[name] = b
        elif name not in out:
            out[name] = b
    return out


def receiver(t, d):
    gbench = load(d / "receiver.json")
    runs = runs_by_name(gbench, "median")
    rx, ref = runs["BM_ReceiveStream"], runs["BM_ScanReference"]
    t.section("Receiver: a stream of 10 000 frames in 4 KiB pieces, through receiver and dispatch")
    mb, ref_mb = rx["bytes_per_second"] / 1e6, ref["bytes_per_second"] / 1e6
    t.row("receive, MB/s", mb, ref_mb, "scanner", "≥ 0.60", mb / ref_mb >= 0.6)
    fr, ref_fr = rx["frames/s"], ref["frames/s"]
    t.row("receive, frames/s", fr, ref_fr, "scanner", "≥ 0.60", fr / ref_fr >= 0.6)
    # The mean, so that one repetition that allocated shows.
    allocs = runs_by_name(gbench, "mean")["BM_ReceiveStream"]["allocs/frame"]
    t.row("allocations per frame received", f"{allocs:g}", None, "", "0", allocs == 0)
    t.section("Builder: BuildFrame, frames/s")
    for key, label in BUILDS:
        b = runs[f"BM_BuildFrame/{key}"]
        t.row(f"{label} ({int(b['bytes'])} bytes)", b["frames/s"])


def round_trips(t, d):
    t.section("Round trip: TestNodeLink from its answer's handler, vs blocking ping-pong "
              "(client and terminal on two pinned CPUs)")
    for key, label in LINKS:
        r = load(d / f"roundtrip-{key}.json")
        lib, ref = r["library"], r["reference"]
        ratio = lib["rate"] / ref["rate"]
        t.row(f"{label}, round trips/s", lib["rate"], ref["rate"], "ping-pong", "≥ 0.85",
              ratio >= 0.85)
        ratios = r.get("ratios") or [ratio]
        t.row(f"{label}, rate ratio of each of {len(ratios)} repeats",
              f"{min(ratios):.2f} – {max(ratios):.2f}")
        t.row(f"{label}, latency p50, µs", lib["p50_us"], ref["p50_us"], "ping-pong")
        t.row(f"{label}, latency p99, µs", lib["p99_us"], ref["p99_us"], "ping-pong")


def callgrind(t, d):
    c = load(d / "callgrind.json")
    per = (c["ir2"] - c["ir1"]) / (c["n2"] - c["n1"])
    t.section(f"Callgrind: client user-space instructions, (Ir({c['n2']}) − Ir({c['n1']})) "
              f"/ {c['n2'] - c['n1']} TCP round trips")
    t.row("instructions per TCP round trip", per, 1500, "target", "≤ 1500", per <= 1500)
    if "bare1" in c:
        bare = (c["bare2"] - c["bare1"]) / (c["n2"] - c["n1"])
        t.row("the same, Asio alone with the control's loop pattern (no library)", bare)
        t.row("the library's own share", per - bare)
    if "free1" in c:
        free = (c["free2"] - c["free1"]) / (c["n2"] - c["n1"])
        t.row("the same on a loop with ASIO_CONCURRENCY_HINT_UNSAFE (one-thread host)", free, 1500,
              "target", "≤ 1500", free <= 1500)


def scale(t, d):
    files = sorted(d.glob("scale-*.json"), key=lambda p: int(p.stem.split("-")[1]))
    runs = [load(p) for p in files]
    if not runs:
        return
    base = next((r for r in runs if r["controls"] == 1), runs[0])
    base_rate = base["busy"]["rate"]
    top = max(r["controls"] for r in runs)
    t.section("Scale: N controls on one io_context, each with its own TCP link to one terminal")
    for r in runs:
        n = r["controls"]
        if n == base["controls"]:
            t.row(f"{n}: aggregate round trips/s", r["busy"]["rate"])
        else:
            met = r["busy"]["rate"] / base_rate >= 3 if n == top else None
            t.row(f"{n}: aggregate round trips/s", r["busy"]["rate"], base_rate, "1 control",
                  "≥ 3" if n == top else None, met)
    for r in runs:
        t.row(f"{r['controls']}: CPU µs per round trip (busy)", r["busy"]["cpu_us_per_round_trip"])
    for r in runs:
        n, pct = r["controls"], r["idle"]["cpu_percent"]
        t.row(f"{n}: idle CPU, % of one core ({r['idle']['seconds']:.0f} s)", pct, None, "",
              "< 1" if n == top else None, pct < 1 if n == top else None)
    for r in runs:
        n, wakes = r["controls"], r["idle"].get("wake_ups_per_second")
        if wakes is not None:
            t.row(f"{n}: idle wake-ups of the loop per second", wakes, None, "",
                  "< 10000" if n == top else None, wakes < 10000 if n == top else None)
    for r in runs:
        n, kib = r["controls"], r["rss_kib_per_control"]
        t.row(f"{n}: resident memory per control, KiB", kib, None, "",
              "< 32" if n == top else None, kib < 32 if n == top else None)
    bad = [r["controls"] for r in runs if r.get("failures")]
    if bad:
        t.row(f"failures (time-outs, closes) at N = {bad}", "yes", met=False)


def silent_ok(run):
    """Each silent control failed exactly once, by its time-out, within a tick of it: the tick
    that counts it down is shared by every control of the loop, so the first one comes within
    100 ms of the open."""
    ticks, n = run["timeout_ticks"], run["silent"]
    if n == 0:
        return True
    return (run["silent_failed_once"] == n and run["silent_timed_out"] == n
            and run["silent_fail_ms_min"] >= (ticks - 1) * 100
            and run["silent_fail_ms_max"] <= (ticks + 1) * 100)


def opens(t, d):
    path = d / "opens.json"
    if not path.exists():
        return
    o = load(path)
    a, runs = o["async"], o.get("runs") or [o["async"]]
    n, online, silent = o["controls"], o["online"], o["silent"]
    ticks = a["timeout_ticks"]
    t.section(f"Opens: {n} controls on one io_context open at once, {online} against listening "
              f"terminals on 127.0.0.1 (one process, a port each), {silent} against listeners "
              f"whose accept queue is full; each online one is set up and asked a TestNodeLink "
              f"(client and terminal on two pinned CPUs)")
    one = a["single"]["median_ms"]
    # One connect's time: a control alone on the same loop against the same terminal, from its
    # open to its TestNodeLink answered; the median of a few, just before each fleet.
    ref = (f"one connect (1 control alone: open → TestNodeLink answered, "
           f"median of {o['singles']})")
    all_ms = a["all_online_ms"]
    ok = all_ms > 0
    # The goal: the fleet is served within twice the time of one connect as the fleet's own
    # opens take it, the connect time-out of an offline terminal (the nested form takes one such
    # time-out per offline terminal before the last one is served).
    t.row(f"async opens: all {online} answered, over one connect's time (the connect time-out "
          f"of {ticks} ticks, as each offline open takes it), ms (of {len(runs)} repeats, the "
          f"median ratio's)",
          all_ms if ok else "not all", ticks * 100 if ok else None, "time-out, ms", "≤ 2",
          ok and all_ms / (ticks * 100) <= 2)
    t.row(f"async opens: all {online} answered, ms, beside one control alone",
          all_ms if ok else "not all", one if ok else None, ref)
    ratios = o["ratios"]
    t.row(f"async: ratio of each of {len(ratios)} repeats",
          f"{min(ratios):.0f} – {max(ratios):.0f}")
    t.row("async: one connect alone, ms, min – max of the median repeat",
          f"{a['single']['min_ms']:.3f} – {a['single']['max_ms']:.3f}")
    if a.get("cpu_ms_until_all_online", -1) > 0:
        t.row(f"async: CPU of the host process until all {online} answered, µs per online control",
              a["cpu_ms_until_all_online"] * 1e3 / online)
    lo = min(r["silent_fail_ms_min"] for r in runs)
    hi = max(r["silent_fail_ms_max"] for r in runs)
    events = sum(r["failure_events"] for r in runs)
    t.row(f"async: the {silent} silent ones failed once each, by their own time-out of {ticks} "
          f"ticks: ms after their open, min – max over the repeats ({events} TCPError, TCPClose "
          f"or NodeTimeOut events)",
          f"{lo:.0f} – {hi:.0f}", None, "", f"once, {(ticks - 1) * 100} – {(ticks + 1) * 100}",
          all(silent_ok(r) for r in runs))
    nested = o.get("nested")
    if nested:
        nt, nall = nested["timeout_ticks"], nested["all_online_ms"]
        t.row(f"reference, blocking opens in turn (nested wait), the same {n}, silent time-out "
              f"{nt} tick{'s' if nt != 1 else ''} instead of {ticks}: all {online} answered, ms",
              nall if nall > 0 else "not all", nt * 100 if nall > 0 else None, "time-out, ms")
        if nall > 0:
            before = nested["silent_before_last_answer"]
            est = nall + before * (ticks - nt) * 100
            t.row(f"reference at {ticks} ticks, estimated: + {before} silent waits × "
                  f"{(ticks - nt) * 100} ms (not run)", est, ticks * 100, "time-out, ms")
        t.row(f"reference: the {silent} silent ones failed once each, ms after their open",
              f"{nested['silent_fail_ms_min']:.0f} – {nested['silent_fail_ms_max']:.0f}", None,
              "", f"once, {max(nt - 1, 0) * 100} – {(nt + 1) * 100}", silent_ok(nested))
    bad = sum(r["online_failures"] for r in runs + ([nested] if nested else []))
    if bad:
        t.row(f"online controls that failed or went unanswered: {bad}", "yes", met=False)


# --------------------------------------------------------------------------------- traxd


def traxd(t, d):
    path = d / "traxd.json"
    if not path.exists():
        return
    x = load(path)
    n, off = x["count"], x["unreachable"]
    reach = n - off
    ct = x["connect_ticks"] * 100
    t.section(f"Fleet: traxd opens {n} simulated terminals of one traxsim --count {n} on "
              f"127.0.0.1 at once, {off} of them unreachable (a connect never completed)")
    ms = x["all_online_ms"]
    ok = ms > 0
    t.row(f"all {reach} reachable ones online, from traxd's start, ms, over the connect time-out",
          ms if ok else f"{x['online']:.0f} online", ct if ok else None, "connect time-out, ms",
          "≤ 2", ok and ms / ct <= 2)
    empty, fleet = x["rss_kib_empty"], x["rss_kib_fleet"]
    t.row("resident memory of traxd with no terminal, KiB", empty)
    t.row(f"resident memory of traxd with the {n} (all sample logs stored), KiB", fleet)
    t.row("resident memory per terminal, KiB", (fleet - empty) / n)
    t.row(f"the same after the event and call runs, per terminal, KiB",
          (x["rss_kib_after"] - empty) / n)
    i = x["idle"]
    settled = x.get("idle_settled")
    t.row(f"idle CPU of traxd with {reach} online, in the fleet's first minute, % of one core "
          f"({i['seconds']:.0f} s)", i["cpu_percent"], None, "",
          None if settled else "< 1", None if settled else i["cpu_percent"] < 1)
    if settled:
        t.row(f"the same once settled ({settled['after_s']:.0f} s after the start, the "
              f"unreachable ones reopened once a minute), % of one core "
              f"({settled['seconds']:.0f} s)", settled["cpu_percent"], None, "", "< 1",
              settled["cpu_percent"] < 1)
        t.row("the same: commands sent per second, once settled",
              settled["commands_per_second"])
        t.row("the same: reopens in those seconds", settled["reconnects"])
    t.row(f"the same: log polls per second ({reach} terminals, one each "
          f"{x['log_poll_seconds']:g} s)", reach / x["log_poll_seconds"]
          if x["log_poll_seconds"] else 0)
    for v in x.get("idle_variants", []):
        t.row(f"idle CPU of traxd with {v['reachable']} online and {v['unreachable']} "
              f"unreachable, no log polls, % of one core ({v['seconds']:.0f} s)", v["cpu_percent"])
    e = x["events"]
    t.section(f"Events: a key report written to traxsim's control input, until its event is read "
              f"by a client of GET /api/events ({e['samples']} reports, one at a time, each to "
              f"another terminal)")
    t.row("latency p50, ms", e["p50_ms"])
    t.row("latency p99, ms", e["p99_ms"], None, "", "< 50", e["p99_ms"] < 50 and not e["lost"])
    t.row("latency max, ms", e["max_ms"])
    if e["lost"]:
        t.row("reports whose event did not come within 2 s", e["lost"], met=False)
    c = x["calls"]
    t.section(f"Calls: POST /api/terminals/{{name}}/call of TestNodeLink, each answered and "
              f"completed, from {c['threads']} client threads (Python, one keep-alive connection "
              f"each) over the online terminals in turn")
    t.row(f"calls/s ({c['seconds']:.0f} s)", c["rate"])
    t.row("CPU of traxd per call, µs", c["traxd_cpu_us_per_call"])
    t.row("CPU of traxd while calling, % of one core",
          c["rate"] * c["traxd_cpu_us_per_call"] / 1e4)
    if c["errors"]:
        t.row("calls that failed or were not answered", c["errors"], met=False)
    g = x["log"]
    t.section(f"Log: {g['terminals']} terminals of one traxsim with {g['entries_each']} made "
              f"entries each, read and stored into SQLite (WAL) at once, {g['total']} entries")
    if "rate" in g:
        t.row("entries stored per second, from the first stored to the last", g["rate"], None, "",
              "≥ 20000", g["rate"] >= 20000)
        t.row("seconds from the first stored to the last", g["seconds"])
        t.row("seconds from traxd's start to the last stored", g["from_start_seconds"])
        t.row("CPU of traxd meanwhile, % of one core", g["traxd_cpu_percent"])
    else:
        t.row("entries stored", f"{g['stored']:.0f} of {g['total']}", met=False)
    t.row("load average of the machine, before – after",
          f"{x['load_before']:.1f} – {x['load_after']:.1f}")


def traxd_pg(t, d):
    path = d / "traxd_pg.json"
    if not path.exists():
        return
    x = load(path)
    g = x["log"]
    t.section(f"Log: {g['terminals']} terminals of one traxsim with {g['entries_each']} made "
              f"entries each, read and stored into PostgreSQL by one traxd, {g['total']} entries")
    if "rate" in g:
        t.row("entries stored per second, from the first stored to the last", g["rate"], None, "",
              "≥ 20000", g["rate"] >= 20000)
        t.row("seconds from the first stored to the last", g["seconds"])
        t.row("CPU of traxd meanwhile, % of one core", g["traxd_cpu_percent"])
        if "traxd_loop_cpu_percent" in g:
            t.row("the same, its loop thread alone (the terminals' links)",
                  g["traxd_loop_cpu_percent"])
        if "server_cpu_percent" in g:
            t.row("CPU of the PostgreSQL server meanwhile (all its processes), % of one core",
                  g["server_cpu_percent"])
    else:
        t.row("entries stored", f"{g['stored']:.0f} of {g['total']}", met=False)
    s = x["shared"]
    n, lease = s["count"], s["lease_seconds"]
    t.section(f"Takeover: three traxd instances share {n} terminals of one traxsim --count {n} "
              f"(leaseSeconds {lease:g}); one is killed with SIGKILL")
    split = s["split"] or []
    t.row("terminals served by each instance", " / ".join(f"{v:.0f}" for v in split) or "—",
          met=bool(split) and max(split) - min(split) <= 1)
    t.row("all online and split, s from the first instance's start", s["split_seconds"])
    ms = s["takeover_ms"]
    t.row("the killed one's terminals online again at the others, ms, over the lease time",
          ms if ms > 0 else "not within 60 s", lease * 1000 if ms > 0 else None, "lease, ms",
          f"≤ {7 / 6 + 1 / lease:.2f} (lease + a round + 1 s)",
          0 < ms <= lease * 1000 * 7 / 6 + 1000)
    t.row("load average of the machine, before – after",
          f"{x['load_before']:.1f} – {x['load_after']:.1f}")


TRAXD_PG_NOTES = """\
traxd (Release) on a PostgreSQL 15 server of the benchmark's own (Debian's, initdb in a
temporary folder, its default settings: fsync on, synchronous commits), on the same machine,
over TCP on 127.0.0.1; measured by `bench/traxd_bench.py --postgres` through traxd's /metrics
and /proc. The log batches of all instances take one lock until their commit, so that the
entries' ids follow the commits (a client paging by id never skips a batch). The statements of
the log and the events are prepared once per connection, each column of a batch goes as one
array (one insert of 14 parameters whatever the batch's length), and a batch's statements go
together in libpq's pipeline mode: two round trips per batch of 100 (the transaction's start
with the lease, locked and looked at before anything is written; then the terminal's row, the
order lock, the insert, the cursor, its read and the commit). There were eight, one after
another, with the insert of 1400 parameters parsed and planned anew each time (a third of the
server's CPU): some 11 k entries a second, traxd's storage thread waiting on the server all the
time. It is still the limit, busy some 90 % of the time: half of it the log batches (about 1.6
ms each), half the events, for the control's two answers to each GetTALog (AnsGetTALog1,
AnsGetTALog2) are events like any other, stored beside the entry (two event rows per entry,
pruned to the last 100,000); the server's time goes to the rows' index entries, their conflict
checks and the commits' WAL. The loop thread comes next: at 70 to 80 % of a core (most of it the
sends and receives of the GetTALog round trips with traxsim, a fifth the events made into JSON),
it would bound the store near 35 k a second. The figure moves with the machine's other load:
runs of the same build gave 25 k to 32 k entries a second. The takeover time is bounded by the
lease time (the killed instance's leases run out a lease time after its last renewal, at most a
sixth of it before the kill), the next round of a surviving instance (a sixth of the lease time)
and a connect."""


# --------------------------------------------------------------------- Windows, under Wine

BITS = [("64", "64-bit"), ("32", "32-bit")]
WIN_LINKS = [("tcp", "TCP"), ("udp", "UDP")]


def win_dirs(d):
    return [(d / f"windows-{b}", label) for b, label in BITS if (d / f"windows-{b}").is_dir()]


def win_round_trips(t, d):
    pinned = load(d / "windows.json").get("pinned") if (d / "windows.json").exists() else False
    t.section("Round trip: TestNodeLink from its answer's handler on the thread's message loop, vs "
              "blocking Winsock ping-pong under Wine, against the same terminal of this system"
              + (" (program, terminal and Wine server on three pinned CPUs)" if pinned else ""))
    for wd, bits in win_dirs(d):
        for key, label in WIN_LINKS:
            path = wd / f"roundtrip-{key}.json"
            if not path.exists():
                continue
            r = load(path)
            lib, ref = r["library"], r["reference"]
            ratio = lib["rate"] / ref["rate"]
            name = f"{bits} {label}"
            t.row(f"{name}, round trips/s", lib["rate"], ref["rate"], "ping-pong", "≥ 0.9",
                  ratio >= 0.9)
            ratios = r.get("ratios") or [ratio]
            t.row(f"{name}, rate ratio of each of {len(ratios)} repeats",
                  f"{min(ratios):.2f} – {max(ratios):.2f}")
            t.row(f"{name}, latency p50, µs", lib["p50_us"], ref["p50_us"], "ping-pong")
            t.row(f"{name}, latency p99, µs", lib["p99_us"], ref["p99_us"], "ping-pong")
            t.row(f"{name}, CPU of the program per round trip, µs", lib["cpu_us_per_round_trip"],
                  ref["cpu_us_per_round_trip"], "ping-pong")
            if "server_cpu_us_per_round_trip" in lib and "server_cpu_us_per_round_trip" in ref:
                t.row(f"{name}, CPU of the Wine server per round trip, µs",
                      lib["server_cpu_us_per_round_trip"], ref["server_cpu_us_per_round_trip"],
                      "ping-pong")
            linux = d / f"roundtrip-{key}.json"
            if linux.exists():
                # What Wine itself costs: the same blocking ping-pong, natively and under Wine.
                native = load(linux)["reference"]["rate"]
                t.row(f"{name}, the ping-pong under Wine, round trips/s", ref["rate"], native,
                      "Linux ping-pong")


def win_scale(t, d):
    t.section("Scale: N controls on one message loop, each with its own TCP link to the terminal")
    for wd, bits in win_dirs(d):
        files = sorted(wd.glob("scale-*.json"), key=lambda p: int(p.stem.split("-")[1]))
        runs = [load(p) for p in files]
        if not runs:
            continue
        base = next((r for r in runs if r["controls"] == 1), runs[0])
        base_rate = base["busy"]["rate"]
        top = max(r["controls"] for r in runs)
        for r in runs:
            n = r["controls"]
            if n == base["controls"]:
                t.row(f"{bits}, {n}: aggregate round trips/s", r["busy"]["rate"])
            else:
                met = r["busy"]["rate"] / base_rate >= 5 if n == top else None
                t.row(f"{bits}, {n}: aggregate round trips/s", r["busy"]["rate"], base_rate,
                      "1 control", "≥ 5" if n == top else None, met)
        for r in runs:
            b = r["busy"]
            t.row(f"{bits}, {r['controls']}: CPU of the program per round trip (busy), µs",
                  b["cpu_us_per_round_trip"])
            if "server_cpu_us_per_round_trip" in b:
                t.row(f"{bits}, {r['controls']}: CPU of the Wine server per round trip (busy), µs",
                      b["server_cpu_us_per_round_trip"])
        for r in runs:
            b = r["busy"]
            t.row(f"{bits}, {r['controls']}: CPU of the program while busy, % of one core",
                  b["cpu_percent"])
            if "server_cpu_us_per_round_trip" in b:
                t.row(f"{bits}, {r['controls']}: CPU of the Wine server while busy, % of one core",
                      b["rate"] * b["server_cpu_us_per_round_trip"] / 1e4)
        # The loop runs on one thread, which waits for the Wine server's answer to each of its
        # requests: where the two take turns, 1 s over the CPU of both per round trip bounds the
        # rate; a thread that never waited would still do no more than 1 s over its own.
        bt = next(r for r in runs if r["controls"] == top)["busy"]
        if top != base["controls"] and bt["cpu_us_per_round_trip"] > 0:
            if "server_cpu_us_per_round_trip" in bt:
                both = bt["cpu_us_per_round_trip"] + bt["server_cpu_us_per_round_trip"]
                t.row(f"{bits}, {top}: aggregate round trips/s, beside 1 s / (CPU of the program "
                      f"+ CPU of the Wine server per round trip)", bt["rate"], 1e6 / both,
                      "taking turns")
            t.row(f"{bits}, {top}: the most one thread does at that CPU per round trip, never "
                  f"waiting (1 s / CPU of the program per round trip), round trips/s",
                  1e6 / bt["cpu_us_per_round_trip"], base_rate, "1 control")
        for r in runs:
            n, idle = r["controls"], r["idle"]
            t.row(f"{bits}, {n}: idle CPU of the program, % of one core ({idle['seconds']:.0f} s)",
                  idle["cpu_percent"], None, "", "< 1" if n == top else None,
                  idle["cpu_percent"] < 1 if n == top else None)
            if "server_cpu_percent" in idle:
                t.row(f"{bits}, {n}: the Wine server meanwhile, % of one core",
                      idle["server_cpu_percent"])
        for r in runs:
            t.row(f"{bits}, {r['controls']}: messages the loop dispatched per second, idle",
                  r["idle"]["messages_per_second"])
        for r in runs:
            t.row(f"{bits}, {r['controls']}: memory per control (commit charge), KiB",
                  r["commit_kib_per_control"])
        bad = [r["controls"] for r in runs if r.get("failures")]
        if bad:
            t.row(f"{bits}: failures (time-outs, closes) at N = {bad}", "yes", met=False)


def win_com(t, d):
    t.section("COM: a method called through IDispatch::Invoke on the component (its DISPID looked "
              "up once), vs the same call on the C++ API, calls/s")
    methods = [("GetVersion", "GetVersion (no argument, a text back)"),
               ("SetConfigOCX", "SetConfigOCX (a text and a number, a ResultCode back)")]
    for wd, bits in win_dirs(d):
        path = wd / "com.json"
        if not path.exists():
            continue
        c = load(path)
        for key, label in methods:
            m = c[key]
            t.row(f"{bits}, {label}", m["dispatch_calls_per_second"],
                  m["direct_calls_per_second"], "C++ API")
            t.row(f"{bits}, {key}: the cost of the IDispatch path, ns per call",
                  m["dispatch_ns_per_call"] - m["direct_ns_per_call"])


WINDOWS_NOTES = """\
The Windows build (MinGW-w64, Release) runs under Wine on the Linux machine above, the 64-bit
and the 32-bit program in one WoW64 prefix; the terminal is the Linux benchmarks' own
(bench/terminal.cpp), a process of this system, for the control and its reference alike. Under
Wine every Winsock call and every window message is a request to the Wine server, one process
that serves the requests of all programs in turn: its CPU time over each measured stretch
stands beside the program's, and the ping-pong under Wine beside the Linux ping-pong (when both
ran) shows what Wine itself costs.

Where the round trip falls short of its goal, the CPU rows beside it say why: the blocking
ping-pong's round trip is a send and a recv, the control's is the same two calls and the turns
of the thread's message queue through which WSAAsyncSelect tells the loop that the answer is
there, requests of the Wine server that a blocking program does not make. Where the scale
falls short of its goal: the loop's one thread waits for the Wine server's answer to each of
its requests, so the two mostly take turns however many controls keep a command in flight
(only the terminal's time overlaps): the aggregate lands near 1 s over the CPU of both per
round trip (the "taking turns" row; above it as far as the two overlap, below it by what the
switches between them cost). A thread that never waited would still do no more than 1 s over
its own CPU per round trip, the row that bounds what more controls on one loop can add under
Wine."""


TRAXD_NOTES = """\
traxd (Release) against simulated terminals of one traxsim process on 127.0.0.1, measured by
bench/traxd_bench.py through traxd's own HTTP API (its /metrics, /api/events and /call) and
/proc; the clients are Python threads of the same machine. Not pinned (pinned to two CPUs the
log store ran at half the rate); the machine was shared with other builds, its load average
is the last row. The connect time-out is each terminal's `connectTicks` (20 ticks, 2 s).

The idle CPU is measured twice: in the fleet's first minute, while the 100 unreachable
terminals still reopen often (1 s doubling to 60 s, each a new connect that times out), and
once the fleet has settled. A log poll of an unchanged log is one GetTALogCount (its last
entry is compared again only when the count grows, and once a minute): a poll every 10 s of
each of the 900 terminals is 90 commands a second, and what is left once settled is mostly
those polls and the controls' ticks (every open control ticks ten times a second, some
0.3 points for 1000). With no log polls and every terminal reachable, traxd idles at about
half a percent (its dead-peer tests, a TestNodeLink per idle terminal every 15 s). Once
settled the goal is still missed: each poll costs traxd some 130 µs of CPU here, most of it
in the kernel (a send on loopback carries traxsim's receive too). The calls per second are
bounded by the clients as much as by traxd (8 Python threads, one request each at a time)."""


def machine():
    cpu = platform.processor() or "?"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return cpu, os.cpu_count(), platform.release()


def section(title, lines, table, notes=""):
    return f"## {title}\n\n" + "".join(f"- {l}\n" for l in lines) + "\n" + \
        (notes + "\n\n" if notes else "") + table + "\n"


def keep_sections(path):
    """The sections of an existing results file by title; a file from before the sections is
    all Linux."""
    try:
        text = path.read_text()
    except OSError:
        return {}
    parts = re.split(r"^## ", text, flags=re.M)
    if len(parts) == 1:
        at = text.find("- Machine:")
        return {"Linux": "## Linux\n\n" + text[at:]} if at >= 0 else {}
    return {p.split("\n", 1)[0].strip(): "## " + p for p in parts[1:]}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("dir", type=Path)
    ap.add_argument("--parts", default="linux,windows",
                    help="the systems measured, comma separated: linux, windows, traxd, "
                         "traxd-pg")
    ap.add_argument("--results", type=Path)
    ap.add_argument("--revision", default="", help="the source revision measured")
    a = ap.parse_args()
    parts = [p for p in a.parts.split(",") if p]
    cpu, cores, kernel = machine()
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    common = [f"Date: {date}"] + ([f"Source: {a.revision}"] if a.revision else [])
    sections = {}
    if "linux" in parts:
        t = Table()
        receiver(t, a.dir)
        round_trips(t, a.dir)
        callgrind(t, a.dir)
        scale(t, a.dir)
        opens(t, a.dir)
        table = t.markdown()
        print(table)
        sections["Linux"] = section("Linux", [f"Machine: {cpu}, {cores} cores, Linux {kernel}"]
                                    + common, table)
    if "windows" in parts:
        t = Table()
        win_round_trips(t, a.dir)
        win_scale(t, a.dir)
        win_com(t, a.dir)
        table = t.markdown()
        if sections:
            print()
        print(table)
        w = load(a.dir / "windows.json") if (a.dir / "windows.json").exists() else {}
        sections["Windows, under Wine"] = section(
            "Windows, under Wine",
            [f"Machine: {cpu}, {cores} cores, Linux {kernel}, {w.get('wine', 'Wine')}",
             f"Builds: 64-bit and 32-bit, MinGW-w64 GCC {w.get('compiler', '?')}, Release"]
            + common, table, WINDOWS_NOTES)
    if "traxd" in parts:
        t = Table()
        traxd(t, a.dir)
        table = t.markdown()
        if sections:
            print()
        print(table)
        x = load(a.dir / "traxd.json") if (a.dir / "traxd.json").exists() else {}
        sections["traxd"] = section(
            "traxd", [f"Machine: {cpu}, {cores} cores, Linux {kernel}"] + common
            + ([f"Pinned: traxd on CPUs {x['traxd_cpu']}, traxsim on CPU {x['sim_cpu']}, the "
                f"clients on the others"] if x.get("traxd_cpu") else []), table, TRAXD_NOTES)
    if "traxd-pg" in parts:
        t = Table()
        traxd_pg(t, a.dir)
        table = t.markdown()
        if sections:
            print()
        print(table)
        sections["traxd on PostgreSQL"] = section(
            "traxd on PostgreSQL", [f"Machine: {cpu}, {cores} cores, Linux {kernel}"] + common,
            table, TRAXD_PG_NOTES)
    if a.results:
        old = keep_sections(a.results)
        order = ["Linux", "Windows, under Wine", "traxd", "traxd on PostgreSQL"]
        body = [sections.get(k) or old.get(k) for k in order]
        body += [v for k, v in old.items() if k not in order]
        a.results.write_text(
            "# Benchmark results\n\n"
            "Written by `bash scripts/bench.sh --write` (Release builds). Every ratio compares "
            "two\n"
            "figures of the same run on the same machine.\n\n"
            + "\n".join(b.rstrip("\n") + "\n" for b in body if b)
        )
        print(f"\nwritten: {a.results}", file=sys.stderr)


if __name__ == "__main__":
    main()

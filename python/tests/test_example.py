"""The README's example: every terminal's log into one CSV file."""
from __future__ import annotations

import asyncio
import csv
import socket
import sys
from datetime import datetime, timedelta
from pathlib import Path

import pytest

pytestmark = pytest.mark.asyncio

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "log_to_csv.py"


async def test_log_to_csv_reads_every_terminal(make_sim, tmp_path):
    # Three terminals that lose a fifth of their answers, and one that nobody serves.
    sim = await make_sim("--tcp", "0", "--quiet", "--count", "3", "--log-entries", "4",
                         "--drop", "0.2", "--seed", "11", count=3)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    targets = [f"127.0.0.1:{p}" for p in sim.ports()] + [f"127.0.0.1:{closed}"]
    out = tmp_path / "log.csv"
    process = await asyncio.create_subprocess_exec(
        sys.executable, str(EXAMPLE), "-o", str(out), *targets,
        stderr=asyncio.subprocess.PIPE)
    _, errors = await asyncio.wait_for(process.communicate(), 120)
    assert process.returncode == 1, errors.decode()
    assert f"127.0.0.1:{closed}: OpenPortTCP" in errors.decode()
    with out.open(newline="") as f:
        rows = list(csv.DictReader(f))
    # Terminal i's entry S: the time 22.12.2026 08:00 plus S minutes, the identifier i and S.
    expected = {(targets[i], str(n), (datetime(2026, 12, 22, 8) + timedelta(minutes=n)).isoformat(),
                 f"{i:08X}0000{n:08X}") for i in range(3) for n in range(4)}
    got = {(r["terminal"], r["number"], r["time"], r["fingerprintId"]) for r in rows}
    assert got == expected and len(rows) == 12

#!/usr/bin/env python3
"""Reads the attendance log of every terminal given into one CSV file, the terminals at once.

    log_to_csv.py [--model OrvantPlus --variant 100] [-o log.csv] TERMINAL...

A TERMINAL is HOST:PORT (TCP), udp:HOST:PORT[:LOCALPORT] or serial:DEVICE. Each row is one log
entry: the terminal, the entry's number, its time (ISO 8601 when the terminal's time text is a
date, else the terminal's hex text), function key, log id, operation and its results, and the
identifier. A command that gets no answer, or that a frame of another kind retires, is asked
again; a terminal that cannot be read is reported and the others go on. Exit status 1 when any
terminal was not read whole.
"""
from __future__ import annotations

import argparse
import asyncio
import csv
import sys

import prtraxium

FIELDS = ["terminal", "number", "time", "functionKey", "logId", "operation",
          "operationResult1", "operationResult2", "fingerprintId"]
AGAIN = (prtraxium.TimedOut, prtraxium.OtherKind, prtraxium.Incomplete)


def terminal_for(target: str, options: dict) -> prtraxium.Terminal:
    kind, _, rest = target.partition(":")
    if kind == "serial":
        return prtraxium.Terminal.serial(rest, **options)
    if kind == "udp":
        host, port, *local = rest.split(":")
        extra = {"local_port": int(local[0])} if local else {}
        return prtraxium.Terminal.udp(host, int(port), **extra, **options)
    host, _, port = target.rpartition(":")
    return prtraxium.Terminal.tcp(host, int(port), **options)


async def ask(call, *args, attempts: int = 5):
    """Awaits call(*args), asking again while the terminal's answer did not come."""
    for attempt in range(attempts):
        try:
            return await call(*args)
        except AGAIN:
            if attempt == attempts - 1:
                raise


async def read_log(target: str, options: dict, writer: csv.DictWriter) -> bool:
    try:
        async with terminal_for(target, options) as t:
            count = await ask(t.GetTALogCount)
            entries = count.MSByte * 256 + count.LSByte
            for n in range(entries):
                e = await ask(t.GetTALog, n >> 8, n & 0xFF)
                if not e.exists:
                    continue
                writer.writerow({
                    "terminal": target, "number": e.number,
                    "time": e.time.isoformat() if e.time else e.timeInfo,
                    "functionKey": e.functionKey, "logId": e.logId.hex().upper(),
                    "operation": e.operation, "operationResult1": e.operationResult1,
                    "operationResult2": e.operationResult2, "fingerprintId": e.fingerprintId,
                })
            print(f"{target}: {entries} entries", file=sys.stderr)
            return True
    except (prtraxium.Error, ValueError) as e:
        print(f"{target}: {e}", file=sys.stderr)
        return False


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("terminals", nargs="+", metavar="TERMINAL")
    parser.add_argument("-o", "--output", default="-", help="the CSV file (default: stdout)")
    parser.add_argument("--model", default="OrvantPlus",
                        help="the SetUp method's name without SetUp (default OrvantPlus)")
    parser.add_argument("--variant", type=int, default=100, help="its Model argument")
    args = parser.parse_args()
    options = {"model": args.model, "variant": args.variant}
    out = sys.stdout if args.output == "-" else open(args.output, "w", newline="")
    try:
        writer = csv.DictWriter(out, FIELDS)
        writer.writeheader()
        done = await asyncio.gather(*(read_log(t, options, writer) for t in args.terminals))
    finally:
        if out is not sys.stdout:
            out.close()
    return 0 if all(done) else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))

"""Simulated terminals (traxsim) for the package's tests, on 127.0.0.1 only."""
from __future__ import annotations

import asyncio
import os
import re
import socket
from pathlib import Path

import pytest
import pytest_asyncio


def _traxsim() -> str:
    path = os.environ.get("TRAXSIM")
    if path:
        return path
    root = Path(__file__).resolve().parents[2]
    for build in ("release", "asan"):
        candidate = root / "build" / build / "tools" / "traxsim"
        if candidate.exists():
            return str(candidate)
    pytest.skip("traxsim is not built (set TRAXSIM)")


class Sim:
    """One traxsim process: its links, its control input and what it prints."""

    def __init__(self, process: asyncio.subprocess.Process, links: list[str]) -> None:
        self.process = process
        self.links = links
        self.lines: list[str] = []
        self._changed = asyncio.Condition()
        self._reader = asyncio.create_task(self._read())

    @property
    def port(self) -> int:
        return int(self.links[0].rsplit(":", 1)[1])

    def ports(self) -> list[int]:
        return [int(link.rsplit(":", 1)[1]) for link in self.links]

    async def _read(self) -> None:
        assert self.process.stdout is not None
        while line := await self.process.stdout.readline():
            async with self._changed:
                self.lines.append(line.decode(errors="replace").rstrip("\n"))
                self._changed.notify_all()

    def send(self, *lines: str) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write("".join(line + "\n" for line in lines).encode())

    async def wait_for(self, pattern: str, timeout: float = 10) -> str:
        """The first line printed that matches pattern (a regular expression)."""
        rx = re.compile(pattern)

        async def seen() -> str:
            async with self._changed:
                while True:
                    for line in self.lines:
                        if rx.search(line):
                            return line
                    await self._changed.wait()
        return await asyncio.wait_for(seen(), timeout)

    async def stop(self) -> None:
        if self.process.returncode is None:
            try:
                self.send("quit")
                await asyncio.wait_for(self.process.wait(), 5)
            except (asyncio.TimeoutError, BrokenPipeError, ConnectionResetError):
                self.process.kill()
                await self.process.wait()
        self._reader.cancel()


async def start_sim(*args: str, count: int = 1) -> Sim:
    process = await asyncio.create_subprocess_exec(
        _traxsim(), "--model", "10", "--variant", "100", *args,
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.DEVNULL)
    assert process.stdout is not None
    links = []
    for _ in range(count):
        line = await asyncio.wait_for(process.stdout.readline(), 20)
        if not line:
            raise RuntimeError("traxsim did not start")
        links.append(line.decode().strip())
    return Sim(process, links)


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest_asyncio.fixture
async def sim():
    """A terminal over TCP with a log of five made entries (their times are real times)."""
    s = await start_sim("--tcp", "0", "--log-entries", "5", "--log-stdout")
    yield s
    await s.stop()


@pytest_asyncio.fixture
async def make_sim():
    """Starts further simulations, each stopped at the end."""
    started: list[Sim] = []

    async def make(*args: str, count: int = 1) -> Sim:
        s = await start_sim(*args, count=count)
        started.append(s)
        return s
    yield make
    for s in started:
        await s.stop()


class Seen(list):
    """An event handler that keeps what it is given; until() waits for a condition on it."""

    def __init__(self) -> None:
        super().__init__()
        self._waiters: list[tuple] = []

    def __call__(self, item) -> None:
        self.append(item)
        for condition, future in self._waiters:
            if not future.done() and condition(self):
                future.set_result(None)

    async def until(self, condition, timeout: float = 10) -> None:
        if condition(self):
            return
        future = asyncio.get_running_loop().create_future()
        self._waiters.append((condition, future))
        await asyncio.wait_for(future, timeout)

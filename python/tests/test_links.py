"""The three links, and many terminals on one loop sharing one control thread."""
from __future__ import annotations

import asyncio
import os

import pytest

import prtraxium
from conftest import Seen, free_udp_port
from prtraxium import events

pytestmark = pytest.mark.asyncio


async def exercise(t: prtraxium.Terminal, sim) -> None:
    """A call with its answer and an event, on any link."""
    count = await t.GetTALogCount()
    assert count.MSByte * 256 + count.LSByte == 3
    seen = Seen()
    t.on_event(seen, "OnKey")
    sim.send("key 7")
    await seen.until(lambda s: s == [events.OnKey(Key="7")])


async def test_udp(make_sim):
    local = free_udp_port()
    sim = await make_sim("--udp", f"0:{local}")
    async with prtraxium.Terminal.udp("127.0.0.1", sim.port, local_port=local,
                                      model="OrvantPlus", variant=100) as t:
        await exercise(t, sim)


async def test_serial_on_a_pseudo_terminal(make_sim):
    sim = await make_sim("--pty")
    async with prtraxium.Terminal.serial(sim.links[0], model="OrvantPlus", variant=100) as t:
        await exercise(t, sim)
    # A device that cannot be opened.
    with pytest.raises(prtraxium.Refused) as caught:
        await prtraxium.Terminal.serial("/dev/no-such-device").open()
    assert caught.value.method == "OpenPortCom" and caught.value.code == 255
    assert caught.value.detail


def threads() -> set[int]:
    return {int(t) for t in os.listdir("/proc/self/task")}


async def test_a_hundred_terminals_on_one_loop_share_one_control_thread(make_sim):
    sim = await make_sim("--tcp", "0", "--quiet", "--count", "100", "--log-entries", "3",
                         count=100)
    before = threads()
    terminals = [prtraxium.Terminal.tcp("127.0.0.1", port, model="OrvantPlus", variant=100)
                 for port in sim.ports()]
    await asyncio.gather(*(t.open() for t in terminals))
    try:
        control = {t.control_thread for t in terminals}
        assert len(control) == 1 and control <= threads()
        assert len(threads() - before) == 1
        counts = await asyncio.gather(*(t.GetTALogCount() for t in terminals))
        assert all(c.LSByte == 3 for c in counts)
        # Entry 2 of terminal i carries i in its identifier: no answer reached another terminal.
        entries = await asyncio.gather(*(t.GetTALog(0, 2) for t in terminals))
        assert [e.fingerprintId for e in entries] == [f"{i:08X}0000{2:08X}" for i in range(100)]
    finally:
        await asyncio.gather(*(t.close() for t in terminals))
    # The last terminal closed: the control thread is gone.
    assert not control & threads()

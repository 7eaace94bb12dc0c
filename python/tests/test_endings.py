"""How a call ends without its answer: time-outs, drops and cancellation."""
from __future__ import annotations

import asyncio
import time

import pytest

import prtraxium

pytestmark = pytest.mark.asyncio


def open_terminal(sim, **options):
    return prtraxium.Terminal.tcp("127.0.0.1", sim.port, model="OrvantPlus", variant=100,
                                  **options)


async def test_a_command_without_an_answer_times_out(sim):
    # Two attempts of 200 ms each.
    async with open_terminal(sim, answer_timeout=0.2, retries=2) as t:
        sim.send("drop 1")
        started = time.monotonic()
        with pytest.raises(prtraxium.TimedOut) as caught:
            await t.GetCFG()
        assert isinstance(caught.value, TimeoutError)
        assert caught.value.method == "GetCFG" and caught.value.answer is None
        assert time.monotonic() - started >= 0.35
        # The terminal answers again: so does the control.
        sim.send("drop 0")
        assert (await t.GetCFG()).answered_by == "AnsGetCFG"


async def test_waiting_commands_are_dropped_by_a_hot_reset_and_by_close(sim):
    async with open_terminal(sim) as t:
        sim.send("drop 1")
        waiting = [asyncio.ensure_future(t.GetCFG()) for _ in range(3)]
        await asyncio.sleep(0.1)
        # A hot reset empties the queue; it then waits for its own answer.
        reset = asyncio.ensure_future(t.HotReset())
        for call in waiting:
            with pytest.raises(prtraxium.Dropped) as caught:
                await call
            assert caught.value.method == "GetCFG"
        later = asyncio.ensure_future(t.GetCFG())
        await asyncio.sleep(0.1)
    # Closed while they waited: each ends as dropped, none is left hanging.
    for call in (reset, later):
        with pytest.raises(prtraxium.Dropped):
            await call


async def test_cancelling_the_awaiting_task_cancels_the_command(sim):
    async with open_terminal(sim) as t:
        sim.send("drop 1")
        # A deadline of its own: the command would take 3 attempts of 700 ms.
        started = time.monotonic()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(t.TestNodeLink(), 0.2)
        assert time.monotonic() - started < 1.5
        # The link test stays on the wire; a command queued behind it and cancelled leaves the
        # queue, and never reaches the terminal.
        queued = asyncio.ensure_future(t.GetCFG2())
        await asyncio.sleep(0.05)
        queued.cancel()
        with pytest.raises(asyncio.CancelledError):
            await queued
        sim.send("drop 0")
        assert (await t.GetCFG()).answered_by == "AnsGetCFG"
        # The frame log names every command the terminal received (GetCFG2 would have gone
        # before GetCFG).
        await sim.wait_for(r"rx .*\(get CFG\)")
        assert [line for line in sim.lines if "(link test)" in line]
        assert not [line for line in sim.lines if "(get CFG2)" in line]


async def test_an_open_that_waits_ends_when_cancelled_or_closed(make_sim):
    # A terminal whose connect never completes, and an open that would wait 30 s for it.
    sim = await make_sim("--tcp", "0", "--unreachable")
    t = prtraxium.Terminal.tcp("127.0.0.1", sim.port, connect_timeout=30)
    started = time.monotonic()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(t.open(), 0.3)
    assert not t.is_open
    other = prtraxium.Terminal.tcp("127.0.0.1", sim.port, connect_timeout=30)
    opening = asyncio.ensure_future(other.open())
    await asyncio.sleep(0.1)
    await other.close()
    with pytest.raises(prtraxium.Dropped):
        await opening
    assert time.monotonic() - started < 10


async def test_closed_while_its_command_goes_out(sim):
    # The close reaches the control thread right behind a command: the control's send runs a
    # turn of its loop, in which the close ends the control under the call that sent it.
    for _ in range(20):
        t = await open_terminal(sim).open()
        calls = [asyncio.ensure_future(t.TestNodeLink()) for _ in range(3)]
        await asyncio.sleep(0)  # the calls are posted
        await t.close()
        for call in calls:
            try:
                await call
            except prtraxium.Dropped:
                pass

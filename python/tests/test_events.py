"""Events as callbacks and as async iterators, a slow consumer, and closing while they pour in."""
from __future__ import annotations

import asyncio
import threading

import pytest

import prtraxium
from conftest import Seen
from prtraxium import events

pytestmark = pytest.mark.asyncio


def open_terminal(sim):
    return prtraxium.Terminal.tcp("127.0.0.1", sim.port, model="OrvantPlus", variant=100)


async def test_events_reach_handlers_and_streams_on_the_loop_thread(sim):
    loop_thread = threading.get_ident()
    async with open_terminal(sim) as t:
        seen, threads, keys = Seen(), [], []
        t.on_event(lambda e: (threads.append(threading.get_ident()), seen(e)))
        remove = t.on_event(keys.append, "OnKey")

        def faulty(event):
            raise RuntimeError("a host's handler that fails")
        t.on_event(faulty)
        errors = []
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: errors.append(ctx))
        received = []

        async def coroutine_handler(event):
            received.append(event)
        t.on_event(coroutine_handler, "IdentificationRequest")

        async with t.events("OnKey", "IdentificationRequest") as stream:
            sim.send("key 5", "idreq 12AB", "track ;1234=5678?")
            first = await asyncio.wait_for(stream.__anext__(), 10)
            second = await asyncio.wait_for(stream.__anext__(), 10)
        assert (first, second) == (events.OnKey(Key="5"), events.IdentificationRequest(FPID="12AB"))
        assert first.dispid == 41 and isinstance(first, events.Event)
        await seen.until(lambda s: any(isinstance(e, events.OnTrack) for e in s))
        assert events.OnTrack(Track=";1234=5678?") in seen
        assert keys == [events.OnKey(Key="5")]
        assert received == [events.IdentificationRequest(FPID="12AB")]
        assert set(threads) == {loop_thread}
        # The failing handler was reported and held nothing up.
        assert errors and isinstance(errors[0]["exception"], RuntimeError)
        remove()
        sim.send("key 6")
        await seen.until(lambda s: events.OnKey(Key="6") in s)
        assert keys == [events.OnKey(Key="5")]
    with pytest.raises(ValueError, match="unknown events"):
        t.events("OnNothing")


async def test_a_slow_consumer_keeps_the_latest_events(sim):
    async with open_terminal(sim) as t:
        all_keys = Seen()
        t.on_event(all_keys, "OnKey")
        stream = t.events("OnKey", maxsize=5)
        sim.send(*(f"key {i % 10}" for i in range(20)))
        await all_keys.until(lambda s: len(s) == 20)
        assert stream.dropped == 15
        got = [(await stream.__anext__()).Key for _ in range(5)]
        assert got == [str(i % 10) for i in range(15, 20)]
    # The stream ends with the terminal.
    assert [e async for e in stream] == []


async def test_closing_while_events_pour_in(sim):
    t = await open_terminal(sim).open()
    seen = Seen()
    t.on_event(seen)
    stream = t.events()
    sim.send(*(["key 1"] * 3000))
    await seen.until(lambda s: len(s) > 50)
    await t.close()
    count = len(seen)
    # Nothing more reaches the handlers once closed; the stream ends after what it holds.
    await asyncio.sleep(0.2)
    assert len(seen) == count
    held = [e async for e in stream]
    assert len(held) <= 1000
    # The terminal can be opened again, as a new one, while the simulation still sends.
    async with open_terminal(sim) as again:
        await again.TestNodeLink()

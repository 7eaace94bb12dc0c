"""Calls and their typed results, and the errors, against a simulated terminal over TCP."""
from __future__ import annotations

import asyncio
import socket
from datetime import datetime

import pytest

import prtraxium
from prtraxium import answers, events

pytestmark = pytest.mark.asyncio


async def test_results_are_the_typed_answers(sim):
    async with prtraxium.Terminal.tcp("127.0.0.1", sim.port, model="OrvantPlus",
                                      variant=100) as t:
        assert t.is_open
        assert await t.GetVersion() == "VER 3.85f"
        count = await t.GetTALogCount()
        assert isinstance(count, answers.GetTALogCount)
        assert (count.answered_by, count.Result, count.MSByte * 256 + count.LSByte) == (
            "AnsGetTALogCount", 0, 5)
        # A made entry S holds the time 22.12.2026 08:00 plus S minutes and the id S.
        for n in range(5):
            entry = await t.GetTALog(0, n)
            assert isinstance(entry, answers.LogEntry)
            assert entry.exists and entry.number == n
            assert entry.time == datetime(2026, 12, 22, 8, n)
            assert entry.logId == bytes([0, 0, 0, n])
            assert entry.fingerprintId.endswith(f"{n:08X}")
        # A method answered by one of two events: the narrower one leaves the third code 0.
        fw = await t.GetFirmwareVersion()
        assert fw.answered_by in ("AnsGetFirmwareVersion", "AnsGetFirmwareVersion3")
        assert isinstance(fw.Code1, int)
        # A method without an answer of its own completes with None.
        assert await t.SetConfigOCX("PAR_RETRY_NUM", 3) is None
    assert not t.is_open


@pytest.mark.parametrize("call, code, words", [
    # A read-only network parameter: the method's own meaning of 4, and the control's reason.
    (lambda t: t.SetConfigNet(10, "1"), 4, "read"),
    (lambda t: t.UserAdd("XYZ"), 11, ""),
    (lambda t: t.SetConfigOCX("NO_SUCH_KEY", 1), 1, ""),
])
async def test_a_refused_call_raises_its_result_code(sim, call, code, words):
    async with prtraxium.Terminal.tcp("127.0.0.1", sim.port, model="OrvantPlus",
                                      variant=100) as t:
        with pytest.raises(prtraxium.Refused) as caught:
            await call(t)
        e = caught.value
        assert e.code == code
        assert e.text == prtraxium.result_text(e.method, code)
        assert words in e.text
        # The terminal is still fine.
        await t.TestNodeLink()


async def test_arguments_that_cannot_be_taken_are_refused_at_the_call(sim):
    async with prtraxium.Terminal.tcp("127.0.0.1", sim.port, model="OrvantPlus",
                                      variant=100) as t:
        for bad in (lambda: t.GetTALog(300, 0), lambda: t.GetTALog(0, object()),
                    lambda: t.GetTALog(1 << 40, 0), lambda: t.OutputFP("\u20ac", "")):
            with pytest.raises(prtraxium.ArgumentError):
                await bad()
        with pytest.raises(prtraxium.ArgumentError, match="LSByte"):
            await t.GetTALog(0, -1)
        # Values that convert are taken as calling by name takes them.
        assert (await t.GetTALog(0, "4")).number == 4
        # A Byte() from bytes, a bytearray or a sequence of ints: two elements for a count of
        # three is the method's own refusal (11), made after the array was taken.
        for arg in (b"\x01\x02", bytearray(b"\x01\x02"), [1, 2], (1, 2)):
            with pytest.raises(prtraxium.Refused) as caught:
                await t.SendTrama(0x20, 3, arg)
            assert caught.value.code == 11
        for arg in ([1, 300], [1, True], "12"):
            with pytest.raises(prtraxium.ArgumentError, match="Arg"):
                await t.SendTrama(0x20, 3, arg)


async def test_another_kind_of_frame_retiring_a_command(sim):
    """AccessValidation has no answer of its own: the next frame of its kind retires it."""
    async with prtraxium.Terminal.tcp("127.0.0.1", sim.port, model="OrvantPlus",
                                      variant=100) as t:
        # The terminal acknowledges the verdict with a letter frame that raises no event.
        with pytest.raises(prtraxium.OtherKind) as caught:
            await t.AccessValidation(1)
        assert caught.value.other is None and caught.value.method == "AccessValidation"
        # Its acknowledgement lost, an identification request retires it.
        sim.send("drop 1")
        verdict = asyncio.ensure_future(t.AccessValidation(1))
        await sim.wait_for(r"tx A1 .*\(dropped\)")
        sim.send("idreq 1234")
        with pytest.raises(prtraxium.OtherKind) as caught:
            await verdict
        assert caught.value.other == events.IdentificationRequest(FPID="1234")


async def test_open_failures():
    # A port that nobody listens on: the connect is refused.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    t = prtraxium.Terminal.tcp("127.0.0.1", port, connect_timeout=2)
    seen = []
    t.on_event(seen.append)
    with pytest.raises(prtraxium.Refused) as caught:
        await t.open()
    assert caught.value.code == 4 and caught.value.method == "OpenPortTCP"
    assert caught.value.detail
    # The same events as the blocking open raises.
    assert [e.Number for e in seen if isinstance(e, events.TCPError)] == [111]
    assert not t.is_open
    with pytest.raises(prtraxium.NotOpen):
        await t.TestNodeLink()
    # What the control refuses before any link.
    with pytest.raises(ValueError, match="code page"):
        await prtraxium.Terminal.tcp("127.0.0.1", port, code_page="UTF-8").open()
    with pytest.raises(ValueError, match="unknown model"):
        prtraxium.Terminal.tcp("127.0.0.1", port, model="Nothing")
    with pytest.raises(ValueError, match="takes no variant"):
        prtraxium.Terminal.tcp("127.0.0.1", port, model="PELN", variant=1)


async def test_a_closed_terminal_takes_no_call(sim):
    t = prtraxium.Terminal.tcp("127.0.0.1", sim.port, model="OrvantPlus", variant=100)
    with pytest.raises(prtraxium.NotOpen):
        await t.TestNodeLink()
    async with t:
        await t.TestNodeLink()
    with pytest.raises(prtraxium.NotOpen):
        await t.TestNodeLink()
    await t.close()  # again: nothing happens

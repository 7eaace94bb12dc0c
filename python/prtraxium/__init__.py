"""Terminals of time-and-attendance and access control, driven from asyncio.

    async with prtraxium.Terminal.tcp("127.0.0.1", 1001, model="OrvantPlus", variant=100) as t:
        count = await t.GetTALogCount()
        entry = await t.GetTALog(0, 0)           # answers.LogEntry, its time a datetime
        async for event in t.events():          # events.OnKey, events.IdentificationRequest...
            ...

Every method of the control is a coroutine of Terminal that completes with the terminal's
answer (a dataclass of prtraxium.answers) or raises an Error. The controls of one asyncio loop
run on one thread of their own; the loop only ever sees finished results and events.
"""
from __future__ import annotations

import asyncio
import atexit
import collections
import inspect
import itertools
import weakref
from datetime import datetime, timedelta
from typing import Any, AsyncIterator, Callable, Iterable, Optional

from . import _prtraxium, answers, events
from ._methods import ANSWERS, NAMES, SETUPS, Methods
from ._prtraxium import ArgumentError

__all__ = [
    "Terminal", "EventStream", "Error", "Refused", "TimedOut", "Dropped", "OtherKind",
    "Incomplete", "RefusedByTerminal", "NotOpen", "ArgumentError", "answers", "events",
]

_EPOCH = datetime(1970, 1, 1)
_METHOD_INDEX = {name: i for i, name in enumerate(NAMES)}


# ------------------------------------------------------------------------------ errors
class Error(Exception):
    """A call that did not complete with its answer.

    code is the error's number: the method's ResultCode (1 to 255) when it was refused, or
    one of the codes of the ending (TimedOut, Dropped, OtherKind, Incomplete,
    RefusedByTerminal). text says what it means for the method; detail is the control's
    reason for a refusal ("no link is open"), empty when there is none. answer holds what
    came (the fields of a refusal or of an incomplete log entry), else None.
    """

    def __init__(self, method: str, code: int, text: str, detail: str = "",
                 answer: Optional[answers.Answer] = None) -> None:
        self.method = method
        self.code = code
        self.text = text
        self.detail = detail
        self.answer = answer
        message = f"{method}: {text}" if text else f"{method}: error {code}"
        super().__init__(f"{message} ({detail})" if detail else message)


class Refused(Error):
    """The method returned a ResultCode other than 0: nothing was sent."""


class TimedOut(Error, TimeoutError):
    """The command's attempts ran out without an answer (NodeTimeOut was raised for it)."""


class Dropped(Error):
    """The command left unanswered: a hot reset, ClosePort or the terminal's close dropped it."""


class OtherKind(Error):
    """A frame of another kind retired the command, as the protocol lets it.

    other is that frame's event (None when the frame raised none).
    """

    def __init__(self, *args: Any, other: Optional[events.Event] = None, **kw: Any) -> None:
        super().__init__(*args, **kw)
        self.other = other


class Incomplete(Error):
    """The answer comes in two frames and the second did not come (answer holds the first)."""


class RefusedByTerminal(Error):
    """The terminal answered that it did not do the command (answer holds its fields)."""


class NotOpen(Error):
    """The terminal is not open (not yet, or closed)."""

    def __init__(self, method: str) -> None:
        super().__init__(method, 0, "the terminal is not open")


_ENDINGS = {
    _prtraxium.TIMED_OUT: TimedOut,
    _prtraxium.DROPPED: Dropped,
    _prtraxium.OTHER_KIND: OtherKind,
    _prtraxium.INCOMPLETE: Incomplete,
    _prtraxium.REFUSED_BY_TERMINAL: RefusedByTerminal,
}


def _event(name: str, args: list) -> events.Event:
    return events.BY_NAME[name](*args)


# ---------------------------------------------------------------------- control thread
class _Hub:
    """The control thread of one asyncio loop, shared by all its terminals while any is open."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.native = _prtraxium.Hub()
        self.terminals: dict[int, Terminal] = {}
        loop.add_reader(self.native.fd, self._take)

    def _take(self) -> None:
        for item in self.native.take():
            terminal = self.terminals.get(item[1])
            if terminal is None:
                continue
            try:
                terminal._receive(item)
            except Exception as e:  # one item's fault must not lose the others of the batch
                self.loop.call_exception_handler(
                    {"message": f"prtraxium: {item[0]} not delivered", "exception": e})
        if not self.terminals:
            self._end()

    def _end(self) -> None:
        if _hubs.get(self.loop) is self:
            del _hubs[self.loop]
        self.loop.remove_reader(self.native.fd)
        self.native.close()


_hubs: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _Hub]" = weakref.WeakKeyDictionary()
_ids = itertools.count(1)


@atexit.register
def _close_hubs() -> None:
    # Terminals left open when the process ends: their controls end on their thread before
    # the interpreter goes.
    for hub in list(_hubs.values()):
        hub.native.close()


def _hub_for(loop: asyncio.AbstractEventLoop) -> _Hub:
    hub = _hubs.get(loop)
    if hub is None:
        hub = _hubs[loop] = _Hub(loop)
    return hub


# ------------------------------------------------------------------------------ events
class EventStream:
    """The events of a terminal as an async iterator, with a bounded queue.

    When the consumer falls behind by maxsize events, the oldest waiting event is dropped for
    each new one and counted in dropped: the stream never grows without bound, and always holds
    the latest events. The stream ends when the terminal closes (after what it holds) or when
    close() is called.
    """

    def __init__(self, terminal: "Terminal", names: frozenset[str], maxsize: int) -> None:
        if maxsize < 1:
            raise ValueError("maxsize must be at least 1")
        self._terminal = terminal
        self._names = names
        self._queue: collections.deque[events.Event] = collections.deque(maxlen=maxsize)
        self._waiter: Optional[asyncio.Future] = None
        self._ended = False
        self.dropped = 0

    def _put(self, event: events.Event) -> None:
        if self._ended or (self._names and event.name not in self._names):
            return
        if len(self._queue) == self._queue.maxlen:
            self.dropped += 1
        self._queue.append(event)
        self._wake()

    def _wake(self) -> None:
        if self._waiter is not None and not self._waiter.done():
            self._waiter.set_result(None)

    def close(self) -> None:
        """Ends the stream: the iterator stops after the events it holds."""
        self._ended = True
        self._terminal._streams.discard(self)
        self._wake()

    def __aiter__(self) -> "EventStream":
        return self

    async def __anext__(self) -> events.Event:
        while not self._queue:
            if self._ended:
                raise StopAsyncIteration
            self._waiter = asyncio.get_running_loop().create_future()
            try:
                await self._waiter
            finally:
                self._waiter = None
        return self._queue.popleft()

    async def __aenter__(self) -> "EventStream":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        self.close()


# ---------------------------------------------------------------------------- terminal
class Terminal(Methods):
    """One terminal on one link, its control on the loop's control thread.

    Made by Terminal.tcp, Terminal.udp or Terminal.serial, opened by `async with` (or
    `await open()`): the link is opened and, with model, the SetUp method of that name
    (without "SetUp", as "OrvantPlus") chooses the terminal's model, with variant as its Model
    argument. Every method of the control is a coroutine (see Methods). Events reach the
    handlers of on_event and the streams of events(), on the loop's thread.
    """

    def __init__(self, link: str, open_args: tuple, *, model: Optional[str] = None,
                 variant: Optional[int] = None, code_page: Optional[str] = None,
                 serial_device: Optional[str] = None, udp_any_sender: bool = False,
                 keepalive: Any = None, connect_timeout: Optional[float] = None,
                 answer_timeout: Optional[float] = None, retries: Optional[int] = None) -> None:
        if model is not None:
            name = model[5:] if model.startswith("SetUp") else model
            if name not in SETUPS:
                raise ValueError(f"unknown model {model!r}: one of {', '.join(SETUPS)}")
            if SETUPS[name] and variant is None:
                variant = 0
            if not SETUPS[name] and variant is not None:
                raise ValueError(f"SetUp{name} takes no variant")
            model = name
        self._link = link
        self._open_args = open_args
        self._model = model
        self._variant = variant
        self._options = (code_page, serial_device, udp_any_sender, keepalive)
        self._settings = {"PAR_TCP_TOUT": connect_timeout, "PAR_RETRY_TOUT": answer_timeout}
        self._retries = retries
        self._hub: Optional[_Hub] = None
        self._id = 0
        self._state = "new"  # new, starting, open, closing, closed
        self._started: Optional[asyncio.Future] = None
        self._closed: Optional[asyncio.Future] = None
        self._calls: dict[int, tuple[asyncio.Future, int]] = {}
        self._call_ids = itertools.count(1)
        self._handlers: list[tuple[Callable[[events.Event], Any], frozenset[str]]] = []
        self._streams: set[EventStream] = set()
        self.events_lost = 0

    # ---- making ----
    @classmethod
    def tcp(cls, host: str, port: int = _prtraxium.DEFAULT_TCP_PORT, *, local_port: int = 0,
            **options: Any) -> "Terminal":
        """A terminal that is a TCP server at host:port (OpenPortTCP), from local_port (0: any).

        options: model, variant, code_page, keepalive (None: the control's probes, False: none,
        or (idle seconds, interval seconds, probes)), connect_timeout and answer_timeout
        (seconds, rounded to the control's 100 ms ticks), retries.
        """
        return cls("OpenPortTCP", (host, port, local_port), **options)

    @classmethod
    def udp(cls, host: str, port: int = _prtraxium.DEFAULT_UDP_PORT, *,
            local_port: int = _prtraxium.DEFAULT_UDP_LOCAL_PORT, **options: Any) -> "Terminal":
        """A terminal that takes datagrams at host:port, ours bound to local_port (OpenPortUDP).

        options as for tcp, and udp_any_sender: take frames from any sender.
        """
        return cls("OpenPortUDP", (host, port, local_port), **options)

    @classmethod
    def serial(cls, device: str, settings: str = _prtraxium.DEFAULT_SERIAL_SETTINGS,
               **options: Any) -> "Terminal":
        """A terminal on the serial device (a path such as /dev/ttyUSB0), with the line settings
        ("19200,n,8,1": baud rate, parity, data bits, stop bits) (OpenPortCom). options as for tcp.
        """
        return cls("OpenPortCom", (1, settings), serial_device=device, **options)

    # ---- opening and closing ----
    @property
    def is_open(self) -> bool:
        return self._state == "open"

    @property
    def control_thread(self) -> int:
        """The system's id of the thread that runs this terminal's control."""
        if self._hub is None:
            raise NotOpen("control_thread")
        return self._hub.native.thread_id

    async def open(self) -> "Terminal":
        """Makes the control, opens the link and chooses the model; raises Error on failure."""
        if self._state != "new":
            raise RuntimeError("a Terminal opens once")
        loop = asyncio.get_running_loop()
        self._hub = _hub_for(loop)
        self._id = next(_ids)
        self._hub.terminals[self._id] = self
        self._state = "starting"
        self._started = loop.create_future()
        self._closed = loop.create_future()
        code_page, device, any_sender, keepalive = self._options
        self._hub.native.create(self._id, code_page, device, any_sender, keepalive)
        try:
            error = await self._started
            if error is not None:
                raise ValueError(error)
            if self._state != "starting":  # closed meanwhile
                raise NotOpen(self._link)
            self._state = "open"
            for key, seconds in self._settings.items():
                if seconds is not None:
                    await self.SetConfigOCX(key, max(1, round(seconds * 10)))
            if self._retries is not None:
                await self.SetConfigOCX("PAR_RETRY_NUM", self._retries)
            await self._call(_METHOD_INDEX[self._link], self._open_args)
            if self._model is not None:
                setup = _METHOD_INDEX["SetUp" + self._model]
                await self._call(setup, () if self._variant is None else (self._variant,))
        except BaseException:
            await asyncio.shield(self._close())
            raise
        return self

    async def close(self) -> None:
        """Closes the link and ends the control. Calls still waiting raise Dropped; no event
        handler runs once close has begun, and the event streams end. Safe to call again."""
        await self._close()

    async def _close(self) -> None:
        if self._state in ("new", "closed"):
            self._state = "closed"
            return
        if self._state != "closing":
            self._state = "closing"
            self._hub.native.destroy(self._id)
            for stream in list(self._streams):
                stream.close()
        await asyncio.shield(self._closed)

    async def __aenter__(self) -> "Terminal":
        return await self.open()

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    # ---- calls ----
    def _call(self, index: int, args: tuple) -> asyncio.Future:
        if self._state not in ("open", "starting") or self._hub is None:
            raise NotOpen(NAMES[index])
        loop = self._hub.loop
        future = loop.create_future()
        call = next(self._call_ids)
        self._hub.native.call(self._id, call, index, args)
        self._calls[call] = (future, index)
        future.add_done_callback(lambda f, call=call: self._cancelled(f, call))
        return future

    def _cancelled(self, future: asyncio.Future, call: int) -> None:
        if future.cancelled() and self._calls.pop(call, None) is not None:
            if self._state in ("open", "starting"):
                self._hub.native.cancel(self._id, call)

    def _answer(self, index: int, answered_by: Optional[str], fields: Optional[dict],
                other: Optional[tuple]) -> Optional[answers.Answer]:
        cls = ANSWERS[index]
        if cls is None:
            return None
        values = dict(fields or {})
        if cls is answers.LogEntry and "time" in values:
            seconds = values["time"]
            values["time"] = None if seconds is None else _EPOCH + timedelta(seconds=seconds)
        return cls(answered_by=answered_by, other=_event(*other) if other else None, **values)

    def _done(self, item: tuple) -> None:
        (_, _, call, kind, code, text, detail, answered_by, fields, other, result,
         argument_error) = item
        entry = self._calls.pop(call, None)
        if entry is None:
            return
        future, index = entry
        if future.done():
            return
        method = NAMES[index]
        if argument_error is not None:
            future.set_exception(ArgumentError(argument_error))
            return
        if kind == "cancelled":
            future.cancel()
            return
        if ANSWERS[index] is None and result is not None and kind == "ok":
            future.set_result(result)
            return
        answer = self._answer(index, answered_by, fields, other)
        if kind == "ok":
            future.set_result(answer)
        elif kind == "trax" and code < 256:
            future.set_exception(Refused(method, code, text, detail))
        elif kind == "trax" and code in _ENDINGS:
            cls = _ENDINGS[code]
            if cls is OtherKind:
                error = OtherKind(method, code, text, detail,
                                  other=answer.other if answer is not None else
                                  (_event(*other) if other else None))
            else:
                error = cls(method, code, text, detail,
                            answer if answer is not None and answered_by else None)
            future.set_exception(error)
        else:
            future.set_exception(Error(method, code, text, detail))

    # ---- events ----
    def on_event(self, handler: Callable[[events.Event], Any], *names: str) -> Callable[[], None]:
        """Calls handler(event) on the loop's thread for every event (only those named, when
        names are given); a coroutine function's coroutine becomes a task. An exception in a
        handler goes to the loop's exception handler. Returns a function that removes it."""
        wanted = _names(names)
        entry = (handler, wanted)
        self._handlers.append(entry)

        def remove() -> None:
            if entry in self._handlers:
                self._handlers.remove(entry)
        return remove

    def events(self, *names: str, maxsize: int = 1000) -> EventStream:
        """The events from now on (only those named, when names are given) as an async iterator:
        `async for event in t.events():`. See EventStream for its bound of maxsize events."""
        stream = EventStream(self, _names(names), maxsize)
        if self._state in ("closing", "closed"):
            stream._ended = True
        else:
            self._streams.add(stream)
        return stream

    def _raise_event(self, name: str, args: list) -> None:
        if self._state not in ("open", "starting"):
            return
        event = _event(name, args)
        for handler, wanted in list(self._handlers):
            if wanted and name not in wanted:
                continue
            try:
                result = handler(event)
                if inspect.iscoroutine(result):
                    self._hub.loop.create_task(result)
            except Exception as e:  # a handler's fault is the host's, not the terminal's
                self._hub.loop.call_exception_handler(
                    {"message": f"prtraxium: an event handler failed on {name}",
                     "exception": e})
        for stream in list(self._streams):
            stream._put(event)

    # ---- from the control thread, on the loop's ----
    def _receive(self, item: tuple) -> None:
        what = item[0]
        if what == "event":
            self._raise_event(item[2], item[3])
        elif what == "done":
            self._done(item)
        elif what == "started":
            if not self._started.done():
                self._started.set_result(item[2])
        elif what == "lost":
            self.events_lost += item[2]
        elif what == "closed":
            self._state = "closed"
            for future, index in self._calls.values():
                if not future.done():
                    future.set_exception(Dropped(NAMES[index], _prtraxium.DROPPED,
                                                 "the terminal was closed"))
            self._calls.clear()
            for stream in list(self._streams):
                stream.close()
            hub = self._hub
            del hub.terminals[self._id]
            if not self._closed.done():
                self._closed.set_result(None)

    def __repr__(self) -> str:
        return f"<prtraxium.Terminal {self._link}{self._open_args!r} {self._state}>"


def _names(names: Iterable[str]) -> frozenset[str]:
    wanted = frozenset(names)
    unknown = wanted - events.BY_NAME.keys()
    if unknown:
        raise ValueError(f"unknown events: {', '.join(sorted(unknown))}")
    return wanted


def result_text(method: str, code: int) -> str:
    """What a ResultCode means for a method ("the parameter can only be read")."""
    return _prtraxium.result_text(_METHOD_INDEX[method], code)

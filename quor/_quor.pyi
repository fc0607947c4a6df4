"""The native extension: the profile function that records every call and return of the user's
code, and its registration."""

from collections.abc import Callable
from types import FrameType
from typing import Any, Protocol, final

class _Host(Protocol):
    """What `register_profiler` reads (quor.profiler.HostProfiler is the one implementation)."""

    config: Any
    db_path: Any
    source: Any
    one_trace_per_test: Any
    trace_id: Any
    native_profiler: Any

    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...

class QuorInternalError(BaseException):
    """A broken invariant inside the extension. Not a module attribute: raised only."""

@final
class QuorProfiler:
    """The recorder `register_profiler` installs: the thread's profile function (also
    `sys.getprofile()` then), or, recording through the monitoring API (3.12+), the profiler of
    quor's own tool for the thread (`_thread_profiler()`). Not a module attribute: made only by
    `register_profiler`."""

    @property
    def stopped(self) -> bool: ...
    @property
    def monitored(self) -> bool: ...
    @property
    def trace_id(self) -> str: ...
    def save_request_in_db(self) -> None: ...
    def build_trace(self) -> bytes: ...
    def stop(self) -> None: ...
    def register_threading_profiler(
        self, _frame: FrameType | None, _event: str | None, _arg: Any
    ) -> None: ...

def register_profiler(profiler: _Host) -> None:
    """Start recording this thread (and, with config["threading"], the threads started from now
    on) for `profiler`, whose `native_profiler` becomes the new QuorProfiler."""

def register_noop_profiler() -> None:
    """Replace this thread's profile function with one that records nothing, and let no quor
    profiler recording through the monitoring API record it."""

def _register_floor_profiler() -> None:
    """The benchmark's kept-event floor through the profile function: at each call and return,
    the frame's variables read as a dict, the time taken and a small record written."""

def _thread_profiler() -> QuorProfiler | None:
    """The QuorProfiler recording this thread, through either backend, or None."""

def _set_thread_profiler(profiler: QuorProfiler | None) -> None:
    """Hand this thread to a profiler that records through the monitoring API (to none when it
    does not, or for None)."""

def _monitoring_backend() -> bool:
    """Whether the next registration records through the monitoring API (when the interpreter
    has it and quor's tool id is free)."""

def _use_monitoring(on: bool) -> None:
    """Switch the monitoring backend on or off for the registrations that follow."""

def _register_noop_monitoring(disable: bool) -> None:
    """The benchmark's monitoring hook floor (3.12+)."""

def _register_floor_monitoring() -> None:
    """The benchmark's kept-event floor through the monitoring API (3.12+)."""

def _unregister_noop_monitoring() -> None: ...
def _set_recursion_depth(depth: int) -> int:
    """Set the recursion depth the limit sees on this thread; returns the depth before."""

# The readers' record scanner (src/reader.cpp).
def scan_records(
    buffer: bytes,
    position: int,
    count: int,
    raw: bool,
    unusual: Callable[[bytes], tuple[Any, ...] | None],
    limit: int | None,
) -> tuple[list[tuple[Any, ...]], int, int]:
    """The fields of up to `count` records from `position`, up to the last record whole in the
    buffer: (tuples, position after them, records passed); with a `limit`, the texts of a call's
    arguments and a return's value too."""

def skip_values(buffer: bytes, position: int, count: int) -> tuple[int, int]:
    """Pass over up to `count` values: (position reached, values still to pass)."""

def export_writer(
    origin: float,
    limit: int,
    thread: Callable[[Any, Any], tuple[int, str]],
    micros: Callable[[Any], float | None],
    exception: Callable[[bytes], str],
    plugin: Callable[[Any, bytes], tuple[str, str]],
    returned: Callable[[tuple[Any, ...], Any], tuple[str, str]],
    unusual: Callable[[bytes], tuple[Any, ...] | None],
) -> object:
    """The state of a Chrome trace export, for `export_records` and `export_finish`; the
    callables answer what is rare (a new thread's index and tid as JSON, a timestamp that is not
    a float, an exception's text, a plugin event's or a lone return's name and args as JSON, a
    record left to Python)."""

def export_records(writer: object, buffer: bytes, position: int, count: int) -> tuple[bytes, int, int, int]:
    """Write up to `count` records from `position` as trace events: (the lines, each ended by a
    newline, position after the records, records passed, events written)."""

def export_finish(writer: object) -> tuple[bytes, int]:
    """End the calls still open and write what is pending: (lines, events written)."""

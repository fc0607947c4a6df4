"""The native extension: the profile function that records every call and return of the user's
code, and its registration."""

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
    """The profile function `register_profiler` installs (also `sys.getprofile()` then). Not a
    module attribute: made only by `register_profiler`."""

    @property
    def stopped(self) -> bool: ...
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
    """Replace this thread's profile function with one that records nothing."""

def _set_recursion_depth(depth: int) -> int:
    """Set the recursion depth the limit sees on this thread; returns the depth before."""

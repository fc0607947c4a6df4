"""quor: a tracing profiler for Python.

Records every call and return of your own code, with arguments, return values, locals, threads and
call sites, and stores each trace in SQLite.

    with quor.trace():          # or @quor.trace on a function, or quor.capture() for bytes
        ...
"""

from quor.profiler import Profiler, capture, trace
from quor.version import __version__

__all__ = ["Profiler", "__version__", "capture", "trace"]

"""quor: a tracing profiler for Python.

Records every call and return of your own code, with arguments, return values, locals, threads and
call sites, and stores each trace in SQLite.
"""

from quor.profiler import Profiler
from quor.version import __version__

__all__ = ["Profiler", "__version__"]

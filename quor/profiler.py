"""The host profiler, the tracing API and the running of a program under the profiler.

Everything here can be on the stack while the extension records, so it lives in a module whose
frames the extension never records: users see their own code only.
"""

from __future__ import annotations

import functools
import importlib.machinery
import inspect
import io
import logging
import os
import runpy
import sys
import threading
import types
import zipfile
from collections.abc import Callable, Generator
from dataclasses import dataclass, field
from types import TracebackType
from typing import Any, cast

from quor import _quor
from quor.config import DEFAULT_DB_PATH, DEFAULT_FLUSH_BYTES, Settings, load_settings
from quor.utils import make_trace_id

# Profilers started by the API on each thread. A trace started while another one records this
# thread joins it: a decorated function called inside a traced block belongs to the block's trace.
_active = threading.local()
_takeover_announced = False


def announce_takeover(trace_id: str) -> None:
    """Say once per process that a trace starting now takes this thread over from another
    recorder (another quor trace that it does not join, such as `pytest --quor`'s, or the
    program's own profile function): a thread runs one profile function at a time, so that one
    misses what happens until this trace ends and gives the thread back."""
    global _takeover_announced
    # Recording through the monitoring API, a trace takes over only from another quor trace: the
    # program's own profile function goes on running beside it.
    current: object = _quor._thread_profiler()
    if current is None and not _quor._monitoring_backend():
        current = sys.getprofile()
    if _takeover_announced or current is None:
        return
    # The type alone tells (an attribute read could run the program's own code).
    ours = type(current).__module__ == "quor._quor" and type(current).__name__ == "QuorProfiler"
    if ours and cast("_quor.QuorProfiler", current).stopped:
        return  # left on the thread by a trace that has ended; it goes at the next event
    _takeover_announced = True
    what = "another quor trace" if ours else "the profile function set with sys.setprofile"
    logging.getLogger("quor").warning(
        "quor: trace %s takes this thread over from %s, which records nothing here until the trace ends "
        "and then resumes (said once)",
        trace_id,
        what,
    )


class HostProfiler:
    """What the extension reads at registration (`_quor.register_profiler`): the configuration,
    where and under which id the trace is saved, and its source; it sets `native_profiler` to the
    profile function it registers. The extension only requires the object to be callable."""

    native_profiler: Any  # set by a successful registration only

    def __init__(
        self, config: Any, *, db_path: Any, source: Any, one_trace_per_test: Any, trace_id: Any
    ) -> None:
        # Typed loosely: the tests hand the extension values of any kind through these.
        self.config = config
        self.db_path = db_path
        self.source = source
        self.one_trace_per_test = one_trace_per_test
        self.trace_id = trace_id

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return None


class Profiler(HostProfiler):
    """Carries the configuration the extension reads at registration and starts/stops tracing.

    Use it as a context manager: everything the current thread (and, with "threading" on, every
    thread started inside the block) runs is recorded; on exit the trace is saved to `db_path`,
    or, with `save=False`, kept in `document` as the trace document's bytes. Used as a decorator,
    it records each call of the function as a trace of its own.
    """

    def __init__(
        self,
        config: dict[str, Any] | None = None,
        *,
        db_path: str | os.PathLike[str] = DEFAULT_DB_PATH,
        source: str = "api",
        one_trace_per_test: bool = False,
        trace_id: str | None = None,
        save: bool = True,
    ) -> None:
        config = dict(config or {})
        if not save:
            # The document is handed to the caller whole: nothing may go to the store early.
            config["flush_bytes"] = 0
        else:
            config.setdefault("flush_bytes", DEFAULT_FLUSH_BYTES)
        # Absolute, so a program that changes directory still saves where the user asked.
        super().__init__(
            config,
            db_path=os.path.abspath(db_path),
            source=source,
            one_trace_per_test=one_trace_per_test,
            trace_id=trace_id or make_trace_id(),
        )
        self.config: dict[str, Any]
        self.db_path: str
        self.source: str
        self.one_trace_per_test: bool
        self.trace_id: str
        self.native_profiler = None
        self.save = save
        self.document: bytes | None = None
        self._joined: Profiler | None = None
        self._outer: Profiler | None = None
        self._registered: Any = None

    @classmethod
    def from_settings(cls, settings: Settings, *, source: str = "api", save: bool = True) -> Profiler:
        return cls(settings.profiler_config(), db_path=settings.db, source=source, save=save)

    def start(self) -> None:
        outer = getattr(_active, "profiler", None)
        if (
            outer is not None
            and outer.native_profiler is not None
            and _quor._thread_profiler() is outer.native_profiler
        ):
            self._joined = outer
            self.trace_id = outer.trace_id
            return
        announce_takeover(self.trace_id)
        _quor.register_profiler(self)
        self._registered = self.native_profiler  # what stop() ends, whatever the attribute holds then
        self._outer = outer
        _active.profiler = self

    def stop(self) -> None:
        """Stop recording and save (or keep) the trace; a failed save raises an Exception.
        Calling it again does nothing. The thread, and the threading module, get back the profile
        functions they had before; threads the trace hooked drop it at their next event."""
        if self._joined is not None:
            self._joined = None
            return
        if getattr(_active, "profiler", None) is not self:
            return
        _active.profiler, self._outer = self._outer, None
        registered, self._registered = self._registered, None
        if registered is not None:
            registered.stop()
            # A forked child records under a trace id of its own.
            self.trace_id = registered.trace_id
        self._save()

    def _save(self) -> None:
        if self.native_profiler is None:
            return
        try:
            if self.save:
                self.native_profiler.save_request_in_db()
            else:
                self.document = self.native_profiler.build_trace()
        except BaseException as error:
            # The extension's internal error derives from BaseException so that no handler of
            # the program swallows it by accident; here it only means this trace could not be
            # saved, which the callers report without disturbing the program.
            if not _is_internal_error(error):
                raise
            raise TraceNotSaved(f"quor could not save trace {self.trace_id}: {error}") from error

    def build_trace(self) -> bytes:
        return bytes(self.native_profiler.build_trace())

    def copy(self) -> Profiler:
        """A profiler with the same configuration and a new trace id."""
        return Profiler(
            self.config,
            db_path=self.db_path,
            source=self.source,
            one_trace_per_test=self.one_trace_per_test,
            save=self.save,
        )

    def __enter__(self) -> Profiler:
        self.start()
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        # The traced code must not fail because its trace could not be stored: the failure is
        # logged, and the block's own exception (if any) goes on unchanged.
        try:
            self.stop()
        except Exception:
            logging.getLogger("quor").warning(
                "quor: could not save trace %s to %s", self.trace_id, self.db_path, exc_info=True
            )

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        """Decorate a function: each call runs under a fresh copy of this profiler. (The
        extension only requires a host profiler to be callable.)

        The trace of a generator function, coroutine function or asynchronous generator function
        holds its body: each stretch during which it runs, from its first step until it is
        exhausted, closed or completes, when the trace is saved. Whatever runs while it is
        suspended (its consumer, other tasks, including tasks it started) is not part of it."""
        if len(args) != 1 or kwargs or not callable(args[0]):
            raise TypeError("a Profiler used as a decorator takes one function")
        function = args[0]
        # The default source names the function, so each call's trace says what it traced.
        source = (
            f"api {getattr(function, '__qualname__', 'function')}" if self.source == "api" else self.source
        )

        def fresh() -> Profiler:
            profiler = self.copy()
            profiler.source = source
            return profiler

        # Each wrapper is of the same kind as the function, so that code asking what kind of
        # function it has (inspect, frameworks that await or iterate what they are given) sees
        # no difference. Like the function itself, a wrapper runs nothing until its first step.
        if inspect.isgeneratorfunction(function):

            @functools.wraps(function)
            def traced_generator(*call_args: Any, **call_kwargs: Any) -> Any:
                recording = _Recording(fresh())
                try:
                    return (yield from _RecordedSteps(function(*call_args, **call_kwargs), recording))
                finally:
                    recording.finish()

            return traced_generator

        if inspect.iscoroutinefunction(function):

            @functools.wraps(function)
            async def traced_coroutine(*call_args: Any, **call_kwargs: Any) -> Any:
                recording = _Recording(fresh())
                try:
                    return await _RecordedSteps(function(*call_args, **call_kwargs).__await__(), recording)
                finally:
                    recording.finish()

            return traced_coroutine

        if inspect.isasyncgenfunction(function):

            @functools.wraps(function)
            async def traced_async_generator(*call_args: Any, **call_kwargs: Any) -> Any:
                recording = _Recording(fresh())
                try:
                    async_generator = function(*call_args, **call_kwargs)
                    step = async_generator.asend(None)
                    while True:
                        try:
                            value = await _RecordedSteps(step.__await__(), recording)
                        except StopAsyncIteration:
                            return
                        try:
                            sent = yield value
                        except GeneratorExit:
                            await _RecordedSteps(async_generator.aclose().__await__(), recording)
                            raise
                        except BaseException as error:
                            step = async_generator.athrow(error)
                        else:
                            step = async_generator.asend(sent)
                finally:
                    recording.finish()

            return traced_async_generator

        @functools.wraps(function)
        def traced(*call_args: Any, **call_kwargs: Any) -> Any:
            with fresh():
                return function(*call_args, **call_kwargs)

        return traced


class TraceNotSaved(Exception):
    """quor's extension met a broken invariant while it built or saved a trace."""


def _is_internal_error(error: BaseException) -> bool:
    # The extension's internal-error type is no attribute of its module: it is told by its name.
    kind = type(error)
    return kind.__name__ == "QuorInternalError" and kind.__module__ == _quor.__name__


class _Recording:
    """One trace recorded in steps, each on the thread that runs it, and saved once: a request
    served by a middleware, or a call of a decorated generator or coroutine. Between steps no
    thread records for it, whoever takes the next step, and wherever."""

    def __init__(self, profiler: Profiler) -> None:
        self.profiler = profiler
        # Started inside a trace already recording on its thread, it joins that trace.
        self.joined: Profiler | None = getattr(_active, "profiler", None)
        self.trace_id = self.joined.trace_id if self.joined is not None else profiler.trace_id
        self._lock = threading.Lock()
        self._finished = False
        self._native: Any = None  # the extension's profiler, once the first step registered it

    def run(self, function: Callable[..., Any], *arguments: Any) -> Any:
        """Call the function as one recorded step on this thread, then put back the thread's
        previous profile function (none, the program's own, or another quor recorder's) and,
        with "threading", the previous hook for new threads."""
        if self.joined is not None or self._finished or getattr(_active, "profiler", None) is not None:
            return function(*arguments)
        previous = sys.getprofile()
        previous_recorder = _quor._thread_profiler()
        previous_threading = threading.getprofile()
        native = self.profiler.native_profiler
        if native is None:
            _quor.register_profiler(self.profiler)
            native = self._native = self.profiler.native_profiler
        else:
            native.register_threading_profiler(None, None, None)
            if self.profiler.config.get("threading") is True:
                threading.setprofile(native.register_threading_profiler)
        _active.profiler = self.profiler
        try:
            return function(*arguments)
        finally:
            _active.profiler = None
            if native.monitored:
                # The program's profile function was never touched.
                _quor._set_thread_profiler(previous_recorder)
            elif previous is None:
                sys.setprofile(None)
            elif type(previous) is type(native):
                cast("_quor.QuorProfiler", previous).register_threading_profiler(None, None, None)
            else:
                sys.setprofile(previous)
            threading.setprofile(previous_threading)

    def finish(self) -> None:
        """Save the trace (the first call only); a failed save is logged, never raised into the
        program."""
        with self._lock:
            if self._finished:
                return
            self._finished = True
        try:
            if self._native is not None:
                # Threads the steps started drop the profiler at their next event.
                self._native.stop()
            self.profiler._save()
        except Exception:
            logging.getLogger("quor").warning(
                "quor: could not save trace %s (%s) to %s",
                self.trace_id,
                self.profiler.source,
                self.profiler.db_path,
                exc_info=True,
            )


class _RecordedSteps:
    """Drives the steps of a generator, or of an awaitable's iterator, recording each of them and
    nothing else (an event loop runs other tasks in between, a generator's consumer runs its own
    code). Awaitable, and iterable with send, throw and close, so that both `await` and
    `yield from` hand it every step."""

    def __init__(self, steps: Generator[Any, Any, Any], recording: _Recording) -> None:
        self.steps = steps
        self.recording = recording

    def __await__(self) -> Generator[Any, Any, Any]:
        return self

    def __iter__(self) -> _RecordedSteps:
        return self

    def __next__(self) -> Any:
        return self.recording.run(next, self.steps)

    def send(self, value: Any) -> Any:
        return self.recording.run(self.steps.send, value)

    def throw(self, *error: Any) -> Any:
        return self.recording.run(self.steps.throw, *error)

    def close(self) -> None:
        self.recording.run(self.steps.close)


def _api_profiler(
    db: str | os.PathLike[str] | None, source: str, save: bool, options: dict[str, Any]
) -> Profiler:
    overrides = dict(options)
    if db is not None:
        overrides["db"] = db
    settings = load_settings(overrides=overrides)
    return Profiler.from_settings(settings, source=source, save=save)


def trace(
    function: Callable[..., Any] | None = None,
    /,
    *,
    db: str | os.PathLike[str] | None = None,
    source: str | None = None,
    **options: Any,
) -> Any:
    """Trace a block or a function into the database.

        with quor.trace() as profiler:      # one trace for the block
            ...
        print(profiler.trace_id)

        @quor.trace                          # one trace per call
        def handle(request): ...

    Settings come from `[tool.quor]` in pyproject.toml; keyword arguments (`db`, `threading`,
    `include`, `ignore`, `lightweight_repr`, `busy_timeout`) override them.
    """
    profiler = _api_profiler(db, source or "api", True, options)
    return profiler if function is None else profiler(function)


def capture(*, source: str = "api", **options: Any) -> Profiler:
    """Record a block without storing it; afterwards `profiler.document` holds the trace
    document's MessagePack bytes.

        with quor.capture() as profiler:
            ...
        document = profiler.document
    """
    return _api_profiler(None, source, False, options)


# Running a program as `python script.py` / `python -m module` would, but traced.


class ProgramNotFound(Exception):
    """The script cannot be read or the module cannot be found; the message is python's."""

    def __init__(self, message: str, exit_code: int) -> None:
        super().__init__(message)
        self.exit_code = exit_code


@dataclass
class Program:
    """What to run: a script path (or a directory or zip file with __main__.py) or a module."""

    target: str
    args: list[str] = field(default_factory=list)
    is_module: bool = False

    @property
    def description(self) -> str:
        return f"-m {self.target}" if self.is_module else self.target


@dataclass
class Outcome:
    """How the program ended: its exit code and, if it raised, the exception (with its
    traceback trimmed to the program's own frames) — already reported the way python would."""

    exit_code: int
    exception: BaseException | None = None
    traced: bool = True
    save_error: Exception | None = None
    # The program ended by an uncaught KeyboardInterrupt: python would end killed by SIGINT.
    interrupted: bool = False


def _fresh_main_module() -> types.ModuleType:
    import builtins

    main = types.ModuleType("__main__")
    main.__dict__["__builtins__"] = builtins
    sys.modules["__main__"] = main
    return main


def _read_script(path: str) -> types.CodeType:
    try:
        with io.open_code(os.path.abspath(path)) as file:
            source = file.read()
    except OSError as error:
        raise ProgramNotFound(
            f"can't open file {os.path.abspath(path)!r}: [Errno {error.errno}] {error.strerror}", 2
        ) from None
    # Compile errors are the program's own: they surface when the program runs.
    return compile(source, os.path.abspath(path), "exec", dont_inherit=True)


def _is_host_frame(frame: types.FrameType) -> bool:
    filename = frame.f_code.co_filename
    return filename == __file__ or filename == runpy.__file__ or filename.startswith("<frozen runpy")


def _report_exception(error: BaseException) -> BaseException:
    """Print an uncaught exception as the interpreter would, without quor's own frames."""
    tb = error.__traceback__
    while tb is not None and _is_host_frame(tb.tb_frame):
        tb = tb.tb_next
    error = error.with_traceback(tb)
    try:
        sys.excepthook(type(error), error, tb)
    except BaseException:
        import traceback

        traceback.print_exception(error)
    return error


def _exit_code(exit: SystemExit) -> int:
    code = exit.code
    if code is None:
        return 0
    if isinstance(code, int):
        return code
    print(code, file=sys.stderr)  # sys.exit("message"): the interpreter prints it and exits 1
    return 1


def run_program(program: Program, profiler: Profiler) -> Outcome:
    """Run the program in this process under the profiler, exactly as the interpreter would run
    it as the main program: sys.argv, sys.path[0] and a fresh __main__ module are set up; an
    uncaught exception is printed without quor's frames; non-daemon threads are waited for.

    Raises ProgramNotFound, before anything runs, when there is nothing to run."""
    code: types.CodeType | None = None
    sys.argv = [program.target, *program.args]
    if program.is_module:
        sys.path[0] = os.getcwd()
    else:
        if os.path.isdir(program.target) or zipfile.is_zipfile(program.target):
            # A directory or zip archive runs its __main__.py, found on sys.path[0].
            sys.path[0] = os.path.abspath(program.target)
        else:
            sys.path[0] = os.path.dirname(os.path.abspath(program.target))
            try:
                code = _read_script(program.target)
            except (SyntaxError, ValueError) as error:  # ValueError: a source with null bytes
                return Outcome(1, _report_exception(error), traced=False)
    outcome = Outcome(0)
    main = _fresh_main_module()
    profiler.start()
    # The recursion limit counts quor's frames below the program's: hidden while the program
    # runs, so that it meets the limit at the depth it would plainly, where a script's frame is
    # the first and a module's (or a directory's __main__) comes after two of runpy's. The
    # depth is the limit's own count: up to 3.11 it also counts exec()'s entry into the
    # interpreter, which runpy's first frame has there and our call of _run_code does not; from
    # 3.12 it counts Python frames only.
    host_depth = _quor._set_recursion_depth(0 if code is not None else 2 if sys.version_info < (3, 12) else 1)
    try:
        try:
            if code is not None:
                loader = importlib.machinery.SourceFileLoader("__main__", code.co_filename)
                main.__dict__.update(
                    __file__=code.co_filename, __cached__=None, __spec__=None, __loader__=loader
                )
                exec(code, main.__dict__)
            else:
                try:
                    # What `python -m module` and `python directory/` do. Finding the module
                    # imports its parent packages, which then appear in the trace as they run.
                    if program.is_module:
                        _, module_spec, module_code = runpy._get_module_details(program.target)  # type: ignore[attr-defined]
                        sys.argv[0] = module_spec.origin
                    else:
                        _, module_spec, module_code = runpy._get_main_module_details()  # type: ignore[attr-defined]
                except ImportError as error:
                    profiler.save = False
                    raise ProgramNotFound(str(error), 1) from None
                runpy._run_code(module_code, main.__dict__, None, "__main__", module_spec)  # type: ignore[attr-defined]
        except SystemExit as exit:
            outcome = Outcome(_exit_code(exit))
        except ProgramNotFound:
            raise
        except BaseException as error:
            interrupted = isinstance(error, KeyboardInterrupt)
            outcome = Outcome(130 if interrupted else 1, _report_exception(error), interrupted=interrupted)
        # The interpreter waits for non-daemon threads (and runs threading's exit hooks) before
        # its own shutdown; doing it here keeps those threads' work in the trace. A second call
        # at shutdown returns at once.
        try:
            if threading.current_thread() is threading.main_thread():
                threading._shutdown()  # type: ignore[attr-defined]
        except KeyboardInterrupt:
            outcome = Outcome(130, outcome.exception, interrupted=True)
    finally:
        _quor._set_recursion_depth(host_depth)
        try:
            profiler.stop()
        except Exception as error:
            outcome.save_error = error
    return outcome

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
from dataclasses import dataclass, field
from types import TracebackType
from typing import Any, Callable

from quor import _quor
from quor.config import DEFAULT_DB_PATH, DEFAULT_FLUSH_BYTES, Settings, load_settings
from quor.utils import make_trace_id

# Profilers started by the API on each thread. A trace started while another is active on the
# same thread joins it instead: registering a second profiler would end the first one's
# recording on this thread.
_active = threading.local()


class Profiler:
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
        self.config: dict[str, Any] = dict(config or {})
        if not save:
            # The document is handed to the caller whole: nothing may go to the store early.
            self.config["flush_bytes"] = 0
        else:
            self.config.setdefault("flush_bytes", DEFAULT_FLUSH_BYTES)
        # Absolute, so a program that changes directory still saves where the user asked.
        self.db_path = os.path.abspath(db_path)
        self.source = source
        self.one_trace_per_test = one_trace_per_test
        self.trace_id = trace_id or make_trace_id()
        self.save = save
        self.native_profiler: Any = None
        self.document: bytes | None = None
        self._joined: Profiler | None = None

    @classmethod
    def from_settings(cls, settings: Settings, *, source: str = "api", save: bool = True) -> Profiler:
        return cls(settings.profiler_config(), db_path=settings.db, source=source, save=save)

    def start(self) -> None:
        outer = getattr(_active, "profiler", None)
        if outer is not None:
            self._joined = outer
            self.trace_id = outer.trace_id
            return
        _quor.register_profiler(self)
        _active.profiler = self

    def stop(self) -> None:
        """Stop recording and save (or keep) the trace; a failed save raises. Calling it again
        does nothing."""
        if self._joined is not None:
            self._joined = None
            return
        if getattr(_active, "profiler", None) is not self:
            return
        _quor.register_noop_profiler()
        _active.profiler = None
        if self.config.get("threading") is True:
            threading.setprofile(None)  # type: ignore[arg-type]
        if self.native_profiler is None:
            return
        if self.save:
            self.native_profiler.save_request_in_db()
        else:
            self.document = self.native_profiler.build_trace()

    def build_trace(self) -> bytes:
        return bytes(self.native_profiler.build_trace())

    def copy(self) -> Profiler:
        """A profiler with the same configuration and a new trace id."""
        return Profiler(self.config, db_path=self.db_path, source=self.source, one_trace_per_test=self.one_trace_per_test, save=self.save)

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
            logging.getLogger("quor").warning("quor: could not save trace %s to %s", self.trace_id, self.db_path, exc_info=True)

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        """Decorate a function (or coroutine function): each call runs under a fresh copy of
        this profiler. (The extension only requires a host profiler to be callable.)"""
        if len(args) != 1 or kwargs or not callable(args[0]):
            raise TypeError("a Profiler used as a decorator takes one function")
        function = args[0]
        # The default source names the function, so each call's trace says what it traced.
        source = f"api {getattr(function, '__qualname__', 'function')}" if self.source == "api" else self.source

        def fresh() -> Profiler:
            profiler = self.copy()
            profiler.source = source
            return profiler

        if inspect.iscoroutinefunction(function):

            @functools.wraps(function)
            async def traced_coroutine(*call_args: Any, **call_kwargs: Any) -> Any:
                with fresh():
                    return await function(*call_args, **call_kwargs)

            return traced_coroutine

        @functools.wraps(function)
        def traced(*call_args: Any, **call_kwargs: Any) -> Any:
            with fresh():
                return function(*call_args, **call_kwargs)

        return traced


def _api_profiler(db: str | os.PathLike[str] | None, source: str, save: bool, options: dict[str, Any]) -> Profiler:
    overrides = dict(options)
    if db is not None:
        overrides["db"] = db
    settings = load_settings(overrides=overrides)
    return Profiler.from_settings(settings, source=source, save=save)


def trace(function: Callable[..., Any] | None = None, /, *, db: str | os.PathLike[str] | None = None, source: str | None = None, **options: Any) -> Any:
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
        raise ProgramNotFound(f"can't open file {os.path.abspath(path)!r}: [Errno {error.errno}] {error.strerror}", 2) from None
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
    try:
        try:
            if code is not None:
                loader = importlib.machinery.SourceFileLoader("__main__", code.co_filename)
                main.__dict__.update(__file__=code.co_filename, __cached__=None, __spec__=None, __loader__=loader)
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
        try:
            profiler.stop()
        except Exception as error:
            outcome.save_error = error
    return outcome

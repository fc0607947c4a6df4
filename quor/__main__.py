"""The quor command line: `quor run` traces a program, `quor traces` reads what was stored.

    quor run [options] script.py [args...]
    quor run [options] -m module [args...]
    quor traces list [--last N] [--grep TEXT] | show [ID] | stats [ID] | view [ID]
    quor traces export [ID] --format chrome|html -o FILE | delete ID | prune --keep N --older-than AGE

Errors are one line on stderr and a non-zero exit status; quor's own tracebacks are never shown.
"""

from __future__ import annotations

import argparse
import os
import re
import signal
import sys
import time
from collections.abc import Callable
from pathlib import Path
from types import FrameType
from typing import TYPE_CHECKING, Any, NoReturn, TextIO

if TYPE_CHECKING:
    from quor.config import Settings
    from quor.profiler import Profiler

EXIT_ERROR = 1
EXIT_USAGE = 2

# Options of `quor run` that take a value; the first other word is the program to run.
_RUN_VALUE_OPTIONS = {"--db", "--include", "--ignore", "--busy-timeout", "--max-size", "--max-seconds"}
# Signals that end a program at once by default; `quor run` saves the trace first.
_STOP_SIGNALS = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name))


class EndAsInterrupted(Exception):
    """The traced program ended by Ctrl-C: quor ends the way python then does, killed by SIGINT
    (so that a shell loop around it stops too)."""


class CommandError(Exception):
    """A failure to report as one line, with its exit status."""

    def __init__(self, message: str, exit_code: int = EXIT_ERROR) -> None:
        super().__init__(message)
        self.exit_code = exit_code


class Progress:
    """Progress of long work on stderr, shown only on a terminal and only once the work has
    taken a moment, so quick commands and pipes stay quiet."""

    def __init__(self, label: str, total: int | None = None, stream: TextIO | None = None) -> None:
        self.label = label
        self.total = total
        self.stream = stream if stream is not None else sys.stderr
        self.started = time.monotonic()
        self.shown = False
        self.enabled = self.stream.isatty()

    def update(self, done: int) -> None:
        if not self.enabled or time.monotonic() - self.started < 0.5:
            return
        self.shown = True
        self.stream.write(f"\r{self.label} {done}" + (f"/{self.total}" if self.total is not None else ""))
        self.stream.flush()

    def finish(self) -> None:
        if self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()


def _whole_number(minimum: int, unit: str = "") -> Callable[[str], int]:
    """An argument type: a whole number of at least `minimum` (of `unit`, as the errors say)."""

    def convert(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"expected a whole number{' of ' + unit if unit else ''}, got {text!r}"
            ) from None
        if value < minimum:
            raise argparse.ArgumentTypeError(
                f"expected {minimum} or more{' ' + unit if unit else ''}, got {text!r}"
            )
        return value

    return convert


_timeout = _whole_number(0, "seconds")
_positive = _whole_number(1)


def _size(text: str) -> int:
    from quor.config import parse_size

    try:
        return parse_size(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of seconds, got {text!r}") from None
    if not 0 < value < 1e12:
        raise argparse.ArgumentTypeError(f"expected a number of seconds above 0, got {text!r}")
    return value


def _run_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quor run",
        usage="quor run [options] (script.py | -m module) [args ...]",
        description="Run a Python program exactly as `python` would, record its calls and save the trace.",
        allow_abbrev=False,
    )
    parser.add_argument("--db", help="trace database (default: [tool.quor] db, or .quor/traces.sqlite)")
    parser.add_argument(
        "--threading",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="also trace threads the program starts (default: on)",
    )
    parser.add_argument(
        "--include",
        action="append",
        metavar="FRAGMENT",
        help="always trace files whose path contains FRAGMENT (repeatable)",
    )
    parser.add_argument(
        "--ignore",
        action="append",
        metavar="FRAGMENT",
        help="never trace files whose path contains FRAGMENT (repeatable)",
    )
    parser.add_argument(
        "--lightweight-repr",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="record objects as type and identity only, calling no __repr__",
    )
    parser.add_argument(
        "--busy-timeout",
        type=_timeout,
        metavar="SECONDS",
        help="how long to wait for a locked database (default: 60)",
    )
    parser.add_argument(
        "--max-size",
        type=_size,
        metavar="SIZE",
        help="stop recording once the records reach SIZE (such as 500M or 2G); what was recorded is kept",
    )
    parser.add_argument(
        "--max-seconds",
        type=_seconds,
        metavar="SECONDS",
        help="stop recording SECONDS after the start; what was recorded is kept",
    )
    return parser


def _split_run_arguments(arguments: list[str]) -> tuple[list[str], str | None, bool, list[str]]:
    """Split `quor run` arguments into quor's options, the program and the program's own
    arguments: everything after the script or module belongs to the program, as with python."""
    index = 0
    while index < len(arguments):
        word = arguments[index]
        if word == "--":
            if index + 1 < len(arguments):
                return arguments[:index], arguments[index + 1], False, arguments[index + 2 :]
            break
        if word == "-m":
            if index + 1 >= len(arguments):
                raise CommandError("quor run: -m needs a module name", EXIT_USAGE)
            return arguments[:index], arguments[index + 1], True, arguments[index + 2 :]
        if word.startswith("-m") and not word.startswith("--"):
            return arguments[:index], word[2:], True, arguments[index + 1 :]
        if not word.startswith("-") or word == "-":
            return arguments[:index], word, False, arguments[index + 1 :]
        index += 2 if word in _RUN_VALUE_OPTIONS else 1
    return arguments, None, False, []


def _say(text: str, file: TextIO | None = None) -> None:
    """Print a line; recorded text in it (sources, reprs, thread names, ids) is escaped so it
    cannot drive the terminal."""
    from quor.utils import printable

    print(printable(text), file=file if file is not None else sys.stdout)


def _warn(message: str) -> None:
    _say(f"quor: warning: {message}", sys.stderr)


def _tell(message: str) -> None:
    """One of quor's own lines on stderr, escaped as `_say` does; when the program closed or
    dropped sys.stderr, straight to the process's standard error, which its closing leaves open."""
    try:
        _say(message, sys.stderr)
        return
    except (AttributeError, ValueError, OSError):
        pass
    from quor.utils import printable

    try:
        os.write(2, f"{printable(message)}\n".encode(errors="backslashreplace"))
    except OSError:
        pass


def _flush_stdout() -> None:
    # The program may have closed, broken or dropped stdout; python exits quietly then, and so
    # does quor.
    try:
        sys.stdout.flush()
    except (AttributeError, ValueError, OSError):
        pass


def _settings(overrides: dict[str, Any]) -> Settings:
    from quor.config import ConfigError, load_settings

    try:
        return load_settings(overrides=overrides, warn=_warn)
    except ConfigError as error:
        raise CommandError(f"configuration: {error}", EXIT_USAGE) from None


def _display_path(path: str | os.PathLike[str]) -> str:
    try:
        relative = os.path.relpath(path)
    except ValueError:
        return str(path)
    return str(path) if relative.startswith("..") else relative


def _check_db_path(db: Path, option: str) -> None:
    if db.is_dir():
        raise CommandError(
            f"{option}: {db} is a directory; give the path of a database file, e.g. {db / 'traces.sqlite'}",
            EXIT_USAGE,
        )


NOTHING_RECORDED = (
    "quor: no calls were recorded: every frame ran in library code (the standard library or "
    "site-packages) or in files ignored by the configuration; --include FRAGMENT traces files "
    "whose path contains FRAGMENT"
)


def _recorded_anything(db_path: str, trace_id: str) -> bool:
    from quor import db, viewer

    try:
        # A trace of some size holds records: only a small one is read back to look.
        if db.stored_size(db_path, trace_id) > 64 * 1024:
            return True
        return viewer.has_records(db.iter_document_streams(db_path, trace_id))
    except (db.DatabaseError, viewer.TraceFormatError):
        return True  # nothing to say about a trace that cannot be read back


def command_run(arguments: list[str]) -> int:
    options_part, target, is_module, program_args = _split_run_arguments(arguments)
    options = _run_parser().parse_args(options_part)
    if target is None:
        raise CommandError("quor run: nothing to run (give a script or -m module)", EXIT_USAGE)
    settings = _settings(
        {
            "db": options.db,
            "threading": options.threading,
            "include": options.include,
            "ignore": options.ignore,
            "lightweight_repr": options.lightweight_repr,
            "busy_timeout": options.busy_timeout,
            "max_size": options.max_size,
            "max_seconds": options.max_seconds,
        }
    )
    _check_db_path(settings.db, "--db" if options.db else "db")
    from quor.plugins import PluginError, check_plugin_references
    from quor.profiler import Profiler, Program, ProgramNotFound, run_program

    try:
        check_plugin_references(settings.profiler_config())
    except PluginError as error:
        raise CommandError(f"configuration: {error}", EXIT_USAGE) from None
    program = Program(target, program_args, is_module)
    profiler = Profiler.from_settings(settings, source=f"run {program.description}")
    _check_store(profiler.db_path, settings.busy_timeout)
    handlers = _save_on_stop_signals(profiler, options.db is not None)
    try:
        outcome = run_program(program, profiler)
    except ProgramNotFound as error:
        raise CommandError(str(error), error.exit_code) from None
    finally:
        for number, handler in handlers.items():
            if signal.getsignal(number) is handler:
                signal.signal(number, signal.SIG_DFL)
    _flush_stdout()
    from quor import db

    earlier_failure = db.take_save_failure(profiler.trace_id)
    if outcome.save_error is None and earlier_failure is not None:
        # A piece saved while the program ran was refused: the trace is incomplete.
        outcome.save_error = db.IncompleteTrace(earlier_failure)
    _report_saved(profiler, outcome.save_error, outcome.traced, options.db is not None)
    if outcome.interrupted:
        raise EndAsInterrupted()
    if outcome.save_error is not None:
        return outcome.exit_code or EXIT_ERROR
    return outcome.exit_code


def _check_store(db_path: str | os.PathLike[str], timeout: float) -> None:
    """Refuse to run a program whose trace could not be stored: found out now, not after it ran."""
    import sqlite3

    from quor import db

    try:
        db.prepare_store(db_path, timeout)
    except (db.DatabaseError, sqlite3.Error, OSError) as error:
        raise CommandError(
            f"cannot store traces in {_display_path(db_path)}: {db.describe_error(error, db_path)}"
        ) from None


def _report_saved(profiler: Profiler, save_error: BaseException | None, traced: bool, db_given: bool) -> None:
    if save_error is not None:
        from quor import db

        _tell(
            f"quor: the trace could not be saved to {_display_path(profiler.db_path)}: "
            f"{db.describe_error(save_error, profiler.db_path)}"
        )
    elif traced:
        if not _recorded_anything(profiler.db_path, profiler.trace_id):
            _tell(NOTHING_RECORDED)
        db_option = f" --db {_display_path(profiler.db_path)}" if db_given else ""
        _tell(f"quor: trace {profiler.trace_id} saved to {_display_path(profiler.db_path)}")
        _tell(f"quor: view it with: quor traces show{db_option} {profiler.trace_id}")


def _save_on_stop_signals(
    profiler: Profiler, db_given: bool
) -> dict[int, Callable[[int, FrameType | None], None]]:
    """Handlers for SIGTERM and SIGHUP (as `docker stop`, systemd and a closed terminal send),
    which by default end python at once: save the trace, then end killed by that same signal,
    as python would have. A signal that the caller ignores stays ignored, and a handler the
    program installs replaces these."""
    from quor import db

    def stop(number: int, frame: FrameType | None) -> None:
        # A signal that arrives during a save of this thread waits for the save's end: the
        # store's transaction is not re-entered.
        if db.defer_until_saved(lambda: stop(number, None)):
            return
        signal.signal(number, signal.SIG_DFL)  # a second signal ends the process at once
        try:
            profiler.stop()
            save_error: BaseException | None = None
        except Exception as error:
            save_error = error
        _report_saved(profiler, save_error, True, db_given)
        # Like python killed by the signal: no clean-up of the program runs, buffered output
        # is not flushed.
        signal.raise_signal(number)
        os._exit(128 + number)  # only if the signal could not end the process

    handlers: dict[int, Callable[[int, FrameType | None], None]] = {}
    for number in _STOP_SIGNALS:
        if signal.getsignal(number) == signal.SIG_DFL:
            signal.signal(number, stop)
            handlers[number] = stop
    return handlers


_AGE_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800}


def _age(text: str) -> float:
    """A duration such as 90s, 30m, 12h, 7d or 2w."""
    number, unit = text[:-1], text[-1:].lower()
    if unit not in _AGE_UNITS or not number.isdigit():
        raise argparse.ArgumentTypeError(f"expected an age such as 30m, 12h, 7d or 2w, got {text!r}")
    return int(number) * _AGE_UNITS[unit]


def _traces_parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--db", help="trace database (default: [tool.quor] db, or .quor/traces.sqlite)")
    trace_id = argparse.ArgumentParser(add_help=False)
    trace_id.add_argument(
        "trace_id",
        nargs="?",
        metavar="ID",
        help="trace id or a unique prefix of it (default: the latest trace)",
    )
    parser = argparse.ArgumentParser(
        prog="quor traces", description="List, show, export and delete stored traces."
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    listing = commands.add_parser(
        "list", parents=[common], help="list stored traces", description="List stored traces, oldest first."
    )
    listing.add_argument("--last", type=_positive, metavar="N", help="only the N most recent traces")
    listing.add_argument(
        "--grep", metavar="TEXT", help="only traces whose id, source, test or request contains TEXT"
    )
    show = commands.add_parser(
        "show",
        parents=[common, trace_id],
        help="print a trace's call tree per thread",
        description="Print the call tree of each thread of a trace.",
    )
    show.add_argument("--depth", type=_positive, metavar="N", help="show calls at most N levels deep")
    show.add_argument(
        "--width",
        type=_positive,
        default=40,
        metavar="CHARS",
        help="shorten each value to CHARS characters (default: 40)",
    )
    show.add_argument(
        "--locals", action="store_true", help="also show each call's local variables when it ended"
    )
    show.add_argument(
        "--no-fold",
        dest="fold",
        action="store_false",
        help="show every call of a run of the same call (default: one ×N line)",
    )
    show.add_argument(
        "--expand-imports",
        action="store_true",
        help="show the calls made while modules were imported (default: folded)",
    )
    stats = commands.add_parser(
        "stats",
        parents=[common, trace_id],
        help="time per function and the slowest calls",
        description="Calls, total and own time per function, and the slowest calls.",
    )
    stats.add_argument(
        "--top",
        type=_positive,
        default=30,
        metavar="N",
        help="show the N functions with the most own time (default: 30)",
    )
    export = commands.add_parser(
        "export",
        parents=[common, trace_id],
        help="export a trace for a trace viewer",
        description=(
            "Export a trace as Chrome trace-event JSON (open it in Perfetto "
            "or chrome://tracing) or as a self-contained HTML page."
        ),
    )
    export.add_argument(
        "--format", choices=["chrome", "html"], default="chrome", help="output format (default: chrome)"
    )
    export.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help="output file, replaced if it exists (default: ID.json or ID.html in the working directory)",
    )
    export.add_argument(
        "--force", action="store_true", help="replace the default output file if it exists already"
    )
    view = commands.add_parser(
        "view",
        parents=[common, trace_id],
        help="write a trace as an HTML page to open in a browser",
        description="Write a self-contained HTML viewer of a trace (it works offline) and print its path.",
    )
    view.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help="output file, replaced if it exists (default: ID.html in the working directory)",
    )
    view.add_argument("--force", action="store_true", help="replace ID.html if it exists already")
    delete = commands.add_parser(
        "delete", parents=[common], help="delete a trace", description="Delete a stored trace."
    )
    delete.add_argument("trace_id", metavar="ID", help="trace id or a unique prefix of it")
    prune = commands.add_parser(
        "prune",
        parents=[common],
        help="delete old traces",
        description=(
            "Delete traces beyond the N most recent and/or older than an age, then compact the database."
        ),
    )
    prune.add_argument("--keep", type=_positive, metavar="N", help="keep the N most recent traces")
    prune.add_argument(
        "--older-than",
        type=_age,
        metavar="AGE",
        help="delete traces saved more than AGE ago (30m, 12h, 7d, 2w)",
    )
    return parser


def _resolve(db_path: Path, text: str | None) -> str:
    from quor import db

    try:
        return db.latest_trace_id(db_path) if text is None else db.resolve_trace_id(db_path, text)
    except db.TraceNotFound as error:
        raise CommandError(str(error.args[0])) from None


def _load_tree(db_path: Path, trace_id: str, **options: Any) -> Any:
    from quor import db, viewer

    documents = db.iter_document_streams(db_path, trace_id)
    progress = Progress("records read:")
    try:
        return viewer.build_tree(documents, trace_id, progress=progress.update, **options)
    except viewer.TraceFormatError as error:
        raise CommandError(f"trace {trace_id}: {error}") from None
    finally:
        progress.finish()


def _export_file_name(trace_id: str, extension: str) -> str:
    """The default export file: the stored trace id made into a plain file name in the working
    directory. Ids are read from the database, which anyone may have written: no separators, no
    leading dot, nothing but letters, digits, "_", "-" and "."."""
    name = re.sub(r"[^A-Za-z0-9_.-]", "_", trace_id).lstrip(".")[:120]
    return f"{name or 'trace'}.{extension}"


def _format_size(size: int) -> str:
    value = float(size)
    for unit in ("B", "KiB", "MiB"):
        if value < 1024:
            return f"{value:.0f} {unit}" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024
    return f"{value:.1f} GiB"


def _list(db_path: Path, options: argparse.Namespace) -> int:
    from quor import db, viewer

    summaries = db.list_traces(db_path, last=options.last, grep=options.grep)
    if not summaries:
        _say(f"no traces in {db_path}" + (f" matching {options.grep!r}" if options.grep else ""))
        return 0
    _say(f"{'ID':30}  {'STARTED':23}  {'TOOK':>9}  {'OUTCOME':8}  {'SIZE':>9}  WHAT")
    for summary in summaries:
        started = viewer.format_time(summary.started_at or summary.created_at)
        took = viewer.format_duration(summary.duration) if summary.duration is not None else ""
        what = summary.label or summary.source or ""
        _say(
            f"{summary.id:30}  {started:23}  {took:>9}  "
            f"{summary.outcome or '':8}  {_format_size(summary.size):>9}  {what}"
        )
    return 0


def _export(db_path: Path, trace_id: str, output: str, form: str, replace: bool) -> None:
    from quor import db, viewer

    try:
        if form == "html":
            from quor.html import write_html

            count = write_html(db.iter_document_streams(db_path, trace_id), trace_id, output, replace=replace)
            _say(f"wrote {count} calls of {trace_id} to {output}")
        else:
            from quor.export import write_chrome_trace

            count = write_chrome_trace(
                lambda: db.iter_document_streams(db_path, trace_id), trace_id, output, replace=replace
            )
            _say(f"wrote {count} events of {trace_id} to {output}")
    except FileExistsError:
        raise CommandError(f"{output} exists already (use --force to replace it, or -o FILE)") from None
    except OSError as error:
        raise CommandError(f"cannot write {output}: {error.strerror or error}") from None
    except viewer.TraceFormatError as error:
        raise CommandError(f"trace {trace_id}: {error}") from None


def command_traces(arguments: list[str]) -> int:
    options = _traces_parser().parse_args(arguments)
    from quor import db, viewer

    db_path = Path(options.db) if options.db else _settings({}).db
    _check_db_path(db_path, "--db" if options.db else "db")
    try:
        if options.command == "list":
            return _list(db_path, options)
        if options.command == "prune":
            if options.keep is None and options.older_than is None:
                raise CommandError("quor traces prune: give --keep N and/or --older-than AGE", EXIT_USAGE)
            deleted = db.prune_traces(db_path, keep=options.keep, older_than=options.older_than)
            _say(f"deleted {deleted} trace{'s' if deleted != 1 else ''} from {db_path}")
            return 0
        trace_id = _resolve(db_path, options.trace_id)
        if options.command == "delete":
            db.delete_trace(db_path, trace_id)
            _say(f"deleted {trace_id}")
            return 0
        if options.command == "show":
            # Locals are kept only when shown, calls only as deep as shown: memory follows what
            # is printed, not the size of the trace.
            tree = _load_tree(
                db_path, trace_id, max_depth=options.depth, fold=options.fold, keep_locals=options.locals
            )
            lines = viewer.render(
                tree,
                value_limit=max(options.width, 8),
                show_locals=options.locals,
                expand_imports=options.expand_imports,
            )
            for line in lines:
                _say(line)
            return 0
        if options.command == "stats":
            from quor import stats

            try:
                collected = stats.collect(db.iter_document_streams(db_path, trace_id))
            except viewer.TraceFormatError as error:
                raise CommandError(f"trace {trace_id}: {error}") from None
            for line in stats.render(collected, trace_id, options.top):
                _say(line)
            return 0
        form = "html" if options.command == "view" else options.format
        output = options.output or _export_file_name(trace_id, "html" if form == "html" else "json")
        _export(db_path, trace_id, output, form, replace=options.force or options.output is not None)
        if options.command == "view":
            _say(f"open it in a browser: {Path(output).absolute().as_uri()}")
        return 0
    except db.DatabaseError as error:
        raise CommandError(str(error)) from None


def _top_parser() -> argparse.ArgumentParser:
    from quor.version import __version__

    parser = argparse.ArgumentParser(
        prog="quor",
        description="A tracing profiler for Python: records every call and return of your own code.",
        epilog="Run `quor run --help` or `quor traces --help` for each command's options.",
    )
    parser.add_argument("--version", action="version", version=f"quor {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    commands.add_parser("run", help="run a Python program and record a trace of it", add_help=False)
    commands.add_parser(
        "traces", help="list, show, view, export, prune or delete stored traces", add_help=False
    )
    return parser


_COMMANDS: dict[str, Callable[[list[str]], int]] = {"run": command_run, "traces": command_traces}


def _fail(message: str, exit_code: int) -> NoReturn:
    _flush_stdout()
    _tell(f"quor: {message}")
    sys.exit(exit_code)


def main(argv: list[str] | None = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    if not arguments or arguments[0] not in _COMMANDS:
        _top_parser().parse_args(arguments)  # prints help, the version, or a usage error
        return EXIT_USAGE
    try:
        return _COMMANDS[arguments[0]](arguments[1:])
    except EndAsInterrupted:
        pass
    except CommandError as error:
        _fail(str(error), error.exit_code)
    except KeyboardInterrupt:
        _fail("interrupted", 130)
    except BrokenPipeError:
        # The reader went away (e.g. `quor traces show | head`): not an error worth a message.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_ERROR
    # The program's KeyboardInterrupt, already reported: raised again out of the main module,
    # so the interpreter ends as it does for an uncaught one (after its exit handlers, killed
    # by SIGINT), without printing it a second time.
    sys.excepthook = lambda *exc_info: None
    raise KeyboardInterrupt


if __name__ == "__main__":
    sys.exit(main())

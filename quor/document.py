"""The names in a trace document, for everything that reads one (viewer, storage, export, tests,
benchmark).

The extension writes the document and its records (src/profiler.cpp) and the serialisers write the
value markers (quor/serialize.py and src/serialize.cpp); the tests check that these lists match what
they write.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Final

# The document: one map per save.
COMMAND_LINE_ARGS: Final = "command_line_args"
CURRENT_COMMIT_SHA: Final = "current_commit_sha"
FRAMES: Final = "frames"  # thread id -> the records of a thread other than the main thread
FRAMES_OF_INTEREST: Final = "frames_of_interest"  # the main thread's records
MAIN_THREAD_ID: Final = "main_thread_id"
META: Final = "meta"
TIMESTAMP: Final = "timestamp"  # also a key of every record
TRACE_ID: Final = "trace_id"
DOCUMENT_KEYS: Final = frozenset(
    {
        COMMAND_LINE_ARGS,
        CURRENT_COMMIT_SHA,
        FRAMES,
        FRAMES_OF_INTEREST,
        MAIN_THREAD_ID,
        META,
        TIMESTAMP,
        TRACE_ID,
    }
)

# The document's "meta" map.
VERSION: Final = "version"
SOURCE: Final = "source"
USE_FRAME_BOUNDARIES: Final = "use_frame_boundaries"
META_KEYS: Final = frozenset({VERSION, SOURCE, USE_FRAME_BOUNDARIES})

# A record: one call or return of a recorded function ("type" FRAME), or a plugin's event.
PATH: Final = "path"
CO_NAME: Final = "co_name"
QUALNAME: Final = "qualname"
EVENT: Final = "event"  # CALL or RETURN
FRAME_ID: Final = "frame_id"
ARG: Final = "arg"  # the return value (None at a call)
LOCALS: Final = "locals"
THREAD: Final = "thread"  # the thread's name
THREAD_NATIVE_ID: Final = "thread_native_id"
TYPE: Final = "type"
USER_CODE_CALL_SITE: Final = "user_code_call_site"  # a map of the two keys below, or None
CALL_FRAME_ID: Final = "call_frame_id"
LINE_NUMBER: Final = "line_number"
SUBTYPE: Final = "subtype"  # plugin events only
FRAME_RECORD_KEYS: Final = frozenset(
    {
        PATH,
        CO_NAME,
        QUALNAME,
        EVENT,
        FRAME_ID,
        ARG,
        LOCALS,
        THREAD,
        THREAD_NATIVE_ID,
        TIMESTAMP,
        TYPE,
        USER_CODE_CALL_SITE,
    }
)
CALL_SITE_KEYS: Final = frozenset({CALL_FRAME_ID, LINE_NUMBER})

# A record of TYPE EXCEPTION follows the return record of a frame left by an exception.
EXCEPTION_TYPE_NAME: Final = "exception_type"  # the exception type's qualified name ("module.Qual.Name")
EXCEPTION_ARGS: Final = "exception_args"  # the exception's args tuple, encoded as any value
# Only where the interpreter hands the exception to the recorder (3.12+, through the monitoring
# API); a record without them says only where the frame was left.
EXCEPTION_DETAIL_KEYS: Final = frozenset({EXCEPTION_TYPE_NAME, EXCEPTION_ARGS})
EXCEPTION_RECORD_KEYS: Final = (
    frozenset({TYPE, FRAME_ID, CO_NAME, THREAD, THREAD_NATIVE_ID, TIMESTAMP}) | EXCEPTION_DETAIL_KEYS
)

# Values of the keys above.
FRAME: Final = "frame"  # TYPE of a call or return record
EXCEPTION: Final = "exception"  # TYPE of the record of a frame left by an exception
CALL: Final = "call"
RETURN: Final = "return"
MODULE_CODE: Final = "<module>"  # CO_NAME of a module's body

# Value markers: keys of the maps a recorded value becomes when it is not plain data.
TYPE_MARKER: Final = "__type__"  # the type name of an object or a special value
MORE_MARKER: Final = "__more__"  # how many items were cut
CYCLE_MARKER: Final = "__cycle__"  # a container met again inside itself
DEEP_MARKER: Final = "__deep__"  # a container nested too deeply
MARKERS: Final = (TYPE_MARKER, MORE_MARKER, CYCLE_MARKER, DEEP_MARKER)
# The other keys of a map with TYPE_MARKER (DEEP_MARKER's map has LENGTH too).
VALUE: Final = "value"  # a text form, an int's digits, or the first bytes of binary data
LENGTH: Final = "length"  # the full length of cut binary data, or of a container too deep
REPR: Final = "repr"
ID: Final = "id"  # an object named by identity, not opened
ITEMS: Final = "items"  # a set's or frozenset's items


def all_records(document: Mapping[str, Any]) -> list[dict[str, Any]]:
    """Every record of a decoded document: the main thread's, then each other thread's."""
    records = list(document[FRAMES_OF_INTEREST])
    for thread_records in document[FRAMES].values():
        records.extend(thread_records)
    return records

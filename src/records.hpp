// The records an event becomes: the typed record the handler hands to the buffers, the values of
// a frame record and its writers. The keys are listed here once; the record's key count and its
// size bound follow from the lists. quor.document names the same keys for the readers
// (tests/test_document_names.py checks that they agree).
#pragma once

#include "msgpack.hpp"
#include "utils.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quor {

// What storing a record needs to know of it: the test markers cut a one-trace-per-test recording.
enum class RecordKind : uint8_t { frame, exception, plugin_event, start_test, end_test };

// The kind of a plugin event whose "type" is `type`.
RecordKind plugin_event_kind(std::string_view type) noexcept;

// One record of an event: its kind and its bytes (one complete MessagePack map).
struct EventRecord {
    RecordKind kind;
    Record bytes;
};

// The values of a frame record: one call or return of a recorded function. The texts and encoded
// values are the thread's scratch, borrowed until the record is written.
struct FrameRecord {
    std::string_view path;  // the file name relative to the working directory, ':', the line
    std::string_view co_name;
    std::optional<std::string_view> qualname;
    bool is_call;
    std::optional<Identifier> frame_id;  // none for a return whose call was not recorded
    const ByteBuffer* arg;               // the encoded return value (None at a call)
    const ByteBuffer* locals;            // the encoded local variables
    const ThreadIdentity* thread;
    double timestamp;
    std::optional<CallSite> call_site;
};

// The frame record's map, sized once to fit.
Record write_frame_record(const FrameRecord& values);
// What is known of the exception that left a frame, when the interpreter hands it over (the
// monitoring API does; a profile function hears of neither the exception nor its traceback): its
// type's qualified name and its encoded args. Both borrowed until the record is written.
struct ExceptionDetail {
    std::string_view type_name;
    const ByteBuffer* args;
};

// The record that says a frame was left by an exception (beside its return record): its type,
// frame id, code name, thread and time, and the exception's type and args when `detail` is given.
Record write_exception_record(const FrameRecord& values, const ExceptionDetail* detail);

}  // namespace quor

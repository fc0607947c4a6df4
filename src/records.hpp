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
#include <vector>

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

// Records stored one after the other, read back once, in order, from the front. Their bytes are
// packed into blocks that each hold many records (a record is never split: one that does not fit
// starts the next block), their sizes kept in order beside them, so storing a record copies it
// and costs no allocation of its own. The blocks grow from small to large: a list of a few
// records stays small. Each block is freed once everything in it was read.
class RecordList {
public:
    // Copies `record` to the end. On failure (std::bad_alloc) the list is as it was.
    void push(const Record& record);
    // Makes room for a record of up to `bound` bytes at the end (std::bad_alloc when the memory
    // cannot be had; the list is as it was).
    void make_room(size_t bound) { block_with_room(bound); }
    // Writes a record straight to the end: `write` appends it to the buffer it is given, which
    // has room for `bound` bytes (a longer record is still stored whole). When `write` throws,
    // the list is as it was. Returns the record's size.
    template <class Write>
    size_t write(size_t bound, Write&& write) {
        ByteBuffer& block = block_with_room(bound);
        sizes_.push_back(0);
        const size_t start = block.size();
        try {
            write(block);
        } catch (...) {
            block.truncate(start);
            sizes_.pop_back();
            throw;
        }
        return sizes_.back() = block.size() - start;
    }
    // Records not yet read.
    size_t unread() const noexcept { return sizes_.size() - next_; }
    bool empty() const noexcept { return unread() == 0; }
    // The size of the unread record `i` (0: the next one).
    size_t unread_size(size_t i) const noexcept { return sizes_[next_ + i]; }
    // Copies the next `count` unread records to `out`, one after the other; returns the end of
    // what it wrote.
    uint8_t* read_into(size_t count, uint8_t* out) noexcept;

private:
    // The last block, or a new one when it has less room than `bound`.
    ByteBuffer& block_with_room(size_t bound) {
        if (!blocks_.empty() && blocks_.back().capacity() - blocks_.back().size() >= bound) return blocks_.back();
        return new_block(bound);
    }
    ByteBuffer& new_block(size_t bound);

    static constexpr size_t kFirstBlock = size_t{4} << 10;
    static constexpr size_t kLargestBlock = size_t{1} << 20;

    std::vector<ByteBuffer> blocks_;  // each filled up to its size, the last one being filled
    std::vector<size_t> sizes_;       // of every record stored, read or not
    size_t next_ = 0;                 // the first record not yet read
    size_t read_block_ = 0;           // where it starts
    size_t read_offset_ = 0;
};

// The values of a frame record: one call or return of a recorded function. The texts and encoded
// values are the thread's scratch, borrowed until the record is written.
struct FrameRecord {
    // "path": the file name relative to the working directory, ':', the line.
    std::string_view path_file;
    uint32_t path_line;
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

// Writes the frame record's map into `out` (emptied first, grown once to fit).
void write_frame_record(const FrameRecord& values, Record& out);
// The most bytes the frame record of `values` takes, and the record appended to `out`.
size_t frame_record_bound(const FrameRecord& values) noexcept;
void append_frame_record(const FrameRecord& values, ByteBuffer& out);
// The same, `bound` being frame_record_bound(values).
void append_frame_record(const FrameRecord& values, size_t bound, ByteBuffer& out);
// What is known of the exception that left a frame, when the interpreter hands it over (the
// monitoring API does; a profile function hears of neither the exception nor its traceback): its
// type's qualified name and its encoded args. Both borrowed until the record is written.
struct ExceptionDetail {
    std::string_view type_name;
    const ByteBuffer* args;
};

// The record that says a frame was left by an exception (beside its return record): its type,
// frame id, code name, thread and time, and the exception's type and args when `detail` is given.
void write_exception_record(const FrameRecord& values, const ExceptionDetail* detail, Record& out);

}  // namespace quor

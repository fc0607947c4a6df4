// The frame and exception records (records.hpp).
#include "records.hpp"

#include <algorithm>
#include <cstring>
#include <span>

namespace quor {

namespace {

// A key of a record and the most bytes of its value that are known before the event: all of it
// for the values of fixed size, the header for the texts and nothing for the encoded values,
// whose sizes are added at the event.
struct Key {
    std::string_view text;
    size_t known_value_bytes;
};

constexpr size_t kTextHeader = 5;                      // the largest str header
constexpr size_t kIdentifier = 1 + Identifier::kSize;  // a fixstr
constexpr size_t kUint = 9;                            // uint 64, or nil
constexpr size_t kInt32 = 5;                           // int 32
constexpr size_t kFloat = 9;                           // float 64

consteval size_t fixstr_size(std::string_view text) {
    return 1 + text.size();
}

// A map of `keys`: its header, the keys as fixstr and what is known of the values.
consteval size_t known_map_size(std::span<const Key> keys) {
    size_t size = 1;  // a fixmap header (the lists below are checked to fit one)
    for (const Key& key : keys) size += fixstr_size(key.text) + key.known_value_bytes;
    return size;
}

constexpr Key kCallSiteKeys[] = {{"call_frame_id", kIdentifier}, {"line_number", kInt32}};

// In the order they are written; quor.document.FRAME_RECORD_KEYS.
constexpr Key kFrameRecordKeys[] = {
    {"path", kTextHeader},
    {"co_name", kTextHeader},
    {"qualname", kTextHeader},
    {"event", fixstr_size("return")},
    {"frame_id", kIdentifier},
    {"arg", 0},
    {"locals", 0},
    {"thread", kTextHeader},
    {"thread_native_id", kUint},
    {"timestamp", kFloat},
    {"type", fixstr_size("frame")},
    {"user_code_call_site", known_map_size(kCallSiteKeys)},
};

// quor.document.EXCEPTION_RECORD_KEYS; the last kExceptionDetailKeys of them only when the
// exception is known (quor.document.EXCEPTION_DETAIL_KEYS).
constexpr Key kExceptionRecordKeys[] = {
    {"type", fixstr_size("exception")}, {"frame_id", kIdentifier},
    {"co_name", kTextHeader},           {"thread", kTextHeader},
    {"thread_native_id", kUint},        {"timestamp", kFloat},
    {"exception_type", kTextHeader},    {"exception_args", 0},
};
constexpr size_t kExceptionDetailKeys = 2;

static_assert(std::size(kFrameRecordKeys) <= 15 && std::size(kExceptionRecordKeys) <= 15 &&
                  std::size(kCallSiteKeys) <= 15,
              "each record is a fixmap");

template <size_t N>
consteval bool is_listed(std::span<const Key> keys, const FixedStr<N>& key) {
    for (const Key& listed : keys) {
        if (listed.text.size() != N - 1) continue;
        bool same = true;
        for (size_t i = 0; i + 1 < N; ++i)
            same = same && listed.text[i] == static_cast<char>(key.bytes[i + 1]);
        if (same) return true;
    }
    return false;
}

// Writes a key of the list `keys`; a key missing from the list does not compile, so the count and
// the size bound taken from the list cover every key written.
template <const auto& keys, FixedStr key>
void write_key(Record& out) {
    static_assert(is_listed(keys, key), "every key written is in its record's key list");
    msgpack::write_fixed<key>(out);
}

void write_frame_id(Record& out, const std::optional<Identifier>& frame_id) {
    if (frame_id) {
        msgpack::write_str(out, frame_id->view());
    } else {
        msgpack::write_nil(out);
    }
}

// The thread's "thread" and "thread_native_id" pairs, which both records have: written once and
// copied from then on (the key texts are the same in both records' lists, so the bytes are too).
template <const auto& keys>
const ByteBuffer& thread_pairs(const FrameRecord& values) {
    ByteBuffer& thread = values.thread->encoded;
    if (thread.empty()) {
        ByteBuffer written;
        write_key<keys, "thread">(written);
        msgpack::write_str(written, values.thread->name);
        write_key<keys, "thread_native_id">(written);
        if (values.thread->native_id) {
            msgpack::write_uint(written, *values.thread->native_id);
        } else {
            msgpack::write_nil(written);
        }
        thread = std::move(written);
    }
    return thread;
}

// "thread", "thread_native_id" and "timestamp", in this order.
template <const auto& keys>
void write_thread_and_time(Record& out, const FrameRecord& values) {
    const ByteBuffer& thread = thread_pairs<keys>(values);
    out.append(thread.data(), thread.size());
    write_key<keys, "timestamp">(out);
    msgpack::write_f64(out, values.timestamp);
}

// Writes the frame record (through msgpack.hpp's writers) at a place known to have room for all of
// it (frame_record_bound), with no check of the room per value: the record is a dozen short
// values, where the checks cost as much as the copies.
class UncheckedWriter {
public:
    explicit UncheckedWriter(uint8_t* at) noexcept : start_(at), at_(at) {}
    size_t written() const noexcept { return static_cast<size_t>(at_ - start_); }

    void push(uint8_t byte) noexcept { *at_++ = byte; }
    void append(const void* bytes, size_t count) noexcept {
        if (count == 0) return;
        copy_bytes(at_, static_cast<const uint8_t*>(bytes), count);
        at_ += count;
    }
    void append(std::string_view text) noexcept { append(text.data(), text.size()); }
    void append(const ByteBuffer& bytes) noexcept { append(bytes.data(), bytes.size()); }
    template <const auto& keys, FixedStr text>
    void key() noexcept {
        static_assert(is_listed(keys, text), "every key written is in its record's key list");
        fixed<text>();
    }
    template <FixedStr text>
    void fixed() noexcept {
        std::memcpy(at_, text.bytes, sizeof text.bytes);
        at_ += sizeof text.bytes;
    }
    void identifier(const Identifier& id) noexcept {
        static_assert(Identifier::kSize <= 31, "an identifier is a fixstr");
        push(uint8_t(0xa0 | Identifier::kSize));
        std::memcpy(at_, id.text.data(), Identifier::kSize);
        at_ += Identifier::kSize;
    }

private:
    uint8_t* start_;
    uint8_t* at_;
};

// The frame record's "path": the file name, ':' and the line, as one str.
constexpr size_t kMostLineDigits = 10;  // a uint32_t
void write_path(UncheckedWriter& out, std::string_view file, uint32_t line) noexcept {
    char digits[kMostLineDigits];
    char* const end = digits + sizeof digits;
    char* first = end;
    do {
        *--first = static_cast<char>('0' + line % 10);
        line /= 10;
    } while (line != 0);
    const auto digit_count = static_cast<size_t>(end - first);
    msgpack::write_str_header(out, file.size() + 1 + digit_count);
    out.append(file);
    out.push(':');
    out.append(first, digit_count);
}

}  // namespace

RecordKind plugin_event_kind(std::string_view type) noexcept {
    if (type == "start_test") return RecordKind::start_test;
    if (type == "end_test") return RecordKind::end_test;
    return RecordKind::plugin_event;
}

size_t frame_record_bound(const FrameRecord& values) noexcept {
    return known_map_size(kFrameRecordKeys) + values.path_file.size() + 1 + kMostLineDigits + values.co_name.size() +
           (values.qualname ? values.qualname->size() : 0) + values.thread->name.size() + values.arg->size() +
           values.locals->size();
}

void write_frame_record(const FrameRecord& values, Record& record) {
    record.clear();
    record.reserve(frame_record_bound(values));
    append_frame_record(values, record);
}

void append_frame_record(const FrameRecord& values, ByteBuffer& record) {
    append_frame_record(values, frame_record_bound(values), record);
}

void append_frame_record(const FrameRecord& values, size_t bound, ByteBuffer& record) {
    constexpr const auto& keys = kFrameRecordKeys;
    const ByteBuffer& thread = thread_pairs<keys>(values);
    UncheckedWriter out(record.room(bound));
    out.push(uint8_t(0x80 | std::size(keys)));  // a fixmap (checked above)
    out.key<keys, "path">();
    write_path(out, values.path_file, values.path_line);
    out.key<keys, "co_name">();
    msgpack::write_str(out, values.co_name);
    out.key<keys, "qualname">();
    if (values.qualname) {
        msgpack::write_str(out, *values.qualname);
    } else {
        msgpack::write_nil(out);
    }
    out.key<keys, "event">();
    if (values.is_call) {
        out.fixed<"call">();
    } else {
        out.fixed<"return">();
    }
    out.key<keys, "frame_id">();
    if (values.frame_id) {
        out.identifier(*values.frame_id);
    } else {
        msgpack::write_nil(out);
    }
    out.key<keys, "arg">();
    out.append(*values.arg);
    out.key<keys, "locals">();
    out.append(*values.locals);
    out.append(thread);
    out.key<keys, "timestamp">();
    msgpack::write_f64(out, values.timestamp);
    out.key<keys, "type">();
    out.fixed<"frame">();
    out.key<keys, "user_code_call_site">();
    if (values.call_site) {
        out.push(uint8_t(0x80 | std::size(kCallSiteKeys)));
        out.key<kCallSiteKeys, "call_frame_id">();
        out.identifier(values.call_site->call_frame_id);
        out.key<kCallSiteKeys, "line_number">();
        msgpack::write_int(out, values.call_site->line_number);
    } else {
        msgpack::write_nil(out);
    }
    record.commit(out.written());
}

void write_exception_record(const FrameRecord& values, const ExceptionDetail* detail, Record& record) {
    constexpr const auto& keys = kExceptionRecordKeys;
    record.clear();
    record.reserve(known_map_size(keys) + values.co_name.size() + values.thread->name.size() +
                   (detail != nullptr ? detail->type_name.size() + detail->args->size() : 0));
    msgpack::write_map_header(record, std::size(keys) - (detail != nullptr ? 0 : kExceptionDetailKeys));
    write_key<keys, "type">(record);
    msgpack::write_fixed<"exception">(record);
    write_key<keys, "frame_id">(record);
    write_frame_id(record, values.frame_id);
    write_key<keys, "co_name">(record);
    msgpack::write_str(record, values.co_name);
    write_thread_and_time<keys>(record, values);
    if (detail != nullptr) {
        write_key<keys, "exception_type">(record);
        msgpack::write_str(record, detail->type_name);
        write_key<keys, "exception_args">(record);
        record.append(detail->args->data(), detail->args->size());
    }
}

ByteBuffer& RecordList::new_block(size_t bound) {
    const size_t grown = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().capacity() * 2, kLargestBlock);
    blocks_.emplace_back(std::max(grown, bound));
    return blocks_.back();
}

void RecordList::push(const Record& record) {
    const size_t size = record.size();
    ByteBuffer& block = block_with_room(size);
    sizes_.push_back(size);             // a new block left empty by a failure here holds nothing to read
    block.append(record.data(), size);  // within the capacity: cannot fail
}

uint8_t* RecordList::read_into(size_t count, uint8_t* out) noexcept {
    for (; count > 0; --count) {
        const size_t size = sizes_[next_++];
        // Past the end of its block (or a block left empty), the record starts the next one.
        while (read_offset_ + size > blocks_[read_block_].size()) {
            blocks_[read_block_] = ByteBuffer{};
            ++read_block_;
            read_offset_ = 0;
        }
        if (size != 0) std::memcpy(out, blocks_[read_block_].data() + read_offset_, size);
        out += size;
        read_offset_ += size;
    }
    return out;
}

}  // namespace quor

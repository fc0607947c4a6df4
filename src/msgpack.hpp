// MessagePack output: a growable byte buffer and the writers that append to it.
//
// Pure C++ (no Python), so the encoding rules can be unit-tested on their own. Every writer picks
// the smallest form for lengths, counts and unsigned integers, writes big-endian, writes text as
// the str family (never bin) and floats as float 64. Writers only append; nothing is patched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quor {

// Raised (as an internal assertion) when an encoding step fails; memory writes never do.
inline constexpr const char* kWritingToMemory = "Writing to memory, not I/O";

// Copies `count` bytes (at least 1). Most copies are a few bytes (a name, a number, a file
// name): up to 32 are copied as overlapping words, without a call.
[[gnu::always_inline]] inline void copy_bytes(uint8_t* to, const uint8_t* from, size_t count) noexcept {
    if (count > 32) {
        std::memcpy(to, from, count);
    } else if (count > 16) {
        std::memcpy(to, from, 16);
        std::memcpy(to + count - 16, from + count - 16, 16);
    } else if (count >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + count - 8, from + count - 8, 8);
    } else if (count >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + count - 4, from + count - 4, 4);
    } else {
        to[0] = from[0];
        to[count / 2] = from[count / 2];
        to[count - 1] = from[count - 1];
    }
}

class ByteBuffer {
public:
    ByteBuffer() noexcept = default;
    explicit ByteBuffer(size_t capacity) { reserve(capacity); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ~ByteBuffer() { std::free(data_); }

    const uint8_t* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    // Forget the content but keep the storage.
    void clear() noexcept { size_ = 0; }
    // Forget what was appended after the first `size` bytes.
    void truncate(size_t size) noexcept {
        if (size < size_) size_ = size;
    }

    // Exactly `capacity` bytes: a buffer sized once (a frame record, the trace document) holds
    // no unused tail. Appends beyond it still grow by doubling.
    void reserve(size_t capacity) {
        if (capacity > capacity_) resize_storage(capacity);
    }
    // Inlined into every writer whatever the size of the caller: it is the hot path of encoding.
    [[gnu::always_inline]] void append(const void* bytes, size_t count) {
        if (count == 0) return;
        if (size_ + count > capacity_) grow_to(size_ + count);
        copy_bytes(data_ + size_, static_cast<const uint8_t*>(bytes), count);
        size_ += count;
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
    // Room for `count` more bytes past the content (std::bad_alloc when it cannot be had), and
    // where they go: a writer that knows a bound of what it writes makes room once, writes through
    // the pointer and then adds what it wrote with `commit`.
    uint8_t* room(size_t count) {
        if (capacity_ - size_ < count) grow_to(size_ + count);
        return data_ + size_;
    }
    void commit(size_t count) noexcept { size_ += count; }
    // Room for `count` more bytes, which the caller writes in place.
    [[gnu::always_inline]] uint8_t* extend(size_t count) {
        if (size_ + count > capacity_) grow_to(size_ + count);
        uint8_t* place = data_ + size_;
        size_ += count;
        return place;
    }
    void push(uint8_t byte) {
        if (size_ == capacity_) grow_to(size_ + 1);
        data_[size_++] = byte;
    }

private:
    void grow_to(size_t needed);  // out of line; allocation failure throws std::bad_alloc
    void resize_storage(size_t capacity);

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

inline void ByteBuffer::grow_to(size_t needed) {
    size_t capacity = capacity_ < 64 ? 64 : capacity_ * 2;
    while (capacity < needed) capacity *= 2;
    resize_storage(capacity);
}

// Kept out of every caller's body, as the call of abort() it replaced was.
[[noreturn, gnu::cold, gnu::noinline]] inline void throw_out_of_memory() {
    throw std::bad_alloc();
}

inline void ByteBuffer::resize_storage(size_t capacity) {
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw_out_of_memory();
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
}

// One encoded record: a complete MessagePack value.
using Record = ByteBuffer;

namespace msgpack {

// The writers of the common forms take any output with push(byte) and append(bytes, count) (a
// ByteBuffer, or a writer into room already made).

template <class Out>
inline void put_be16(Out& out, uint16_t v) {
    const uint8_t bytes[2] = {uint8_t(v >> 8), uint8_t(v)};
    out.append(bytes, 2);
}
template <class Out>
inline void put_be32(Out& out, uint32_t v) {
    const uint8_t bytes[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    out.append(bytes, 4);
}
template <class Out>
inline void put_be64(Out& out, uint64_t v) {
    put_be32(out, uint32_t(v >> 32));
    put_be32(out, uint32_t(v));
}
template <class Out>
inline void tagged16(Out& out, uint8_t tag, uint16_t v) {
    out.push(tag);
    put_be16(out, v);
}
template <class Out>
inline void tagged32(Out& out, uint8_t tag, uint32_t v) {
    out.push(tag);
    put_be32(out, v);
}

template <class Out>
inline void write_nil(Out& out) {
    out.push(0xc0);
}
inline void write_bool(ByteBuffer& out, bool value) {
    out.push(value ? 0xc3 : 0xc2);
}

template <class Out>
inline void write_str_header(Out& out, size_t n) {
    if (n <= 31) {
        out.push(uint8_t(0xa0 | n));
    } else if (n <= 0xff) {
        out.push(0xd9);
        out.push(uint8_t(n));
    } else if (n <= 0xffff) {
        tagged16(out, 0xda, uint16_t(n));
    } else {
        tagged32(out, 0xdb, uint32_t(n));
    }
}
template <class Out>
inline void write_str(Out& out, std::string_view text) {
    write_str_header(out, text.size());
    out.append(text);
}

inline void write_map_header(ByteBuffer& out, size_t n) {
    if (n <= 15) {
        out.push(uint8_t(0x80 | n));
    } else if (n <= 0xffff) {
        tagged16(out, 0xde, uint16_t(n));
    } else {
        tagged32(out, 0xdf, uint32_t(n));
    }
}

inline void write_array_header(ByteBuffer& out, size_t n) {
    if (n <= 15) {
        out.push(uint8_t(0x90 | n));
    } else if (n <= 0xffff) {
        tagged16(out, 0xdc, uint16_t(n));
    } else {
        tagged32(out, 0xdd, uint32_t(n));
    }
}

template <class Out>
inline void write_uint(Out& out, uint64_t v) {
    if (v <= 0x7f) {
        out.push(uint8_t(v));
    } else if (v <= 0xff) {
        out.push(0xcc);
        out.push(uint8_t(v));
    } else if (v <= 0xffff) {
        tagged16(out, 0xcd, uint16_t(v));
    } else if (v <= 0xffffffffu) {
        tagged32(out, 0xce, uint32_t(v));
    } else {
        out.push(0xcf);
        put_be64(out, v);
    }
}

template <class Out>
inline void write_int(Out& out, int64_t v) {
    if (v >= 0) return write_uint(out, uint64_t(v));
    if (v >= -32) {
        out.push(uint8_t(int8_t(v)));
    } else if (v >= INT8_MIN) {
        out.push(0xd0);
        out.push(uint8_t(int8_t(v)));
    } else if (v >= INT16_MIN) {
        tagged16(out, 0xd1, uint16_t(int16_t(v)));
    } else if (v >= INT32_MIN) {
        tagged32(out, 0xd2, uint32_t(int32_t(v)));
    } else {
        out.push(0xd3);
        put_be64(out, uint64_t(v));
    }
}

template <class Out>
inline void write_f64(Out& out, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    out.push(0xcb);
    put_be64(out, bits);
}

inline void write_bin(ByteBuffer& out, const void* data, size_t n) {
    if (n <= 0xff) {
        out.push(0xc4);
        out.push(uint8_t(n));
    } else if (n <= 0xffff) {
        tagged16(out, 0xc5, uint16_t(n));
    } else {
        tagged32(out, 0xc6, uint32_t(n));
    }
    out.append(data, n);
}

}  // namespace msgpack

// A str known when compiling (a literal of at most 31 bytes, so a fixstr): its header and text
// as one byte run, appended with a copy whose length is a constant. Frame records write a dozen
// fixed keys per kept event.
template <size_t N>
struct FixedStr {
    static_assert(N >= 1 && N - 1 <= 31, "a fixed str is a fixstr");
    uint8_t bytes[N];
    consteval FixedStr(const char (&text)[N]) : bytes{} {  // NOLINT: implicit, for write_fixed<"...">
        bytes[0] = static_cast<uint8_t>(0xa0 | (N - 1));
        for (size_t i = 0; i + 1 < N; ++i) bytes[i + 1] = static_cast<uint8_t>(text[i]);
    }
};

namespace msgpack {
template <FixedStr text>
inline void write_fixed(ByteBuffer& out) {
    out.append(text.bytes, sizeof text.bytes);
}
}  // namespace msgpack

// Map-entry writers: a str key followed by its value.

inline void write_str_pair(ByteBuffer& out, std::string_view key, std::optional<std::string_view> value) {
    msgpack::write_str(out, key);
    if (value) {
        msgpack::write_str(out, *value);
    } else {
        msgpack::write_nil(out);
    }
}

inline void write_int_pair(ByteBuffer& out, std::string_view key, std::optional<uint64_t> value) {
    msgpack::write_str(out, key);
    if (value) {
        msgpack::write_uint(out, *value);
    } else {
        msgpack::write_nil(out);
    }
}

// Every float written through this writer is a "timestamp" entry.
inline void write_f64_pair(ByteBuffer& out, double value) {
    static constexpr uint8_t kKey[] = {0xa9, 't', 'i', 'm', 'e', 's', 't', 'a', 'm', 'p'};
    out.append(kKey, sizeof kKey);
    msgpack::write_f64(out, value);
}

}  // namespace quor

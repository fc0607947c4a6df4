// Helpers that give an event its context and its values: time, identifiers, thread identity,
// call sites, qualified names and the host serialisation wrappers. The MessagePack pair writers
// live in msgpack.hpp so they can be tested without Python.
#pragma once

#include "msgpack.hpp"
#include "pyref.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace quor {

// Wall-clock seconds since the Unix epoch (not monotonic).
double timestamp();

// "frm_" or "trc_" followed by the 26-character text of a ULID.
struct Identifier {
    static constexpr size_t kSize = 30;
    std::array<char, kSize> text;
    std::string_view view() const noexcept { return {text.data(), kSize}; }
    bool operator==(const Identifier& other) const noexcept { return text == other.text; }
};
// Where a thread's identifiers come from (utils.cpp says how they are made). A profiler keeps one
// in each thread's state, for the ids of its frames; trace ids come from one per OS thread.
class IdentifierSource {
public:
    IdentifierSource();
    Identifier next(const char (&prefix)[5]);

private:
    void write(char* out, uint64_t now);
    void draw();
    bool increment() noexcept;

    std::mt19937_64 random_;
    uint64_t fork_generation_;
    uint64_t milliseconds_ = 0;
    bool started_ = false;
    char text_[26] = {};  // the last identifier's ULID: 10 digits of time, 16 of the random part
};
inline Identifier frame_id(IdentifierSource& source) {
    return source.next("frm_");
}
Identifier frame_id();  // from the calling OS thread's own source
Identifier new_trace_id();

struct ThreadIdentity {
    std::string name;
    std::optional<uint64_t> native_id;
    // The records' "thread" and "thread_native_id" pairs, keys and values, once written: the
    // same bytes in every record of the thread (records.cpp). Empty until then; the identity is
    // set before the first record and never changed after.
    mutable ByteBuffer encoded;
};
// Asks the threading module which thread is running. Throws PythonError.
ThreadIdentity current_thread();

// One entry of a thread's stack of recorded calls.
struct CallFrame {
    PyRef frame;
    Identifier id;
};

struct CallSite {
    Identifier call_frame_id;
    int32_t line_number;
};
// The innermost recorded frame of `stack` other than the event's own, and its current line.
std::optional<CallSite> user_code_call_site(std::span<const CallFrame> stack, const Identifier* frame_id);
class CallerOf;
// The same for an event of `frame`, whose recorded caller is the innermost entry of `stack` among
// its callers (`caller` reads the frame's own caller): a thread that switches stacks (greenlets)
// keeps the entries of every stack in one list, so the innermost entry can belong to another.
std::optional<CallSite> user_code_call_site(std::span<const CallFrame> stack, PyFrameObject* frame,
                                            CallerOf& caller, const Identifier* frame_id);

// A frame's caller, read (PyFrame_GetBack) by whichever step of an event asks first and held
// for the event: the keep decision and the call site both look at it.
class CallerOf {
public:
    // Borrowed from the held reference; null at the outermost frame, or, with an error set, when
    // the caller's frame object could not be made.
    PyObject* get(PyFrameObject* frame) noexcept {
        if (!read_) {
            caller_ = PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));  // new reference
            read_ = true;
        }
        return caller_.get();
    }

private:
    PyRef caller_;
    bool read_ = false;
};
// Whether `ancestor` is among the callers of `frame` (a finished frame keeps its caller).
bool is_caller_of(PyObject* ancestor, PyObject* frame) noexcept;

// Qualified names get_qualname made from a code object's `co_qualname` and its module's
// `__name__`, both exact str objects: held, so that no other object can take their addresses,
// and immutable, so the same pair always gives the same text. A thread's events mostly repeat a
// few names; a hit costs two comparisons instead of two UTF-8 conversions. One entry per slot,
// chosen by the address of the `co_qualname`; a new pair replaces the slot's last one. An entry
// also remembers the globals it read the module's `__name__` from and their version: while they
// are unchanged (a dictionary gets a new, never reused version at every change), so is that name,
// and it is not looked up again.
struct QualnameMemo {
    struct Entry {
        PyRef qualname;
        PyRef module;
        std::string text;
        PyObject* globals = nullptr;  // borrowed: only compared
        uint64_t globals_version = 0;
    };
    static constexpr size_t kSlots = 64;
    std::array<Entry, kSlots> entries;
    Entry& slot_for(PyObject* qualname) noexcept {
        return entries[(reinterpret_cast<uintptr_t>(qualname) >> 4) % kSlots];
    }
    const Entry& slot_for(PyObject* qualname) const noexcept {
        return entries[(reinterpret_cast<uintptr_t>(qualname) >> 4) % kSlots];
    }
};

// Appends the dotted qualified name of the running code to `out`; false when there is none.
// Throws PythonError when the name cannot be worked out (e.g. globals without "__name__").
// `memo`, when given, remembers the last name made from str parts (see QualnameMemo).
bool get_qualname(PyFrameObject* frame, std::string& out, QualnameMemo* memo = nullptr);
// The text get_qualname would append for the frame, when `memo` holds it for the frame's code
// and globals as they are now (see QualnameMemo); null otherwise. Valid until the memo is next
// changed.
const std::string* remembered_qualname(PyFrameObject* frame, const QualnameMemo& memo) noexcept;
// The reconstruction used for code objects without `co_qualname`.
bool get_qualname_inner(PyFrameObject* frame, PyObject* co_name, std::string& out);

// Host serialisation: appends the one MessagePack value the host serialiser gives for `value`.
// Throws PythonError, having appended nothing.
void dump_msgpack(PyObject* value, ByteBuffer& out);
void dump_msgpack_lightweight_repr(PyObject* value, ByteBuffer& out);
struct DumperApi;  // dumper.hpp

// The host serialiser, looked up once for the values of one event. When it is quor._serialize's
// native dumper (`api` not null), it can also write a frame's variables without a dict being
// made of them.
struct HostSerializer {
    const DumperApi* api;
    PyRef function;
    // Appends what the host serialiser gives for `value`, as dump_msgpack does.
    void dump(PyObject* value, ByteBuffer& out) const;
    // Native dumpers only: appends what the host serialiser gives for the dict
    // {names[i]: values[i]}. Both throw PythonError, having appended nothing.
    void dump_variables(std::span<PyObject* const> variable_names, std::span<PyObject* const> values,
                        ByteBuffer& out) const;
};
// dump_msgpack's (or, lightweight, dump_msgpack_lightweight_repr's) host serialiser.
HostSerializer host_serializer(bool lightweight);
inline void serialize(PyObject* value, bool lightweight, ByteBuffer& out) {
    if (lightweight) {
        dump_msgpack_lightweight_repr(value, out);
    } else {
        dump_msgpack(value, out);
    }
}

// The address of a frame object: the key of per-thread and per-plugin frame id maps.
inline uintptr_t frame_key(PyObject* frame) noexcept {
    return reinterpret_cast<uintptr_t>(frame);
}

}  // namespace quor

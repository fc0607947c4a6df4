// Helpers that give an event its context: time, identifiers, thread identity, call sites and
// qualified names; the boundary's value conversions; the host serialisation wrappers. The
// MessagePack pair writers live in msgpack.hpp so they can be tested without Python.
#pragma once

#include "msgpack.hpp"
#include "pyref.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// Interned names and cached objects, created once at module initialisation and kept for the life
// of the process (never released from a static destructor: those run after the interpreter).
struct Names {
    PyObject* f_code;
    PyObject* f_back;
    PyObject* f_globals;
    PyObject* f_locals;
    PyObject* f_lineno;
    PyObject* co_filename;
    PyObject* co_name;
    PyObject* co_qualname;
    PyObject* dunder_name;
    PyObject* dunder_module;
    PyObject* dunder_qualname;
    PyObject* dunder_builtins;
    PyObject* self;
    PyObject* cls;
    PyObject* getattr_static;
    PyObject* property;
    PyObject* fget;
    PyObject* name;
    PyObject* native_id;
    PyObject* current_thread;
    PyObject* main_thread;
    PyObject* setprofile;
    PyObject* getprofile;
    PyObject* register_threading_profiler;
    PyObject* native_profiler;
    PyObject* config;
    PyObject* db_path;
    PyObject* one_trace_per_test;
    PyObject* trace_id;
    PyObject* source;
    PyObject* filters;
    PyObject* include_frames;
    PyObject* ignore_frames;
    PyObject* sqlite_busy_timeout;
    PyObject* flush_bytes;
    PyObject* max_bytes;
    PyObject* max_seconds;
    PyObject* threading;
    PyObject* lightweight_repr;
    PyObject* dump_msgpack;
    PyObject* dump_msgpack_lightweight_repr;
    PyObject* save_trace_in_sqlite;
    PyObject* load_plugin_data;
    PyObject* timeout;
    PyObject* msgpack;
    PyObject* version;
    PyObject* commit_sha;
    PyObject* argv;
    PyObject* getLogger;
    PyObject* warning;
    PyObject* exc_info;
    PyObject* quor_logger;
    PyObject* warning_message;
    PyObject* internal_failure_message;
    PyObject* call;
    PyObject* return_;
    PyObject* type;
    PyObject* frame_id;
    PyObject* timestamp;
    PyObject* thread;
    PyObject* thread_native_id;
    PyObject* user_code_call_site;
    PyObject* call_frame_id;
    PyObject* line_number;
    PyObject* subtype;
    // module names
    PyObject* mod_threading;
    PyObject* mod_logging;
    PyObject* mod_inspect;
    PyObject* mod_builtins;
    PyObject* mod_sys;
    PyObject* mod_collections_abc;
    PyObject* mod_quor_serialize;
    PyObject* mod_quor_db;
    PyObject* mod_quor_version;
    PyObject* mod_quor_git;
    PyObject* mod_quor_plugins;
};

// Creates the interned names; false with a Python error set on failure.
bool init_names() noexcept;
const Names& names() noexcept;

// Import a module through the interpreter's import machinery, finding it in sys.modules first.
PyRef import_module(PyObject* name);

// Wall-clock seconds since the Unix epoch (not monotonic).
double timestamp();

// "frm_" or "trc_" followed by the 26-character text of a ULID.
struct Identifier {
    static constexpr size_t kSize = 30;
    std::array<char, kSize> text;
    std::string_view view() const noexcept { return {text.data(), kSize}; }
    bool operator==(const Identifier& other) const noexcept { return text == other.text; }
};
Identifier frame_id();
Identifier new_trace_id();
// The 26-character ULID text for a given time (milliseconds) and 80 random bits.
void write_ulid(char* out, uint64_t milliseconds, uint16_t random_high, uint64_t random_low) noexcept;

struct ThreadIdentity {
    std::string name;
    std::optional<uint64_t> native_id;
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
// The same for an event of `frame`, whose recorded caller is the innermost entry of `stack` among
// its callers: a thread that switches stacks (greenlets) keeps the entries of every stack in
// one list, so the innermost entry can belong to another.
std::optional<CallSite> user_code_call_site(std::span<const CallFrame> stack, PyFrameObject* frame,
                                            const Identifier* frame_id);
// Whether `ancestor` is among the callers of `frame` (a finished frame keeps its caller).
bool is_caller_of(PyObject* ancestor, PyObject* frame) noexcept;

// Appends the dotted qualified name of the running code to `out`; false when there is none.
// Throws PythonError when the name cannot be worked out (e.g. globals without "__name__").
bool get_qualname(PyFrameObject* frame, std::string& out);
// The reconstruction used for code objects without `co_qualname`.
bool get_qualname_inner(PyFrameObject* frame, PyObject* co_name, std::string& out);
// Appends the text of `object` (its str(), surrogates replaced); never fails.
void append_text(std::string& out, PyObject* object) noexcept;

// Boundary conversions of configuration and host values. Each throws PythonError.
bool to_bool(PyObject* object);
bool is_bool_like(PyObject* object) noexcept;
std::string to_string(PyObject* object);
uint64_t to_u64(PyObject* object);
std::optional<uint64_t> to_optional_u64(PyObject* object);
std::vector<std::string> to_string_list(PyObject* object);
// TypeError "'<type>' object cannot be converted to '<target>'".
[[noreturn]] void raise_conversion_error(PyObject* object, const char* target);

// Binds the arguments of a fast call with keywords to required positional-or-keyword parameters.
// Raises TypeError, worded like the interpreter's own, naming the function and the parameter.
void bind_arguments(const char* function, std::span<const char* const> parameters, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> bound);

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
inline std::string_view bytes_view(PyObject* bytes) noexcept {
    return {PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes))};
}

// A few bits remembered in a code object for one profiler (its `serial`, never 0), in a slot of
// the code object's extra data requested once per process. Lets the handler settle once per code
// object what depends only on the code and the profiler. Reads nothing (nullopt) when the
// interpreter had no slot to spare or another profiler wrote last.
inline constexpr unsigned kCodeMemoBits = 3;
std::optional<uint8_t> code_memo(PyCodeObject* code, uint64_t serial) noexcept;
void set_code_memo(PyCodeObject* code, uint64_t serial, uint8_t bits) noexcept;

// The address of a frame object: the key of per-thread and per-plugin frame id maps.
inline uintptr_t frame_key(PyObject* frame) noexcept {
    return reinterpret_cast<uintptr_t>(frame);
}

}  // namespace quor

// Time, identifiers, thread identity, call sites, qualified names and the host serialisation
// wrappers: what gives an event its context and its values.
#include "utils.hpp"

#include "code_memo.hpp"
#include "compat.hpp"
#include "conversions.hpp"
#include "dumper.hpp"
#include "imports.hpp"
#include "names.hpp"

#include <frameobject.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <random>

#include <pthread.h>

namespace quor {

// ---------------------------------------------------------------------------------------------
// Time and identifiers

double timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec < 0) internal_error("System time is before unix epoch");
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1'000'000'000.0;
}

namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Bumped in a forked child, so that each thread of it draws new random bits (from a generator
// seeded anew) before its next identifier rather than going on from its parent's.
std::atomic<uint64_t> g_fork_generation{0};

void count_fork() noexcept {
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

std::mt19937_64 seeded_generator() {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
}

uint64_t now_milliseconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec < 0) return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1'000'000;
}

}  // namespace

// The 26-character ULID text is 10 digits of time (48 bits of milliseconds) followed by 16 digits
// of the 80 random bits, base 32, most significant first. A source's identifiers follow ULID
// monotonic generation: the first in a millisecond takes fresh random bits, each later one in the
// same millisecond the previous random part plus one. The last text is kept, so an identifier in
// the same millisecond costs a clock read and the addition of one to the text's last digits.
IdentifierSource::IdentifierSource()
    : random_(seeded_generator()), fork_generation_(g_fork_generation.load(std::memory_order_relaxed)) {
    static const bool fork_watched = pthread_atfork(nullptr, nullptr, count_fork) == 0;
    if (!fork_watched) internal_error("fork handlers can always be registered");
}

// Fresh random bits, written as the text's 16 last digits.
void IdentifierSource::draw() {
    const uint16_t high = static_cast<uint16_t>(random_());
    const uint64_t low = random_();
    char* const digits = text_ + 10;
    // Digit k (from the least significant) is bits 5k..5k+4 of the 80; digit 12 straddles the
    // two halves.
    for (int k = 0; k < 12; ++k) digits[15 - k] = kCrockford[(low >> (5 * k)) & 31];
    digits[3] = kCrockford[((low >> 60) | (static_cast<uint64_t>(high) << 4)) & 31];
    for (int k = 13; k < 16; ++k) digits[15 - k] = kCrockford[(high >> (5 * k - 64)) & 31];
}

namespace {

// The digit after each digit of kCrockford, by character (the last one, 'Z', has none).
constexpr std::array<char, 128> kNextDigit = [] {
    std::array<char, 128> next{};
    for (size_t i = 0; i + 1 < sizeof kCrockford - 1; ++i) {
        next[static_cast<unsigned char>(kCrockford[i])] = kCrockford[i + 1];
    }
    return next;
}();

}  // namespace

// Adds one to the random part, in its text; false when it ran over its 80 bits.
bool IdentifierSource::increment() noexcept {
    for (int i = 25; i >= 10; --i) {
        if (text_[i] != 'Z') {
            text_[i] = kNextDigit[static_cast<unsigned char>(text_[i])];
            return true;
        }
        text_[i] = '0';
    }
    return false;
}

// The next ULID, for the given time, written to `out` (26 characters).
void IdentifierSource::write(char* out, uint64_t now) {
    const uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
    if (generation != fork_generation_) {
        fork_generation_ = generation;
        random_ = seeded_generator();
        started_ = false;
    }
    if (!started_ || now != milliseconds_) {
        started_ = true;
        milliseconds_ = now;
        const uint64_t time = now & 0xffffffffffffULL;
        for (int k = 0; k < 10; ++k) text_[9 - k] = kCrockford[(time >> (5 * k)) & 31];
        draw();
    } else if (!increment()) {
        draw();  // the random part ran over: start again from fresh bits
    }
    std::memcpy(out, text_, sizeof text_);
}

Identifier IdentifierSource::next(const char (&prefix)[5]) {
    Identifier id;
    std::memcpy(id.text.data(), prefix, 4);
    write(id.text.data() + 4, now_milliseconds());
    return id;
}

namespace {

// Trace ids and plugin records' frame ids: one source per OS thread, whichever profiler asks.
IdentifierSource& thread_identifier_source() {
    thread_local IdentifierSource source;
    return source;
}

}  // namespace

Identifier frame_id() {
    return thread_identifier_source().next("frm_");
}
Identifier new_trace_id() {
    return thread_identifier_source().next("trc_");
}

// ---------------------------------------------------------------------------------------------
// Thread identity and call sites

ThreadIdentity current_thread() {
    const Names& n = names();
    PyRef threading = import_module(n.mod_threading);
    PyRef thread = check(PyObject_CallMethodNoArgs(threading.get(), n.current_thread));
    ThreadIdentity identity;
    {
        PyRef name = check(PyObject_GetAttr(thread.get(), n.name));
        identity.name = to_string(name.get());
    }
    PyObject* native_id = PyObject_GetAttr(thread.get(), n.native_id);
    if (native_id == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
    } else {
        PyRef held = PyRef::steal(native_id);
        identity.native_id = to_optional_u64(held.get());
    }
    return identity;
}

namespace {

// The frame's caller, or null; a new reference. A frame that started while its thread was
// profiled has its frame object already (the profile function was handed it); only frames that
// were running before get one made, once.
PyRef caller_of(PyObject* frame) noexcept {
    return PyRef::steal(
        reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame))));
}

std::optional<CallSite> call_site_at(const CallFrame* candidate) {
    PyObject* frame = candidate->frame.get();
    if (!Py_IS_TYPE(frame, &PyFrame_Type)) raise_conversion_error(frame, "PyFrame");
    // What `f_lineno` reads, without making an int object: a negative line is its None.
    const int line = frame_line_number(reinterpret_cast<PyFrameObject*>(frame));
    if (line < 0) raise_conversion_error(Py_None, "i64");
    return CallSite{candidate->id, static_cast<int32_t>(line)};
}

}  // namespace

std::optional<CallSite> user_code_call_site(std::span<const CallFrame> stack, const Identifier* frame_id) {
    if (frame_id == nullptr || stack.empty()) return std::nullopt;
    const CallFrame* candidate = &stack.back();
    if (candidate->id == *frame_id) {
        if (stack.size() == 1) return std::nullopt;
        candidate = &stack[stack.size() - 2];
        if (candidate->id == *frame_id) return std::nullopt;
    }
    return call_site_at(candidate);
}

bool is_caller_of(PyObject* ancestor, PyObject* frame) noexcept {
    for (PyRef caller = caller_of(frame); caller; caller = caller_of(caller.get())) {
        if (caller.get() == ancestor) return true;
    }
    return false;
}

std::optional<CallSite> user_code_call_site(std::span<const CallFrame> stack, PyFrameObject* frame,
                                            CallerOf& caller_of_frame, const Identifier* frame_id) {
    if (frame_id == nullptr) return std::nullopt;
    PyObject* const event_frame = reinterpret_cast<PyObject*>(frame);
    size_t end = stack.size();
    if (end > 0 && stack[end - 1].frame.get() == event_frame) --end;  // a return's own entry
    if (end == 0) return std::nullopt;
    PyObject* const caller = caller_of_frame.get(frame);
    if (caller == nullptr) return std::nullopt;
    // Nearly always the innermost entry is the caller itself, or one of its callers.
    const CallFrame* innermost = &stack[end - 1];
    if (innermost->frame.get() == caller || is_caller_of(innermost->frame.get(), caller)) {
        return call_site_at(innermost);
    }
    // Another stack's entries (or those of frames that left unseen) lie above the caller.
    for (PyRef at = PyRef::borrow(caller); at; at = caller_of(at.get())) {
        for (size_t i = end - 1; i > 0; --i) {
            if (stack[i - 1].frame.get() == at.get()) return call_site_at(&stack[i - 1]);
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Qualified names

namespace {

void append_utf8_code_point(std::string& out, Py_UCS4 c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c >= 0xd800 && c <= 0xdfff) {
        // A lone surrogate written with "surrogatepass" is three bytes that lossy UTF-8
        // decoding turns into three replacement characters.
        out.append("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

void append_str_object(std::string& out, PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data != nullptr) {
        out.append(data, static_cast<size_t>(size));
        return;
    }
    PyErr_Clear();  // lone surrogates
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* chars = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < length; ++i) append_utf8_code_point(out, PyUnicode_READ(kind, chars, i));
}

PyRef subscript(PyObject* mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* value = PyDict_GetItemWithError(mapping, key);
        if (value != nullptr) return PyRef::borrow(value);
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        throw PythonError{};
    }
    return check(PyObject_GetItem(mapping, key));
}

// The text of `object` (its str(), surrogates replaced); never fails.
void append_text(std::string& out, PyObject* object) noexcept {
    // Only an exact str is its own text: a str subclass may define its own __str__.
    if (PyUnicode_CheckExact(object)) {
        append_str_object(out, object);
        return;
    }
    PyObject* text = PyObject_Str(object);
    if (text != nullptr) {
        append_str_object(out, text);
        Py_DECREF(text);
        return;
    }
    PyErr_WriteUnraisable(object);
    PyObject* type_name = PyType_GetName(Py_TYPE(object));
    if (type_name == nullptr) {
        PyErr_Clear();
        out.append("<unprintable object>");
        return;
    }
    out.append("<unprintable ");
    append_str_object(out, type_name);
    out.append(" object>");
    Py_DECREF(type_name);
}

void join(std::string& out, PyObject* first, PyObject* second) {
    append_text(out, first);
    out.push_back('.');
    append_text(out, second);
}

void append_name_of(std::string& out, PyObject* object) {
    PyRef module = check(PyObject_GetAttr(object, names().dunder_module));
    PyRef qualname = check(PyObject_GetAttr(object, names().dunder_qualname));
    join(out, module.get(), qualname.get());
}

enum class Lookup { found, missing, failed };

// A subscript with the three outcomes of the fallback search.
Lookup try_subscript(PyObject* mapping, PyObject* key, PyRef& value) {
    PyObject* result = PyObject_GetItem(mapping, key);
    if (result != nullptr) {
        value = PyRef::steal(result);
        return Lookup::found;
    }
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return Lookup::missing;
    }
    return Lookup::failed;
}

}  // namespace

const std::string* remembered_qualname(PyFrameObject* frame, const QualnameMemo& memo) noexcept {
    PyObject* const qualname = compat::frame_code(compat::frame_data(frame))->co_qualname;
    PyObject* const globals = compat::frame_globals(frame);
    if (qualname == nullptr || globals == nullptr || !PyDict_Check(globals)) return nullptr;
    const QualnameMemo::Entry& entry = memo.slot_for(qualname);
    if (entry.qualname.get() != qualname || entry.globals != globals ||
        entry.globals_version != compat::dict_version(globals)) {
        return nullptr;
    }
    return &entry.text;
}

bool get_qualname(PyFrameObject* frame, std::string& out, QualnameMemo* memo) {
    const Names& n = names();
    // The code object and its `co_qualname` through the C API: the objects the attributes give.
    PyRef code = PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));  // new reference
    if (!code) internal_error("A frame always has an `f_code`");
    PyObject* qualname = Py_XNewRef(reinterpret_cast<PyCodeObject*>(code.get())->co_qualname);
    if (qualname != nullptr) {
        PyRef held = PyRef::steal(qualname);
        PyRef globals = PyRef::steal(PyFrame_GetGlobals(frame));  // new reference
        if (memo != nullptr && PyDict_Check(globals.get())) {
            const QualnameMemo::Entry& entry = memo->slot_for(qualname);
            if (entry.qualname.get() == qualname && entry.globals == globals.get() &&
                entry.globals_version == compat::dict_version(globals.get())) {
                out.append(entry.text);
                return true;
            }
        }
        // Code run by exec() with globals that lack "__name__" (routing and template engines do
        // this on every request) is named by its code object alone: dropping the program's calls
        // and reporting each one would be worse than a name without its module. The globals are
        // read as stored: a dict subclass's own lookup methods are not asked.
        PyObject* module =
            PyDict_Check(globals.get()) ? PyDict_GetItemWithError(globals.get(), n.dunder_name) : nullptr;
        if (module == nullptr && PyErr_Occurred()) throw PythonError{};
        if (module == nullptr) {
            append_text(out, held.get());
            return true;
        }
        if (memo != nullptr && PyUnicode_CheckExact(module) && PyUnicode_CheckExact(qualname)) {
            QualnameMemo::Entry& entry = memo->slot_for(qualname);
            if (entry.qualname.get() != qualname || entry.module.get() != module) {
                std::string text;
                join(text, module, qualname);  // both exact str: runs no Python code
                entry.text = std::move(text);
                entry.qualname = PyRef::borrow(qualname);
                entry.module = PyRef::borrow(module);
            }
            entry.globals = globals.get();
            entry.globals_version = compat::dict_version(globals.get());
            out.append(entry.text);
            return true;
        }
        PyRef held_module = PyRef::borrow(module);
        join(out, held_module.get(), held.get());
        return true;
    }
    PyRef co_name = check(PyObject_GetAttr(code.get(), n.co_name));
    const std::string_view name = PyUnicode_Check(co_name.get())
                                      ? utf8_view(co_name.get())
                                      : (raise_conversion_error(co_name.get(), "PyString"), "");
    if (name == "<module>") {
        PyRef globals = PyRef::steal(PyFrame_GetGlobals(frame));
        PyRef module = subscript(globals.get(), n.dunder_name);
        append_text(out, module.get());
        out.append(".<module>");
        return true;
    }
    const size_t start = out.size();
    try {
        if (get_qualname_inner(frame, co_name.get(), out)) return true;
    } catch (const PythonError&) {
        PyErr_Clear();  // the fallback's failures only mean "no name"
    }
    out.resize(start);
    return false;
}

bool get_qualname_inner(PyFrameObject* frame, PyObject* co_name, std::string& out) {
    const Names& n = names();
    PyObject* frame_object = reinterpret_cast<PyObject*>(frame);
    PyRef value;

    // 1. The caller's locals.
    PyRef back = check(PyObject_GetAttr(frame_object, n.f_back));
    if (back.get() == Py_None) return false;
    {
        PyRef caller_locals = check(PyObject_GetAttr(back.get(), n.f_locals));
        switch (try_subscript(caller_locals.get(), co_name, value)) {
            case Lookup::found: append_name_of(out, value.get()); return true;
            case Lookup::failed: PyErr_Clear(); return false;
            case Lookup::missing: break;
        }
    }

    // 2. Preparation.
    PyRef locals = check(PyObject_GetAttr(frame_object, n.f_locals));
    PyRef inspect = import_module(n.mod_inspect);
    PyRef getattr_static = check(PyObject_GetAttr(inspect.get(), n.getattr_static));

    // 3. Instance method.
    switch (try_subscript(locals.get(), n.self, value)) {
        case Lookup::found: {
            PyRef attribute =
                check(PyObject_CallFunctionObjArgs(getattr_static.get(), value.get(), co_name, nullptr));
            PyRef builtins = import_module(n.mod_builtins);
            PyRef property = check(PyObject_GetAttr(builtins.get(), n.property));
            if (check_status(PyObject_IsInstance(attribute.get(), property.get())) == 1) {
                attribute = check(PyObject_GetAttr(attribute.get(), n.fget));
            }
            append_name_of(out, attribute.get());
            return true;
        }
        case Lookup::failed: PyErr_Clear(); return false;
        case Lookup::missing: break;
    }

    // 4. Class method.
    switch (try_subscript(locals.get(), n.cls, value)) {
        case Lookup::found:
            if (PyType_Check(value.get())) {
                PyRef attribute =
                    check(PyObject_CallFunctionObjArgs(getattr_static.get(), value.get(), co_name, nullptr));
                append_name_of(out, attribute.get());
                return true;
            }
            break;
        case Lookup::failed: PyErr_Clear(); return false;
        case Lookup::missing: break;
    }

    // 5. Class body or module function.
    PyRef globals = check(PyObject_GetAttr(frame_object, n.f_globals));
    switch (try_subscript(locals.get(), n.dunder_qualname, value)) {
        case Lookup::found: {
            PyRef module = check(PyObject_GetItem(globals.get(), n.dunder_name));
            join(out, module.get(), value.get());
            return true;
        }
        case Lookup::missing: {
            PyRef function = check(PyObject_GetItem(globals.get(), co_name));
            append_name_of(out, function.get());
            return true;
        }
        case Lookup::failed: PyErr_Clear(); return false;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Host serialisation

namespace {

// The native dumpers' entry, once one has been met (it is published by quor._serialize, which is
// loaded by then). Set under the interpreter lock; a race only repeats the lookup.
const DumperApi* g_dumper_api = nullptr;

const DumperApi* dumper_api_for(PyObject* function) {
    PyTypeObject* type = Py_TYPE(function);
    // The dumper's type is made at run time: a static type (a function's, a builtin's) is never it.
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return nullptr;
    if (g_dumper_api == nullptr) {
        // The type last found not to be the dumper's, not held: should another type take its
        // address once it is gone, the worst a match can do is send that function the slow way,
        // through a call, which gives the same bytes.
        static PyTypeObject* other_type = nullptr;
        if (type == other_type) return nullptr;
        if (std::strcmp(type->tp_name, kDumperTypeName) != 0) {
            other_type = type;
            return nullptr;
        }
        auto* api = static_cast<const DumperApi*>(PyCapsule_Import(kDumperCapsule, 0));
        if (api == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        g_dumper_api = api;
    }
    return type == g_dumper_api->dumper_type ? g_dumper_api : nullptr;
}

// The look-ups of the two host serialisers; used with the interpreter lock held, as every event is.
HostLookup g_serializer_lookups[2];

// The host serialiser of that name (borrowed while the look-up is remembered, else owned).
PyRef look_up_serializer(PyObject* function_name) {
    const Names& n = names();
    HostLookup& lookup = g_serializer_lookups[function_name == n.dump_msgpack ? 0 : 1];
    return host_function(n.mod_quor_serialize, function_name, lookup);
}

// Appends what `function` gives for `value`; `api` is its native dumper's entry, or null when it
// is not one. Inlined where it is used: it runs twice per kept event.
[[gnu::always_inline]] inline void call_host(const DumperApi* api, PyObject* function, PyObject* value,
                                            ByteBuffer& out);
void append_byte_sequence(PyObject* result, ByteBuffer& out);

void call_serializer(PyObject* function_name, PyObject* value, ByteBuffer& out) {
    PyRef function = look_up_serializer(function_name);
    call_host(dumper_api_for(function.get()), function.get(), value, out);
}

[[gnu::always_inline]] inline void call_host(const DumperApi* api, PyObject* function, PyObject* value,
                                            ByteBuffer& out) {
    // The host's own native dumper writes straight into the buffer: the bytes it would return.
    if (api != nullptr) {
        const size_t start = out.size();
        if (!api->dump_into(function, value, out)) {
            out.truncate(start);
            throw PythonError{};
        }
        return;
    }
    PyRef result = check(PyObject_CallOneArg(function, value));
    if (PyBytes_Check(result.get())) {
        const Py_ssize_t size = PyBytes_GET_SIZE(result.get());
        if (size == 1) {
            out.push(static_cast<uint8_t>(PyBytes_AS_STRING(result.get())[0]));  // nil, a small int
        } else {
            out.append(PyBytes_AS_STRING(result.get()), static_cast<size_t>(size));
        }
        return;
    }
    append_byte_sequence(result.get(), out);
}

// What a host serialiser returned that is not bytes: any sequence of integers 0..255 is accepted,
// but never a str.
[[gnu::noinline]] void append_byte_sequence(PyObject* result, ByteBuffer& out) {
    if (PyUnicode_Check(result)) raise_conversion_error(result, "Vec<u8>");
    if (!PySequence_Check(result)) raise_conversion_error(result, "Sequence");
    const Py_ssize_t size = PySequence_Size(result);
    if (size < 0) throw PythonError{};
    ByteBuffer converted(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyRef item = check(PySequence_GetItem(result, i));
        if (!PyLong_Check(item.get())) raise_conversion_error(item.get(), "u8");
        const long byte = PyLong_AsLong(item.get());
        if (byte == -1 && PyErr_Occurred()) throw PythonError{};
        if (byte < 0 || byte > 255) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            throw PythonError{};
        }
        converted.push(static_cast<uint8_t>(byte));
    }
    out.append(converted.data(), converted.size());
}

}  // namespace

HostSerializer host_serializer(bool lightweight) {
    PyRef function = look_up_serializer(lightweight ? names().dump_msgpack_lightweight_repr : names().dump_msgpack);
    const DumperApi* api = dumper_api_for(function.get());
    return HostSerializer{api, std::move(function)};
}

void HostSerializer::dump(PyObject* value, ByteBuffer& out) const {
    call_host(api, function.get(), value, out);
}

void HostSerializer::dump_variables(std::span<PyObject* const> variable_names, std::span<PyObject* const> values,
                                  ByteBuffer& out) const {
    const size_t start = out.size();
    if (!api->dump_variables_into(function.get(), variable_names.data(), values.data(), variable_names.size(),
                                  out)) {
        out.truncate(start);
        throw PythonError{};
    }
}

void dump_msgpack(PyObject* value, ByteBuffer& out) {
    call_serializer(names().dump_msgpack, value, out);
}
void dump_msgpack_lightweight_repr(PyObject* value, ByteBuffer& out) {
    call_serializer(names().dump_msgpack_lightweight_repr, value, out);
}

}  // namespace quor

// Time, identifiers, thread identity, call sites, qualified names, value conversions and the
// host serialisation wrappers.
#include "utils.hpp"

#include "dumper.hpp"

#include <frameobject.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>

namespace quor {

namespace {

Names g_names{};

PyObject* intern(const char* text) {
    return PyUnicode_InternFromString(text);
}

}  // namespace

bool init_names() noexcept {
    if (g_names.f_code != nullptr) return true;
    Names n{};
    const std::pair<PyObject**, const char*> table[] = {
        {&n.f_code, "f_code"},
        {&n.f_back, "f_back"},
        {&n.f_globals, "f_globals"},
        {&n.f_locals, "f_locals"},
        {&n.f_lineno, "f_lineno"},
        {&n.co_filename, "co_filename"},
        {&n.co_name, "co_name"},
        {&n.co_qualname, "co_qualname"},
        {&n.dunder_name, "__name__"},
        {&n.dunder_module, "__module__"},
        {&n.dunder_qualname, "__qualname__"},
        {&n.dunder_builtins, "__builtins__"},
        {&n.self, "self"},
        {&n.cls, "cls"},
        {&n.getattr_static, "getattr_static"},
        {&n.property, "property"},
        {&n.fget, "fget"},
        {&n.name, "name"},
        {&n.native_id, "native_id"},
        {&n.current_thread, "current_thread"},
        {&n.main_thread, "main_thread"},
        {&n.setprofile, "setprofile"},
        {&n.getprofile, "getprofile"},
        {&n.register_threading_profiler, "register_threading_profiler"},
        {&n.native_profiler, "native_profiler"},
        {&n.config, "config"},
        {&n.db_path, "db_path"},
        {&n.one_trace_per_test, "one_trace_per_test"},
        {&n.trace_id, "trace_id"},
        {&n.source, "source"},
        {&n.filters, "filters"},
        {&n.include_frames, "include_frames"},
        {&n.ignore_frames, "ignore_frames"},
        {&n.sqlite_busy_timeout, "sqlite_busy_timeout"},
        {&n.flush_bytes, "flush_bytes"},
        {&n.max_bytes, "max_bytes"},
        {&n.max_seconds, "max_seconds"},
        {&n.threading, "threading"},
        {&n.lightweight_repr, "lightweight_repr"},
        {&n.dump_msgpack, "dump_msgpack"},
        {&n.dump_msgpack_lightweight_repr, "dump_msgpack_lightweight_repr"},
        {&n.save_trace_in_sqlite, "save_trace_in_sqlite"},
        {&n.load_plugin_data, "load_plugin_data"},
        {&n.timeout, "timeout"},
        {&n.msgpack, "msgpack"},
        {&n.version, "__version__"},
        {&n.commit_sha, "COMMIT_SHA"},
        {&n.argv, "argv"},
        {&n.getLogger, "getLogger"},
        {&n.warning, "warning"},
        {&n.exc_info, "exc_info"},
        {&n.quor_logger, "quor"},
        {&n.warning_message,
         "Unexpected exception in native code.\n    co_filename: %s\n    co_name: %s\n"
         "    event: %s\n    frame locals: %s\n"},
        {&n.internal_failure_message,
         "quor stopped recording after an internal error; the trace keeps what was recorded before "
         "it.\n    co_filename: %s\n    co_name: %s\n    event: %s\n    frame locals: %s\n"},
        {&n.call, "call"},
        {&n.return_, "return"},
        {&n.type, "type"},
        {&n.frame_id, "frame_id"},
        {&n.timestamp, "timestamp"},
        {&n.thread, "thread"},
        {&n.thread_native_id, "thread_native_id"},
        {&n.user_code_call_site, "user_code_call_site"},
        {&n.call_frame_id, "call_frame_id"},
        {&n.line_number, "line_number"},
        {&n.subtype, "subtype"},
        {&n.mod_threading, "threading"},
        {&n.mod_logging, "logging"},
        {&n.mod_inspect, "inspect"},
        {&n.mod_builtins, "builtins"},
        {&n.mod_sys, "sys"},
        {&n.mod_collections_abc, "collections.abc"},
        {&n.mod_quor_serialize, "quor.serialize"},
        {&n.mod_quor_db, "quor.db"},
        {&n.mod_quor_version, "quor.version"},
        {&n.mod_quor_git, "quor.git"},
        {&n.mod_quor_plugins, "quor.plugins"},
    };
    for (const auto& [slot, text] : table) {
        *slot = intern(text);
        if (*slot == nullptr) return false;
    }
    g_names = n;
    return true;
}

const Names& names() noexcept {
    return g_names;
}

namespace {

// A module of sys.modules that the import machinery hands back as it is: a plain module whose
// `__spec__` does not say it is still being initialised (for one that is, the machinery waits
// for the importing thread). Read from the dictionaries, where the generic attribute lookup of a
// plain module finds `__spec__`; anything unusual answers "not found" and takes the full way.
// This runs twice per kept event (the host serialisers), where the full lookup cost as much as
// the rest of the record's encoding.
PyRef loaded_module(PyObject* name) noexcept {
    static PyObject* const spec_key = PyUnicode_InternFromString("__spec__");
    static PyObject* const initializing_key = PyUnicode_InternFromString("_initializing");
    if (spec_key == nullptr || initializing_key == nullptr) {
        PyErr_Clear();
        return {};
    }
    PyObject* modules = PyImport_GetModuleDict();
    if (modules == nullptr || !PyDict_CheckExact(modules)) return {};
    PyRef module = PyRef::borrow(PyDict_GetItemWithError(modules, name));
    if (!module || !PyModule_CheckExact(module.get())) {
        PyErr_Clear();
        return {};
    }
    PyObject* spec = PyDict_GetItemWithError(PyModule_GetDict(module.get()), spec_key);
    if (spec == nullptr) {
        PyErr_Clear();
        return {};
    }
    if (spec == Py_None) return module;  // no `__spec__`, nothing to wait for
    if (Py_TYPE(spec)->tp_getattro != PyObject_GenericGetAttr) return {};
    PyObject* initializing = nullptr;
    const int found = compat::lookup_attr(spec, initializing_key, &initializing);
    if (found < 0) {
        PyErr_Clear();
        return {};
    }
    const bool busy = found == 1 && initializing != Py_False;
    Py_XDECREF(initializing);
    if (busy) return {};
    return module;
}

}  // namespace

PyRef import_module(PyObject* name) {
    if (PyRef module = loaded_module(name)) return module;
    // sys.modules first: the same module the import machinery would return for a loaded module.
    PyObject* cached = PyImport_GetModule(name);
    // None in sys.modules blocks the import: the machinery raises ModuleNotFoundError for it.
    if (cached != nullptr && cached != Py_None) return PyRef::steal(cached);
    Py_XDECREF(cached);
    if (PyErr_Occurred()) throw PythonError{};
    return check(PyImport_Import(name));
}

// ---------------------------------------------------------------------------------------------
// Per-code-object memo

namespace {

// Requested on the first event, with the interpreter lock held (the module refuses
// sub-interpreters); -1 when the interpreter has none to spare.
Py_ssize_t code_memo_slot() noexcept {
    static const Py_ssize_t slot = [] {
        const Py_ssize_t index = compat::request_code_extra_index();  // nothing to free: a tag
        if (index < 0) PyErr_Clear();
        return index;
    }();
    return slot;
}

}  // namespace

// A slot value: the serial above the bits. Serials start at 1, so a stored value is never 0,
// the value of an unused slot.
std::optional<uint8_t> code_memo(PyCodeObject* code, uint64_t serial) noexcept {
    const Py_ssize_t slot = code_memo_slot();
    if (slot < 0) return std::nullopt;
    void* stored = nullptr;
    if (compat::code_get_extra(code, slot, &stored) < 0) {
        PyErr_Clear();  // a failed read only costs the memo
        return std::nullopt;
    }
    const auto value = reinterpret_cast<uintptr_t>(stored);
    if (value == 0 || value >> kCodeMemoBits != serial) return std::nullopt;
    return static_cast<uint8_t>(value & ((1u << kCodeMemoBits) - 1));
}

void set_code_memo(PyCodeObject* code, uint64_t serial, uint8_t bits) noexcept {
    const Py_ssize_t slot = code_memo_slot();
    if (slot < 0) return;
    const uintptr_t value = (static_cast<uintptr_t>(serial) << kCodeMemoBits) | bits;
    if (compat::code_set_extra(code, slot, reinterpret_cast<void*>(value)) < 0) {
        PyErr_Clear();
    }
}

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

// Per-thread generator seeded from the operating system; no Python object involved.
std::mt19937_64& thread_random() {
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return generator;
}

Identifier make_identifier(const char (&prefix)[5]) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t milliseconds = 0;
    if (now.tv_sec >= 0) {
        milliseconds =
            static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1'000'000;
    }
    std::mt19937_64& random = thread_random();
    const uint64_t high = random();
    const uint64_t low = random();
    Identifier id;
    std::memcpy(id.text.data(), prefix, 4);
    write_ulid(id.text.data() + 4, milliseconds, static_cast<uint16_t>(high), low);
    return id;
}

}  // namespace

void write_ulid(char* out, uint64_t milliseconds, uint16_t random_high, uint64_t random_low) noexcept {
    // 128 bits: 48 bits of time, 80 random bits; rendered as 26 base-32 digits, most significant
    // first, the top digit carrying 3 bits. The value is held as two 64-bit halves; digit k (from
    // the least significant) is bits 5k..5k+4, and digit 12 straddles the halves.
    const uint64_t high = ((milliseconds & 0xffffffffffffULL) << 16) | random_high;
    const uint64_t low = random_low;
    for (int k = 0; k < 12; ++k) out[25 - k] = kCrockford[(low >> (5 * k)) & 31];
    out[13] = kCrockford[((low >> 60) | (high << 4)) & 31];
    for (int k = 13; k < 26; ++k) out[25 - k] = kCrockford[(high >> (5 * k - 64)) & 31];
}

Identifier frame_id() {
    return make_identifier("frm_");
}
Identifier new_trace_id() {
    return make_identifier("trc_");
}

// ---------------------------------------------------------------------------------------------
// Conversions

void raise_conversion_error(PyObject* object, const char* target) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(object)->tp_name,
                 target);
    throw PythonError{};
}

void bind_arguments(const char* function, std::span<const char* const> parameters, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> bound) {
    const auto count = static_cast<Py_ssize_t>(parameters.size());
    std::fill(bound.begin(), bound.end(), nullptr);
    if (nargs > count) {
        std::string names;
        for (const char* parameter : parameters) names.append(names.empty() ? "" : ", ").append(parameter);
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s (%s) but %zd were given",
                     function, count, count == 1 ? "" : "s", names.c_str(), nargs);
        throw PythonError{};
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[static_cast<size_t>(i)] = args[i];
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        size_t index = 0;
        while (index < parameters.size() && PyUnicode_CompareWithASCIIString(name, parameters[index]) != 0)
            ++index;
        if (index == parameters.size()) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, name);
            throw PythonError{};
        }
        if (bound[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                         parameters[index]);
            throw PythonError{};
        }
        bound[index] = args[nargs + k];
    }
    for (size_t index = 0; index < parameters.size(); ++index) {
        if (bound[index] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function,
                         parameters[index], index + 1);
            throw PythonError{};
        }
    }
}

bool is_bool_like(PyObject* object) noexcept {
    if (PyBool_Check(object)) return true;
    const char* name = Py_TYPE(object)->tp_name;
    return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

bool to_bool(PyObject* object) {
    if (object == Py_True) return true;
    if (object == Py_False) return false;
    if (!is_bool_like(object)) raise_conversion_error(object, "PyBool");
    return check_status(PyObject_IsTrue(object)) == 1;
}

std::string to_string(PyObject* object) {
    if (!PyUnicode_Check(object)) raise_conversion_error(object, "PyString");
    return std::string(utf8_view(object));
}

uint64_t to_u64(PyObject* object) {
    PyRef index;
    if (!PyLong_Check(object)) {
        index = check(PyNumber_Index(object));
        object = index.get();
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    return value;
}

std::optional<uint64_t> to_optional_u64(PyObject* object) {
    if (object == Py_None) return std::nullopt;
    return to_u64(object);
}

std::vector<std::string> to_string_list(PyObject* object) {
    if (PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "expected a sequence of str, not a single str");
        throw PythonError{};
    }
    if (!PySequence_Check(object)) raise_conversion_error(object, "Sequence");
    const Py_ssize_t size = check_status(static_cast<int>(PySequence_Size(object)));
    std::vector<std::string> result;
    result.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyRef item = check(PySequence_GetItem(object, i));
        result.push_back(to_string(item.get()));
    }
    return result;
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
    const int line = PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject*>(frame));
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
                                            const Identifier* frame_id) {
    if (frame_id == nullptr) return std::nullopt;
    PyObject* const event_frame = reinterpret_cast<PyObject*>(frame);
    size_t end = stack.size();
    if (end > 0 && stack[end - 1].frame.get() == event_frame) --end;  // a return's own entry
    if (end == 0) return std::nullopt;
    // Nearly always the innermost entry is a caller: one walk up to it.
    const CallFrame* innermost = &stack[end - 1];
    if (is_caller_of(innermost->frame.get(), event_frame)) return call_site_at(innermost);
    // Another stack's entries (or those of frames that left unseen) lie above the caller.
    for (PyRef caller = caller_of(event_frame); caller; caller = caller_of(caller.get())) {
        for (size_t i = end - 1; i > 0; --i) {
            if (stack[i - 1].frame.get() == caller.get()) return call_site_at(&stack[i - 1]);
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

bool get_qualname(PyFrameObject* frame, std::string& out) {
    const Names& n = names();
    // The code object and its `co_qualname` through the C API: the objects the attributes give.
    PyRef code = PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));  // new reference
    if (!code) internal_error("A frame always has an `f_code`");
    PyObject* qualname = Py_XNewRef(reinterpret_cast<PyCodeObject*>(code.get())->co_qualname);
    if (qualname != nullptr) {
        PyRef held = PyRef::steal(qualname);
        PyRef globals = PyRef::steal(PyFrame_GetGlobals(frame));  // new reference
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
    if (g_dumper_api == nullptr) {
        if (std::strcmp(type->tp_name, kDumperTypeName) != 0) return nullptr;
        auto* api = static_cast<const DumperApi*>(PyCapsule_Import(kDumperCapsule, 0));
        if (api == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        g_dumper_api = api;
    }
    return type == g_dumper_api->dumper_type ? g_dumper_api : nullptr;
}

// The last look-up of one host serialiser that went the fast way (a loaded plain module of
// sys.modules, not being initialised, and the function in its namespace), with the versions of
// what it read: sys.modules, the module's namespace, the attributes of its `__spec__` and the
// class of that `__spec__`. While none of them changed, the same look-up finds the same function: a
// dictionary gets a new, never reused version at every change, and a class a new version tag.
// The pointers are borrowed; those unchanged dictionaries hold what they point to.
struct HostLookup {
    PyObject* modules = nullptr;
    uint64_t modules_version = 0;
    PyObject* module_dict = nullptr;
    uint64_t module_dict_version = 0;
    PyObject* spec = nullptr;  // nullptr when `__spec__` is None
    PyTypeObject* spec_type = nullptr;
    unsigned int spec_type_version = 0;
    uint64_t spec_dict_version = 0;
    PyObject* function = nullptr;
};

// Used with the interpreter lock held, as every event is.
HostLookup g_host_lookups[2];

using compat::dict_version;

// The attribute dictionary of a module's `__spec__`, or nullptr when it has none.
PyObject* spec_attributes(PyObject* spec) noexcept {
    PyObject** slot = compat::dict_slot(spec);
    if (slot == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    return *slot != nullptr && PyDict_CheckExact(*slot) ? *slot : nullptr;
}

// The remembered function while everything its look-up read is unchanged; nullptr otherwise.
PyObject* remembered_function(const HostLookup& lookup) noexcept {
    if (lookup.function == nullptr) return nullptr;
    PyObject* modules = PyImport_GetModuleDict();
    if (modules != lookup.modules || dict_version(modules) != lookup.modules_version ||
        dict_version(lookup.module_dict) != lookup.module_dict_version) {
        return nullptr;
    }
    if (lookup.spec != nullptr) {
        PyTypeObject* type = Py_TYPE(lookup.spec);
        unsigned int version = 0;
        if (type != lookup.spec_type || !compat::type_version(type, version) ||
            version != lookup.spec_type_version) {
            return nullptr;
        }
        PyObject* attributes = spec_attributes(lookup.spec);
        if (attributes == nullptr || dict_version(attributes) != lookup.spec_dict_version) return nullptr;
    }
    return lookup.function;
}

// Remembers a look-up that found `function` in the namespace of `module`, when it is what the
// fast way finds; forgets the last one otherwise.
void remember_lookup(HostLookup& lookup, PyObject* module_name, PyObject* module, PyObject* function_name,
                     PyObject* function) noexcept {
    static PyObject* const spec_key = PyUnicode_InternFromString("__spec__");
    lookup = HostLookup{};
    if (spec_key == nullptr) {
        PyErr_Clear();
        return;
    }
    PyRef fast = loaded_module(module_name);
    if (fast.get() != module) return;  // found by the full import: not settled yet
    PyObject* namespace_ = PyModule_GetDict(module);
    PyObject* spec = PyDict_GetItemWithError(namespace_, spec_key);
    if (spec == nullptr || PyDict_GetItemWithError(namespace_, function_name) != function) {
        PyErr_Clear();
        return;
    }
    HostLookup remembered;
    if (spec != Py_None) {
        PyTypeObject* type = Py_TYPE(spec);
        PyObject* attributes = spec_attributes(spec);  // made a dictionary now if it was not one
        if (attributes == nullptr || !compat::type_version(type, remembered.spec_type_version)) return;
        remembered.spec = spec;
        remembered.spec_type = type;
        remembered.spec_dict_version = dict_version(attributes);
    }
    remembered.modules = PyImport_GetModuleDict();
    remembered.modules_version = dict_version(remembered.modules);
    remembered.module_dict = namespace_;
    remembered.module_dict_version = dict_version(namespace_);
    remembered.function = function;
    lookup = remembered;
}

// The host serialiser of that name (borrowed while the look-up is remembered, else owned).
PyRef look_up_serializer(PyObject* function_name) {
    HostLookup& lookup = g_host_lookups[function_name == names().dump_msgpack ? 0 : 1];
    PyRef function = PyRef::borrow(remembered_function(lookup));
    if (!function) {
        PyRef module = import_module(names().mod_quor_serialize);
        // A plain module's attribute is its dictionary's entry; the full lookup covers the rest
        // (a missing name, a module-level __getattr__, a module subclass).
        if (PyModule_CheckExact(module.get())) {
            function = PyRef::borrow(PyDict_GetItemWithError(PyModule_GetDict(module.get()), function_name));
            if (!function && PyErr_Occurred()) throw PythonError{};
        }
        if (function) {
            remember_lookup(lookup, names().mod_quor_serialize, module.get(), function_name, function.get());
        } else {
            lookup = HostLookup{};
            function = check(PyObject_GetAttr(module.get(), function_name));
        }
    }
    return function;
}

void call_host(PyObject* function, PyObject* value, ByteBuffer& out);

void call_serializer(PyObject* function_name, PyObject* value, ByteBuffer& out) {
    PyRef function = look_up_serializer(function_name);
    call_host(function.get(), value, out);
}

void call_host(PyObject* function, PyObject* value, ByteBuffer& out) {
    // The host's own native dumper writes straight into the buffer: the bytes it would return.
    if (const DumperApi* api = dumper_api_for(function)) {
        const size_t start = out.size();
        if (!api->dump_into(function, value, out)) {
            out.truncate(start);
            throw PythonError{};
        }
        return;
    }
    PyRef result = check(PyObject_CallOneArg(function, value));
    if (PyBytes_Check(result.get())) {
        out.append(PyBytes_AS_STRING(result.get()), static_cast<size_t>(PyBytes_GET_SIZE(result.get())));
        return;
    }
    // Any sequence of integers 0..255 is accepted, but never a str.
    if (PyUnicode_Check(result.get())) raise_conversion_error(result.get(), "Vec<u8>");
    if (!PySequence_Check(result.get())) raise_conversion_error(result.get(), "Sequence");
    const Py_ssize_t size = PySequence_Size(result.get());
    if (size < 0) throw PythonError{};
    ByteBuffer converted(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyRef item = check(PySequence_GetItem(result.get(), i));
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
    call_host(function.get(), value, out);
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

// The one place that knows which CPython it is built against (3.11, 3.12 and 3.13): every
// non-public, unstable or version-specific interpreter API the extension uses is reached through
// here, so a new interpreter version is this file's work. Code elsewhere may use the public C API
// and the public fields of code objects; nothing else.
//
// Reading a frame's `f_locals` (or calling PyFrame_GetLocals) up to 3.12 is not a read: it merges
// the fast locals into the frame's own locals dict, the very dict that `locals()` handed to the
// program (which then gains later variables, and may come to hold itself), keeps every local
// alive in that dict until the next merge, and for a class body deletes missing cells from the
// namespace mapping through the mapping's own `__delitem__`. The profiler must observe without
// any of that, so the frame's variables are read straight from its storage here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030E0000
#error "quor builds for CPython 3.11, 3.12 and 3.13; teach compat.hpp about this version first"
#endif

#ifndef Py_BUILD_CORE
#define Py_BUILD_CORE
#define QUOR_DEFINED_BUILD_CORE
#endif
#include <internal/pycore_code.h>
#include <internal/pycore_frame.h>
#if PY_VERSION_HEX >= 0x030D0000
#include <internal/pycore_setobject.h>
#endif
#ifdef QUOR_DEFINED_BUILD_CORE
#undef Py_BUILD_CORE
#undef QUOR_DEFINED_BUILD_CORE
#endif

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#include <opcode.h>
#endif

// From 3.12 the interpreter has a monitoring API (sys.monitoring), which lets a tool switch off
// the events of code it has no interest in.
#define QUOR_HAS_MONITORING (PY_VERSION_HEX >= 0x030C0000)

namespace quor::compat {

// The calling thread's state without the checks of PyThreadState_Get (null when it has none).
inline PyThreadState* thread_state_unchecked() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// The profile function installed on a thread and its object (borrowed), as PyEval_SetProfile
// left them.
inline Py_tracefunc profile_function(PyThreadState* thread) noexcept { return thread->c_profilefunc; }
inline PyObject* profile_object(PyThreadState* thread) noexcept { return thread->c_profileobj; }

// The thread's Python recursion limit and how deep it counts the thread's Python frames now;
// the depth can be set (from 3.12 the count of Python frames is kept apart from C recursion).
inline int recursion_limit(PyThreadState* thread) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return thread->py_recursion_limit;
#else
    return thread->recursion_limit;
#endif
}

inline int recursion_depth(PyThreadState* thread) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return thread->py_recursion_limit - thread->py_recursion_remaining;
#else
    return thread->recursion_limit - thread->recursion_remaining;
#endif
}

inline void set_recursion_depth(PyThreadState* thread, int depth) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    thread->py_recursion_remaining = thread->py_recursion_limit - depth;
#else
    thread->recursion_remaining = thread->recursion_limit - depth;
#endif
}

// getattr(object, name) where a missing attribute is not an error: 1 with a new reference in
// `result`, 0 when there is none, -1 with the error indicator set.
inline int lookup_attr(PyObject* object, PyObject* name, PyObject** result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(object, name, result);
#else
    return _PyObject_LookupAttr(object, name, result);
#endif
}

// Per-code-object scratch slots ("co_extra"): an index requested once, then read and written.
// `free`, when given, is called with a slot's value when its code object is freed.
inline Py_ssize_t request_code_extra_index(freefunc free = nullptr) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Eval_RequestCodeExtraIndex(free);
#else
    return _PyEval_RequestCodeExtraIndex(free);
#endif
}

// The instruction a frame is at (in code units), when PyFrame_GetLineNumber would work its line
// out from the code object's line table (the frame has no line of its own set, by a tracer, say,
// and has started); -1 otherwise. That line is then a function of the code object and this
// offset alone: the line table of a code object never changes.
inline int frame_offset_for_line(PyFrameObject* frame) noexcept {
    if (frame->f_lineno != 0) return -1;
    return _PyInterpreterFrame_LASTI(frame->f_frame);
}

// What a code object's slot `index` holds, as the interpreter's getter reads it: null when
// nothing was stored there, and for a negative index (no slot). Read in place, with no call into
// the interpreter, as it is asked several times per event (the profile hook asks it for every
// event of filtered code). The interpreter keeps the slots behind `co_extra` in a struct private
// to Objects/codeobject.c, the same on 3.11 to 3.13, which is mirrored here: its size, then the
// values.
struct CodeExtraSlots {
    Py_ssize_t size;
    void* values[1];
};

inline void* code_extra(PyCodeObject* code, Py_ssize_t index) noexcept {
    const auto* slots = static_cast<const CodeExtraSlots*>(code->co_extra);
    // Compared unsigned, a negative index is past every size.
    return slots != nullptr && static_cast<size_t>(index) < static_cast<size_t>(slots->size)
               ? slots->values[index]
               : nullptr;
}

inline int code_set_extra(PyCodeObject* code, Py_ssize_t index, void* extra) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Code_SetExtra(reinterpret_cast<PyObject*>(code), index, extra);
#else
    return _PyCode_SetExtra(reinterpret_cast<PyObject*>(code), index, extra);
#endif
}

// A number that changes whenever the dictionary changes. 3.12 and 3.13 still keep it current on
// every change (their dict watchers use its low bits), but declare it deprecated for extensions.
inline uint64_t dict_version(PyObject* dict) noexcept {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// An int of at most one internal digit (nearly every int a program holds) read from its storage
// without a call; false for a larger one.
inline bool small_int_value(PyObject* number, long long& value) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    auto* as_long = reinterpret_cast<PyLongObject*>(number);
    if (!PyUnstable_Long_IsCompact(as_long)) return false;
    value = PyUnstable_Long_CompactValue(as_long);
#else
    const Py_ssize_t size = Py_SIZE(number);
    if (size < -1 || size > 1) return false;
    value = static_cast<long long>(size) * reinterpret_cast<PyLongObject*>(number)->ob_digit[0];
#endif
    return true;
}

// The slot that holds an object's attribute dictionary, or null when its type has none.
inline PyObject** dict_slot(PyObject* object) noexcept { return _PyObject_GetDictPtr(object); }

// An object's attribute dict where one was already made, read without making one: instances
// of a class that keeps their attributes in place get their dict only when it is asked for,
// which `dict_slot` does. Null where there is none yet (or the type keeps none).
inline PyObject* existing_dict(PyObject* object) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
        // The word three pointers before the object's header.
        const uintptr_t word = reinterpret_cast<const uintptr_t*>(object)[-3];
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
        if (word & 1) return nullptr;  // the attributes' values, tagged: no dict yet
#endif
        return reinterpret_cast<PyObject*>(word);
#else
        return nullptr;
#endif
    }
    if (type->tp_dictoffset <= 0) return nullptr;
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + type->tp_dictoffset);
}

// Whether the type's attribute cache tag is valid, and the tag itself: both change whenever the
// type or one of its bases changes. Up to 3.12 a flag says the tag is valid; 3.13 no longer sets
// that flag, and a tag of 0 is the invalid one (a changed type's tag is reset to 0, and a new tag
// is never one given before).
inline bool type_version(PyTypeObject* type, unsigned int& version) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    version = type->tp_version_tag;
    return version != 0;
#else
    if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return false;
    version = type->tp_version_tag;
    return true;
#endif
}

// Whether a "return" event of the profile hook (its `arg`) is a frame left by an exception.
// 3.11 and 3.13 pass no value for it. 3.12 passes None, as for `return None`: there the
// instruction the frame stopped at tells, a return or a yield, or anything else (where the
// exception left it). One case reads wrong on 3.12: a generator that lets an exception thrown
// into it at a yield (`throw()`) leave at once looks like that yield.
inline bool exception_exit(PyFrameObject* frame, PyObject* arg) noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
    if (arg != Py_None) return arg == nullptr;
    const int offset = PyFrame_GetLasti(frame);
    if (offset < 0) return false;
    PyCodeObject* code = PyFrame_GetCode(frame);        // new reference
    PyObject* bytecode = PyCode_GetCode(code);          // new reference, without instrumentation
    Py_DECREF(code);
    if (bytecode == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool left_by_exception = false;
    if (PyBytes_Check(bytecode) && offset < PyBytes_GET_SIZE(bytecode)) {
        switch (static_cast<unsigned char>(PyBytes_AS_STRING(bytecode)[offset])) {
            case RETURN_VALUE:
            case RETURN_CONST:
            case YIELD_VALUE:
            case INSTRUMENTED_RETURN_VALUE:
            case INSTRUMENTED_RETURN_CONST:
            case INSTRUMENTED_YIELD_VALUE:
                break;
            default:
                left_by_exception = true;
        }
    }
    Py_DECREF(bytecode);
    return left_by_exception;
#else
    (void)frame;
    return arg == nullptr;
#endif
}

// ---------------------------------------------------------------------------------------------
// A frame's variables, read straight from its storage

inline _PyInterpreterFrame* frame_data(PyFrameObject* frame) noexcept { return frame->f_frame; }

inline PyCodeObject* frame_code(_PyInterpreterFrame* data) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return _PyFrame_GetCode(data);
#else
    return data->f_code;
#endif
}

// The closure of the function the frame runs (a tuple of cells; borrowed, may be null).
inline PyObject* frame_closure(_PyInterpreterFrame* data) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* function = data->f_funcobj;
    return function != nullptr && PyFunction_Check(function)
               ? reinterpret_cast<PyFunctionObject*>(function)->func_closure
               : nullptr;
#else
    return data->f_func != nullptr ? data->f_func->func_closure : nullptr;
#endif
}

// Whether the frame has run an instruction: before that, the arguments that are also cells are
// not in cells yet, and the free variables are still only in the closure. Up to 3.12 the index
// is -1 until the first instruction runs; from 3.13 it is that of the next one, and the set-up
// of cells and free variables is the code's first instructions.
inline bool frame_started(_PyInterpreterFrame* data) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return _PyInterpreterFrame_LASTI(data) > 0;
#else
    return _PyInterpreterFrame_LASTI(data) >= 0;
#endif
}

// The value slots of the frame (arguments, locals, cells, free variables), or null when the
// frame holds none (cleared).
inline PyObject** frame_values(_PyInterpreterFrame* data) noexcept {
    return data->stacktop != 0 ? data->localsplus : nullptr;
}

// Calls `visit(name, value)` (both borrowed) for each variable of an optimised frame (a function's)
// that has a value, in the code object's order: arguments, other locals, cells, free variables;
// what `f_locals` would show, without changing the frame. Returns false for a frame whose
// variables live in a namespace mapping (module and class bodies, code run by exec): its
// `namespace_of` is then the mapping to read.
template <typename Visit>
bool visit_fast_variables(PyFrameObject* frame, Visit&& visit) {
    _PyInterpreterFrame* data = frame_data(frame);
    PyCodeObject* code = frame_code(data);
    if (!(code->co_flags & CO_OPTIMIZED)) return false;
    const bool started = frame_started(data);
    PyObject** values = frame_values(data);
    const int free_start = code->co_nlocalsplus - code->co_nfreevars;
    for (int i = 0; i < code->co_nlocalsplus; ++i) {
        const _PyLocals_Kind kind = _PyLocals_GetKind(code->co_localspluskinds, i);
        PyObject* value = values != nullptr ? values[i] : nullptr;
        if (kind & CO_FAST_FREE) {
            if (!started) {
                PyObject* closure = frame_closure(data);
                const int index = i - free_start;
                value = closure != nullptr && PyTuple_Check(closure) && index < PyTuple_GET_SIZE(closure)
                            ? PyTuple_GET_ITEM(closure, index)
                            : nullptr;
            }
            if (value != nullptr && PyCell_Check(value)) value = PyCell_GET(value);
        } else if ((kind & CO_FAST_CELL) && started && value != nullptr && PyCell_Check(value)) {
            value = PyCell_GET(value);
        }
        if (value != nullptr) visit(PyTuple_GET_ITEM(code->co_localsplusnames, i), value);
    }
    return true;
}

// Calls `visit(name, value)` (both borrowed) for each cell of a frame that holds a value (a class
// body's `__class__`, say).
template <typename Visit>
void visit_cells(PyFrameObject* frame, Visit&& visit) {
    _PyInterpreterFrame* data = frame_data(frame);
    PyCodeObject* code = frame_code(data);
    PyObject** values = frame_values(data);
    if (values == nullptr) return;
    for (int i = 0; i < code->co_nlocalsplus; ++i) {
        const _PyLocals_Kind kind = _PyLocals_GetKind(code->co_localspluskinds, i);
        PyObject* value = values[i];
        if (!(kind & CO_FAST_CELL) || value == nullptr) continue;
        if (PyCell_Check(value)) value = PyCell_GET(value);
        if (value != nullptr) visit(PyTuple_GET_ITEM(code->co_localsplusnames, i), value);
    }
}

// The globals of a frame (what PyFrame_GetGlobals gives, borrowed; may be null).
inline PyObject* frame_globals(PyFrameObject* frame) noexcept { return frame_data(frame)->f_globals; }

// The namespace mapping of a frame that has one (see visit_fast_variables), borrowed; may be null.
inline PyObject* namespace_of(PyFrameObject* frame) noexcept { return frame_data(frame)->f_locals; }

// ---------------------------------------------------------------------------------------------
// A dict's keys table

// How many bytes a dict's keys table spans (its header, index and entries), read from the
// interpreter's layout of it, private to it and the same from 3.11 to 3.13: at byte 9 the log2 of
// the index's size in bytes, at 10 the kind of keys, at 24 the number of entries, from byte 32 the
// index and then the entries (16 bytes each when the keys are all str, else 24). 0 where the
// layout is not known or the header does not read as one. For memory read ahead only: nothing may
// be read from the table on the strength of it.
inline size_t dict_table_bytes(const PyDictKeysObject* keys) noexcept {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
    const auto* table = reinterpret_cast<const char*>(keys);
    const auto log2_index_bytes = static_cast<uint8_t>(table[9]);
    const size_t entry_bytes = table[10] == 0 ? 24 : 16;
    Py_ssize_t entries = 0;
    std::memcpy(&entries, table + 24, sizeof entries);
    if (log2_index_bytes > 24 || entries < 0 || entries > (Py_ssize_t{1} << 24)) return 0;
    return 32 + (size_t{1} << log2_index_bytes) + static_cast<size_t>(entries) * entry_bytes;
#else
    static_cast<void>(keys);
    return 0;
#endif
}

// ---------------------------------------------------------------------------------------------
// Containers read with their stored hashes

// A plain dict with the entries of `dict` (a dict or a subclass), copied with the hashes the dict
// stored: neither a subclass's methods nor a key's own __hash__ run. New reference, or null with
// an error set. 3.13 no longer exports its entry walk with hashes; there the interpreter's own
// merge copies them, except from a subclass with its own __iter__, whose keys are hashed again.
inline PyObject* copy_entries(PyObject* dict) noexcept {
    PyObject* copy = PyDict_New();
    if (copy == nullptr) return nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyDict_Merge(copy, dict, 1) < 0) Py_CLEAR(copy);
#else
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_hash_t hash = 0;
    while (_PyDict_Next(dict, &position, &key, &value, &hash)) {
        if (_PyDict_SetItem_KnownHash(copy, key, value, hash) < 0) {
            Py_CLEAR(copy);
            break;
        }
    }
#endif
    return copy;
}

// The next entry of a set in its own order, with its stored hash (as PyDict_Next; borrowed key).
inline int set_next_entry(PyObject* set, Py_ssize_t* position, PyObject** key, Py_hash_t* hash) noexcept {
    return _PySet_NextEntry(set, position, key, hash);
}

// The type of bound slot wrappers (`(1).__add__`), which 3.13 no longer exports by name.
inline PyTypeObject* method_wrapper_type() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    static PyTypeObject* const type = [] {
        PyObject* bound = PyObject_GetAttrString(Py_None, "__repr__");
        PyTypeObject* found = bound != nullptr ? Py_TYPE(bound) : nullptr;
        Py_XDECREF(bound);  // the type itself is static
        if (found == nullptr) PyErr_Clear();
        return found;
    }();
    return type;
#else
    return &_PyMethodWrapper_Type;
#endif
}

// A Decimal of the interpreter's C decimal module, read from the value's own storage (reading
// no decimal context and making nothing): its sign, its exponent and its coefficient as words of
// 19 decimal digits, least significant first. The layout is the same in 3.11 to 3.13 on 64-bit
// builds; false elsewhere, for the special values (infinities and NaNs), and for a value that
// does not look as that layout says.
struct DecimalParts {
    bool negative = false;
    int64_t exponent = 0;
    int64_t digits = 0;
    const uint64_t* words = nullptr;
    int64_t word_count = 0;
};
inline constexpr uint64_t kDecimalWordLimit = 10'000'000'000'000'000'000u;  // 10**19

inline bool decimal_parts(PyObject* value, DecimalParts& parts) noexcept {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
    struct Layout {
        PyObject_HEAD
        Py_hash_t hash;
        uint8_t flags;
        int64_t exponent;
        int64_t digits;
        int64_t length;
        int64_t allocated;
        uint64_t* words;
        uint64_t inline_words[4];
    };
    static_assert(sizeof(void*) != 8 || sizeof(Layout) == 104);
    constexpr uint8_t kNegative = 1;
    constexpr uint8_t kSpecial = 2 | 4 | 8;  // infinite, quiet NaN, signalling NaN
    if constexpr (sizeof(void*) != 8) return false;
    if (Py_TYPE(value)->tp_basicsize != static_cast<Py_ssize_t>(sizeof(Layout))) return false;
    const auto* decimal = reinterpret_cast<const Layout*>(value);
    const int64_t length = decimal->length;
    if (decimal->flags & kSpecial) return false;
    if (length < 1 || length > decimal->allocated || decimal->allocated < 4 || decimal->words == nullptr) {
        return false;
    }
    if (decimal->digits <= 19 * (length - 1) || decimal->digits > 19 * length) return false;
    parts.negative = (decimal->flags & kNegative) != 0;
    parts.exponent = decimal->exponent;
    parts.digits = decimal->digits;
    parts.words = decimal->words;
    parts.word_count = length;
    return true;
#else
    (void)value;
    (void)parts;
    return false;
#endif
}

}  // namespace quor::compat

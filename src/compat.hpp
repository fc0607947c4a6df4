// The one place that reaches into the interpreter's internals (CPython 3.11).
//
// Reading a frame's `f_locals` (or calling PyFrame_GetLocals) on 3.11 is not a read: it merges
// the fast locals into the frame's own locals dict, the very dict that `locals()` handed to the
// program (which then gains later variables, and may come to hold itself), keeps every local
// alive in that dict until the next merge, and for a class body deletes missing cells from the
// namespace mapping through the mapping's own `__delitem__`. The profiler must observe without
// any of that, so the frame's variables are read straight from its storage here.
#pragma once

#include "pyref.hpp"

#ifndef Py_BUILD_CORE
#define Py_BUILD_CORE
#define QUOR_DEFINED_BUILD_CORE
#endif
#include <internal/pycore_code.h>
#include <internal/pycore_frame.h>
#ifdef QUOR_DEFINED_BUILD_CORE
#undef Py_BUILD_CORE
#undef QUOR_DEFINED_BUILD_CORE
#endif

namespace quor::compat {

static_assert(PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000,
              "the frame layout read here is CPython 3.11's");

// Calls `visit(name, value)` (both borrowed) for each variable of an optimised frame (a function's)
// that has a value, in the code object's order: arguments, other locals, cells, free variables;
// what `f_locals` would show, without changing the frame. Returns false for a frame whose
// variables live in a namespace mapping (module and class bodies, code run by exec): its
// `namespace_of` is then the mapping to read.
template <typename Visit>
bool visit_fast_variables(PyFrameObject* frame, Visit&& visit) {
    _PyInterpreterFrame* data = frame->f_frame;
    PyCodeObject* code = data->f_code;
    if (!(code->co_flags & CO_OPTIMIZED)) return false;
    // A frame still at its start (the "call" event) has run no instruction: the arguments that are
    // also cells are not in cells yet, and the free variables are still only in the closure.
    const bool started = _PyInterpreterFrame_LASTI(data) >= 0;
    const bool has_values = data->stacktop != 0;
    const int free_start = code->co_nlocalsplus - code->co_nfreevars;
    for (int i = 0; i < code->co_nlocalsplus; ++i) {
        const _PyLocals_Kind kind = _PyLocals_GetKind(code->co_localspluskinds, i);
        PyObject* value = has_values ? data->localsplus[i] : nullptr;
        if (kind & CO_FAST_FREE) {
            if (!started) {
                PyObject* closure = data->f_func != nullptr ? data->f_func->func_closure : nullptr;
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

// The namespace mapping of a frame that has one (see visit_fast_variables), borrowed; may be null.
inline PyObject* namespace_of(PyFrameObject* frame) noexcept {
    return frame->f_frame->f_locals;
}

}  // namespace quor::compat

// Python references and the two kinds of failure the extension knows.
//
// Ownership rules:
//   * PyRef owns exactly one strong reference, or none. It is move-only.
//   * A PyRef is made only through PyRef::steal(p) (take over a new reference, e.g. the result of
//     a C-API call documented to return one) or PyRef::borrow(p) (add a reference to a borrowed
//     pointer). release() hands the reference back to the caller; get() lends it.
//   * A plain PyObject* anywhere else in this code base is borrowed.
//
// Failures:
//   * PythonError: the interpreter's error indicator is set. Thrown by `check()` and caught at
//     every function the interpreter calls, which then returns NULL / reports the error.
//   * InternalError: a broken invariant with a fixed message. Raised to Python as the module's
//     internal-error exception (derived from BaseException) at Python-called entry points.
//
// Thread exit at interpreter shutdown: a daemon thread that wants the interpreter lock back
// while the interpreter is finalizing is ended with pthread_exit, which unwinds its stack with
// a forced-unwind "exception". It may pass through our frames when the thread was running host
// Python code on our behalf. It must be rethrown wherever `catch (...)` would swallow it, never
// meet a noexcept frame, and the references released on the way must be left alone: the thread
// no longer holds the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "compat.hpp"

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace quor {

// The first statement of every `catch (...)`: passes the forced unwind on. It is no C++
// exception, so there is no exception object for std::current_exception to hold (catching it
// by its own type would bind a reference to that missing object).
inline void rethrow_if_forced_unwind() {
    if (!std::current_exception()) throw;
}

// Whether the calling thread holds the interpreter lock, asked without the thread-specific
// storage that finalization deletes early (PyGILState_Check then answers yes for any thread).
inline bool holds_interpreter_lock() noexcept {
    const PyThreadState* holder = compat::thread_state_unchecked();
    return holder != nullptr && holder->thread_id == PyThread_get_thread_ident();
}

// Releases a reference, unless a thread ended at shutdown is unwinding without the interpreter
// lock (the process is about to exit, so the reference is deliberately left behind). The lock
// is only asked about once finalization has begun, which keeps the common path to one load.
[[gnu::always_inline]] inline void release_reference(PyObject* object) noexcept {
    if (object == nullptr) return;
    if (!Py_IsInitialized() && !holds_interpreter_lock()) return;
    Py_DECREF(object);
}

class PyRef {
public:
    PyRef() noexcept = default;
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            PyObject* old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            release_reference(old);
        }
        return *this;
    }
    [[gnu::always_inline]] ~PyRef() { release_reference(ptr_); }

    static PyRef steal(PyObject* ptr) noexcept { return PyRef(ptr); }
    static PyRef borrow(PyObject* ptr) noexcept {
        Py_XINCREF(ptr);
        return PyRef(ptr);
    }

    PyObject* get() const noexcept { return ptr_; }
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    void reset() noexcept { release_reference(std::exchange(ptr_, nullptr)); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    explicit PyRef(PyObject* ptr) noexcept : ptr_(ptr) {}
    PyObject* ptr_ = nullptr;
};

// The interpreter's error indicator is set; whoever catches this reports or passes it on.
struct PythonError {};

// A condition the code treats as impossible. `with_python_error` marks assertions that guard a
// Python error, whose description is appended when the assertion reaches Python.
struct InternalError {
    const char* message;
    bool with_python_error = false;
};

// Take over a new reference returned by the C API; NULL means a Python error is set.
inline PyRef check(PyObject* new_reference) {
    if (new_reference == nullptr) throw PythonError{};
    return PyRef::steal(new_reference);
}

// A C-API status code: -1 means a Python error is set.
inline int check_status(int status) {
    if (status < 0) throw PythonError{};
    return status;
}

// An assertion that guards a Python call: on failure the pending error is described after the text.
inline PyRef expect(PyObject* new_reference, const char* message) {
    if (new_reference == nullptr) throw InternalError{message, true};
    return PyRef::steal(new_reference);
}

[[noreturn]] inline void internal_error(const char* message) {
    throw InternalError{message, false};
}

// Raise SystemError when a call failed without setting an exception.
inline void ensure_error_set() {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
}

// The module's internal-error exception type (created at module initialisation).
PyObject* internal_error_type() noexcept;

// Turn a caught InternalError into the pending internal-error exception.
void raise_internal_error(const InternalError& error) noexcept;

// The boundary of every function the interpreter calls that returns an object: run `body`,
// translating both failure kinds into a pending Python exception and NULL. Not noexcept: a
// forced unwind at shutdown must pass (see the top of this file).
template <typename Body>
PyObject* python_entry(Body&& body) {
    try {
        return body();
    } catch (const PythonError&) {
        ensure_error_set();
        return nullptr;
    } catch (const InternalError& error) {
        raise_internal_error(error);
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (...) {
        rethrow_if_forced_unwind();
        PyErr_SetString(internal_error_type(), "unexpected C++ exception");
        return nullptr;
    }
}

// UTF-8 view of a str object (cached inside the object; no allocation for ASCII text).
inline std::string_view utf8_view(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) throw PythonError{};
    return {data, static_cast<size_t>(size)};
}

}  // namespace quor

// The module the interpreter imports as quor._quor.
#include "module.hpp"

#include "monitoring.hpp"
#include "conversions.hpp"
#include "names.hpp"
#include "profiler.hpp"
#include "reader.hpp"

namespace quor {

namespace {

PyObject* g_module = nullptr;  // created once per process and kept
int64_t g_interpreter_id = -1;
PyObject* g_internal_error = nullptr;

PyObject* register_noop_profiler(PyObject*, PyObject*) {
    return python_entry([&]() -> PyObject* {
        PyEval_SetProfile(noop_profile, nullptr);
        monitoring::set_thread_profiler(nullptr);  // nor does the monitoring backend here
        Py_RETURN_NONE;
    });
}

PyObject* register_floor_profiler(PyObject*, PyObject*) {
    return python_entry([&]() -> PyObject* {
        PyEval_SetProfile(floor_profile, nullptr);
        monitoring::set_thread_profiler(nullptr);
        Py_RETURN_NONE;
    });
}

// `quor run` runs the program under a few frames of its own, which the recursion limit would
// count against the program: it sets the depth the limit sees (the frames a plain interpreter
// has at that point) and puts the true count back when the program is done. Returns the count
// before the change.
PyObject* set_recursion_depth(PyObject*, PyObject* depth_object) {
    return python_entry([&]() -> PyObject* {
        const long depth = PyLong_AsLong(depth_object);
        if (depth == -1 && PyErr_Occurred()) throw PythonError{};
        PyThreadState* thread = PyThreadState_Get();
        const int previous = compat::recursion_depth(thread);
        if (depth < 0 || depth > compat::recursion_limit(thread)) {
            PyErr_SetString(PyExc_ValueError, "a recursion depth lies between 0 and the recursion limit");
            throw PythonError{};
        }
        compat::set_recursion_depth(thread, static_cast<int>(depth));
        return check(PyLong_FromLong(previous)).release();
    });
}

PyObject* register_profiler(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return python_entry([&]() -> PyObject* {
        static constexpr const char* parameters[] = {"profiler"};
        PyObject* bound[1];
        bind_arguments("register_profiler", parameters, args, nargs, kwnames, bound);
        PyObject* host = bound[0];
        const Names& n = names();
        if (!PyCallable_Check(host)) {
            PyErr_SetString(PyExc_TypeError, "profiler object is not callable");
            throw PythonError{};
        }
        PyRef object = new_profiler_object(Profiler::new_from_python(host));
        check_status(PyObject_SetAttr(host, n.native_profiler, object.get()));
        Profiler& profiler = profiler_of(object.get());
        profiler.set_monitored(monitoring::attach(object.get()));
        profiler.take_over_thread(object.get());

        // Read again, through the subscript protocol (any mapping works here): the construction
        // above reads the same switch with plain dict look-ups, to decide where the records of
        // other threads go.
        PyRef config = check(PyObject_GetAttr(host, n.config));
        PyObject* enabled = PyObject_GetItem(config.get(), n.threading);
        if (enabled == nullptr) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        PyRef held = PyRef::steal(enabled);
        bool threading = false;
        try {
            threading = to_bool(held.get());
        } catch (const PythonError&) {
            PyErr_Clear();
        }
        if (!threading) Py_RETURN_NONE;
        profiler.hook_threading(object.get());
        Py_RETURN_NONE;
    });
}

PyMethodDef register_floor_profiler_def = {"_register_floor_profiler", register_floor_profiler, METH_NOARGS,
                                           "_register_floor_profiler()\n--\n\n"};
PyMethodDef register_noop_profiler_def = {"register_noop_profiler", register_noop_profiler, METH_NOARGS,
                                          "register_noop_profiler()\n--\n\n"};
PyMethodDef set_recursion_depth_def = {"_set_recursion_depth", set_recursion_depth, METH_O,
                                       "_set_recursion_depth(depth)\n--\n\n"};
PyMethodDef register_profiler_def = {
    "register_profiler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_profiler)),
    METH_FASTCALL | METH_KEYWORDS, "register_profiler(profiler)\n--\n\n"};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_quor", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Adds a function to the module and its name to __all__.
void add_function(PyObject* module, PyMethodDef* def) {
    PyRef module_name = check(PyModule_GetNameObject(module));  // new reference
    PyRef function = check(PyCFunction_NewEx(def, module, module_name.get()));
    check_status(PyObject_SetAttrString(module, def->ml_name, function.get()));
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        PyErr_Clear();
        all = check(PyList_New(0)).release();
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            throw PythonError{};
        }
    }
    PyRef held = PyRef::steal(all);
    PyRef name = check(PyUnicode_FromString(def->ml_name));
    check_status(PyList_Append(held.get(), name.get()));
}

PyObject* create_module() {
    const int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id < 0) throw PythonError{};
    if (g_module != nullptr) {
        if (interpreter_id != g_interpreter_id) {
            PyErr_SetString(PyExc_ImportError, "quor._quor does not support sub-interpreters");
            throw PythonError{};
        }
        return Py_NewRef(g_module);
    }
    if (!init_names()) throw PythonError{};
    if (g_internal_error == nullptr) {
        g_internal_error =
            check(PyErr_NewExceptionWithDoc("quor._quor.QuorInternalError",
                                            "A broken invariant inside quor's extension (a bug in quor).",
                                            PyExc_BaseException, nullptr))
                .release();
    }
    PyRef module = check(PyModule_Create(&module_def));
    add_function(module.get(), &register_noop_profiler_def);
    add_function(module.get(), &register_profiler_def);
    // For quor run and the benchmark only, so not part of the module's public functions.
    for (PyMethodDef* def : {&set_recursion_depth_def, &register_floor_profiler_def}) {
        PyRef helper = check(PyCFunction_NewEx(def, module.get(), nullptr));
        check_status(PyObject_SetAttrString(module.get(), def->ml_name, helper.get()));
    }
    // The host's view of the backends, and the benchmark's hook floors.
    add_monitoring_helpers(module.get());
    // The readers' record scanner.
    add_reader_functions(module.get());
    g_interpreter_id = interpreter_id;
    g_module = Py_NewRef(module.get());
    return module.release();
}

}  // namespace

int noop_profile(PyObject*, PyFrameObject*, int, PyObject*) {
    return 0;
}

void floor_event(PyFrameObject* frame, bool is_call) noexcept {
    // One buffer for every thread: the interpreter lock is held here. Emptied past 1 MiB.
    static ByteBuffer records;
    if (frame == nullptr) return;
    // The variables as a dict, read the interpreter's own way: up to 3.12 the frame's locals
    // dict, filled from the frame; from 3.13 the frame's own mapping is a live view of them
    // (FrameLocalsProxy), and a dict of them is made from the thread's current frame, which is
    // the one called or returned from.
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* locals = PyEval_GetFrameLocals();
#else
    PyObject* locals = PyFrame_GetLocals(frame);
#endif
    if (locals == nullptr) {
        PyErr_Clear();
        return;
    }
    Py_DECREF(locals);
    try {
        if (records.size() > (size_t{1} << 20)) records.clear();
        msgpack::write_array_header(records, 3);
        msgpack::write_bool(records, is_call);
        msgpack::write_f64(records, timestamp());
        msgpack::write_uint(records, reinterpret_cast<uintptr_t>(frame));
    } catch (...) {
        records.clear();
    }
}

int floor_profile(PyObject*, PyFrameObject* frame, int what, PyObject*) {
    if (what == PyTrace_CALL || what == PyTrace_RETURN) floor_event(frame, what == PyTrace_CALL);
    return 0;
}

PyObject* internal_error_type() noexcept {
    return g_internal_error != nullptr ? g_internal_error : PyExc_SystemError;
}

void raise_internal_error(const InternalError& error) noexcept {
    if (error.with_python_error && PyErr_Occurred()) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        PyErr_Format(internal_error_type(), "%s: %S", error.message, value != nullptr ? value : Py_None);
        PyObject *new_type, *new_value, *new_traceback;
        PyErr_Fetch(&new_type, &new_value, &new_traceback);
        PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
        if (new_value != nullptr && value != nullptr) {
            PyException_SetCause(new_value, Py_NewRef(value));
            PyException_SetContext(new_value, Py_NewRef(value));
        }
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        PyErr_Restore(new_type, new_value, new_traceback);
        return;
    }
    PyErr_SetString(internal_error_type(), error.message);
}

}  // namespace quor

extern "C" PyMODINIT_FUNC PyInit__quor(void) {
    return quor::python_entry([] { return quor::create_module(); });
}

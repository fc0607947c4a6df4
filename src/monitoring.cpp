#include "monitoring.hpp"

#include "plugins.hpp"
#include "utils.hpp"

namespace quor {

#if QUOR_HAS_MONITORING

namespace {

// Tool ids 0-2 and 5 are the debugger's, coverage's, the profilers' (cProfile takes it) and the
// optimizer's by convention; this one is free of them.
constexpr long kToolId = 3;
constexpr const char* kToolName = "quor";

// The events a profile hook hears as "call" and "return". The interpreter refuses DISABLE from
// the last two (they are not tied to one code location): they always get the listening callback.
struct Event {
    const char* name;
    bool can_disable;
};
constexpr Event kEvents[] = {{"PY_START", true},  {"PY_RESUME", true}, {"PY_RETURN", true},
                             {"PY_YIELD", true},  {"PY_THROW", false}, {"PY_UNWIND", false}};

PyObject* g_disable = nullptr;  // sys.monitoring.DISABLE, kept while registered

PyObject* listen(PyObject*, PyObject* const*, Py_ssize_t) { Py_RETURN_NONE; }

PyObject* switch_off(PyObject*, PyObject* const*, Py_ssize_t) {
    return Py_NewRef(g_disable != nullptr ? g_disable : Py_None);
}

PyMethodDef listen_def = {"noop_monitoring_callback",
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(listen)), METH_FASTCALL,
                          nullptr};
PyMethodDef switch_off_def = {"disabling_monitoring_callback",
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(switch_off)),
                              METH_FASTCALL, nullptr};

PyRef monitoring() {
    PyRef sys = check(PyImport_ImportModule("sys"));
    return check(PyObject_GetAttrString(sys.get(), "monitoring"));
}

// Registers `disabling` for the events that can be switched off and `listening` for the others
// (None to drop them), and returns the events' combined mask.
long register_callbacks(PyObject* monitoring_module, PyObject* disabling, PyObject* listening) {
    PyRef events = check(PyObject_GetAttrString(monitoring_module, "events"));
    long mask = 0;
    for (const Event& event : kEvents) {
        PyRef number = check(PyObject_GetAttrString(events.get(), event.name));
        const long bit = PyLong_AsLong(number.get());
        if (bit == -1 && PyErr_Occurred()) throw PythonError{};
        mask |= bit;
        PyRef previous = check(PyObject_CallMethod(monitoring_module, "register_callback", "lOO", kToolId,
                                                   number.get(), event.can_disable ? disabling : listening));
    }
    return mask;
}

void unregister(PyObject* monitoring_module) {
    PyRef done = check(PyObject_CallMethod(monitoring_module, "set_events", "ll", kToolId, 0L));
    register_callbacks(monitoring_module, Py_None, Py_None);
    PyRef freed = check(PyObject_CallMethod(monitoring_module, "free_tool_id", "l", kToolId));
    Py_CLEAR(g_disable);
}

PyObject* register_noop_monitoring(PyObject* module, PyObject* disable_object) {
    return python_entry([&]() -> PyObject* {
        const int disable = PyObject_IsTrue(disable_object);
        if (disable < 0) throw PythonError{};
        PyRef api = monitoring();
        PyRef used = check(PyObject_CallMethod(api.get(), "use_tool_id", "ls", kToolId, kToolName));
        try {
            if (g_disable == nullptr) g_disable = check(PyObject_GetAttrString(api.get(), "DISABLE")).release();
            PyRef listening = check(PyCFunction_NewEx(&listen_def, module, nullptr));
            PyRef disabling = disable ? check(PyCFunction_NewEx(&switch_off_def, module, nullptr))
                                      : PyRef::borrow(listening.get());
            const long mask = register_callbacks(api.get(), disabling.get(), listening.get());
            // Locations switched off by an earlier run hear again.
            PyRef restarted = check(PyObject_CallMethod(api.get(), "restart_events", nullptr));
            PyRef set = check(PyObject_CallMethod(api.get(), "set_events", "ll", kToolId, mask));
        } catch (const PythonError&) {
            PendingError failure = PendingError::fetch();
            try {
                unregister(api.get());
            } catch (const PythonError&) {
                PyErr_Clear();
            }
            failure.restore();
            throw;
        }
        Py_RETURN_NONE;
    });
}

PyObject* unregister_noop_monitoring(PyObject*, PyObject*) {
    return python_entry([&]() -> PyObject* {
        PyRef api = monitoring();
        unregister(api.get());
        Py_RETURN_NONE;
    });
}

PyMethodDef register_def = {"_register_noop_monitoring", register_noop_monitoring, METH_O,
                            "_register_noop_monitoring(disable)\n--\n\n"};
PyMethodDef unregister_def = {"_unregister_noop_monitoring", unregister_noop_monitoring, METH_NOARGS,
                              "_unregister_noop_monitoring()\n--\n\n"};

}  // namespace

void add_monitoring_helpers(PyObject* module) {
    for (PyMethodDef* def : {&register_def, &unregister_def}) {
        PyRef function = check(PyCFunction_NewEx(def, module, nullptr));
        check_status(PyObject_SetAttrString(module, def->ml_name, function.get()));
    }
}

#else

void add_monitoring_helpers(PyObject*) {}

#endif

}  // namespace quor

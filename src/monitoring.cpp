#include "monitoring.hpp"

#include "compat.hpp"
#include "plugins.hpp"
#include "profiler.hpp"
#include "utils.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quor {

namespace {

// The switch the next registration reads. QUOR_MONITORING=1 or 0 in the environment sets it at
// import; `_use_monitoring` at any time (for the tests and the benchmark).
bool g_use_monitoring = [] {
    const char* value = std::getenv("QUOR_MONITORING");
    return value != nullptr && std::strcmp(value, "1") == 0;
}();

// The QuorProfiler the profile hook runs on the calling thread (borrowed), or null.
PyObject* legacy_thread_profiler() noexcept {
    PyThreadState* thread = PyThreadState_Get();
    PyObject* object = compat::profile_object(thread);
    if (compat::profile_function(thread) != profile_callback || object == nullptr) return nullptr;
    return is_profiler_object(object) ? object : nullptr;
}

}  // namespace

#if QUOR_HAS_MONITORING

namespace {

// Tool ids 0-2 and 5 are the debugger's, coverage's, the profilers' (cProfile takes it) and the
// optimizer's by convention; this one is free of them.
constexpr long kToolId = 3;
constexpr const char* kToolName = "quor";

PyObject* g_disable = nullptr;  // sys.monitoring.DISABLE, a singleton kept once read

PyRef monitoring_api() {
    PyRef sys = check(PyImport_ImportModule("sys"));
    return check(PyObject_GetAttrString(sys.get(), "monitoring"));
}

PyObject* disable_object(PyObject* api) {
    if (g_disable == nullptr) g_disable = check(PyObject_GetAttrString(api, "DISABLE")).release();
    return g_disable;
}

// ---------------------------------------------------------------------------------------------
// Which profiler each thread records for

// A profiler recording through the monitoring API, from its registration to its stop. The
// generation tells it from a later profiler at the same address.
struct Attached {
    PyObject* object;  // owned
    uint64_t generation;
};
std::vector<Attached> g_attached;  // changed and read with the interpreter lock held
uint64_t g_next_generation = 1;
// A location switched off stays off for every later user of the tool id until restart_events:
// set when one was, so that a profiler whose filters may differ makes them all heard again.
bool g_switched_off_some = false;
bool g_tool_held = false;
bool g_said_tool_taken = false;

// The calling thread's profiler. A raw pointer: it is looked up in g_attached before use, so a
// thread that ends, or a profiler that stops, leaves nothing to release.
struct Slot {
    PyObject* object = nullptr;
    uint64_t generation = 0;
};
thread_local Slot t_slot;

PyObject* attached_for_thread() noexcept {
    if (t_slot.object == nullptr) return nullptr;
    for (const Attached& entry : g_attached) {
        if (entry.generation == t_slot.generation) return entry.object;
    }
    t_slot = Slot{};  // its profiler stopped
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The event callbacks

// The interpreter calls them with (code, offset) for PY_START and PY_RESUME, (code, offset,
// value) for PY_RETURN and PY_YIELD, (code, offset, exception) for PY_THROW and PY_UNWIND.
// Only locations can be switched off: PY_THROW and PY_UNWIND are not tied to one, and the
// interpreter refuses DISABLE from them.
enum class Kind : uint8_t {
    start,   // PY_START, PY_RESUME: "call"
    throw_,  // PY_THROW: "call", on the generator that an exception was thrown into
    value,   // PY_RETURN, PY_YIELD: "return" with the value
    unwind,  // PY_UNWIND: "return" of a frame left by an exception, with no value (as the hook)
};

template <Kind kind>
PyObject* on_event(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* self = attached_for_thread();
    if (self == nullptr || nargs < 2) Py_RETURN_NONE;
    Profiler* profiler = profiler_or_null(self);
    if (profiler == nullptr) Py_RETURN_NONE;
    if (profiler->forked()) profiler->after_fork();
    if (!profiler->recording()) Py_RETURN_NONE;
    if (profiler->rejects(reinterpret_cast<PyCodeObject*>(args[0]))) {
        // Switched off only when every profiler attached now sees the same verdict: the one.
        constexpr bool locatable = kind == Kind::start || kind == Kind::value;
        if (!locatable || g_attached.size() != 1) Py_RETURN_NONE;
        g_switched_off_some = true;
        return Py_NewRef(g_disable);
    }
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (frame == nullptr) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    constexpr bool is_call = kind == Kind::start || kind == Kind::throw_;
    PyObject* arg = kind == Kind::value && nargs >= 3 ? args[2] : (kind == Kind::unwind ? nullptr : Py_None);
    // Held for the event: the handler runs Python code, which may stop the profiler and drop
    // every other reference to it.
    PyRef keep_alive = PyRef::borrow(self);
    profiler->profile(frame, arg, is_call);
    // The program's own interrupt, kept during host code, is raised here (see profile_callback).
    return raise_kept_interrupt() ? nullptr : Py_NewRef(Py_None);
}

template <Kind kind>
constexpr PyCFunction callback_of() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(on_event<kind>));
}

PyMethodDef start_def = {"quor_monitoring_start", callback_of<Kind::start>(), METH_FASTCALL, nullptr};
PyMethodDef throw_def = {"quor_monitoring_throw", callback_of<Kind::throw_>(), METH_FASTCALL, nullptr};
PyMethodDef value_def = {"quor_monitoring_return", callback_of<Kind::value>(), METH_FASTCALL, nullptr};
PyMethodDef unwind_def = {"quor_monitoring_unwind", callback_of<Kind::unwind>(), METH_FASTCALL, nullptr};

// The events a profile hook hears as "call" and "return", and the callback of each.
struct EventCallback {
    const char* name;
    PyMethodDef* recording;
    bool can_disable;
};
constexpr EventCallback kEvents[] = {
    {"PY_START", &start_def, true},   {"PY_RESUME", &start_def, true},   {"PY_RETURN", &value_def, true},
    {"PY_YIELD", &value_def, true},   {"PY_THROW", &throw_def, false},   {"PY_UNWIND", &unwind_def, false},
};

// Registers for each event the callback `pick` gives (None drops it) and returns the events'
// combined mask.
template <typename Pick>
long register_callbacks(PyObject* api, Pick&& pick) {
    PyRef events = check(PyObject_GetAttrString(api, "events"));
    long mask = 0;
    for (const EventCallback& event : kEvents) {
        PyRef number = check(PyObject_GetAttrString(events.get(), event.name));
        const long bit = PyLong_AsLong(number.get());
        if (bit == -1 && PyErr_Occurred()) throw PythonError{};
        mask |= bit;
        PyRef callback = pick(event);
        PyRef previous = check(PyObject_CallMethod(api, "register_callback", "lOO", kToolId, number.get(),
                                                   callback.get()));
    }
    return mask;
}

void release_tool(PyObject* api) {
    PyRef done = check(PyObject_CallMethod(api, "set_events", "ll", kToolId, 0L));
    register_callbacks(api, [](const EventCallback&) { return PyRef::borrow(Py_None); });
    PyRef freed = check(PyObject_CallMethod(api, "free_tool_id", "l", kToolId));
}

// Undoes a half-done registration, keeping the error that stopped it.
void release_after_failure(PyObject* api) noexcept {
    PendingError failure = PendingError::fetch();
    try {
        release_tool(api);
    } catch (const PythonError&) {
        PyErr_Clear();
    }
    failure.restore();
}

void restart_if_switched_off(PyObject* api) {
    if (!g_switched_off_some) return;
    PyRef restarted = check(PyObject_CallMethod(api, "restart_events", nullptr));
    g_switched_off_some = false;
}

void say_tool_taken(PyObject* api) {
    if (std::exchange(g_said_tool_taken, true)) return;
    PyRef holder = check(PyObject_CallMethod(api, "get_tool", "l", kToolId));
    PyRef logging = check(PyImport_ImportModule("logging"));
    PyRef logger = check(PyObject_CallMethod(logging.get(), "getLogger", "s", "quor"));
    PyRef result = check(PyObject_CallMethod(
        logger.get(), "warning", "sO",
        "quor: the monitoring tool id is held by %r: quor records through the profile hook instead, "
        "which costs more for code it does not record (said once)",
        holder.get()));
}

// Takes the tool id and starts the events; false when another tool holds the id.
bool take_tool(PyObject* api) {
    PyObject* used = PyObject_CallMethod(api, "use_tool_id", "ls", kToolId, kToolName);
    if (used == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw PythonError{};
        PyErr_Clear();
        say_tool_taken(api);
        return false;
    }
    Py_DECREF(used);
    try {
        disable_object(api);
        const long mask = register_callbacks(
            api, [](const EventCallback& event) { return check(PyCFunction_NewEx(event.recording, nullptr, nullptr)); });
        restart_if_switched_off(api);
        PyRef set = check(PyObject_CallMethod(api, "set_events", "ll", kToolId, mask));
    } catch (const PythonError&) {
        release_after_failure(api);
        throw;
    }
    g_tool_held = true;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The benchmark's hook floors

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

PyObject* register_noop_monitoring(PyObject* module, PyObject* disable_switch) {
    return python_entry([&]() -> PyObject* {
        const int disable = PyObject_IsTrue(disable_switch);
        if (disable < 0) throw PythonError{};
        PyRef api = monitoring_api();
        PyRef used = check(PyObject_CallMethod(api.get(), "use_tool_id", "ls", kToolId, kToolName));
        try {
            disable_object(api.get());
            PyRef listening = check(PyCFunction_NewEx(&listen_def, module, nullptr));
            PyRef disabling = disable ? check(PyCFunction_NewEx(&switch_off_def, module, nullptr))
                                      : PyRef::borrow(listening.get());
            const long mask = register_callbacks(api.get(), [&](const EventCallback& event) {
                return PyRef::borrow(event.can_disable ? disabling.get() : listening.get());
            });
            // Locations switched off by an earlier run hear again.
            PyRef restarted = check(PyObject_CallMethod(api.get(), "restart_events", nullptr));
            PyRef set = check(PyObject_CallMethod(api.get(), "set_events", "ll", kToolId, mask));
        } catch (const PythonError&) {
            release_after_failure(api.get());
            throw;
        }
        Py_RETURN_NONE;
    });
}

PyObject* unregister_noop_monitoring(PyObject*, PyObject*) {
    return python_entry([&]() -> PyObject* {
        PyRef api = monitoring_api();
        release_tool(api.get());
        Py_RETURN_NONE;
    });
}

PyMethodDef register_noop_def = {"_register_noop_monitoring", register_noop_monitoring, METH_O,
                                 "_register_noop_monitoring(disable)\n--\n\n"};
PyMethodDef unregister_noop_def = {"_unregister_noop_monitoring", unregister_noop_monitoring, METH_NOARGS,
                                   "_unregister_noop_monitoring()\n--\n\n"};

}  // namespace

namespace monitoring {

bool attach(PyObject* self) {
    if (!g_use_monitoring) return false;
    // A thread is recorded by one backend at a time: under a quor trace that runs the profile
    // hook here, a new one does too (and takes the thread over, as it does there).
    if (PyObject* legacy = legacy_thread_profiler()) {
        Profiler* profiler = profiler_or_null(legacy);
        if (profiler != nullptr && !profiler->stopped()) return false;
    }
    PyRef api = monitoring_api();
    if (g_attached.empty()) {
        if (!g_tool_held && !take_tool(api.get())) return false;
    } else {
        // The locations the one attached profiler switched off may matter to this one.
        restart_if_switched_off(api.get());
    }
    g_attached.reserve(g_attached.size() + 1);
    g_attached.push_back(Attached{Py_NewRef(self), g_next_generation++});
    return true;
}

void detach(PyObject* self) {
    PyRef released;
    for (auto entry = g_attached.begin(); entry != g_attached.end(); ++entry) {
        if (entry->object != self) continue;
        released = PyRef::steal(entry->object);
        g_attached.erase(entry);
        break;
    }
    if (!released || !g_attached.empty() || !g_tool_held) return;
    g_tool_held = false;
    PyRef api = monitoring_api();
    release_tool(api.get());
}

PyObject* thread_profiler() noexcept { return attached_for_thread(); }

void set_thread_profiler(PyObject* object) noexcept {
    t_slot = Slot{};
    if (object == nullptr) return;
    for (const Attached& entry : g_attached) {
        if (entry.object == object) t_slot = Slot{entry.object, entry.generation};
    }
}

}  // namespace monitoring

#else

namespace monitoring {

bool attach(PyObject*) { return false; }
void detach(PyObject*) {}
PyObject* thread_profiler() noexcept { return nullptr; }
void set_thread_profiler(PyObject*) noexcept {}

}  // namespace monitoring

#endif

namespace {

PyObject* get_thread_profiler(PyObject*, PyObject*) {
    PyObject* object = monitoring::thread_profiler();
    if (object == nullptr) object = legacy_thread_profiler();
    return Py_NewRef(object != nullptr ? object : Py_None);
}

PyObject* hand_thread_to(PyObject*, PyObject* object) {
    return python_entry([&]() -> PyObject* {
        if (object != Py_None && !is_profiler_object(object)) {
            PyErr_SetString(PyExc_TypeError, "a QuorProfiler or None");
            throw PythonError{};
        }
        monitoring::set_thread_profiler(object != Py_None ? object : nullptr);
        Py_RETURN_NONE;
    });
}

PyObject* monitoring_backend(PyObject*, PyObject*) {
    return PyBool_FromLong(QUOR_HAS_MONITORING && g_use_monitoring);
}

PyObject* use_monitoring(PyObject*, PyObject* on) {
    const int value = PyObject_IsTrue(on);
    if (value < 0) return nullptr;
    g_use_monitoring = value != 0;
    Py_RETURN_NONE;
}

PyMethodDef thread_profiler_def = {"_thread_profiler", get_thread_profiler, METH_NOARGS,
                                   "_thread_profiler()\n--\n\n"};
PyMethodDef set_thread_profiler_def = {"_set_thread_profiler", hand_thread_to, METH_O,
                                       "_set_thread_profiler(profiler)\n--\n\n"};
PyMethodDef monitoring_backend_def = {"_monitoring_backend", monitoring_backend, METH_NOARGS,
                                      "_monitoring_backend()\n--\n\n"};
PyMethodDef use_monitoring_def = {"_use_monitoring", use_monitoring, METH_O, "_use_monitoring(on)\n--\n\n"};

}  // namespace

void add_monitoring_helpers(PyObject* module) {
    std::vector<PyMethodDef*> defs = {&thread_profiler_def, &set_thread_profiler_def, &monitoring_backend_def,
                                      &use_monitoring_def};
#if QUOR_HAS_MONITORING
    defs.push_back(&register_noop_def);
    defs.push_back(&unregister_noop_def);
#endif
    for (PyMethodDef* def : defs) {
        PyRef function = check(PyCFunction_NewEx(def, module, nullptr));
        check_status(PyObject_SetAttrString(module, def->ml_name, function.get()));
    }
}

}  // namespace quor

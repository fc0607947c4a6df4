#include "monitoring.hpp"

#include "compat.hpp"
#include "module.hpp"
#include "plugins.hpp"
#include "profiler.hpp"
#include "utils.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quor {

namespace {

// The switch the next registration reads: on unless QUOR_MONITORING=0 is in the environment at
// import (the profile hook then serves on every interpreter); `_use_monitoring` sets it at any
// time (for the tests).
bool g_use_monitoring = [] {
    const char* value = std::getenv("QUOR_MONITORING");
    return value == nullptr || std::strcmp(value, "0") != 0;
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
// optimizer's by convention, and Hypothesis takes 3 to explain failing examples; this one is free
// of them.
constexpr long kToolId = 4;
constexpr const char* kToolName = "quor";

PyObject* g_disable = nullptr;  // sys.monitoring.DISABLE, a singleton kept once read

// The API is reached through interned names: a name made afresh for each look-up would stay in
// the interpreter's attribute cache until evicted, which looks like memory growing per
// registration.
PyRef interned(const char* text) {
    return check(PyUnicode_InternFromString(text));
}

PyRef attribute(PyObject* object, const char* name) {
    return check(PyObject_GetAttr(object, interned(name).get()));
}

template <typename... Objects>
PyRef call(PyObject* object, const char* method, Objects... arguments) {
    return check(PyObject_CallMethodObjArgs(object, interned(method).get(), arguments..., nullptr));
}

PyRef tool_id() {
    return check(PyLong_FromLong(kToolId));
}

PyRef monitoring_api() {
    PyObject* api = PySys_GetObject("monitoring");  // borrowed
    if (api == nullptr) internal_error("sys.monitoring exists from 3.12 on");
    return PyRef::borrow(api);
}

PyObject* disable_object(PyObject* api) {
    if (g_disable == nullptr) g_disable = attribute(api, "DISABLE").release();
    return g_disable;
}

// ---------------------------------------------------------------------------------------------
// Which profiler each thread records for

// A profiler recording through the monitoring API: from its registration until it stops, or
// until no thread records for it any more (as the profile hook it replaces is held by the threads
// it is installed on). The generation tells it from a later profiler at the same address.
struct Attached {
    PyObject* object;  // owned
    uint64_t generation;
    size_t threads;   // thread slots that name it
    std::string key;  // Profiler::verdict_key
};
std::vector<Attached> g_attached;  // changed and read with the interpreter lock held
uint64_t g_next_generation = 1;
// Whether every attached profiler rejects the same code, so that one may switch a location off
// for all of them.
bool g_agree = true;
// A location switched off stays off for every later user of the tool id until restart_events:
// the verdict key of the profilers that switched locations off since the last restart, so that
// one whose verdicts may differ makes them all heard again.
std::optional<std::string> g_switched_off_for;
bool g_tool_held = false;
bool g_said_tool_taken = false;

// The slots of threads that ended, given back at the next change with the interpreter lock held.
// Allocated once and never freed: threads may end during the process's static destruction.
std::mutex* g_exited_mutex = new std::mutex;
std::vector<uint64_t>* g_exited_slots = new std::vector<uint64_t>;

// The calling thread's profiler. A raw pointer: it is looked up in g_attached before use.
struct Slot {
    PyObject* object = nullptr;
    uint64_t generation = 0;
};
thread_local Slot t_slot;

// Gives the thread's slot back when the thread ends (constructed when a slot is first set).
struct SlotExitNotice {
    ~SlotExitNotice() {
        if (t_slot.object == nullptr) return;
        std::lock_guard<std::mutex> guard(*g_exited_mutex);
        try {
            g_exited_slots->push_back(t_slot.generation);
        } catch (...) {  // memory ran out: the profiler stays attached until it stops
        }
    }
};
thread_local SlotExitNotice t_exit_notice;

Attached* find_attached(uint64_t generation) noexcept {
    for (Attached& entry : g_attached) {
        if (entry.generation == generation) return &entry;
    }
    return nullptr;
}

PyObject* attached_for_thread() noexcept {
    if (t_slot.object == nullptr) return nullptr;
    for (const Attached& entry : g_attached) {
        if (entry.generation == t_slot.generation) return entry.object;
    }
    t_slot = Slot{};  // its profiler stopped
    return nullptr;
}

void update_agreement() noexcept {
    g_agree = true;
    for (const Attached& entry : g_attached) g_agree = g_agree && entry.key == g_attached.front().key;
}

void release_tool(PyObject* api);

// Drops an entry (its reference released last, as that may run Python code); the last one gives
// the tool id back.
void remove_attached(uint64_t generation) {
    PyRef released;
    for (auto entry = g_attached.begin(); entry != g_attached.end(); ++entry) {
        if (entry->generation != generation) continue;
        released = PyRef::steal(entry->object);
        g_attached.erase(entry);
        break;
    }
    update_agreement();
    if (!released || !g_attached.empty() || !g_tool_held) return;
    g_tool_held = false;
    PyRef api = monitoring_api();
    release_tool(api.get());
}

void release_slot(uint64_t generation) {
    Attached* entry = find_attached(generation);
    if (entry == nullptr) return;
    if (entry->threads > 0) --entry->threads;
    if (entry->threads == 0) remove_attached(generation);
}

void release_exited_slots() {
    std::vector<uint64_t> exited;
    {
        std::lock_guard<std::mutex> guard(*g_exited_mutex);
        if (g_exited_slots->empty()) return;
        exited.swap(*g_exited_slots);
    }
    for (uint64_t generation : exited) release_slot(generation);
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
    unwind,  // PY_UNWIND: "return" of a frame left by an exception, with no value, and the exception
};

template <Kind kind>
PyObject* on_event(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* self = attached_for_thread();
    if (self == nullptr || nargs < 2) Py_RETURN_NONE;
    if (PyFrameObject* noted = take_interrupted_return()) {
        if (kind == Kind::unwind && PyEval_GetFrame() == noted) Py_RETURN_NONE;
    }
    Profiler* profiler = profiler_or_null(self);
    if (profiler == nullptr) Py_RETURN_NONE;
    if (profiler->forked()) profiler->after_fork();
    if (!profiler->recording()) Py_RETURN_NONE;
    // The code's facts, settled here once for the handler too.
    PyCodeObject* const code = reinterpret_cast<PyCodeObject*>(args[0]);
    const std::optional<Profiler::CodeFacts> facts = profiler->settle(code);
    if (facts && facts->rejected()) {
        // Switched off only when every profiler attached now gives the same verdict.
        constexpr bool locatable = kind == Kind::start || kind == Kind::value;
        if (!locatable || !g_agree) Py_RETURN_NONE;
        if (!g_switched_off_for) {
            try {
                g_switched_off_for = g_attached.front().key;
            } catch (const std::bad_alloc&) {
                Py_RETURN_NONE;
            }
        }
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
    PyObject* exception = kind == Kind::unwind && nargs >= 3 ? args[2] : nullptr;  // borrowed for the event
    const Profiler::SettledFacts settled{code, facts ? *facts : Profiler::CodeFacts{}};
    profiler->profile(frame, arg, is_call, exception, facts ? &settled : nullptr);
    // The program's own interrupt, kept during host code, is raised here (see profile_callback).
    if (!raise_kept_interrupt()) Py_RETURN_NONE;
    if constexpr (kind == Kind::value) note_interrupted_return(frame);
    return nullptr;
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
    PyRef events = attribute(api, "events");
    PyRef tool = tool_id();
    long mask = 0;
    for (const EventCallback& event : kEvents) {
        PyRef number = attribute(events.get(), event.name);
        const long bit = PyLong_AsLong(number.get());
        if (bit == -1 && PyErr_Occurred()) throw PythonError{};
        mask |= bit;
        PyRef callback = pick(event);
        PyRef previous = call(api, "register_callback", tool.get(), number.get(), callback.get());
    }
    return mask;
}

void release_tool(PyObject* api) {
    PyRef tool = tool_id();
    PyRef none = check(PyLong_FromLong(0));
    PyRef done = call(api, "set_events", tool.get(), none.get());
    register_callbacks(api, [](const EventCallback&) { return PyRef::borrow(Py_None); });
    PyRef freed = call(api, "free_tool_id", tool.get());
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

// Before a profiler with verdict key `key` hears events (null: any).
void restart_if_switched_off(PyObject* api, const std::string* key) {
    if (!g_switched_off_for || (key != nullptr && *g_switched_off_for == *key)) return;
    PyRef restarted = call(api, "restart_events");
    g_switched_off_for.reset();
}

void say_tool_taken(PyObject* api) {
    if (std::exchange(g_said_tool_taken, true)) return;
    PyRef tool = tool_id();
    PyRef holder = call(api, "get_tool", tool.get());
    PyRef logging = check(PyImport_ImportModule("logging"));
    PyRef logger = check(PyObject_CallMethod(logging.get(), "getLogger", "s", "quor"));
    PyRef result = check(PyObject_CallMethod(
        logger.get(), "warning", "sO",
        "quor: the monitoring tool id is held by %r: quor records through the profile hook instead, "
        "which costs more for code it does not record (said once)",
        holder.get()));
}

// Takes the tool id and starts the events; false when another tool holds the id.
bool take_tool(PyObject* api, const std::string& key) {
    PyRef tool = tool_id();
    PyRef name = check(PyUnicode_FromString(kToolName));
    PyObject* used = PyObject_CallMethodObjArgs(api, interned("use_tool_id").get(), tool.get(), name.get(), nullptr);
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
        restart_if_switched_off(api, &key);
        PyRef events = check(PyLong_FromLong(mask));
        PyRef set = call(api, "set_events", tool.get(), events.get());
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

// The kept event's floor (see floor_event): the frame is the thread's current one.
PyObject* floor_call(PyObject*, PyObject* const*, Py_ssize_t) {
    floor_event(PyEval_GetFrame(), true);
    Py_RETURN_NONE;
}

PyObject* floor_return(PyObject*, PyObject* const*, Py_ssize_t) {
    floor_event(PyEval_GetFrame(), false);
    Py_RETURN_NONE;
}

PyMethodDef floor_call_def = {"floor_call_callback",
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(floor_call)),
                              METH_FASTCALL, nullptr};
PyMethodDef floor_return_def = {"floor_return_callback",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(floor_return)),
                                METH_FASTCALL, nullptr};

// Takes the tool id with `pick`'s callbacks on every event quor hears, switching back on the
// locations an earlier run switched off.
template <typename Pick>
void use_bench_callbacks(PyObject* api, Pick&& pick) {
    PyRef tool = tool_id();
    PyRef name = check(PyUnicode_FromString(kToolName));
    PyRef used = call(api, "use_tool_id", tool.get(), name.get());
    try {
        disable_object(api);
        const long mask = register_callbacks(api, pick);
        restart_if_switched_off(api, nullptr);
        PyRef restarted = call(api, "restart_events");
        PyRef events = check(PyLong_FromLong(mask));
        PyRef set = call(api, "set_events", tool.get(), events.get());
    } catch (const PythonError&) {
        release_after_failure(api);
        throw;
    }
}

PyObject* register_floor_monitoring(PyObject* module, PyObject*) {
    return python_entry([&]() -> PyObject* {
        PyRef api = monitoring_api();
        PyRef calling = check(PyCFunction_NewEx(&floor_call_def, module, nullptr));
        PyRef returning = check(PyCFunction_NewEx(&floor_return_def, module, nullptr));
        use_bench_callbacks(api.get(), [&](const EventCallback& event) {
            const bool is_call = event.recording == &start_def || event.recording == &throw_def;
            return PyRef::borrow(is_call ? calling.get() : returning.get());
        });
        Py_RETURN_NONE;
    });
}

PyObject* register_noop_monitoring(PyObject* module, PyObject* disable_switch) {
    return python_entry([&]() -> PyObject* {
        const int disable = PyObject_IsTrue(disable_switch);
        if (disable < 0) throw PythonError{};
        PyRef api = monitoring_api();
        PyRef listening = check(PyCFunction_NewEx(&listen_def, module, nullptr));
        PyRef disabling = disable ? check(PyCFunction_NewEx(&switch_off_def, module, nullptr))
                                  : PyRef::borrow(listening.get());
        use_bench_callbacks(api.get(), [&](const EventCallback& event) {
            return PyRef::borrow(event.can_disable ? disabling.get() : listening.get());
        });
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
PyMethodDef register_floor_def = {"_register_floor_monitoring", register_floor_monitoring, METH_NOARGS,
                                  "_register_floor_monitoring()\n--\n\n"};
PyMethodDef unregister_noop_def = {"_unregister_noop_monitoring", unregister_noop_monitoring, METH_NOARGS,
                                   "_unregister_noop_monitoring()\n--\n\n"};

}  // namespace

namespace {

// Attaches a profiler that is not attached now; false when another tool holds the tool id.
bool attach_new(PyObject* self, Profiler& profiler) {
    std::string key = profiler.verdict_key();
    PyRef api = monitoring_api();
    if (!g_tool_held) {
        if (!take_tool(api.get(), key)) return false;
    } else {
        restart_if_switched_off(api.get(), &key);
    }
    g_attached.reserve(g_attached.size() + 1);
    g_attached.push_back(Attached{Py_NewRef(self), g_next_generation++, 0, std::move(key)});
    update_agreement();
    return true;
}

Attached* attached_entry(PyObject* self) noexcept {
    for (Attached& entry : g_attached) {
        if (entry.object == self) return &entry;
    }
    return nullptr;
}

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
    release_exited_slots();
    return attach_new(self, profiler_of(self));
}

void detach(PyObject* self) {
    release_exited_slots();
    if (Attached* entry = attached_entry(self)) remove_attached(entry->generation);
}

PyObject* thread_profiler() noexcept { return attached_for_thread(); }

void set_thread_profiler(PyObject* object) {
    release_exited_slots();
    const Slot previous = t_slot;
    Slot next;
    if (object != nullptr) {
        Attached* entry = attached_entry(object);
        // A profiler that no thread recorded for any more comes back (a thread its threading
        // hook started, the next step of a recording in steps).
        Profiler* profiler = entry == nullptr && is_profiler_object(object) ? profiler_or_null(object) : nullptr;
        if (profiler != nullptr && profiler->monitored() && !profiler->stopped() && attach_new(object, *profiler)) {
            entry = &g_attached.back();
        }
        if (entry != nullptr) {
            ++entry->threads;
            next = Slot{entry->object, entry->generation};
        }
    }
    if (next.object != nullptr) (void)&t_exit_notice;  // constructs it
    t_slot = next;
    // Given back after the new slot is counted, so that handing a thread from a profiler to the
    // same one never lets the tool id go.
    if (previous.object != nullptr) release_slot(previous.generation);
}

}  // namespace monitoring

#else

namespace monitoring {

bool attach(PyObject*) { return false; }
void detach(PyObject*) {}
PyObject* thread_profiler() noexcept { return nullptr; }
void set_thread_profiler(PyObject*) {}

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
    defs.push_back(&register_floor_def);
    defs.push_back(&unregister_noop_def);
#endif
    for (PyMethodDef* def : defs) {
        PyRef function = check(PyCFunction_NewEx(def, module, nullptr));
        check_status(PyObject_SetAttrString(module, def->ml_name, function.get()));
    }
}

}  // namespace quor

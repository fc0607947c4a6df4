// The monitoring backend (3.12+): the profiler hears calls and returns through the interpreter's
// monitoring API under a tool id of its own instead of a profile function, and switches off, for
// good, the events of code locations the filters reject. A profile function installed on any
// thread makes the interpreter deliver its profiling events for all code of every thread, so the
// profiler active on each thread is kept in a slot of our own, not in the thread's profile hook.
//
// Also the monitoring API's hook floors for the benchmark: a tool that hears the same call and
// return events and does nothing with them, either listening on (what any monitoring profiler pays
// per event) or switching each code location off at its first event (what rejected code costs
// once seen), and one that keeps every event as cheaply as any profiler can (floor_event).
#pragma once

#include "pyref.hpp"

namespace quor {

// Adds to the module, on every interpreter: `_thread_profiler()` (the QuorProfiler recording the
// calling thread, whichever backend it uses, or None), `_set_thread_profiler(profiler)` (hands the
// calling thread to a profiler recording through the monitoring API, or to none),
// `_monitoring_backend()` and `_use_monitoring(on)` (the switch the next registration reads);
// with the monitoring API, `_register_noop_monitoring(disable)`, `_register_floor_monitoring()` and
// `_unregister_noop_monitoring()` (which releases either).
void add_monitoring_helpers(PyObject* module);

namespace monitoring {

// Called by the registration with the new QuorProfiler: true when it records through the
// monitoring API, which then delivers its events (the tool id taken, the callbacks registered);
// false when it uses the profile hook: the switch is off, the interpreter has no monitoring API,
// another tool holds the tool id (said once on the "quor" logger) or a quor profiler recording
// through the profile hook has this thread.
bool attach(PyObject* self);
// The profiler stopped for good: no thread hears for it any more; the last one gives the tool
// id back.
void detach(PyObject* self);

// The QuorProfiler recording this thread through the monitoring API (borrowed), or null.
PyObject* thread_profiler() noexcept;
// Hands the calling thread to `object` (a QuorProfiler recording through the monitoring API and
// not stopped; anything else, or null, leaves the thread to none). A profiler no thread records
// for any more lets go of the tool id when it is the last. Throws PythonError when the monitoring
// API refuses.
void set_thread_profiler(PyObject* object);

}  // namespace monitoring

}  // namespace quor

// The program's garbage collector held back while quor writes an event's values.
//
// Writing a value allocates (the converter's Python code, a text made for a value), and an
// allocation that crosses the collector's threshold runs a collection there and then on 3.11
// (from 3.12 it runs at the next check point of the eval loop, which the converter's Python code
// reaches). A collection inside the profiler's callback runs the program's finalizers (`__del__`,
// weakref callbacks) where their calls are not recorded, and makes that event slow. Held back, a
// collection that became due runs at the program's next allocation, outside the callback.
#pragma once

#include <Python.h>

extern "C" {
// src/collector_schedule.c: a collection the interpreter scheduled for its eval loop's next check
// point (3.12+), taken back (true when there was one) and given again.
int quor_take_scheduled_collection(PyThreadState* thread);
void quor_schedule_collection(PyThreadState* thread);
}

namespace quor {

// Switches the collector off for its lifetime and back to what it was afterwards, on every path.
// Only while the interpreter runs a single thread: the converter's Python code may hand the
// interpreter lock to another thread, which would then see the collector off (gc.isenabled()) and
// whose own gc.disable() meanwhile would be undone here; with other threads about, the collector
// is left alone.
// From 3.12 a collection already scheduled when the pause begins would run at the first check
// point of the converter's Python code: it is taken back for the pause and scheduled again after.
class CollectorPause {
public:
    CollectorPause() noexcept {
        PyThreadState* thread = PyThreadState_Get();
        PyThreadState* first = PyInterpreterState_ThreadHead(thread->interp);
        if (first == nullptr || PyThreadState_Next(first) != nullptr) return;
        thread_ = thread;
        was_enabled_ = PyGC_Disable() != 0;
#if PY_VERSION_HEX >= 0x030C0000
        was_scheduled_ = quor_take_scheduled_collection(thread) != 0;
#endif
    }
    ~CollectorPause() {
        if (was_scheduled_) quor_schedule_collection(thread_);
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    PyThreadState* thread_ = nullptr;
    bool was_enabled_ = false;
    bool was_scheduled_ = false;
};

}  // namespace quor

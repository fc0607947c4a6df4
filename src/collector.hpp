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

namespace quor {

// Switches the collector off for its lifetime and back to what it was afterwards, on every path.
// Only while the interpreter runs a single thread: the converter's Python code may hand the
// interpreter lock to another thread, which would then see the collector off (gc.isenabled()) and
// whose own gc.disable() meanwhile would be undone here; with other threads about, the collector
// is left alone.
class CollectorPause {
public:
    CollectorPause() noexcept {
        PyInterpreterState* interpreter = PyInterpreterState_Get();
        PyThreadState* first = PyInterpreterState_ThreadHead(interpreter);
        if (first != nullptr && PyThreadState_Next(first) == nullptr) was_enabled_ = PyGC_Disable() != 0;
    }
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_ = false;
};

}  // namespace quor

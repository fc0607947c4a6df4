// The program's garbage collector held back while quor writes an event's values.
//
// Writing a value allocates (the converter's Python code, a text made for a value), and an
// allocation that crosses the collector's threshold runs a collection there and then on 3.11
// (from 3.12 it runs at the next check point of the eval loop, which the converter's Python code
// reaches). A collection inside the profiler's callback runs the program's finalizers (`__del__`,
// weakref callbacks) where their calls are not recorded, and makes that event slow. Held back, a
// collection that became due runs at the program's next allocation, outside the callback.
#pragma once

#include "collector_state.h"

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
    CollectorPause() noexcept : paused_(quor_pause_collector(&thread_)) {}
    ~CollectorPause() {
        if (paused_ != 0) quor_resume_collector(thread_, paused_);
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    PyThreadState* thread_ = nullptr;
    int paused_ = 0;
};

}  // namespace quor

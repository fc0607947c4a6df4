/* The program's garbage collector switched off around an event's dumps and back on after, read
 * and written in the interpreter's own state: the thread list, the collector's switch and, from
 * 3.12, the collection scheduled for the eval loop's next check point (where an allocation that
 * crosses the threshold schedules one rather than collecting there and then). In C: 3.12 keeps
 * that flag behind C11 atomics, which its internal headers spell for C only. One call each way,
 * as the pause brackets every kept event. */
#define PY_SSIZE_T_CLEAN
#define Py_BUILD_CORE /* this file reads the thread list and the collector's state */
#include <Python.h>
#include <internal/pycore_ceval.h>
#include <internal/pycore_interp.h>

#include "collector_state.h"

int quor_pause_collector(PyThreadState** thread_out) {
    PyThreadState* thread = PyThreadState_Get();
    *thread_out = thread;
    /* Only while the interpreter runs this thread alone (see collector.hpp). */
    if (thread == NULL || thread->prev != NULL || thread->next != NULL) return 0;
    struct _gc_runtime_state* gc = &thread->interp->gc;
    int paused = 0;
    if (gc->enabled) {
        gc->enabled = 0;
        paused |= QUOR_COLLECTOR_WAS_ENABLED;
    }
#if PY_VERSION_HEX >= 0x030D0000
    if (_Py_eval_breaker_bit_is_set(thread, _PY_GC_SCHEDULED_BIT)) {
        _Py_unset_eval_breaker_bit(thread, _PY_GC_SCHEDULED_BIT);
        paused |= QUOR_COLLECTION_WAS_SCHEDULED;
    }
#elif PY_VERSION_HEX >= 0x030C0000
    struct _ceval_state* ceval = &thread->interp->ceval;
    if (_Py_atomic_load_relaxed(&ceval->gc_scheduled)) {
        _Py_atomic_store_relaxed(&ceval->gc_scheduled, 0);
        paused |= QUOR_COLLECTION_WAS_SCHEDULED;
    }
#endif
    return paused;
}

void quor_resume_collector(PyThreadState* thread, int paused) {
    if (paused & QUOR_COLLECTION_WAS_SCHEDULED) {
#if PY_VERSION_HEX >= 0x030D0000
        _Py_set_eval_breaker_bit(thread, _PY_GC_SCHEDULED_BIT);
#elif PY_VERSION_HEX >= 0x030C0000
        struct _ceval_state* ceval = &thread->interp->ceval;
        _Py_atomic_store_relaxed(&ceval->gc_scheduled, 1);
        _Py_atomic_store_relaxed(&ceval->eval_breaker, 1);
#endif
    }
    if (paused & QUOR_COLLECTOR_WAS_ENABLED) thread->interp->gc.enabled = 1;
}

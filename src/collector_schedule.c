/* Whether the interpreter has scheduled a garbage collection for the next check point of its
 * eval loop (3.12 and later, where an allocation that crosses the threshold schedules one rather
 * than collecting there and then), and taking it back or giving it again. In C: 3.12 keeps the flag
 * in its interpreter state behind C11 atomics, which its internal headers spell for C only. */
#define PY_SSIZE_T_CLEAN
#define Py_BUILD_CORE /* this file reads nothing but the flag, through the internal headers */
#include <Python.h>
#include <internal/pycore_ceval.h>
#include <internal/pycore_interp.h>

int quor_take_scheduled_collection(PyThreadState* thread) {
#if PY_VERSION_HEX >= 0x030D0000
    if (!_Py_eval_breaker_bit_is_set(thread, _PY_GC_SCHEDULED_BIT)) return 0;
    _Py_unset_eval_breaker_bit(thread, _PY_GC_SCHEDULED_BIT);
    return 1;
#elif PY_VERSION_HEX >= 0x030C0000
    struct _ceval_state* ceval = &thread->interp->ceval;
    if (!_Py_atomic_load_relaxed(&ceval->gc_scheduled)) return 0;
    _Py_atomic_store_relaxed(&ceval->gc_scheduled, 0);
    return 1;
#else
    (void)thread;
    return 0;  /* 3.11 collects at the allocation itself */
#endif
}

void quor_schedule_collection(PyThreadState* thread) {
#if PY_VERSION_HEX >= 0x030D0000
    _Py_set_eval_breaker_bit(thread, _PY_GC_SCHEDULED_BIT);
#elif PY_VERSION_HEX >= 0x030C0000
    struct _ceval_state* ceval = &thread->interp->ceval;
    _Py_atomic_store_relaxed(&ceval->gc_scheduled, 1);
    _Py_atomic_store_relaxed(&ceval->eval_breaker, 1);
#else
    (void)thread;
#endif
}

/* The collector's pause, in C (collector_state.c), for collector.hpp. */
#ifndef QUOR_COLLECTOR_STATE_H
#define QUOR_COLLECTOR_STATE_H

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    QUOR_COLLECTOR_WAS_ENABLED = 1,     /* switched off by the pause */
    QUOR_COLLECTION_WAS_SCHEDULED = 2,  /* taken back by the pause (3.12+) */
};

/* Switches the collector off while the interpreter runs the calling thread alone, and takes back
 * a collection scheduled for the eval loop's next check point: what was done (0: nothing, with
 * other threads about), for quor_resume_collector. `thread_out` gets the calling thread. */
int quor_pause_collector(PyThreadState** thread_out);
/* Undoes what quor_pause_collector did: the collector back on, the collection scheduled again. */
void quor_resume_collector(PyThreadState* thread, int paused);

#ifdef __cplusplus
}
#endif

#endif

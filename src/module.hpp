// Module initialisation and the module functions register_profiler, register_noop_profiler and
// register_floor_profiler, with the benchmark's hook floors: the do-nothing profile function and
// the kept event's floor.
#pragma once

#include "pyref.hpp"

extern "C" PyMODINIT_FUNC PyInit__quor(void);

namespace quor {

int noop_profile(PyObject* object, PyFrameObject* frame, int what, PyObject* arg);

// The least any profiler does to keep a call or return with its variables, for the benchmark
// to hold quor's kept events to: the frame's variables read the interpreter's own way (as a
// dict), the time taken, and a small record of the event appended to a buffer. Nothing else:
// no filter, no names, no values written.
void floor_event(PyFrameObject* frame, bool is_call) noexcept;
int floor_profile(PyObject* object, PyFrameObject* frame, int what, PyObject* arg);

}  // namespace quor

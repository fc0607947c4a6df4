// Module initialisation and the module functions register_profiler, register_noop_profiler and
// the do-nothing profile function.
#pragma once

#include "pyref.hpp"

extern "C" PyMODINIT_FUNC PyInit__quor(void);

namespace quor {

int noop_profile(PyObject* object, PyFrameObject* frame, int what, PyObject* arg);

}  // namespace quor

// The monitoring API's hook floor (3.12+): a tool that hears the same call and return events as
// the profile hook and does nothing with them, either listening on (what any monitoring profiler
// pays per event) or switching each code location off at its first event (what code the filters
// reject costs once seen). The benchmark measures both beside the legacy hook's floor.
#pragma once

#include "pyref.hpp"

namespace quor {

// Adds `_register_noop_monitoring(disable)` and `_unregister_noop_monitoring()` to the module on
// interpreters with the monitoring API; nothing on 3.11.
void add_monitoring_helpers(PyObject* module);

}  // namespace quor

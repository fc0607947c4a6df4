// Imports through the interpreter's machinery, and the look-up of a host function kept while
// nothing it read has changed (it runs twice per kept event: the host serialisers).
#pragma once

#include "pyref.hpp"

#include <cstdint>

namespace quor {

// Import a module through the interpreter's import machinery, finding it in sys.modules first.
PyRef import_module(PyObject* name);

// The last look-up of one host function that went the fast way (a loaded plain module of
// sys.modules, not being initialised, and the function in its namespace), with the versions of
// what it read: sys.modules, the module's namespace, the attributes of its `__spec__` and the
// class of that `__spec__`. While none of them changed, the same look-up finds the same function: a
// dictionary gets a new, never reused version at every change, and a class a new version tag.
// The pointers are borrowed; those unchanged dictionaries hold what they point to.
struct HostLookup {
    PyObject* modules = nullptr;
    uint64_t modules_version = 0;
    PyObject* module_dict = nullptr;
    uint64_t module_dict_version = 0;
    PyObject* spec = nullptr;  // nullptr when `__spec__` is None
    PyTypeObject* spec_type = nullptr;
    unsigned int spec_type_version = 0;
    PyObject** spec_dict_slot = nullptr;  // where the `__spec__` keeps its attribute dictionary
    PyObject* spec_dict = nullptr;
    uint64_t spec_dict_version = 0;
    PyObject* function = nullptr;
};

// The function `function_name` of the module `module_name`: the attribute of what
// `import_module` gives, found again without importing while `lookup` says nothing it read has
// changed. Throws PythonError.
PyRef host_function(PyObject* module_name, PyObject* function_name, HostLookup& lookup);

}  // namespace quor

// Imports and the host function look-up (imports.hpp).
#include "imports.hpp"

namespace quor {

namespace {

// A module of sys.modules that the import machinery hands back as it is: a plain module whose
// `__spec__` does not say it is still being initialised (for one that is, the machinery waits
// for the importing thread). Read from the dictionaries, where the generic attribute lookup of a
// plain module finds `__spec__`; anything unusual answers "not found" and takes the full way.
// This runs twice per kept event (the host serialisers), where the full lookup cost as much as
// the rest of the record's encoding.
PyRef loaded_module(PyObject* name) noexcept {
    static PyObject* const spec_key = PyUnicode_InternFromString("__spec__");
    static PyObject* const initializing_key = PyUnicode_InternFromString("_initializing");
    if (spec_key == nullptr || initializing_key == nullptr) {
        PyErr_Clear();
        return {};
    }
    PyObject* modules = PyImport_GetModuleDict();
    if (modules == nullptr || !PyDict_CheckExact(modules)) return {};
    PyRef module = PyRef::borrow(PyDict_GetItemWithError(modules, name));
    if (!module || !PyModule_CheckExact(module.get())) {
        PyErr_Clear();
        return {};
    }
    PyObject* spec = PyDict_GetItemWithError(PyModule_GetDict(module.get()), spec_key);
    if (spec == nullptr) {
        PyErr_Clear();
        return {};
    }
    if (spec == Py_None) return module;  // no `__spec__`, nothing to wait for
    if (Py_TYPE(spec)->tp_getattro != PyObject_GenericGetAttr) return {};
    PyObject* initializing = nullptr;
    const int found = compat::lookup_attr(spec, initializing_key, &initializing);
    if (found < 0) {
        PyErr_Clear();
        return {};
    }
    const bool busy = found == 1 && initializing != Py_False;
    Py_XDECREF(initializing);
    if (busy) return {};
    return module;
}

}  // namespace

PyRef import_module(PyObject* name) {
    if (PyRef module = loaded_module(name)) return module;
    // sys.modules first: the same module the import machinery would return for a loaded module.
    PyObject* cached = PyImport_GetModule(name);
    // None in sys.modules blocks the import: the machinery raises ModuleNotFoundError for it.
    if (cached != nullptr && cached != Py_None) return PyRef::steal(cached);
    Py_XDECREF(cached);
    if (PyErr_Occurred()) throw PythonError{};
    return check(PyImport_Import(name));
}

namespace {

using compat::dict_version;

// The slot of a module's `__spec__` that holds its attribute dictionary, and that dictionary;
// nullptr when it has none.
PyObject* spec_attributes(PyObject* spec, PyObject**& slot) noexcept {
    slot = compat::dict_slot(spec);
    if (slot == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    return *slot != nullptr && PyDict_CheckExact(*slot) ? *slot : nullptr;
}

// The remembered function while everything its look-up read is unchanged; nullptr otherwise.
PyObject* remembered_function(const HostLookup& lookup) noexcept {
    if (lookup.function == nullptr) return nullptr;
    PyObject* modules = PyImport_GetModuleDict();
    if (modules != lookup.modules || dict_version(modules) != lookup.modules_version ||
        dict_version(lookup.module_dict) != lookup.module_dict_version) {
        return nullptr;
    }
    if (lookup.spec != nullptr) {
        PyTypeObject* type = Py_TYPE(lookup.spec);
        unsigned int version = 0;
        if (type != lookup.spec_type || !compat::type_version(type, version) ||
            version != lookup.spec_type_version) {
            return nullptr;
        }
        // The slot lies in the `__spec__` object, which the unchanged namespace holds.
        PyObject* attributes = *lookup.spec_dict_slot;
        if (attributes != lookup.spec_dict || dict_version(attributes) != lookup.spec_dict_version) return nullptr;
    }
    return lookup.function;
}

// Remembers a look-up that found `function` in the namespace of `module`, when it is what the
// fast way finds; forgets the last one otherwise.
void remember_lookup(HostLookup& lookup, PyObject* module_name, PyObject* module, PyObject* function_name,
                     PyObject* function) noexcept {
    static PyObject* const spec_key = PyUnicode_InternFromString("__spec__");
    lookup = HostLookup{};
    if (spec_key == nullptr) {
        PyErr_Clear();
        return;
    }
    PyRef fast = loaded_module(module_name);
    if (fast.get() != module) return;  // found by the full import: not settled yet
    PyObject* namespace_ = PyModule_GetDict(module);
    PyObject* spec = PyDict_GetItemWithError(namespace_, spec_key);
    if (spec == nullptr || PyDict_GetItemWithError(namespace_, function_name) != function) {
        PyErr_Clear();
        return;
    }
    HostLookup remembered;
    if (spec != Py_None) {
        PyTypeObject* type = Py_TYPE(spec);
        PyObject** slot = nullptr;
        PyObject* attributes = spec_attributes(spec, slot);  // made a dictionary now if it was not one
        if (attributes == nullptr || !compat::type_version(type, remembered.spec_type_version)) return;
        remembered.spec = spec;
        remembered.spec_type = type;
        remembered.spec_dict_slot = slot;
        remembered.spec_dict = attributes;
        remembered.spec_dict_version = dict_version(attributes);
    }
    remembered.modules = PyImport_GetModuleDict();
    remembered.modules_version = dict_version(remembered.modules);
    remembered.module_dict = namespace_;
    remembered.module_dict_version = dict_version(namespace_);
    remembered.function = function;
    lookup = remembered;
}

}  // namespace

PyRef host_function(PyObject* module_name, PyObject* function_name, HostLookup& lookup) {
    if (PyObject* remembered = remembered_function(lookup)) return PyRef::borrow(remembered);
    PyRef module = import_module(module_name);
    // A plain module's attribute is its dictionary's entry; the full lookup covers the rest (a
    // missing name, a module-level __getattr__, a module subclass).
    if (PyModule_CheckExact(module.get())) {
        PyObject* function = PyDict_GetItemWithError(PyModule_GetDict(module.get()), function_name);
        if (function != nullptr) {
            PyRef held = PyRef::borrow(function);
            remember_lookup(lookup, module_name, module.get(), function_name, function);
            return held;
        }
        if (PyErr_Occurred()) throw PythonError{};
    }
    lookup = HostLookup{};
    return check(PyObject_GetAttr(module.get(), function_name));
}

}  // namespace quor

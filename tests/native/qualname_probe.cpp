// A test-only extension module that exposes the qualified-name reconstruction used for code
// objects without `co_qualname`. The 3.11 interpreter gives every code object one, so the
// reconstruction cannot be reached through the profiler; the tests call it here on live frames.
#include "names.hpp"
#include "utils.hpp"

#include <frameobject.h>

namespace quor {

// The real definitions live in module.cpp, which is not part of this module.
PyObject* internal_error_type() noexcept {
    return PyExc_SystemError;
}
void raise_internal_error(const InternalError& error) noexcept {
    PyErr_SetString(PyExc_SystemError, error.message);
}

}  // namespace quor

namespace {

// qualname_inner(frame, co_name) -> the name, None for no name; raises the search's exception.
PyObject* qualname_inner(PyObject*, PyObject* args) {
    PyObject* frame = nullptr;
    PyObject* co_name = nullptr;
    if (!PyArg_ParseTuple(args, "O!U:qualname_inner", &PyFrame_Type, &frame, &co_name)) {
        return nullptr;
    }
    return quor::python_entry([&]() -> PyObject* {
        std::string out;
        auto* frame_object = reinterpret_cast<PyFrameObject*>(frame);
        if (!quor::get_qualname_inner(frame_object, co_name, out)) Py_RETURN_NONE;
        return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "strict");
    });
}

PyMethodDef methods[] = {
    {"qualname_inner", qualname_inner, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "qualname_probe", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" PyMODINIT_FUNC PyInit_qualname_probe(void) {
    if (!quor::init_names()) return nullptr;
    return PyModule_Create(&module_def);
}

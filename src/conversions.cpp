// Boundary conversions (conversions.hpp).
#include "conversions.hpp"

#include <algorithm>
#include <cstring>

namespace quor {

void raise_conversion_error(PyObject* object, const char* target) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(object)->tp_name,
                 target);
    throw PythonError{};
}

// Stores borrowed pointers in `bound`, in parameter order: they last only as long as the caller's
// arguments, and `bound` needs at least one slot per parameter.
void bind_arguments(const char* function, std::span<const char* const> parameters, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> bound) {
    const auto count = static_cast<Py_ssize_t>(parameters.size());
    // Null marks a parameter still without a value. The duplicate and missing checks below rely on
    // it, and a caller may pass an uninitialised array.
    std::fill(bound.begin(), bound.end(), nullptr);
    if (nargs > count) {
        std::string names;
        for (const char* parameter : parameters) names.append(names.empty() ? "" : ", ").append(parameter);
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s (%s) but %zd were given",
                     function, count, count == 1 ? "" : "s", names.c_str(), nargs);
        throw PythonError{};
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[static_cast<size_t>(i)] = args[i];
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        size_t index = 0;
        // A linear search that ends at `parameters.size()` when no name matches, which the next
        // check takes as an unknown keyword.
        while (index < parameters.size() && PyUnicode_CompareWithASCIIString(name, parameters[index]) != 0)
            ++index;
        if (index == parameters.size()) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, name);
            throw PythonError{};
        }
        // Filled already by position: with parameter "profiler", a call `f(x, profiler=y)` finds
        // slot 0 taken by `x`.
        if (bound[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                         parameters[index]);
            throw PythonError{};
        }
        // In a fast call the keyword values follow the positional ones: with `nargs` 1, the first
        // keyword's value is `args[1]`.
        bound[index] = args[nargs + k];
    }
    for (size_t index = 0; index < parameters.size(); ++index) {
        if (bound[index] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function,
                         parameters[index], index + 1);
            throw PythonError{};
        }
    }
}

// Compares type names, so numpy need not be imported; its boolean scalar goes by either name,
// depending on the numpy version.
bool is_bool_like(PyObject* object) noexcept {
    if (PyBool_Check(object)) return true;
    const char* name = Py_TYPE(object)->tp_name;
    return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

bool to_bool(PyObject* object) {
    if (object == Py_True) return true;
    if (object == Py_False) return false;
    // Truthiness is not enough: the integer 1 or a non-empty string raises TypeError here.
    if (!is_bool_like(object)) raise_conversion_error(object, "PyBool");
    return check_status(PyObject_IsTrue(object)) == 1;
}

std::string to_string(PyObject* object) {
    if (!PyUnicode_Check(object)) raise_conversion_error(object, "PyString");
    return std::string(utf8_view(object));
}

uint64_t to_u64(PyObject* object) {
    // Declared outside the branch so that the new integer from `__index__` stays alive until it
    // has been read.
    PyRef index;
    if (!PyLong_Check(object)) {
        index = check(PyNumber_Index(object));
        object = index.get();
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    // The largest value, 2**64 - 1, equals the error marker, so only a pending exception (negative
    // or too large an integer) means failure.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    return value;
}

std::optional<uint64_t> to_optional_u64(PyObject* object) {
    if (object == Py_None) return std::nullopt;
    return to_u64(object);
}

std::vector<std::string> to_string_list(PyObject* object) {
    // A str is itself a sequence: "abc" would otherwise become "a", "b", "c".
    if (PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "expected a sequence of str, not a single str");
        throw PythonError{};
    }
    if (!PySequence_Check(object)) raise_conversion_error(object, "Sequence");
    const Py_ssize_t size = check_status(static_cast<int>(PySequence_Size(object)));
    std::vector<std::string> result;
    result.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyRef item = check(PySequence_GetItem(object, i));
        result.push_back(to_string(item.get()));
    }
    return result;
}

}  // namespace quor

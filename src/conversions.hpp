// Conversions at the boundary: configuration and host values read into C++ values, and the
// arguments of the module's functions bound to their parameters. Every failure is a Python
// exception, worded as the interpreter's own where there is one.
#pragma once

#include "pyref.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quor {

// Each throws PythonError.
bool to_bool(PyObject* object);
bool is_bool_like(PyObject* object) noexcept;
std::string to_string(PyObject* object);
uint64_t to_u64(PyObject* object);
std::optional<uint64_t> to_optional_u64(PyObject* object);
std::vector<std::string> to_string_list(PyObject* object);
// TypeError "'<type>' object cannot be converted to '<target>'".
[[noreturn]] void raise_conversion_error(PyObject* object, const char* target);

// Binds the arguments of a fast call with keywords to required positional-or-keyword parameters.
// Raises TypeError, worded like the interpreter's own, naming the function and the parameter.
void bind_arguments(const char* function, std::span<const char* const> parameters, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> bound);

}  // namespace quor

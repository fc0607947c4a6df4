// How the extension calls the native host serialiser without a bytes object in between.
//
// quor._serialize publishes a DumperApi in the capsule named kDumperCapsule. When the host
// serialiser the extension looks up is one of its dumpers, the extension has it append the value's
// MessagePack straight to a buffer of its own; the bytes are the same as the call would return.
#pragma once

#include "msgpack.hpp"
#include "pyref.hpp"

namespace quor {

inline constexpr const char* kDumperCapsule = "quor._serialize._C_API";
inline constexpr const char* kDumperTypeName = "quor._serialize.Dumper";

struct DumperApi {
    PyTypeObject* dumper_type;
    // Appends one MessagePack value for `value` to `out`; false, with a Python error set, when the
    // dumper failed (what it had appended is then to be discarded). Lets the forced unwind of a
    // thread ended at shutdown pass (pyref.hpp).
    bool (*dump_into)(PyObject* dumper, PyObject* value, ByteBuffer& out);
    // Appends the MessagePack of the dict {names[i]: values[i]} (the names distinct, as a
    // frame's variables are) without the dict being made, unless the converter has to write it;
    // the bytes and the failures are dump_into's for that dict.
    bool (*dump_variables_into)(PyObject* dumper, PyObject* const* names, PyObject* const* values,
                                size_t count, ByteBuffer& out);
};

}  // namespace quor

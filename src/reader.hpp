// Reading stored records back without decoding them whole: the readers of big traces (show,
// stats, export) need a few small fields of each record (its kind, frame id, time, function,
// thread, caller) and the values of only the records they print. `scan_records` walks the
// MessagePack of a stored piece a buffer at a time and hands Python those fields as a tuple per
// record, plus the record's own bytes for a full decode when wanted (and, for the export, the
// text of a call's arguments and of a return's value); `skip_values` passes over
// values a reader does not want. Both stop before a value the buffer holds only part of, so the
// caller can read on and resume; malformed bytes raise ValueError, never read out of bounds.
#pragma once

#include "pyref.hpp"

namespace quor {

// Adds scan_records and skip_values to the module.
void add_reader_functions(PyObject* module);

}  // namespace quor

// The per-code-object memo: lets the event handler settle once per code object what depends only
// on the code and the profiler.
#pragma once

#include "compat.hpp"
#include "pyref.hpp"

#include <cstdint>
#include <optional>

namespace quor {

// A few bits remembered in a code object for one profiler (its `serial`, never 0), in a slot of
// the code object's extra data requested once per process. Reads nothing (nullopt) when the
// interpreter had no slot to spare or another profiler wrote last.
inline constexpr unsigned kCodeMemoBits = 4;
std::optional<uint8_t> code_memo(PyCodeObject* code, uint64_t serial) noexcept;
void set_code_memo(PyCodeObject* code, uint64_t serial, uint8_t bits) noexcept;

// The memo's slot once code_memo or set_code_memo has requested it, -1 before that and when
// the interpreter had none to spare.
inline Py_ssize_t g_code_memo_slot = -1;

// Whether the code object's memo holds exactly `bits` for the profiler `serial`: code_memo's
// answer compared, without a call on 3.11, for the profile hook's events of filtered code.
inline bool code_memo_holds(PyCodeObject* code, uint64_t serial, uint8_t bits) noexcept {
    // A stored value is never 0 (see code_memo), so no slot yet (-1) reads as no memo.
    return reinterpret_cast<uintptr_t>(compat::code_extra(code, g_code_memo_slot)) ==
           ((static_cast<uintptr_t>(serial) << kCodeMemoBits) | bits);
}

// The line `frame` is at, as PyFrame_GetLineNumber gives it. That reads the code object's line
// table from its start at every call, a cost that grows with the position in the function (from
// 3.12, where frames do not track their line, it is paid twice per kept event: the frame's line
// and its caller's). Lines found so are remembered in the code object, by instruction offset, for
// as long as the code object lives.
int frame_line_number(PyFrameObject* frame) noexcept;

}  // namespace quor

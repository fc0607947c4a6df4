// The per-code-object memo: lets the event handler settle once per code object what depends only
// on the code and the profiler.
#pragma once

#include "pyref.hpp"

#include <cstdint>
#include <optional>

namespace quor {

// A few bits remembered in a code object for one profiler (its `serial`, never 0), in a slot of
// the code object's extra data requested once per process. Reads nothing (nullopt) when the
// interpreter had no slot to spare or another profiler wrote last.
inline constexpr unsigned kCodeMemoBits = 3;
std::optional<uint8_t> code_memo(PyCodeObject* code, uint64_t serial) noexcept;
void set_code_memo(PyCodeObject* code, uint64_t serial, uint8_t bits) noexcept;

}  // namespace quor

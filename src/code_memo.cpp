// The per-code-object memo (code_memo.hpp), in a slot of the code objects' extra data.
#include "code_memo.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

namespace quor {

namespace {

// Requested on the first event, with the interpreter lock held (the module refuses
// sub-interpreters); -1 when the interpreter has none to spare.
Py_ssize_t code_memo_slot() noexcept {
    static const Py_ssize_t slot = [] {
        const Py_ssize_t index = compat::request_code_extra_index();  // nothing to free: a tag
        if (index < 0) PyErr_Clear();
        g_code_memo_slot = index;
        return index;
    }();
    return slot;
}

// A code object's lines by instruction offset: one entry per code unit, filled at the first
// event at that offset, each the line's distance from the code's first line (kUnknown until
// then, and for a line too far from it to fit, which is then worked out at every event). Exact:
// no two offsets share an entry, whatever the shape of the body. Freed with its code object.
struct LineMemo {
    static constexpr int16_t kUnknown = INT16_MIN;
    // Larger code objects (generated, most likely) are not remembered.
    static constexpr Py_ssize_t kMostUnits = Py_ssize_t{1} << 20;
    int first_line = 0;
    size_t units = 0;
    std::unique_ptr<int16_t[]> deltas;
};

void free_line_memo(void* memo) {
    delete static_cast<LineMemo*>(memo);
}

// As code_memo_slot; -1 when there is none to spare.
Py_ssize_t line_memo_slot() noexcept {
    static const Py_ssize_t slot = [] {
        const Py_ssize_t index = compat::request_code_extra_index(free_line_memo);
        if (index < 0) PyErr_Clear();
        return index;
    }();
    return slot;
}

// The code object's memo, made on first use; null when it cannot be.
LineMemo* line_memo(PyCodeObject* code) noexcept {
    const Py_ssize_t slot = line_memo_slot();
    if (slot < 0) return nullptr;
    if (void* stored = compat::code_extra(code, slot)) return static_cast<LineMemo*>(stored);
    const Py_ssize_t units = Py_SIZE(code);  // code units
    if (units <= 0 || units > LineMemo::kMostUnits) return nullptr;
    auto* memo = new (std::nothrow) LineMemo;
    if (memo == nullptr) return nullptr;
    memo->deltas.reset(new (std::nothrow) int16_t[static_cast<size_t>(units)]);
    if (!memo->deltas) {
        delete memo;
        return nullptr;
    }
    std::fill_n(memo->deltas.get(), units, LineMemo::kUnknown);
    memo->first_line = code->co_firstlineno;
    memo->units = static_cast<size_t>(units);
    if (compat::code_set_extra(code, slot, memo) < 0) {
        PyErr_Clear();
        delete memo;
        return nullptr;
    }
    return memo;
}

}  // namespace

int frame_line_number(PyFrameObject* frame) noexcept {
    const int offset = compat::frame_offset_for_line(frame);
    if (offset < 0) return PyFrame_GetLineNumber(frame);
    LineMemo* memo = line_memo(compat::frame_code(compat::frame_data(frame)));  // borrowed from the frame
    if (memo == nullptr) return PyFrame_GetLineNumber(frame);
    const auto at = static_cast<size_t>(offset);
    if (at >= memo->units) return PyFrame_GetLineNumber(frame);
    if (const int16_t delta = memo->deltas[at]; delta != LineMemo::kUnknown) return memo->first_line + delta;
    const int line = PyFrame_GetLineNumber(frame);
    const long delta = static_cast<long>(line) - memo->first_line;
    if (delta > LineMemo::kUnknown && delta <= INT16_MAX) memo->deltas[at] = static_cast<int16_t>(delta);
    return line;
}

// A slot value: the serial above the bits. Serials start at 1, so a stored value is never 0,
// the value of an unused slot.
std::optional<uint8_t> code_memo(PyCodeObject* code, uint64_t serial) noexcept {
    // A failed read (none on 3.11) only costs the memo.
    const auto value = reinterpret_cast<uintptr_t>(compat::code_extra(code, code_memo_slot()));
    if (value == 0 || value >> kCodeMemoBits != serial) return std::nullopt;
    return static_cast<uint8_t>(value & ((1u << kCodeMemoBits) - 1));
}

void set_code_memo(PyCodeObject* code, uint64_t serial, uint8_t bits) noexcept {
    const Py_ssize_t slot = code_memo_slot();
    if (slot < 0) return;
    const uintptr_t value = (static_cast<uintptr_t>(serial) << kCodeMemoBits) | bits;
    if (compat::code_set_extra(code, slot, reinterpret_cast<void*>(value)) < 0) {
        PyErr_Clear();
    }
}

}  // namespace quor

// The per-code-object memo (code_memo.hpp), in a slot of the code objects' extra data.
#include "code_memo.hpp"

#include <array>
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

// A code object's lines by instruction offset: a slot per offset modulo the slot count, the
// latest offset seen there kept. Freed with its code object.
struct LineMemo {
    static constexpr size_t kSlots = 32;
    std::array<int, kSlots> offsets;  // -1: nothing yet
    std::array<int, kSlots> lines;
    // Offsets a multiple of the slot count apart (the resume points of a generator, the call
    // sites of a long body) would share a slot: the offset's higher bits are folded in.
    static size_t slot_of(int offset) noexcept {
        const auto bits = static_cast<size_t>(offset);
        return (bits + (bits >> 5) + (bits >> 10)) % kSlots;
    }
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
    auto* memo = new (std::nothrow) LineMemo;
    if (memo == nullptr) return nullptr;
    memo->offsets.fill(-1);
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
    const size_t i = LineMemo::slot_of(offset);
    if (memo->offsets[i] == offset) return memo->lines[i];
    const int line = PyFrame_GetLineNumber(frame);
    memo->offsets[i] = offset;
    memo->lines[i] = line;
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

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
    static constexpr size_t kSlots = 16;
    std::array<int, kSlots> offsets;  // -1: nothing yet
    std::array<int, kSlots> lines;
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
    void* stored = nullptr;
    if (compat::code_get_extra(code, slot, &stored) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    if (stored != nullptr) return static_cast<LineMemo*>(stored);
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
    PyCodeObject* code = PyFrame_GetCode(frame);  // a new reference; the frame holds another
    Py_DECREF(code);
    LineMemo* memo = line_memo(code);
    if (memo == nullptr) return PyFrame_GetLineNumber(frame);
    const size_t i = static_cast<size_t>(offset) % LineMemo::kSlots;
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

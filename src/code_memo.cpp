// The per-code-object memo (code_memo.hpp), in a slot of the code objects' extra data.
#include "code_memo.hpp"

namespace quor {

namespace {

// Requested on the first event, with the interpreter lock held (the module refuses
// sub-interpreters); -1 when the interpreter has none to spare.
Py_ssize_t code_memo_slot() noexcept {
    static const Py_ssize_t slot = [] {
        const Py_ssize_t index = compat::request_code_extra_index();  // nothing to free: a tag
        if (index < 0) PyErr_Clear();
        return index;
    }();
    return slot;
}

}  // namespace

// A slot value: the serial above the bits. Serials start at 1, so a stored value is never 0,
// the value of an unused slot.
std::optional<uint8_t> code_memo(PyCodeObject* code, uint64_t serial) noexcept {
    const Py_ssize_t slot = code_memo_slot();
    if (slot < 0) return std::nullopt;
    void* stored = nullptr;
    if (compat::code_get_extra(code, slot, &stored) < 0) {
        PyErr_Clear();  // a failed read only costs the memo
        return std::nullopt;
    }
    const auto value = reinterpret_cast<uintptr_t>(stored);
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

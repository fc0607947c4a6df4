// The keep decision: whether a frame belongs to the user's own code.
//
// Built-in rules skip the interpreter's library directories, frozen modules, code compiled from
// strings, the host package's own files, pytest match expressions and attrs-generated code; the
// configuration forces frames in (include) or out (ignore) by path fragment.
#pragma once

#include "compat.hpp"
#include "pyref.hpp"
#include "utils.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// Answers whether one fragment occurs in a text, byte for byte. Owns its fragment, or refers to
// constant data for the built-in groups.
class SubstringFinder {
public:
    explicit SubstringFinder(std::string fragment) : owned_(std::move(fragment)), fragment_(owned_) {}
    explicit SubstringFinder(const char* constant) : fragment_(constant) {}
    SubstringFinder(const SubstringFinder&) = delete;
    SubstringFinder& operator=(const SubstringFinder&) = delete;
    SubstringFinder(SubstringFinder&& other) noexcept;
    SubstringFinder& operator=(SubstringFinder&&) = delete;

    bool find_in(std::string_view text) const noexcept {
        if (fragment_.size() > text.size()) return false;
        if (fragment_.empty()) return true;
        return memmem(text.data(), text.size(), fragment_.data(), fragment_.size()) != nullptr;
    }
    std::string_view fragment() const noexcept { return fragment_; }

private:
    std::string owned_;
    std::string_view fragment_;
};

std::vector<SubstringFinder> build_finders(const std::vector<std::string>& fragments);

// The part of the keep decision that depends on the file name alone.
enum class FileVerdict : uint8_t {
    skip,          // a built-in rule or an ignore fragment matches, no include fragment does
    keep,          // an include fragment matches
    check_caller,  // kept unless the caller is attrs-generated machinery
};

FileVerdict file_verdict(std::string_view filename, const std::vector<SubstringFinder>& include,
                         const std::vector<SubstringFinder>& ignore);

// Whether frames called from code of this file are attrs' machinery: the file is attrs' class
// maker.
bool is_attrs_maker(std::string_view filename) noexcept;

// The attrs check's look at the calling frames by their file names (one, or two when the caller,
// not null, has no file name).
bool called_from_attrs_by_name(PyObject* caller);

// keep = included OR NOT (library OR frozen OR host OR string OR match-expression OR attrs OR ignored)
// The attrs check depends on the caller, so it runs on every event whose file passes.
// `plain_caller(code)` says, from what an earlier event settled for the caller's code object, that
// frames it calls are not attrs' machinery; only when it cannot are the callers' file names read.
template <class PlainCaller>
bool should_keep(FileVerdict verdict, PyFrameObject* frame, CallerOf& caller, PlainCaller&& plain_caller) {
    switch (verdict) {
        case FileVerdict::keep: return true;
        case FileVerdict::skip: return false;
        case FileVerdict::check_caller: {
            PyObject* first = caller.get(frame);
            if (first == nullptr && PyErr_Occurred()) throw InternalError{"A frame has an `f_back` attribute.", true};
            if (first == nullptr) return true;
            PyFrameObject* const back = reinterpret_cast<PyFrameObject*>(first);
            if (plain_caller(compat::frame_code(compat::frame_data(back)))) return true;
            return !called_from_attrs_by_name(first);
        }
    }
    return false;
}

}  // namespace quor

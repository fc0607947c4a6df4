// Substring finders, the built-in filter groups and the keep decision.
#include "filters.hpp"

#include "compat.hpp"

#include <frameobject.h>

#include <algorithm>
#include <array>

namespace quor {

SubstringFinder::SubstringFinder(SubstringFinder&& other) noexcept
    : owned_(std::move(other.owned_)),
      fragment_(owned_.empty() ? other.fragment_ : std::string_view(owned_)) {}

std::vector<SubstringFinder> build_finders(const std::vector<std::string>& fragments) {
    std::vector<SubstringFinder> finders;
    finders.reserve(fragments.size());
    for (const std::string& fragment : fragments) finders.emplace_back(fragment);
    return finders;
}

namespace {

// The host package's own modules, each "/quor/" and its file or sub-package directory.
constexpr std::array<const char*, 14> kHostFragments = {
    "/quor/config.py",         // configuration
    "/quor/db.py",             // database storage
    "/quor/models.py",         // database schema of a web framework integration
    "/quor/filters/",          // filters
    "/quor/testgen/",          // test generation
    "/quor/git.py",            // version control information
    "/quor/__init__.py",       // package initialiser
    "/quor/__main__.py",       // command line
    "/quor/middleware.py",     // web middleware
    "/quor/profiler.py",       // profiler
    "/quor/pytest_plugin.py",  // pytest plugin
    "/quor/serialize.py",      // serialisation
    "/quor/utils.py",          // utilities
    "/quor/version.py",        // version
};

struct BuiltinGroups {
    std::vector<SubstringFinder> library;
    std::vector<SubstringFinder> frozen;
    std::vector<SubstringFinder> host;
    std::vector<SubstringFinder> string_code;
};

// Built on first use, once per process; function-local statics are initialised thread-safely.
const BuiltinGroups& builtin_groups() {
    static const BuiltinGroups* groups = [] {
        auto* built = new BuiltinGroups();
        built->library.emplace_back("lib/python");
        built->library.emplace_back("/site-packages/");
        built->frozen.emplace_back("<frozen ");
        for (const char* fragment : kHostFragments) built->host.emplace_back(fragment);
        built->string_code.emplace_back("<string>");
        return built;
    }();
    return *groups;
}

bool any_finds(const std::vector<SubstringFinder>& finders, std::string_view text) noexcept {
    for (const SubstringFinder& finder : finders) {
        if (finder.find_in(text)) return true;
    }
    return false;
}

constexpr std::string_view kMatchExpression = "<pytest match expression>";
constexpr std::string_view kAttrsGenerated = "<attrs generated";
constexpr std::string_view kAttrsMake = "attr/_make.py";

// A frame's file name, as text (empty for code compiled without one). Read through the C API
// rather than the `f_code` and `co_filename` attributes: the same objects, without two attribute
// lookups per kept event.
std::string_view code_filename(PyFrameObject* frame, PyRef& holder) {
    PyCodeObject* code = compat::frame_code(compat::frame_data(frame));  // borrowed from the frame
    if (code == nullptr) internal_error("A frame has a code object.");
    holder = PyRef::borrow(code->co_filename);
    if (!holder) internal_error("A code object has a filename.");
    if (!PyUnicode_Check(holder.get())) internal_error("A filename is a string.");
    if (PyUnicode_IS_COMPACT_ASCII(holder.get())) {  // its own UTF-8
        return {static_cast<const char*>(PyUnicode_DATA(holder.get())),
                static_cast<size_t>(PyUnicode_GET_LENGTH(holder.get()))};
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(holder.get(), &size);
    if (data == nullptr) throw InternalError{"A filename is a string.", true};
    return {data, static_cast<size_t>(size)};
}

// The frame's caller, or nothing at the outermost frame (what `f_back` gives as None).
PyRef caller_of(PyFrameObject* frame) {
    PyRef back = PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));  // new reference
    if (!back && PyErr_Occurred()) throw InternalError{"A frame has an `f_back` attribute.", true};
    return back;
}

}  // namespace

FileVerdict file_verdict(std::string_view filename, const std::vector<SubstringFinder>& include,
                         const std::vector<SubstringFinder>& ignore) {
    if (any_finds(include, filename)) return FileVerdict::keep;
    const BuiltinGroups& groups = builtin_groups();
    if (any_finds(groups.library, filename) || any_finds(groups.frozen, filename) ||
        any_finds(groups.host, filename) || any_finds(groups.string_code, filename) ||
        filename == kMatchExpression || filename.starts_with(kAttrsGenerated) ||
        any_finds(ignore, filename)) {
        return FileVerdict::skip;
    }
    return FileVerdict::check_caller;
}

bool is_attrs_maker(std::string_view filename) noexcept {
    return filename.ends_with(kAttrsMake);
}

bool called_from_attrs_by_name(PyObject* caller) {
    PyRef back = PyRef::borrow(caller);
    PyRef holder;
    std::string_view name = code_filename(reinterpret_cast<PyFrameObject*>(back.get()), holder);
    if (name.empty()) {
        PyRef further = caller_of(reinterpret_cast<PyFrameObject*>(back.get()));
        if (!further) return false;
        name = code_filename(reinterpret_cast<PyFrameObject*>(further.get()), holder);
        back = std::move(further);
    }
    return is_attrs_maker(name);
}

}  // namespace quor

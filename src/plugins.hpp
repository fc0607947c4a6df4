// Plugins: host-described processors that turn selected calls and returns into plugin events
// (for instance the start and end of a test), loaded once per profiler.
#pragma once

#include "filters.hpp"
#include "msgpack.hpp"
#include "pyref.hpp"
#include "records.hpp"
#include "utils.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quor {

struct PluginProcessor {
    SubstringFinder path_fragment;
    std::string call_type;
    std::string return_type;
    std::optional<std::string> subtype;
    PyRef call;     // optional filter: (frame, event, arg, context) -> bool
    PyRef process;  // optional: (frame, event, arg, context) -> mapping merged into the event
    std::optional<std::vector<std::string>> events;
    PyRef context;  // one dict shared by every processor of a description
    std::unordered_map<uintptr_t, Identifier> plugin_frame_ids;
};

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using PluginTable =
    std::unordered_map<std::string, std::vector<PluginProcessor>, StringHash, std::equal_to<>>;

// Builds the plugin table from the host's descriptions. Throws PythonError or InternalError.
PluginTable load_plugins(PyObject* config);

// The processors registered under a code name, or nullptr when there are none.
std::vector<PluginProcessor>* processors_for(std::string_view name, PluginTable& table);

// What the plugin step needs to know of the event being handled.
struct EventView {
    PyFrameObject* frame;
    bool is_call;
    PyObject* event_name;  // interned "call" or "return"
    PyObject* arg;
    PyObject* co_filename;
    PyObject* co_name;
    std::string_view filename;
};

// A failed processor's exception, kept until it can be reported.
struct PendingError {
    PyRef type;
    PyRef value;
    PyRef traceback;
    static PendingError fetch() noexcept;  // takes the pending Python error
    void restore() noexcept;               // makes it the pending Python error again
};

// Runs the processors registered for the frame's code name; appends their plugin events. A failing processor costs only its own event: its exception is appended to
// `failures`, in processor order, and the next processor runs. The caller reports the failures once
// it has released the plugin lock, so the logging machinery never runs under that lock.
void run_plugin_step(std::vector<PluginProcessor>& processors, const EventView& event,
                     std::span<const CallFrame> call_frames, bool lightweight_repr,
                     std::vector<EventRecord>& records, std::vector<PendingError>& failures);

// GC support: visit and drop the Python references the table holds.
int traverse_plugins(const PluginTable& table, visitproc visit, void* arg);

}  // namespace quor

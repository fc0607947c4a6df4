// The interned names (names.hpp).
#include "names.hpp"

#include <utility>

namespace quor {

namespace {

// Builds one process-wide set of interned Python strings and hands it out by const reference.
// init_names fills a local set through a table of slot and text pairs and copies it into this
// variable only once every string exists, so readers see either all nulls or a full set. It has to
// succeed before names() is of use, because the getter makes no check of its own.
Names g_names{};

// Gives a new reference, or null with a Python error set; the slot that receives it owns that
// reference.
PyObject* intern(const char* text) {
    return PyUnicode_InternFromString(text);
}

}  // namespace

bool init_names() noexcept {
    // One field can stand for the whole set, because the copy at the end fills them all together.
    if (g_names.f_back != nullptr) return true;  // made already
    Names n{};
    // Each row pairs the address of a field of the local set with its text. A field added to Names
    // without a row here stays null, as n starts zeroed. Two fields may share a text: threading
    // and mod_threading both point to the one interned "threading" object, each with a reference
    // of its own.
    const std::pair<PyObject**, const char*> table[] = {
        {&n.f_back, "f_back"},
        {&n.f_globals, "f_globals"},
        {&n.f_locals, "f_locals"},
        {&n.co_name, "co_name"},
        {&n.dunder_name, "__name__"},
        {&n.dunder_module, "__module__"},
        {&n.dunder_qualname, "__qualname__"},
        {&n.dunder_builtins, "__builtins__"},
        {&n.self, "self"},
        {&n.cls, "cls"},
        {&n.getattr_static, "getattr_static"},
        {&n.property, "property"},
        {&n.fget, "fget"},
        {&n.name, "name"},
        {&n.native_id, "native_id"},
        {&n.current_thread, "current_thread"},
        {&n.main_thread, "main_thread"},
        {&n.setprofile, "setprofile"},
        {&n.getprofile, "getprofile"},
        {&n.register_threading_profiler, "register_threading_profiler"},
        {&n.native_profiler, "native_profiler"},
        {&n.config, "config"},
        {&n.db_path, "db_path"},
        {&n.one_trace_per_test, "one_trace_per_test"},
        {&n.trace_id, "trace_id"},
        {&n.source, "source"},
        {&n.filters, "filters"},
        {&n.include_frames, "include_frames"},
        {&n.ignore_frames, "ignore_frames"},
        {&n.sqlite_busy_timeout, "sqlite_busy_timeout"},
        {&n.flush_bytes, "flush_bytes"},
        {&n.max_bytes, "max_bytes"},
        {&n.max_seconds, "max_seconds"},
        {&n.threading, "threading"},
        {&n.lightweight_repr, "lightweight_repr"},
        {&n.dump_msgpack, "dump_msgpack"},
        {&n.dump_msgpack_lightweight_repr, "dump_msgpack_lightweight_repr"},
        {&n.save_trace_in_sqlite, "save_trace_in_sqlite"},
        {&n.load_plugin_data, "load_plugin_data"},
        {&n.timeout, "timeout"},
        {&n.retry, "retry"},
        {&n.msgpack, "msgpack"},
        {&n.version, "__version__"},
        {&n.commit_sha, "COMMIT_SHA"},
        {&n.argv, "argv"},
        {&n.getLogger, "getLogger"},
        {&n.warning, "warning"},
        {&n.exc_info, "exc_info"},
        {&n.quor_logger, "quor"},
        {&n.warning_message,
         "Unexpected exception in native code.\n    co_filename: %s\n    co_name: %s\n"
         "    event: %s\n    frame locals: %s\n"},
        {&n.internal_failure_message,
         "quor stopped recording after an internal error; the trace keeps what was recorded before "
         "it.\n    co_filename: %s\n    co_name: %s\n    event: %s\n    frame locals: %s\n"},
        {&n.call, "call"},
        {&n.return_, "return"},
        {&n.type, "type"},
        {&n.frame_id, "frame_id"},
        {&n.timestamp, "timestamp"},
        {&n.thread, "thread"},
        {&n.thread_native_id, "thread_native_id"},
        {&n.user_code_call_site, "user_code_call_site"},
        {&n.call_frame_id, "call_frame_id"},
        {&n.line_number, "line_number"},
        {&n.subtype, "subtype"},
        {&n.mod_threading, "threading"},
        {&n.mod_logging, "logging"},
        {&n.mod_inspect, "inspect"},
        {&n.mod_builtins, "builtins"},
        {&n.mod_sys, "sys"},
        {&n.mod_collections_abc, "collections.abc"},
        {&n.mod_quor_serialize, "quor.serialize"},
        {&n.mod_quor_db, "quor.db"},
        {&n.mod_quor_version, "quor.version"},
        {&n.mod_quor_git, "quor.git"},
        {&n.mod_quor_plugins, "quor.plugins"},
    };
    for (const auto& [slot, text] : table) {
        *slot = intern(text);
        // g_names is still all null here, so a later call starts again from the first row.
        if (*slot == nullptr) return false;
    }
    // Copies the pointers alone. Names has no destructor, so the references made for n simply pass
    // to g_names.
    g_names = n;
    return true;
}

const Names& names() noexcept {
    return g_names;
}

}  // namespace quor

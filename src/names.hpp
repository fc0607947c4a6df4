// Interned names and the message formats the extension hands to Python, created once at module
// initialisation and kept for the life of the process.
#pragma once

#include "pyref.hpp"

namespace quor {

// Never released from a static destructor: those run after the interpreter is gone.
struct Names {
    PyObject* f_back;
    PyObject* f_globals;
    PyObject* f_locals;
    PyObject* co_name;
    PyObject* dunder_name;
    PyObject* dunder_module;
    PyObject* dunder_qualname;
    PyObject* dunder_builtins;
    PyObject* self;
    PyObject* cls;
    PyObject* getattr_static;
    PyObject* property;
    PyObject* fget;
    PyObject* name;
    PyObject* native_id;
    PyObject* current_thread;
    PyObject* main_thread;
    PyObject* setprofile;
    PyObject* getprofile;
    PyObject* register_threading_profiler;
    PyObject* native_profiler;
    PyObject* config;
    PyObject* db_path;
    PyObject* one_trace_per_test;
    PyObject* trace_id;
    PyObject* source;
    PyObject* filters;
    PyObject* include_frames;
    PyObject* ignore_frames;
    PyObject* sqlite_busy_timeout;
    PyObject* flush_bytes;
    PyObject* max_bytes;
    PyObject* max_seconds;
    PyObject* threading;
    PyObject* lightweight_repr;
    PyObject* dump_msgpack;
    PyObject* dump_msgpack_lightweight_repr;
    PyObject* save_trace_in_sqlite;
    PyObject* load_plugin_data;
    PyObject* timeout;
    PyObject* retry;
    PyObject* msgpack;
    PyObject* version;
    PyObject* commit_sha;
    PyObject* argv;
    PyObject* getLogger;
    PyObject* warning;
    PyObject* exc_info;
    PyObject* quor_logger;
    PyObject* warning_message;
    PyObject* internal_failure_message;
    PyObject* call;
    PyObject* return_;
    PyObject* type;
    PyObject* frame_id;
    PyObject* timestamp;
    PyObject* thread;
    PyObject* thread_native_id;
    PyObject* user_code_call_site;
    PyObject* call_frame_id;
    PyObject* line_number;
    PyObject* subtype;
    // module names
    PyObject* mod_threading;
    PyObject* mod_logging;
    PyObject* mod_inspect;
    PyObject* mod_builtins;
    PyObject* mod_sys;
    PyObject* mod_collections_abc;
    PyObject* mod_quor_serialize;
    PyObject* mod_quor_db;
    PyObject* mod_quor_version;
    PyObject* mod_quor_git;
    PyObject* mod_quor_plugins;
};

// Creates the interned names; false with a Python error set on failure.
bool init_names() noexcept;
const Names& names() noexcept;

}  // namespace quor

// Plugin loading and the per-event plugin step.
#include "plugins.hpp"

#include "conversions.hpp"
#include "imports.hpp"
#include "names.hpp"

#include <frameobject.h>

namespace quor {

namespace {

// Turns the host's plugin descriptions into processors grouped by code name, then runs them on
// events to make serialised plugin records. load_plugins fills the table once; for an event,
// processors_for picks the group and run_plugin_step passes it through process_one, one processor
// at a time. Each processor remembers the ids it gave to calls until their returns, and those made
// from one description share a context dict. Records and failures go into vectors the caller owns.
constexpr const char* kDictKey = "a string is always a valid dict key";

// A plain dict look-up of an optional key: NULL when absent (borrowed otherwise). Not
// PyDict_GetItemString: it would swallow an error of the look-up and call the key absent.
PyObject* optional_item(PyObject* dict, const char* key) {
    PyRef name = check(PyUnicode_FromString(key));
    PyObject* value = PyDict_GetItemWithError(dict, name.get());
    // A null result has two meanings: without a pending error the key is absent, with one the
    // look-up itself failed.
    if (value == nullptr && PyErr_Occurred()) throw InternalError{kDictKey, true};
    return value;
}

// Unlike optional_item, a missing key is an error here (KeyError from the subscript), and the
// result is an owned reference.
PyRef required_item(PyObject* dict, const char* key) {
    PyRef name = check(PyUnicode_FromString(key));
    return check(PyObject_GetItem(dict, name.get()));
}

// Runs once per code name, so processors of the same description have separate finders, strings
// and id maps and share only the Python objects.
PluginProcessor build_processor(PyObject* description, PyObject* context) {
    PyRef fragment = required_item(description, "path_fragment");
    if (!PyUnicode_Check(fragment.get())) raise_conversion_error(fragment.get(), "PyString");
    // The view is copied into a string because the str it was read from is released when this
    // function ends.
    SubstringFinder finder(std::string(utf8_view(fragment.get())));

    PyRef call_type = required_item(description, "call_type");
    std::string call_type_text = to_string(call_type.get());
    PyRef return_type = required_item(description, "return_type");
    std::string return_type_text = to_string(return_type.get());

    std::optional<std::string> subtype;
    // Only an absent key means no subtype; None is passed to to_string like any other value,
    // whereas the three optional keys below treat None as absent.
    if (PyObject* value = optional_item(description, "subtype")) subtype = to_string(value);

    PyRef call, process;
    if (PyObject* value = optional_item(description, "call"); value && value != Py_None)
        call = PyRef::borrow(value);
    if (PyObject* value = optional_item(description, "process"); value && value != Py_None) {
        process = PyRef::borrow(value);
    }

    // No value means no restriction, while an empty list is a value that matches neither event
    // name, so process_one then drops both calls and returns.
    std::optional<std::vector<std::string>> events;
    if (PyObject* value = optional_item(description, "events"); value && value != Py_None) {
        events = to_string_list(value);
    }

    return PluginProcessor{std::move(finder),  std::move(call_type_text), std::move(return_type_text),
                           std::move(subtype), std::move(call),           std::move(process),
                           std::move(events),  PyRef::borrow(context),    {}};
}

}  // namespace

PluginTable load_plugins(PyObject* config) {
    const Names& n = names();
    // Declared outside the try so that only an import failure is turned into this InternalError.
    PyObject* module_object = nullptr;
    try {
        module_object = import_module(n.mod_quor_plugins).release();
    } catch (const PythonError&) {
        throw InternalError{"quor.plugins should always be importable", true};
    }
    PyRef module = PyRef::steal(module_object);
    PyRef loader =
        expect(PyObject_GetAttr(module.get(), n.load_plugin_data), "load_plugin_data should exist");
    PyRef descriptions =
        expect(PyObject_CallOneArg(loader.get(), config), "load_plugin_data should be callable");
    // The list macros below do not check the type themselves.
    if (!PyList_Check(descriptions.get())) internal_error("load_plugin_data should return a list");

    const Py_ssize_t count = PyList_GET_SIZE(descriptions.get());
    PluginTable table;
    table.reserve(static_cast<size_t>(count));
    // The host code called in the body could change this list. Rechecking the size keeps the index
    // in range if it shrinks, and count keeps descriptions appended meanwhile from being visited.
    for (Py_ssize_t i = 0; i < count && i < PyList_GET_SIZE(descriptions.get()); ++i) {
        PyRef description = PyRef::borrow(PyList_GET_ITEM(descriptions.get(), i));
        if (!PyDict_Check(description.get())) raise_conversion_error(description.get(), "PyDict");
        PyRef co_names = required_item(description.get(), "co_names");

        // Made once per description, before the loop over its names, so that each processor built
        // below receives the same dict.
        PyRef context;
        PyObject* build_context = optional_item(description.get(), "build_context");
        if (build_context != nullptr && build_context != Py_None) {
            // Held for the call, since optional_item only borrows and the builder could remove
            // itself from the description.
            PyRef builder = PyRef::borrow(build_context);
            context = check(PyObject_CallOneArg(builder.get(), config));
            if (!PyDict_Check(context.get())) raise_conversion_error(context.get(), "PyDict");
        } else {
            context = check(PyDict_New());
        }

        PyRef iterator = check(PyObject_GetIter(co_names.get()));
        while (PyObject* item = PyIter_Next(iterator.get())) {
            PyRef name = PyRef::steal(item);
            std::string code_name = to_string(name.get());
            PluginProcessor processor = build_processor(description.get(), context.get());
            // Groups keep the order of the descriptions: if the first names "f" and "g" and the
            // second names "g", then "f" has one processor and "g" has two, the first
            // description's ahead.
            table[std::move(code_name)].push_back(std::move(processor));
        }
        // PyIter_Next returns null both at the end and on an error; only the pending error tells
        // them apart.
        if (PyErr_Occurred()) throw PythonError{};
    }
    return table;
}

// The collector needs one visit per owned reference, so a context shared by two processors is
// visited twice. Py_VISIT skips null and returns early when the visitor gives a nonzero result.
int traverse_plugins(const PluginTable& table, visitproc visit, void* arg) {
    for (const auto& [name, processors] : table) {
        for (const PluginProcessor& processor : processors) {
            Py_VISIT(processor.call.get());
            Py_VISIT(processor.process.get());
            Py_VISIT(processor.context.get());
        }
    }
    return 0;
}

namespace {

// Dicts are accepted without importing anything; other values are tested against
// collections.abc.Mapping, which can run Python code.
bool is_mapping(PyObject* value) {
    if (PyDict_Check(value)) return true;
    static PyObject* mapping_class = nullptr;  // held for the life of the process
    if (mapping_class == nullptr) {
        PyRef module = import_module(names().mod_collections_abc);
        mapping_class = check(PyObject_GetAttrString(module.get(), "Mapping")).release();
    }
    const int result = PyObject_IsInstance(value, mapping_class);
    if (result < 0) {
        // A failed test is reported here and counts as "not a mapping", so no error stays pending
        // when process_one raises its conversion error.
        PyErr_WriteUnraisable(value);
        return false;
    }
    return result == 1;
}

// The dict takes its own references, so callers may pass the pointer of a temporary that dies at
// the end of the statement.
void set_item(PyObject* dict, PyObject* key, PyObject* value) {
    if (PyDict_SetItem(dict, key, value) < 0) throw InternalError{kDictKey, true};
}

PyRef new_str(std::string_view text) {
    return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// One processor's part of the step; throws PythonError for a failure of this plugin event.
void process_one(PluginProcessor& processor, const EventView& event, uintptr_t key,
                 std::span<const CallFrame> call_frames, bool lightweight_repr, std::vector<EventRecord>& records) {
    const Names& n = names();
    // The path test comes first because it needs no Python call. The filter callable runs before
    // the events list is consulted, so it also sees events that the list then drops.
    if (!processor.path_fragment.find_in(event.filename)) return;
    PyObject* frame = reinterpret_cast<PyObject*>(event.frame);

    if (processor.call) {
        PyRef accepted = check(PyObject_CallFunctionObjArgs(processor.call.get(), frame, event.event_name,
                                                            event.arg, processor.context.get(), nullptr));
        // Checked before the conversion so that a result which is merely truthy raises an error
        // instead of passing as acceptance.
        if (!is_bool_like(accepted.get())) raise_conversion_error(accepted.get(), "PyBool");
        if (!to_bool(accepted.get())) return;
    }

    if (processor.events) {
        const std::string_view name = event.is_call ? "call" : "return";
        bool accepted = false;
        // With events set to ["call"], a call matches and goes on, while a return leaves accepted
        // false and ends here.
        for (const std::string& allowed : *processor.events) accepted = accepted || allowed == name;
        if (!accepted) return;
    }

    PyRef data = check(PyDict_New());
    Identifier id;
    if (event.is_call) {
        id = frame_id();
        // Replaces an id still stored under this key, so the next return takes the newest call's
        // id.
        processor.plugin_frame_ids[key] = id;
    } else if (auto found = processor.plugin_frame_ids.find(key); found != processor.plugin_frame_ids.end()) {
        // Taken by the return, as the frame records' ids (frame_id_of, src/profiler.cpp).
        id = found->second;
        processor.plugin_frame_ids.erase(found);
    } else {
        // A return whose call stored no id, for instance because the filter refused the call,
        // still gets an id of its own.
        id = frame_id();
    }
    set_item(data.get(), n.frame_id, new_str(id.view()).get());
    set_item(data.get(), n.timestamp, check(PyFloat_FromDouble(timestamp())).get());

    ThreadIdentity thread = current_thread();
    set_item(data.get(), n.thread, new_str(thread.name).get());
    if (thread.native_id) {
        set_item(data.get(), n.thread_native_id, check(PyLong_FromUnsignedLongLong(*thread.native_id)).get());
    } else {
        // The key is written even without a value, so the event has the same keys either way.
        set_item(data.get(), n.thread_native_id, Py_None);
    }

    if (auto site = user_code_call_site(call_frames, &id)) {
        PyRef site_dict = check(PyDict_New());
        set_item(site_dict.get(), n.call_frame_id, new_str(site->call_frame_id.view()).get());
        set_item(site_dict.get(), n.line_number, check(PyLong_FromLong(site->line_number)).get());
        set_item(data.get(), n.user_code_call_site, site_dict.get());
    } else {
        set_item(data.get(), n.user_code_call_site, Py_None);
    }

    set_item(data.get(), n.type, new_str(event.is_call ? processor.call_type : processor.return_type).get());
    if (processor.subtype) set_item(data.get(), n.subtype, new_str(*processor.subtype).get());

    if (processor.process) {
        PyRef extra = check(PyObject_CallFunctionObjArgs(processor.process.get(), frame, event.event_name,
                                                         event.arg, processor.context.get(), nullptr));
        if (!is_mapping(extra.get())) raise_conversion_error(extra.get(), "Mapping");
        // Keys from the plugin replace those set above: a mapping with its own "type" overrides
        // call_type or return_type.
        check_status(PyDict_Update(data.get(), extra.get()));
    }

    // Read back from the dict instead of the processor, since the merge may have replaced it. The
    // resulting kind is what push_frames looks at to find where a test starts or ends.
    PyObject* type = PyDict_GetItemWithError(data.get(), n.type);
    if (type == nullptr) {
        if (PyErr_Occurred()) throw InternalError{"data[\"type\"] should not raise.", true};
        internal_error("data[\"type\"] should not be missing.");
    }
    const RecordKind kind = plugin_event_kind(to_string(type));

    ByteBuffer encoded;
    serialize(data.get(), lightweight_repr, encoded);
    Record record(encoded.size());  // sized once, as every record
    record.append(encoded.data(), encoded.size());
    // The last step, so a failure anywhere earlier leaves no partial record behind.
    records.push_back({kind, std::move(record)});
}

}  // namespace

// Fetching also clears the interpreter's error indicator, so the next processor starts without a
// pending exception.
PendingError PendingError::fetch() noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    return PendingError{PyRef::steal(type), PyRef::steal(value), PyRef::steal(traceback)};
}

void PendingError::restore() noexcept {
    // PyErr_Restore takes over the three references, hence release(). The object is empty
    // afterwards.
    PyErr_Restore(type.release(), value.release(), traceback.release());
}

void run_plugin_step(std::vector<PluginProcessor>& processors, const EventView& event,
                     std::span<const CallFrame> call_frames, bool lightweight_repr,
                     std::vector<EventRecord>& records, std::vector<PendingError>& failures) {
    // The key is the same for the whole group, but each processor looks it up in its own id map.
    const uintptr_t key = frame_key(reinterpret_cast<PyObject*>(event.frame));
    for (PluginProcessor& processor : processors) {
        try {
            process_one(processor, event, key, call_frames, lightweight_repr, records);
        } catch (const PythonError&) {
            // If the exception came without a Python error pending, fetch would otherwise store
            // three nulls.
            ensure_error_set();
            failures.push_back(PendingError::fetch());
        }
    }
}

// StringHash is transparent, so the view is looked up without building a std::string. The pointer
// leads into the table and is valid only as long as that entry is.
std::vector<PluginProcessor>* processors_for(std::string_view name, PluginTable& table) {
    auto found = table.find(name);
    return found != table.end() && !found->second.empty() ? &found->second : nullptr;
}

}  // namespace quor

// The profiler record and everything that happens to one event, from the interpreter's callback
// to the frame buffers, the trace document and its storage by the host.
#include "profiler.hpp"

#include "code_memo.hpp"
#include "collector.hpp"
#include "compat.hpp"
#include "conversions.hpp"
#include "imports.hpp"
#include "monitoring.hpp"
#include "names.hpp"

#include <frameobject.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <iterator>
#include <thread>

namespace quor {

namespace {

std::atomic<uint64_t> g_next_serial{1};

// How many times this process's line of ancestors forked into it: bumped in the child by fork
// itself, before any other code runs there, so no lock is needed.
uint64_t g_fork_generation = 0;

void count_fork_in_child() noexcept {
    ++g_fork_generation;
}

// A number for the calling OS thread that no other thread of this process ever gets.
uint64_t this_thread_serial() noexcept {
    thread_local const uint64_t serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
    return serial;
}

struct ThreadCache {
    uint64_t profiler_serial = 0;
    ThreadState* state = nullptr;
};
thread_local ThreadCache t_cache;

// Raised when the OS thread ends. Every profiler's value for the thread shares the flag, so
// profilers can drop the values of threads that are gone (a program that starts a thread per
// task would otherwise grow them without bound).
struct ThreadExitFlag {
    std::shared_ptr<std::atomic<bool>> exited = std::make_shared<std::atomic<bool>>(false);
    ~ThreadExitFlag() { exited->store(true, std::memory_order_release); }
};
thread_local ThreadExitFlag t_exit_flag;

// The largest document a save hands over: SQLite refuses values past 1,000,000,000 bytes by
// default, and a document this size already takes seconds to read back.
constexpr size_t kLargestDocument = size_t{256} << 20;
// How many events pass between two looks at the clock when a time limit is set.
constexpr uint32_t kEventsPerClockCheck = 256;

double monotonic_seconds() noexcept {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A dictionary lookup that the configuration reading treats as unable to fail.
PyObject* config_get(PyObject* config, PyObject* key, const char* assertion) {
    PyObject* value = PyDict_GetItemWithError(config, key);
    if (value == nullptr && PyErr_Occurred()) throw InternalError{assertion, true};
    return value;
}

// A subscript whose failure counts as "absent".
PyRef subscript_or_absent(PyObject* container, PyObject* key) {
    PyObject* value = PyObject_GetItem(container, key);
    if (value == nullptr) PyErr_Clear();
    return PyRef::steal(value);
}

// The file name relative to `cwd`, compared component by component; unchanged when `cwd` is not
// a leading part of it.
std::string_view relative_to(std::string_view filename, std::string_view cwd) {
    size_t f = 0;
    size_t c = 0;
    auto skip_separators = [](std::string_view text, size_t& i) {
        while (i < text.size() && text[i] == '/') ++i;
    };
    if (cwd.empty() || filename.empty() || cwd[0] != '/' || filename[0] != '/') return filename;
    for (;;) {
        skip_separators(cwd, c);
        skip_separators(filename, f);
        if (c == cwd.size()) return filename.substr(f);
        const size_t c_end = std::min(cwd.find('/', c), cwd.size());
        const size_t f_end = std::min(filename.find('/', f), filename.size());
        if (cwd.substr(c, c_end - c) != filename.substr(f, f_end - f)) return filename;
        c = c_end;
        f = f_end;
    }
}

// The UTF-8 text of a str as PyUnicode_AsUTF8AndSize gives it (nullptr when that fails). Compact
// ASCII text, nearly every file and function name, is its own UTF-8: read without a call on
// every event.
const char* utf8_of(PyObject* text, Py_ssize_t& size) noexcept {
    if (PyUnicode_IS_COMPACT_ASCII(text)) {
        size = PyUnicode_GET_LENGTH(text);
        return static_cast<const char*>(PyUnicode_DATA(text));
    }
    return PyUnicode_AsUTF8AndSize(text, &size);
}

// The frame's local variables as a mapping of names to values, without "__builtins__", read
// without changing the frame or anything the program holds: a function's variables go into a new
// dict (read straight from the frame, see compat.hpp); a namespace mapping (module and class
// bodies, exec) that is a dict is handed over as it is, or copied entry by entry when it names
// "__builtins__" or the body has cells with values; any other mapping is handed over as it is,
// for the serialiser, which calls none of its methods. Nothing here keeps a reference past the
// event that asked. A function's dict is `spare` when one is given (an empty dict, taken), and
// `made` says the result is such a dict, which nobody else has seen.
PyRef frame_variables(PyFrameObject* frame, PyRef* spare = nullptr, bool* made = nullptr) {
    PyRef result;
    const auto new_dict = [spare] {
        if (spare != nullptr && *spare) return std::move(*spare);
        return check(PyDict_New());
    };
    PyObject* const builtins_name = names().dunder_builtins;
    const bool optimised = compat::visit_fast_variables(frame, [&](PyObject* name, PyObject* value) {
        // A variable named "__builtins__" is left out, as in a namespace.
        if (name == builtins_name ||
            (PyUnicode_GET_LENGTH(name) == 12 && PyUnicode_Compare(name, builtins_name) == 0)) {
            return;
        }
        if (!result) result = new_dict();
        check_status(PyDict_SetItem(result.get(), name, value));
    });
    if (optimised) {
        if (made != nullptr) *made = true;
        return result ? std::move(result) : new_dict();
    }
    PyObject* mapping = compat::namespace_of(frame);
    if (mapping == nullptr) return check(PyDict_New());
    if (!PyDict_Check(mapping)) return PyRef::borrow(mapping);
    PyRef held = PyRef::borrow(mapping);
    // The cells of a class body (`__class__`, when a method uses super()) are merged as f_locals
    // would show them.
    PyRef cells;
    compat::visit_cells(frame, [&](PyObject* name, PyObject* value) {
        if (!cells) cells = check(PyDict_New());
        check_status(PyDict_SetItem(cells.get(), name, value));
    });
    if (!cells) {
        PyObject* builtins = PyDict_GetItemWithError(held.get(), names().dunder_builtins);
        if (builtins == nullptr && PyErr_Occurred()) {
            throw InternalError{"locals.get(\"__builtins__\") should not raise.", true};
        }
        if (builtins == nullptr) return held;
    }
    // Entry by entry with the stored hashes: neither a dict subclass's methods nor a key's own
    // __hash__ are asked.
    PyRef copy = check(compat::copy_entries(held.get()));
    if (PyDict_DelItem(copy.get(), names().dunder_builtins) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PythonError{};
        PyErr_Clear();
    }
    if (cells) {
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(cells.get(), &position, &name, &value)) {
            check_status(PyDict_SetItem(copy.get(), name, value));
        }
    }
    return copy;
}

// `filename` (the text of the str `filename_object`) relative to the working directory `cwd`,
// through the thread's memo.
std::string_view relative_to_memoised(RelativePathMemo& memo, PyObject* filename_object,
                                      std::string_view filename, std::string_view cwd) {
    if (!PyUnicode_CheckExact(filename_object)) return relative_to(filename, cwd);
    if (memo.cwd != cwd) {
        for (RelativePathMemo::Entry& entry : memo.entries) entry.filename.reset();  // str: no code runs
        memo.cwd.assign(cwd);
    }
    RelativePathMemo::Entry& entry = memo.slot_for(filename_object);
    if (entry.filename.get() != filename_object) {
        entry.start = filename.size() - relative_to(filename, cwd).size();  // a suffix of it
        entry.filename = PyRef::borrow(filename_object);
    }
    return filename.substr(entry.start);
}

// The working directory, read into the memo's buffer at every event (the program may change it
// at any time); empty when it cannot be read (removed, say). On Linux the system call itself,
// which gives the text's length along with it.
std::string_view read_working_directory(RelativePathMemo& memo) noexcept {
    char* const buffer = memo.read_cwd.data();
#ifdef SYS_getcwd
    const long length = syscall(SYS_getcwd, buffer, memo.read_cwd.size());
    // The length counts the terminating NUL. A directory out of the process's root is reported
    // as a text that is not an absolute path, which getcwd() treats as an error too.
    if (length > 1 && buffer[0] == '/') return {buffer, static_cast<size_t>(length - 1)};
    return {};
#else
    return getcwd(buffer, memo.read_cwd.size()) != nullptr ? std::string_view(buffer) : std::string_view();
#endif
}

// "path": the file name relative to the working directory and the frame's current line, which
// the record writes with a ':' between them. An unreadable working directory (removed, say)
// leaves the file name as it is.
void read_path(FrameRecord& values, RelativePathMemo& memo, PyFrameObject* frame, PyObject* filename_object,
               std::string_view filename) {
    const int line = frame_line_number(frame);
    if (line < 0) {
        PyErr_SetString(PyExc_TypeError, "a frame's f_lineno is not a line number");
        throw PythonError{};
    }
    const std::string_view cwd = read_working_directory(memo);
    values.path_file = !cwd.empty() ? relative_to_memoised(memo, filename_object, filename, cwd) : filename;
    values.path_line = static_cast<uint32_t>(line);
}

// The frame's id: a new one at a call, which its entry on the thread's call stack holds for its
// return, which takes it (the entry leaves the stack with the return); none for a return whose
// call was not recorded. Taken, not read: a frame at the same address later may return without a
// call heard (an interrupt raised at its entry, before the call event, is reported as its
// return), and must not end the earlier frame a second time. A call whose record failed once its
// id was made never joined the stack: its id waits in `unstacked_ids` for its return instead.
std::optional<Identifier> frame_id_of(ThreadState& state, PyFrameObject* frame, bool is_call) {
    if (!state.unstacked_ids.empty()) {
        const auto found = state.unstacked_ids.find(frame_key(reinterpret_cast<PyObject*>(frame)));
        if (found != state.unstacked_ids.end()) {
            // Older than this call (replaced) or this return's own call (taken).
            const Identifier id = found->second;
            state.unstacked_ids.erase(found);
            if (!is_call) return id;
        }
    }
    if (is_call) return frame_id(state.ids);
    // The frame's innermost entry, nearly always the top one; the return pops it.
    const std::vector<CallFrame>& stack = state.call_frames;
    PyObject* const returning = reinterpret_cast<PyObject*>(frame);
    for (size_t i = stack.size(); i > 0; --i) {
        if (stack[i - 1].frame.get() == returning) return stack[i - 1].id;
    }
    return std::nullopt;
}

// Serialises an event's value (`arg`) and the frame's variables, as the mapping frame_variables
// gives. When the host serialiser is the native dumper (looked up once for both), a function's
// variables go straight from the frame to it, without a dict being made of them; anything else
// takes frame_variables' mapping. The values are held only while they are written. A function's
// dict that the serialiser did not keep is emptied and kept in `spare` for the thread's next one.
void serialize_values(PyFrameObject* frame, PyObject* arg, bool lightweight, ByteBuffer& arg_out,
                      ByteBuffer& locals_out, PyRef& spare) {
    const CollectorPause paused;  // a collection due meanwhile runs at the program's next allocation
    const HostSerializer serializer = host_serializer(lightweight);
    serializer.dump(arg, arg_out);
    if (serializer.api != nullptr) {
        constexpr size_t kMostVariables = 64;  // more go the dict's way
        std::array<PyObject*, kMostVariables> variable_names;
        std::array<PyObject*, kMostVariables> values;
        size_t count = 0;
        bool all_held = true;
        struct Release {
            std::array<PyObject*, kMostVariables>& values;
            size_t& count;
            ~Release() {
                for (size_t i = 0; i < count; ++i) release_reference(values[i]);
            }
        } release{values, count};
        PyObject* const builtins_name = names().dunder_builtins;
        const bool optimised = compat::visit_fast_variables(frame, [&](PyObject* name, PyObject* value) {
            // A variable named "__builtins__" is left out, as in frame_variables.
            if (name == builtins_name ||
                (PyUnicode_GET_LENGTH(name) == 12 && PyUnicode_Compare(name, builtins_name) == 0)) {
                return;
            }
            if (count == kMostVariables) {
                all_held = false;
                return;
            }
            variable_names[count] = name;
            values[count] = Py_NewRef(value);
            ++count;
        });
        if (optimised && all_held) {
            serializer.dump_variables({variable_names.data(), count}, {values.data(), count}, locals_out);
            return;
        }
    }
    bool made = false;
    PyRef locals = frame_variables(frame, &spare, &made);
    serializer.dump(locals.get(), locals_out);
    if (made && Py_REFCNT(locals.get()) == 1) {
        PyDict_Clear(locals.get());  // releases the values as freeing the dict would
        // Untracked by the collector, as a new dict is: filling it tracks it again exactly when
        // a value needs it, so that the next serialiser sees a dict of its values in every way.
        PyObject_GC_UnTrack(locals.get());
        spare = std::move(locals);
    }
}

// A rare huge value does not keep its scratch space for the rest of the thread's life.
void release_large_scratch(ThreadState& state) noexcept {
    constexpr size_t kScratchKept = size_t{1} << 20;
    if (state.arg_encoded.capacity() > kScratchKept) state.arg_encoded = ByteBuffer{};
    if (state.locals_encoded.capacity() > kScratchKept) state.locals_encoded = ByteBuffer{};
    if (state.exception_args.capacity() > kScratchKept) state.exception_args = ByteBuffer{};
    if (state.frame_record.capacity() > kScratchKept) state.frame_record = ByteBuffer{};
    if (state.exception_record.capacity() > kScratchKept) state.exception_record = ByteBuffer{};
}

// Appends the text of a str; false (no error left) when it has no UTF-8 form.
bool append_text(std::string& out, PyObject* text) noexcept {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_Check(text) ? utf8_of(text, size) : nullptr;
    if (data == nullptr) {
        PyErr_Clear();
        return false;
    }
    out.append(data, static_cast<size_t>(size));
    return true;
}

// The qualified name of a type, read from the type object alone so that nothing of the program's
// runs (no attribute lookup, no metaclass): a heap type's "__module__" from its own dict (left out
// for "builtins") and its stored qualname; a static type's tp_name, which holds its module.
void write_type_name(std::string& out, PyTypeObject* type) {
    out.clear();
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        out.append(type->tp_name);
        return;
    }
    PyObject* module = type->tp_dict != nullptr && PyDict_Check(type->tp_dict)
                           ? PyDict_GetItemWithError(type->tp_dict, names().dunder_module)  // borrowed
                           : nullptr;
    if (module == nullptr && PyErr_Occurred()) PyErr_Clear();
    if (module != nullptr && PyUnicode_Check(module) &&
        PyUnicode_CompareWithASCIIString(module, "builtins") != 0 && append_text(out, module)) {
        out.push_back('.');
    }
    if (!append_text(out, reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname)) {
        out.clear();
        out.append(type->tp_name);
    }
}

// What the exception that left a frame says, read and encoded into the thread's scratch: its
// type's name and its args, the tuple of its C struct (not the attribute, which a class can
// override), encoded by the host serialiser as any value. None when the interpreter did not hand
// the exception over. Nothing is kept of the exception past the event.
std::optional<ExceptionDetail> exception_detail(ThreadState& state, PyObject* exception, bool lightweight) {
    if (exception == nullptr || !PyExceptionInstance_Check(exception)) return std::nullopt;
    write_type_name(state.exception_type, Py_TYPE(exception));
    PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(exception)->args;
    PyRef held = PyRef::borrow(args != nullptr ? args : Py_None);
    state.exception_args.clear();
    const CollectorPause paused;
    host_serializer(lightweight).dump(held.get(), state.exception_args);
    return ExceptionDetail{state.exception_type, &state.exception_args};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

std::unique_ptr<Profiler> Profiler::new_from_python(PyObject* host) {
    const Names& n = names();
    std::unique_ptr<Profiler> profiler(new Profiler());

    PyRef config = check(PyObject_GetAttr(host, n.config));
    if (!PyDict_Check(config.get())) raise_conversion_error(config.get(), "PyDict");

    if (PyObject* filters = config_get(config.get(), n.filters, "config.get(\"filters\" should not raise.")) {
        PyRef held = PyRef::borrow(filters);
        if (PyRef include = subscript_or_absent(held.get(), n.include_frames)) {
            profiler->include_frames_ = build_finders(to_string_list(include.get()));
        }
        if (PyRef ignore = subscript_or_absent(held.get(), n.ignore_frames)) {
            profiler->ignore_frames_ = build_finders(to_string_list(ignore.get()));
        }
    }

    {
        PyRef threading = import_module(n.mod_threading);
        PyObject* main_thread = PyObject_CallMethodNoArgs(threading.get(), n.main_thread);
        if (main_thread == nullptr) {
            ensure_error_set();
            throw PythonError{};
        }
        PyRef main = PyRef::steal(main_thread);
        PyObject* native_id = PyObject_GetAttr(main.get(), n.native_id);
        if (native_id == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
            PyErr_Clear();
        } else {
            PyRef held = PyRef::steal(native_id);
            profiler->main_thread_id_ = to_optional_u64(held.get());
        }
    }

    if (PyObject* timeout = config_get(config.get(), n.sqlite_busy_timeout,
                                       "config.get(\"sqlite_busy_timeout\" should not raise.")) {
        PyRef held = PyRef::borrow(timeout);
        profiler->sqlite_busy_timeout_ = to_u64(held.get());
    }

    // Streaming and limits: whole numbers of bytes, seconds as a number; absent means off.
    if (PyObject* value = config_get(config.get(), n.flush_bytes, "config.get(\"flush_bytes\" should not raise.")) {
        PyRef held = PyRef::borrow(value);
        profiler->flush_bytes_ = to_u64(held.get());
    }
    if (PyObject* value = config_get(config.get(), n.max_bytes, "config.get(\"max_bytes\" should not raise.")) {
        PyRef held = PyRef::borrow(value);
        profiler->max_bytes_ = to_u64(held.get());
    }
    if (PyObject* value = config_get(config.get(), n.max_seconds, "config.get(\"max_seconds\" should not raise.")) {
        const double seconds = PyFloat_AsDouble(value);
        if (seconds == -1.0 && PyErr_Occurred()) throw PythonError{};
        profiler->max_seconds_ = seconds > 0 ? seconds : 0;
    }

    // The two switches: anything but a bool counts as false.
    auto switch_value = [&](PyObject* key, const char* assertion) {
        PyObject* value = config_get(config.get(), key, assertion);
        if (value == nullptr) return false;
        PyRef held = PyRef::borrow(value);
        try {
            return to_bool(held.get());
        } catch (const PythonError&) {
            PyErr_Clear();
            return false;
        }
    };
    profiler->threading_ = switch_value(n.threading, "config.get(\"threading\" should not raise.");
    profiler->lightweight_repr_ =
        switch_value(n.lightweight_repr, "config.get(\"lightweight_repr\" should not raise.");

    profiler->plugins_ = load_plugins(config.get());

    {
        PyRef db_path = check(PyObject_GetAttr(host, n.db_path));
        PyRef text = check(PyObject_Str(db_path.get()));
        profiler->db_path_ = to_string(text.get());
    }
    {
        PyRef value = check(PyObject_GetAttr(host, n.one_trace_per_test));
        profiler->one_trace_per_test_ = to_bool(value.get());
    }
    {
        PyRef value = check(PyObject_GetAttr(host, n.trace_id));
        profiler->trace_id_ = to_string(value.get());
    }
    {
        PyRef value = check(PyObject_GetAttr(host, n.source));
        profiler->source_ = to_string(value.get());
    }
    profiler->timestamp_ = timestamp();
    profiler->started_monotonic_ = monotonic_seconds();
    profiler->serial_ = g_next_serial.fetch_add(1, std::memory_order_relaxed);
    static const bool fork_watched = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
    if (!fork_watched) internal_error("fork handlers can always be registered");
    profiler->fork_generation_ = g_fork_generation;
    return profiler;
}

Profiler::~Profiler() {
    clear();
}

void Profiler::clear() noexcept {
    // Move the Python references out first: releasing them can run arbitrary Python code.
    PluginTable plugins = std::move(plugins_);
    plugins_.clear();
    auto threads = std::move(threads_);
    threads_.clear();
    if (t_cache.profiler_serial == serial_) t_cache = ThreadCache{};
    PyRef threading_hook = std::move(previous_threading_hook_);
    threads.clear();
    plugins.clear();
}

int Profiler::traverse(visitproc visit, void* arg) const {
    for (const auto& [serial, state] : threads_) {
        for (const CallFrame& entry : state->call_frames) Py_VISIT(entry.frame.get());
        Py_VISIT(state->previous_object.get());
        Py_VISIT(state->previous_profiler.get());
    }
    Py_VISIT(previous_threading_hook_.get());
    return traverse_plugins(plugins_, visit, arg);
}

ThreadState& Profiler::thread_state() {
    if (t_cache.profiler_serial == serial_) return *t_cache.state;
    if (threads_.size() >= forget_threads_at_) forget_exited_threads();
    std::unique_ptr<ThreadState>& slot = threads_[this_thread_serial()];
    if (!slot) {
        slot = std::make_unique<ThreadState>();
        slot->exited = t_exit_flag.exited;
    }
    t_cache = ThreadCache{serial_, slot.get()};
    return *slot;
}

// Runs when a new thread first records, once the map has doubled since the last clean-up, so
// the work per new thread stays constant on average.
void Profiler::forget_exited_threads() {
    std::vector<std::unique_ptr<ThreadState>> gone;
    for (auto entry = threads_.begin(); entry != threads_.end();) {
        if (entry->second->exited->load(std::memory_order_acquire)) {
            gone.push_back(std::move(entry->second));
            entry = threads_.erase(entry);
        } else {
            ++entry;
        }
    }
    forget_threads_at_ = std::max<size_t>(16, threads_.size() * 2);
    // `gone` is released here, after the map is consistent again: releasing a frame can run
    // Python code, and another thread may then look up its own value.
}

const ThreadIdentity& Profiler::thread_identity(ThreadState& state) {
    if (!state.thread_info) {
        state.thread_info = current_thread();
        if (state.forked_native_id) state.thread_info->native_id = state.forked_native_id;
    }
    return *state.thread_info;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

namespace {

bool is_hook_of(PyThreadState* thread, PyObject* self) noexcept {
    return compat::profile_function(thread) == profile_callback && compat::profile_object(thread) == self;
}

// Installs a profile function on the calling thread; PyEval_SetProfile takes its own reference.
void set_profile(Py_tracefunc function, PyObject* object) noexcept {
    PyEval_SetProfile(function, function != nullptr ? object : nullptr);
}

}  // namespace

void Profiler::take_over_thread(PyObject* self) {
    if (monitored_) {
        // The program's profile function, if any, goes on running beside the profiler.
        thread_state().previous_profiler = PyRef::borrow(monitoring::thread_profiler());
        monitoring::set_thread_profiler(self);
        return;
    }
    PyThreadState* thread = PyThreadState_Get();
    Py_tracefunc function = compat::profile_function(thread);
    PyObject* object = compat::profile_object(thread);
    // A stopped profiler still installed here (it goes at its next event) stands for what it
    // replaced: giving it back later would only cost one more event.
    if (function == profile_callback && object != nullptr && is_profiler_object(object)) {
        Profiler* earlier = profiler_or_null(object);
        if (earlier != nullptr && earlier->stopped_) {
            ThreadState& earlier_state = earlier->thread_state();
            function = earlier_state.previous_function;
            object = earlier_state.previous_object.get();
        }
    }
    ThreadState& state = thread_state();
    state.previous_function = function;
    state.previous_object = PyRef::borrow(object);
    set_profile(profile_callback, self);
}

void Profiler::hook_threading(PyObject* self) {
    const Names& n = names();
    PyRef module = import_module(n.mod_threading);
    PyRef previous = check(PyObject_CallMethodNoArgs(module.get(), n.getprofile));
    PyRef hook = check(PyObject_GetAttr(self, n.register_threading_profiler));
    PyRef result = check(PyObject_CallMethodOneArg(module.get(), n.setprofile, hook.get()));
    previous_threading_hook_ = previous.get() != Py_None ? std::move(previous) : PyRef{};
    threading_hooked_ = true;
}

void Profiler::leave_thread(PyObject* self) {
    if (monitored_) {
        if (monitoring::thread_profiler() != self) return;
        PyRef previous = std::move(thread_state().previous_profiler);
        monitoring::set_thread_profiler(previous.get());
        return;
    }
    PyThreadState* thread = PyThreadState_Get();
    if (!is_hook_of(thread, self)) return;  // the program has put its own in our place
    ThreadState& state = thread_state();
    PyRef object = std::move(state.previous_object);
    set_profile(std::exchange(state.previous_function, nullptr), object.get());
}

void Profiler::stop(PyObject* self) {
    stopped_ = true;
    leave_thread(self);
    if (monitored_) monitoring::detach(self);
    if (!std::exchange(threading_hooked_, false)) return;
    const Names& n = names();
    PyRef module = import_module(n.mod_threading);
    PyRef current = check(PyObject_CallMethodNoArgs(module.get(), n.getprofile));
    // Ours unless the program set its own meanwhile, which then stays.
    if (!PyCFunction_Check(current.get()) || PyCFunction_GET_SELF(current.get()) != self) return;
    PyRef previous = std::move(previous_threading_hook_);
    PyRef result =
        check(PyObject_CallMethodOneArg(module.get(), n.setprofile, previous ? previous.get() : Py_None));
}

bool Profiler::forked() const noexcept {
    return fork_generation_ != g_fork_generation;
}

// The child of a fork goes on recording, but into a trace of its own: the records made before
// the fork belong to the parent's trace, the threads that made them do not exist here, and the
// forking thread has a new native id. The source names the parent's trace.
void Profiler::after_fork() {
    fork_generation_ = g_fork_generation;
    const Identifier id = new_trace_id();
    std::string parent;
    {
        std::lock_guard<RecordLock> trace_guard(trace_id_mutex_);
        parent = std::exchange(trace_id_, std::string(id.view()));
        std::lock_guard<RecordLock> main_thread_guard(main_thread_mutex_);
        main_thread_records_ = RecordList{};
        std::lock_guard<RecordLock> other_threads_guard(other_threads_mutex_);
        other_thread_records_.clear();
        buffered_bytes_ = 0;
    }
    // The child's trace streams and counts towards the limits afresh (a save under way in
    // another thread of the parent has no thread here to finish it).
    recorded_bytes_ = 0;
    streaming_now_ = false;
    started_monotonic_ = monotonic_seconds();
    source_ += " (forked from ";
    source_ += parent;
    source_ += ")";
    timestamp_ = timestamp();
    const uint64_t native_id = PyThread_get_thread_native_id();
    main_thread_id_ = native_id;

    std::unique_ptr<ThreadState> kept;
    if (auto found = threads_.find(this_thread_serial()); found != threads_.end()) {
        kept = std::move(found->second);
    }
    auto gone = std::move(threads_);
    threads_.clear();
    t_cache = ThreadCache{};
    ThreadState& state = thread_state();
    if (kept) {
        state.previous_function = kept->previous_function;
        state.previous_object = std::move(kept->previous_object);
        state.previous_profiler = std::move(kept->previous_profiler);
    }
    state.forked_native_id = native_id;
    gone.clear();  // releases frames: may run Python code, so last
    kept.reset();
}

std::string Profiler::trace_id() {
    std::lock_guard<RecordLock> guard(trace_id_mutex_);
    return trace_id_;
}

// ---------------------------------------------------------------------------------------------
// The event handler

// The file verdict depends only on the file name and the profiler's fragments (a code object's
// file name is settled before it first runs: the import system fixes moved files before
// execution); the plugin processors only on the code's name and the profiler's table. Both are
// fixed for the profiler's life, so they are worked out once per code object and remembered in it.
namespace {

constexpr uint8_t kVerdictMask = 3;
constexpr uint8_t kHasProcessors = 4;
// The code's file has a name and is not attrs' class maker: frames it calls are not attrs'
// machinery. Never part of a rejected code's memo, which stays the one value the profile hook
// compares.
constexpr uint8_t kPlainCaller = 8;
static_assert(kCodeMemoBits >= 4, "the verdict, the processors bit and the caller bit fit the memo");
// The memo of code whose events are dropped: a skip verdict, no processors.
constexpr uint8_t kRejectedMemo = static_cast<uint8_t>(FileVerdict::skip);

}  // namespace

Profiler::CodeFacts Profiler::code_facts(const Event& event, const SettledFacts* settled) {
    if (settled != nullptr && settled->code == event.code) return settled->facts;
    if (const std::optional<uint8_t> bits = code_memo(event.code, serial_)) {
        return {static_cast<FileVerdict>(*bits & kVerdictMask), (*bits & kHasProcessors) != 0};
    }
    // Without plugins there is no name to look up (hashing it costs more than the verdict).
    const CodeFacts facts{file_verdict(event.filename, include_frames_, ignore_frames_),
                          !plugins_.empty() && processors_for(event.name, plugins_) != nullptr};
    const bool plain_caller = !facts.rejected() && !event.filename.empty() && !is_attrs_maker(event.filename);
    set_code_memo(event.code, serial_,
                  static_cast<uint8_t>(static_cast<uint8_t>(facts.verdict) |
                                       (facts.has_processors ? kHasProcessors : 0) |
                                       (plain_caller ? kPlainCaller : 0)));
    return facts;
}

bool Profiler::memo_rejects(PyCodeObject* code) const noexcept {
    return code_memo_holds(code, serial_, kRejectedMemo);
}

std::optional<Profiler::CodeFacts> Profiler::settle(PyCodeObject* code) {
    // Every event but the first of a code object is settled by its memo.
    if (const std::optional<uint8_t> bits = code_memo(code, serial_)) {
        return CodeFacts{static_cast<FileVerdict>(*bits & kVerdictMask), (*bits & kHasProcessors) != 0};
    }
    PyObject* co_filename = code->co_filename;
    PyObject* co_name = code->co_name;
    if (co_filename == nullptr || co_name == nullptr || !PyUnicode_Check(co_filename) ||
        !PyUnicode_Check(co_name)) {
        return std::nullopt;  // the handler reports it
    }
    Py_ssize_t filename_size = 0;
    const char* filename = utf8_of(co_filename, filename_size);
    Py_ssize_t name_size = 0;
    const char* name = filename != nullptr ? utf8_of(co_name, name_size) : nullptr;
    if (name == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    // The facts depend on the code alone: an event without its frame asks the same memo.
    Event event{nullptr, Py_None, true, false};
    event.code = code;
    event.co_filename = co_filename;
    event.co_name = co_name;
    event.filename = std::string_view(filename, static_cast<size_t>(filename_size));
    event.name = std::string_view(name, static_cast<size_t>(name_size));
    try {
        return code_facts(event, nullptr);
    } catch (...) {
        rethrow_if_forced_unwind();
        PyErr_Clear();
        return std::nullopt;  // the handler meets the same failure and deals with it
    }
}

std::string Profiler::verdict_key() const {
    std::string key;
    for (const auto* finders : {&include_frames_, &ignore_frames_}) {
        for (const SubstringFinder& finder : *finders) {
            key.append(finder.fragment());
            key.push_back('\0');
        }
        key.push_back('\1');
    }
    std::vector<std::string_view> watched;
    for (const auto& [name, processors] : plugins_) watched.push_back(name);
    std::sort(watched.begin(), watched.end());
    for (std::string_view name : watched) {
        key.append(name);
        key.push_back('\0');
    }
    return key;
}

// The thread's state, its scratch for the event's records empty.
ThreadState& Profiler::event_state() {
    ThreadState& state = thread_state();
    if (!state.records.empty()) clear_event_records(state);
    return state;
}

// The frame and exception records give their storage back to the thread for the next event.
void Profiler::clear_event_records(ThreadState& state) noexcept {
    for (EventRecord& record : state.records) {
        if (record.kind == RecordKind::frame) {
            state.frame_record = std::move(record.bytes);
        } else if (record.kind == RecordKind::exception) {
            state.exception_record = std::move(record.bytes);
        }
    }
    state.records.clear();
}

// The plugin step, under the plugins lock: the processors watching the event's function name
// turn it into plugin records in the thread's scratch. The thread's state when there were
// processors to run (null otherwise); their failures are logged here.
ThreadState* Profiler::run_plugins(const Event& event) {
    std::vector<PluginProcessor>* processors = processors_for(event.name, plugins_);
    if (processors == nullptr) return nullptr;
    ThreadState& state = event_state();
    const EventView view{event.frame,       event.is_call, event.is_call ? names().call : names().return_,
                         event.arg,         event.co_filename, event.co_name,
                         event.filename};
    std::vector<PendingError> failures;
    {
        LockGuard guard(plugins_mutex_, LockGuard::Wait::releasing_gil);
        run_plugin_step(*processors, view, state.call_frames, lightweight_repr_, state.records, failures);
    }
    for (PendingError& failure : failures) {
        failure.restore();
        log_error(event.frame, event.is_call, event.co_filename, event.co_name);
    }
    return &state;
}

// A frame the filters drop keeps the plugin events made of it.
void Profiler::store_plugin_events(ThreadState& state, const Event& event) {
    if (state.records.empty()) return;
    try {
        push_frames(state, event.is_call, state.records);
    } catch (const PythonError&) {
        log_error(event.frame, event.is_call, event.co_filename, event.co_name);
    }
}

// The code object and its names, checked as the interpreter guarantees them (a broken guarantee
// is an internal failure).
void Profiler::read_event(Event& event) {
    PyFrameObject* const frame = event.frame;
    if (!Py_IS_TYPE(reinterpret_cast<PyObject*>(frame), &PyFrame_Type)) internal_error("Python gives us a PyFrame");
    PyCodeObject* code = PyFrame_GetCode(frame);  // a new reference, given back at once
    if (code == nullptr) internal_error("A frame always has an `f_code`");
    Py_DECREF(code);
    event.code = code;
    event.co_filename = code->co_filename;
    event.co_name = code->co_name;
    if (event.co_filename == nullptr) internal_error("`f_code` always has `co_filename`");
    if (event.co_name == nullptr) internal_error("`f_code` always has `co_name`");
    if (!PyUnicode_Check(event.co_filename)) internal_error("`co_filename` is always a string");
    if (!PyUnicode_Check(event.co_name)) internal_error("`co_name` is always a string");
    Py_ssize_t filename_size = 0;
    const char* filename_data = utf8_of(event.co_filename, filename_size);
    if (filename_data == nullptr) throw InternalError{"`co_filename` is always a string", true};
    Py_ssize_t name_size = 0;
    const char* name_data = utf8_of(event.co_name, name_size);
    if (name_data == nullptr) throw InternalError{"`co_name` is always a string", true};
    event.filename = std::string_view(filename_data, static_cast<size_t>(filename_size));
    event.name = std::string_view(name_data, static_cast<size_t>(name_size));
}

void Profiler::profile(PyFrameObject* frame, PyObject* arg, bool is_call, PyObject* exception,
                       const SettledFacts* settled) {
    if (limit_reached_ || stopped_by_failure_.load(std::memory_order_relaxed)) return;
    const bool raised = !is_call && compat::exception_exit(frame, arg);
    // A call has no value; 3.12 passes the exception thrown into a generator as one.
    if (arg == nullptr || is_call) arg = Py_None;
    Event event{frame, arg, is_call, raised, raised ? exception : nullptr};
    try {
        read_event(event);
        const CodeFacts facts = code_facts(event, settled);
        ThreadState* state = facts.has_processors ? run_plugins(event) : nullptr;
        const auto plain_caller = [this](PyCodeObject* code) noexcept {
            const std::optional<uint8_t> bits = code_memo(code, serial_);
            return bits && (*bits & kPlainCaller) != 0;
        };
        if (should_keep(facts.verdict, frame, event.caller, plain_caller)) {
            if (state == nullptr) state = &event_state();
            record_frame(*state, event);
        } else if (state != nullptr) {
            store_plugin_events(*state, event);
        }
        if (state != nullptr && !state->records.empty()) clear_event_records(*state);
    } catch (const InternalError& error) {
        raise_internal_error(error);
        stop_after_internal_failure(frame, is_call, event.co_filename, event.co_name);
    } catch (const std::exception& error) {
        PyErr_Format(internal_error_type(), "unexpected C++ exception in the event handler: %s",
                     error.what());
        stop_after_internal_failure(frame, is_call, event.co_filename, event.co_name);
    } catch (...) {
        rethrow_if_forced_unwind();
        PyErr_SetString(internal_error_type(), "unexpected C++ exception in the event handler");
        stop_after_internal_failure(frame, is_call, event.co_filename, event.co_name);
    }
}

// No exception can reach the interpreter from the handler, and a broken invariant is not one
// event's problem: the first one is reported and ends recording; any other thread that meets
// one before it sees the flag only drops its own.
void Profiler::stop_after_internal_failure(PyFrameObject* frame, bool is_call, PyObject* co_filename,
                                           PyObject* co_name) {
    if (stopped_by_failure_.exchange(true)) {
        PyErr_Clear();
        return;
    }
    log_error(frame, is_call, co_filename != nullptr ? co_filename : Py_None,
              co_name != nullptr ? co_name : Py_None, names().internal_failure_message);
}

// Memory ran out while this event's record was made (its values serialised, the record itself):
// the event is dropped and recording goes on, said once, as every later event may meet the same.
// Memory running out where records are stored is an internal failure of the handler instead,
// which ends recording.
void Profiler::report_allocation_failure() {
    if (reported_allocation_failure_) return;
    reported_allocation_failure_ = true;
    try {
        log_warning(
            "quor ran out of memory while recording an event: the event is dropped, and so is any "
            "later one that meets the same (said only this once)");
    } catch (const PythonError&) {
        PyErr_WriteUnraisable(nullptr);
    }
}

// The buffer of a thread's records: the main thread's list (every thread's without threading, and
// a thread's without a native id) or the thread's own, locked while `use` runs.
template <class Use>
void Profiler::with_buffer(std::optional<uint64_t> native_id, Use&& use) {
    if (!native_id || !threading_ || (main_thread_id_ && *main_thread_id_ == *native_id)) {
        std::lock_guard<RecordLock> guard(main_thread_mutex_);
        use(main_thread_records_);
    } else {
        std::lock_guard<RecordLock> guard(other_threads_mutex_);
        use(other_thread_records_[*native_id]);
    }
}

// A kept event: its frame record (and, for a frame left by an exception, the record saying so)
// joins the plugin events of the thread's scratch, and they all go to the buffers. A Python error
// drops the event and is logged; memory running out while the record is made drops it too.
void Profiler::record_frame(ThreadState& state, const Event& event) {
    bool stack_updated = false;
    bool handed_over = false;  // the records went to the buffers (or failed on their way there)
    FrameRecord values;  // filled by frame_values; its optional values start empty
    try {
        frame_values(state, event, values);
        update_call_frames(state, event.is_call, event.frame, values.frame_id);
        stack_updated = true;
        values.timestamp = timestamp();
        // Put before the return record because a return's records are stored in reverse: in the
        // trace it follows the return, whose "arg" stays nil, which readers rely on.
        if (event.raised) {
            const std::optional<ExceptionDetail> detail =
                exception_detail(state, event.exception, lightweight_repr_);
            write_exception_record(values, detail ? &*detail : nullptr, state.exception_record);
            state.records.push_back({RecordKind::exception, std::move(state.exception_record)});
        }
        if (!event.raised && state.records.empty() && !one_trace_per_test_) {
            // The common kept event, a frame record alone with no test marker to act on: the
            // record is written straight into the buffer it belongs to.
            size_t bytes = 0;
            with_buffer(values.thread->native_id, [&](RecordList& list) {
                const size_t bound = frame_record_bound(values);
                list.make_room(bound);  // the record's own memory
                handed_over = true;
                bytes = list.write(bound, [&](ByteBuffer& out) { append_frame_record(values, bound, out); });
            });
            buffered_bytes_ += bytes;
            recorded_bytes_ += bytes;
            release_large_scratch(state);
            after_push();
            return;
        }
        write_frame_record(values, state.frame_record);
        state.records.push_back({RecordKind::frame, std::move(state.frame_record)});
        release_large_scratch(state);
        handed_over = true;
        push_frames(state, event.is_call, state.records);
    } catch (...) {
        rethrow_if_forced_unwind();
        // A return always leaves the thread's stack, even when its record failed (a Python
        // error, or memory ran out); otherwise every later call site of the thread would point
        // at a frame that is gone.
        if (!event.is_call && !stack_updated) {
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            update_call_frames(state, false, event.frame, std::nullopt);
            PyErr_Restore(type, value, traceback);
        }
        // A call that failed once its id was made: its return still takes that id.
        if (event.is_call && !stack_updated && values.frame_id) {
            try {
                state.unstacked_ids.insert_or_assign(frame_key(reinterpret_cast<PyObject*>(event.frame)),
                                                     *values.frame_id);
            } catch (const std::bad_alloc&) {
                // The return then has no id, as one whose call was not heard.
            }
        }
        try {
            throw;
        } catch (const PythonError&) {
            log_error(event.frame, event.is_call, event.co_filename, event.co_name);
        } catch (const std::bad_alloc&) {
            if (handed_over) throw;
            report_allocation_failure();
        }
    }
}

// The values of the event's frame record, read and encoded into the thread's scratch. Throws
// PythonError when one cannot be read or encoded (`values` then holds what was read before).
void Profiler::frame_values(ThreadState& state, const Event& event, FrameRecord& values) {
    values.thread = &thread_identity(state);
    read_path(values, state.path_memo, event.frame, event.co_filename, event.filename);
    values.co_name = event.name;
    if (const std::string* known = remembered_qualname(event.frame, state.qualname_memo)) {
        values.qualname = *known;  // the memo is not changed again before the record is written
    } else {
        state.qualname.clear();
        if (get_qualname(event.frame, state.qualname, &state.qualname_memo)) values.qualname = state.qualname;
    }
    values.is_call = event.is_call;
    values.frame_id = frame_id_of(state, event.frame, event.is_call);
    values.call_site = user_code_call_site(state.call_frames, event.frame, event.caller,
                                           values.frame_id ? &*values.frame_id : nullptr);
    state.arg_encoded.clear();
    state.locals_encoded.clear();
    // The frame's variables are read without touching the frame.
    serialize_values(event.frame, event.arg, lightweight_repr_, state.arg_encoded, state.locals_encoded,
                     state.spare_locals);
    values.arg = &state.arg_encoded;
    values.locals = &state.locals_encoded;
}

// ---------------------------------------------------------------------------------------------
// Frame buffers

void Profiler::update_call_frames(ThreadState& state, bool is_call, PyFrameObject* frame,
                                  const std::optional<Identifier>& id) {
    if (is_call) {
        if (id) state.call_frames.push_back(CallFrame{PyRef::borrow(reinterpret_cast<PyObject*>(frame)), *id});
        return;
    }
    // Pop the returning frame's own entry, with the entries above it that it called: those belong
    // to frames that left without a recorded return. Entries above it that it did not call belong
    // to another stack of this thread (a suspended greenlet's) and stay. A frame that is not on
    // the stack changes nothing.
    auto& stack = state.call_frames;
    PyObject* const returning = reinterpret_cast<PyObject*>(frame);
    if (!stack.empty() && stack.back().frame.get() == returning) {
        // Nearly always the returning frame is the innermost entry: nothing above it to sort out.
        // Released once off the stack, as below.
        const CallFrame removed = std::move(stack.back());
        stack.pop_back();
        return;
    }
    for (size_t i = stack.size(); i > 0; --i) {
        if (stack[i - 1].frame.get() != returning) continue;
        // Release outside the vector's own storage: a frame's release can run Python code.
        std::vector<CallFrame> removed;
        auto kept = stack.begin() + static_cast<ptrdiff_t>(i - 1);
        for (auto entry = kept; entry != stack.end(); ++entry) {
            if (entry->frame.get() == returning || is_caller_of(returning, entry->frame.get())) {
                removed.push_back(std::move(*entry));
            } else {
                *kept++ = std::move(*entry);
            }
        }
        stack.erase(kept, stack.end());
        return;
    }
}

void Profiler::push_frame_data(std::optional<uint64_t> native_id, std::span<EventRecord> records) {
    uint64_t bytes = 0;
    for (const EventRecord& record : records) bytes += record.bytes.size();
    // The records' bytes are copied into the list; the thread's scratch keeps its storage.
    with_buffer(native_id, [&](RecordList& list) {
        for (const EventRecord& record : records) list.push(record.bytes);
    });
    buffered_bytes_ += bytes;
    recorded_bytes_ += bytes;
}

void Profiler::push_frames(ThreadState& state, bool is_call, std::vector<EventRecord>& records) {
    if (records.empty()) return;
    if (!is_call) std::reverse(records.begin(), records.end());
    const std::optional<uint64_t> native_id = thread_identity(state).native_id;
    const std::span<EventRecord> all(records);
    if (!one_trace_per_test_) {
        push_frame_data(native_id, all);
        after_push();
        return;
    }
    // Several markers in one event are handled one after the other: each stores the records
    // between the previous marker and itself.
    size_t stored = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].kind == RecordKind::end_test) {
            push_frame_data(native_id, all.subspan(stored, i + 1 - stored));
            stored = i + 1;
            in_test_ = false;
            save_trace();
        } else if (all[i].kind == RecordKind::start_test) {
            push_frame_data(native_id, all.subspan(stored, i - stored));
            stored = i;
            reset_for_new_test();
            in_test_ = true;
        }
    }
    push_frame_data(native_id, all.subspan(stored));
    after_push();
}

void Profiler::after_push() {
    if (max_bytes_ != 0 && recorded_bytes_ >= max_bytes_) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "quor: the trace reached its size limit of %" PRIu64
                      " bytes of records: recording stopped; what was recorded is kept",
                      max_bytes_);
        stop_recording(message, true);
        return;
    }
    if (max_seconds_ > 0 && ++events_since_clock_check_ >= kEventsPerClockCheck) {
        events_since_clock_check_ = 0;
        if (monotonic_seconds() - started_monotonic_ >= max_seconds_) {
            char message[160];
            std::snprintf(message, sizeof message,
                          "quor: the trace reached its time limit of %g seconds: recording stopped; "
                          "what was recorded is kept",
                          max_seconds_);
            stop_recording(message, true);
            return;
        }
    }
    if (flush_bytes_ == 0 || buffered_bytes_ < flush_bytes_) return;
    if (streaming_now_) {
        // Another thread is saving. It gives up the interpreter lock at every step of the save
        // (compressing, each statement), and each time it waits a switch interval or more to
        // get it back, while the other threads record at full speed: left alone, they buffer
        // many times the threshold. Past twice the threshold they wait for the save instead;
        // for a bounded time, so that a save that needs something this thread holds (a lock
        // of the program's own logging handler, say) cannot deadlock with it.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (streaming_now_ && buffered_bytes_ >= 2 * flush_bytes_ && std::chrono::steady_clock::now() < give_up) {
            Py_BEGIN_ALLOW_THREADS
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            Py_END_ALLOW_THREADS
        }
        return;
    }
    if (one_trace_per_test_ && !in_test_) {
        // Records between two tests belong to no test and are dropped at the next start anyway
        // (with the trace id, which the next start renews again).
        reset_for_new_test();
        return;
    }
    streaming_now_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{streaming_now_};
    PendingError interrupt;
    try {
        save_trace(interrupt);
    } catch (const PythonError&) {
        stop_after_failed_save();
    }
    if (interrupt.type) {
        interrupt.restore();
        throw PythonError{};
    }
}

// A store that refused a piece (disk full, read-only, locked past the timeout) would refuse the
// next ones too, each after a wait and with the records lost: recording stops at the first, with
// one message naming the cause. The documents saved before stay in the store. The program's own
// interrupt is not such a failure and goes on to the program.
void Profiler::stop_after_failed_save() {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) {
        throw PythonError{};
    }
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef held_type = PyRef::steal(type);
    PyRef held_value = PyRef::steal(value);
    PyRef held_traceback = PyRef::steal(traceback);
    std::string message = "quor: recording stopped: the trace could not be saved to " + db_path_ + ": ";
    PyRef module = import_module(names().mod_quor_db);
    PyRef describe = check(PyObject_GetAttrString(module.get(), "describe_error"));
    PyRef path = check(PyUnicode_FromStringAndSize(db_path_.data(), static_cast<Py_ssize_t>(db_path_.size())));
    PyRef cause = check(PyObject_CallFunctionObjArgs(describe.get(), held_value ? held_value.get() : Py_None,
                                                     path.get(), nullptr));
    message += to_string(cause.get());
    message += "; what was saved before is kept";
    stop_recording(message.c_str(), false);
}

void Profiler::log_warning(const char* message) {
    const Names& n = names();
    PyRef logging = import_module(n.mod_logging);
    PyRef logger = check(PyObject_CallMethodOneArg(logging.get(), n.getLogger, n.quor_logger));
    PyRef text = check(PyUnicode_FromString(message));
    PyRef result = check(PyObject_CallMethodOneArg(logger.get(), n.warning, text.get()));
}

void Profiler::stop_recording(const char* message, bool save_buffered) {
    limit_reached_ = true;
    log_warning(message);
    // A host that saves its traces gets what is buffered now; one that builds the document itself
    // finds the records still buffered.
    if (save_buffered && flush_bytes_ != 0) save_trace();
}

void Profiler::reset_for_new_test() {
    const Identifier id = new_trace_id();
    RecordList dropped_records;
    std::unordered_map<uint64_t, RecordList> dropped_frames;
    {
        std::lock_guard<RecordLock> trace_guard(trace_id_mutex_);
        trace_id_.assign(id.view());
        std::lock_guard<RecordLock> main_thread_guard(main_thread_mutex_);
        std::swap(dropped_records, main_thread_records_);
        std::lock_guard<RecordLock> other_threads_guard(other_threads_mutex_);
        dropped_frames.swap(other_thread_records_);
        buffered_bytes_ = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Trace document and persistence

namespace {

void write_argv(ByteBuffer& out, const std::vector<std::string>& argv) {
    msgpack::write_str(out, "command_line_args");
    msgpack::write_array_header(out, argv.size());
    for (const std::string& arg : argv) msgpack::write_str(out, arg);
}

void write_meta(ByteBuffer& out, std::string_view version, std::string_view source) {
    msgpack::write_str(out, "meta");
    msgpack::write_map_header(out, 3);
    msgpack::write_str(out, "version");
    msgpack::write_str(out, version);
    msgpack::write_str(out, "source");
    msgpack::write_str(out, source);
    msgpack::write_str(out, "use_frame_boundaries");
    msgpack::write_bool(out, true);
}

// The unread records of `list` that fit in `room` bytes (at least one, so that a record larger
// than the limit still goes out, alone).
size_t records_that_fit(const RecordList& list, size_t& room, bool& first) {
    size_t count = 0;
    for (size_t i = 0; i < list.unread(); ++i) {
        const size_t size = list.unread_size(i) + 1;
        if (size > room && !first) break;
        room = size > room ? 0 : room - size;
        first = false;
        ++count;
    }
    return count;
}

bool all_written(const TakenRecords& taken) {
    if (!taken.main_thread.empty()) return false;
    for (const auto& [thread_id, records] : taken.other_threads) {
        if (!records.empty()) return false;
    }
    return true;
}

}  // namespace

TakenRecords Profiler::take_records() {
    const Names& n = names();
    TakenRecords taken;
    // Host values first, before any lock: a failure leaves every record buffered.
    {
        PyRef module = import_module(n.mod_quor_version);
        PyRef value = check(PyObject_GetAttr(module.get(), n.version));
        taken.version = to_string(value.get());
    }
    {
        PyRef module = import_module(n.mod_quor_git);
        PyRef value = check(PyObject_GetAttr(module.get(), n.commit_sha));
        if (value.get() != Py_None) taken.commit = to_string(value.get());
    }
    {
        PyRef module = import_module(n.mod_sys);
        PyRef value = check(PyObject_GetAttr(module.get(), n.argv));
        taken.argv = to_string_list(value.get());
    }
    std::string& trace_id = taken.trace_id;
    trace_id.reserve(Identifier::kSize);
    {
        // The buffers are swapped, not copied: the locks are held for an instant, and the
        // document is written outside them.
        std::lock_guard<RecordLock> main_thread_guard(main_thread_mutex_);
        std::swap(taken.main_thread, main_thread_records_);
        std::lock_guard<RecordLock> other_threads_guard(other_threads_mutex_);
        taken.other_threads.swap(other_thread_records_);
        buffered_bytes_ = 0;
        std::lock_guard<RecordLock> trace_guard(trace_id_mutex_);
        trace_id = trace_id_;
    }
    return taken;
}

// The next document of `taken`: the records not yet written, up to `limit` bytes of them, in the
// order they were stored within each list. The first document lists every thread, later ones
// only the threads with records in them.
PyRef Profiler::write_document(TakenRecords& taken, size_t limit) {
    size_t room = limit;
    bool first = true;
    const size_t main_thread_count = records_that_fit(taken.main_thread, room, first);
    struct ThreadPart {
        RecordList* records;
        size_t count;
        ByteBuffer head;  // the thread id and the array header
    };
    std::vector<ThreadPart> threads;
    for (auto& [thread_id, records] : taken.other_threads) {
        const size_t count = records_that_fit(records, room, first);
        if (count == 0 && (taken.written_once || !records.empty())) continue;
        ThreadPart& part = threads.emplace_back(ThreadPart{&records, count, ByteBuffer(14)});
        msgpack::write_uint(part.head, thread_id);
        msgpack::write_array_header(part.head, count);
    }
    taken.written_once = true;

    // Everything but the records is written into small buffers first, so that the document's
    // exact size is known and it is written once, straight into the bytes object: a document
    // costs its own size in memory, not twice that.
    ByteBuffer head(128 + taken.argv.size() * 5);
    msgpack::write_map_header(head, 8);
    write_argv(head, taken.argv);
    write_str_pair(head, "current_commit_sha",
                   taken.commit ? std::optional<std::string_view>(*taken.commit) : std::nullopt);
    msgpack::write_str(head, "frames");
    msgpack::write_map_header(head, threads.size());
    ByteBuffer main_thread_head(32);
    msgpack::write_str(main_thread_head, "frames_of_interest");
    msgpack::write_array_header(main_thread_head, main_thread_count);
    ByteBuffer tail(160 + taken.version.size() + source_.size());
    write_int_pair(tail, "main_thread_id", main_thread_id_);
    write_meta(tail, taken.version, source_);
    write_f64_pair(tail, timestamp_);
    msgpack::write_str(tail, "trace_id");
    msgpack::write_str(tail, taken.trace_id);

    size_t size = head.size() + main_thread_head.size() + tail.size();
    for (const ThreadPart& part : threads) {
        size += part.head.size();
        for (size_t i = 0; i < part.count; ++i) size += part.records->unread_size(i);
    }
    for (size_t i = 0; i < main_thread_count; ++i) size += taken.main_thread.unread_size(i);
    // A failure here is the interpreter's MemoryError, for the caller to see; the records are
    // still in `taken`.
    PyRef document = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    uint8_t* const start = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(document.get()));
    uint8_t* cursor = start;
    auto copy = [&cursor](const ByteBuffer& piece) {
        if (piece.size() != 0) std::memcpy(cursor, piece.data(), piece.size());
        cursor += piece.size();
    };
    // Each block of records is freed once copied.
    copy(head);
    for (ThreadPart& part : threads) {
        copy(part.head);
        cursor = part.records->read_into(part.count, cursor);
    }
    copy(main_thread_head);
    cursor = taken.main_thread.read_into(main_thread_count, cursor);
    copy(tail);
    if (cursor != start + size) internal_error("A document fills its bytes exactly");
    return document;
}

PyRef Profiler::build_trace() {
    TakenRecords taken = take_records();
    return write_document(taken, SIZE_MAX);
}

size_t Profiler::document_limit() const noexcept {
    // Streaming keeps documents near flush_bytes already; the limit matters for a save of
    // records buffered whole (a host that streams nothing, or a store that refused a while).
    return kLargestDocument;
}

void Profiler::save_trace() {
    PendingError interrupt;
    save_trace(interrupt);  // a failure goes out as it is, in place of any interrupt held
    if (interrupt.type) {
        interrupt.restore();
        throw PythonError{};
    }
}

void Profiler::save_trace(PendingError& interrupt) {
    const Names& n = names();
    PyRef kwargs = check(PyDict_New());
    {
        PyRef timeout = check(PyLong_FromUnsignedLongLong(sqlite_busy_timeout_));
        if (PyDict_SetItem(kwargs.get(), n.timeout, timeout.get()) < 0) {
            throw InternalError{"Setting a str key of a new dict cannot fail", true};
        }
    }
    TakenRecords taken = take_records();
    PyRef args = check(Py_BuildValue("(s#s#)", db_path_.data(), static_cast<Py_ssize_t>(db_path_.size()),
                                     taken.trace_id.data(), static_cast<Py_ssize_t>(taken.trace_id.size())));
    auto store = [&] {
        PyRef module = import_module(n.mod_quor_db);
        PyRef function = check(PyObject_GetAttr(module.get(), n.save_trace_in_sqlite));
        PyRef result = check(PyObject_Call(function.get(), args.get(), kwargs.get()));
    };
    // The program's interrupt (its signal handler raised it while the store ran Python code) is
    // the program's, not a failure of the store, and the records taken are in no buffer any
    // more: it is moved into `interrupt`, for the caller to raise, and the records are saved
    // still, the document in hand again first. The interrupt may have come after the document's
    // commit: the second try stores it only if it is not the trace's last document already.
    // Anything raised from then on (a second interrupt, a failure of the store) is raised as it
    // would have been without the first interrupt; the caller decides what becomes of that one.
    // Past the limit the records go out as several documents, one at a time, each record freed
    // as soon as it is copied: memory holds at most one document beside the records.
    do {
        PyRef document = write_document(taken, document_limit());
        if (PyDict_SetItem(kwargs.get(), n.msgpack, document.get()) < 0) {
            throw InternalError{"Setting a str key of a new dict cannot fail", true};
        }
        document.reset();
        try {
            store();
        } catch (const PythonError&) {
            if (interrupt.type || (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) &&
                                   !PyErr_ExceptionMatches(PyExc_SystemExit))) {
                throw;
            }
            interrupt = PendingError::fetch();
            if (PyDict_SetItem(kwargs.get(), n.retry, Py_True) < 0) {
                throw InternalError{"Setting a str key of a dict cannot fail", true};
            }
            store();
            if (PyDict_DelItem(kwargs.get(), n.retry) < 0) {
                throw InternalError{"Deleting a key present in a dict cannot fail", true};
            }
        }
    } while (!all_written(taken));
}

// ---------------------------------------------------------------------------------------------
// Error reporting

namespace {

// A KeyboardInterrupt or SystemExit that a signal handler raised while an event ran host code
// (a serialiser, a plugin callable, logging) is the program's, not a failure of the profiler:
// reporting and dropping it would swallow the user's Ctrl+C. It is kept here, for this thread
// and only until the profile callback returns, which raises it in the program at the event.
// A raw owned pointer, so that thread exit never releases a reference.
thread_local PyObject* t_interrupt = nullptr;
// How many threads hold a kept interrupt (changed with the interpreter lock held), so that an
// event that kept none does not look at its thread's storage.
size_t g_kept_interrupts = 0;

// Takes the pending exception into t_interrupt when it is an interrupt; false otherwise.
bool keep_interrupt(PyObject* type, PyObject* value, PyObject* traceback) noexcept {
    if (!PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt) &&
        !PyErr_GivenExceptionMatches(type, PyExc_SystemExit)) {
        return false;
    }
    if (t_interrupt == nullptr && value != nullptr) {
        if (traceback != nullptr) PyException_SetTraceback(value, traceback);
        t_interrupt = Py_NewRef(value);
        ++g_kept_interrupts;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return true;
}

}  // namespace

namespace {
thread_local PyFrameObject* t_interrupted_return = nullptr;  // compared, never used
// How many threads hold a noted return (changed with the interpreter lock held), so that an
// event looks at its thread's storage only when one may be there.
size_t g_noted_returns = 0;
}  // namespace

void note_interrupted_return(PyFrameObject* frame) noexcept {
    if (frame == nullptr) return;
    if (std::exchange(t_interrupted_return, frame) == nullptr) ++g_noted_returns;
}

PyFrameObject* take_interrupted_return() noexcept {
    if (g_noted_returns == 0) return nullptr;
    PyFrameObject* noted = std::exchange(t_interrupted_return, nullptr);
    if (noted != nullptr) --g_noted_returns;
    return noted;
}

bool raise_kept_interrupt() noexcept {
    if (g_kept_interrupts == 0) return false;
    PyObject* interrupt = std::exchange(t_interrupt, nullptr);
    if (interrupt == nullptr) return false;
    --g_kept_interrupts;
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(interrupt))), interrupt,
                  PyException_GetTraceback(interrupt));
    return true;
}

void log_error(PyFrameObject* frame, bool is_call, PyObject* co_filename, PyObject* co_name,
               PyObject* message) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (keep_interrupt(type, value, traceback)) return;
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    PyRef held_type = PyRef::steal(type);
    PyRef held_value = PyRef::steal(value);
    PyRef held_traceback = PyRef::steal(traceback);
    try {
        const Names& n = names();
        PyRef logging = import_module(n.mod_logging);
        PyRef logger = check(PyObject_CallMethodOneArg(logging.get(), n.getLogger, n.quor_logger));
        PyRef locals = frame_variables(frame);
        PyRef kwargs = check(PyDict_New());
        check_status(PyDict_SetItem(kwargs.get(), n.exc_info, held_value ? held_value.get() : Py_None));
        PyRef warning = check(PyObject_GetAttr(logger.get(), n.warning));
        PyRef event = check(PyUnicode_FromString(is_call ? "call" : "return"));
        PyRef args = check(PyTuple_Pack(5, message != nullptr ? message : n.warning_message, co_filename,
                                        co_name, event.get(), locals.get()));
        PyRef result = check(PyObject_Call(warning.get(), args.get(), kwargs.get()));
    } catch (...) {
        rethrow_if_forced_unwind();
        // The report itself failed (a raising logging filter, say): the traced program must not
        // see it, so it goes to the interpreter's hook for unraisable exceptions.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "reporting a failed event failed");
        PyObject *failure_type = nullptr, *failure = nullptr, *failure_traceback = nullptr;
        PyErr_Fetch(&failure_type, &failure, &failure_traceback);
        PyErr_NormalizeException(&failure_type, &failure, &failure_traceback);
        if (keep_interrupt(failure_type, failure, failure_traceback)) return;
        PyErr_Restore(failure_type, failure, failure_traceback);
        PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(frame));
    }
}

// ---------------------------------------------------------------------------------------------
// The QuorProfiler type

namespace {

struct ProfilerObject {
    PyObject ob_base;  // PyObject_HEAD
    Profiler* profiler;
};

PyTypeObject* g_profiler_type = nullptr;

PyObject* profiler_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

void profiler_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto* object = reinterpret_cast<ProfilerObject*>(self);
    Profiler* profiler = std::exchange(object->profiler, nullptr);
    delete profiler;  // releases its Python references; the interpreter lock is held here
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

int profiler_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    auto* object = reinterpret_cast<ProfilerObject*>(self);
    return object->profiler != nullptr ? object->profiler->traverse(visit, arg) : 0;
}

int profiler_clear(PyObject* self) {
    auto* object = reinterpret_cast<ProfilerObject*>(self);
    if (object->profiler != nullptr) object->profiler->clear();
    return 0;
}

// A fixed name: it saves the trace being recorded, whatever started it (a request, a test, a run).
PyObject* method_save_request_in_db(PyObject* self, PyObject*) {
    return python_entry([&]() -> PyObject* {
        PyRef keep_alive = PyRef::borrow(self);
        profiler_of(self).save_trace();
        Py_RETURN_NONE;
    });
}

PyObject* method_build_trace(PyObject* self, PyObject*) {
    return python_entry([&]() -> PyObject* {
        PyRef keep_alive = PyRef::borrow(self);
        return profiler_of(self).build_trace().release();
    });
}

PyObject* method_register_threading_profiler(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
    return python_entry([&]() -> PyObject* {
        static constexpr const char* parameters[] = {"_frame", "_event", "_arg"};
        PyObject* event[3];
        bind_arguments("register_threading_profiler", parameters, args, nargs, kwnames, event);
        PyRef keep_alive = PyRef::borrow(self);
        Profiler* profiler = reinterpret_cast<ProfilerObject*>(self)->profiler;
        PyObject* frame = event[0];
        if (profiler != nullptr && profiler->monitored()) {
            // The thread is handed to the profiler in our own slot, and the hook (a profile
            // function, which would turn on the interpreter's profiling events for all code) goes
            // at once. The event that brought the thread here reaches the monitoring callback
            // right after this one: the interpreter calls the profile hook's tool first.
            monitoring::set_thread_profiler(profiler->stopped() ? nullptr : self);
            if (Py_IS_TYPE(frame, &PyFrame_Type)) PyEval_SetProfile(nullptr, nullptr);
            Py_RETURN_NONE;
        }
        // A thread that starts as its profiler stops is not recorded and pays nothing.
        if (profiler == nullptr || profiler->stopped()) {
            PyEval_SetProfile(nullptr, nullptr);
            Py_RETURN_NONE;
        }
        PyEval_SetProfile(profile_callback, self);
        // The event that brought a new thread here is recorded like any other: in a thread whose
        // class defines run(), it is the call of that run(), and without it the thread's whole
        // call tree would hang from nothing. Called any other way (no frame), this only installs.
        if (Py_IS_TYPE(frame, &PyFrame_Type) && PyUnicode_Check(event[1])) {
            const bool is_call = PyUnicode_CompareWithASCIIString(event[1], "call") == 0;
            if (is_call || PyUnicode_CompareWithASCIIString(event[1], "return") == 0) {
                if (profiler->forked()) profiler->after_fork();
                profiler->profile(reinterpret_cast<PyFrameObject*>(frame), is_call ? Py_None : event[2],
                                  is_call);
                // The program's own interrupt, kept as profile_callback keeps it, is raised here at
                // the event; the interpreter then drops this thread's profile function.
                if (raise_kept_interrupt()) return nullptr;
            }
        }
        Py_RETURN_NONE;
    });
}

PyObject* method_stop(PyObject* self, PyObject*) {
    return python_entry([&]() -> PyObject* {
        PyRef keep_alive = PyRef::borrow(self);
        profiler_of(self).stop(self);
        Py_RETURN_NONE;
    });
}

PyObject* get_stopped(PyObject* self, void*) {
    return python_entry([&]() -> PyObject* { return PyBool_FromLong(profiler_of(self).stopped()); });
}

PyObject* get_trace_id(PyObject* self, void*) {
    return python_entry([&]() -> PyObject* {
        const std::string id = profiler_of(self).trace_id();
        return check(PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()))).release();
    });
}

PyObject* get_monitored(PyObject* self, void*) {
    return python_entry([&]() -> PyObject* { return PyBool_FromLong(profiler_of(self).monitored()); });
}

PyGetSetDef profiler_getset[] = {

    {"stopped", get_stopped, nullptr, "Whether the profiler has stopped recording for good.", nullptr},
    {"trace_id", get_trace_id, nullptr, "The id of the trace being recorded.", nullptr},
    {"monitored", get_monitored, nullptr,
     "Whether the events come from the interpreter's monitoring API (3.12+) rather than the profile hook.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef profiler_methods[] = {
    {"save_request_in_db", method_save_request_in_db, METH_NOARGS, "save_request_in_db($self)\n--\n\n"},
    {"build_trace", method_build_trace, METH_NOARGS, "build_trace($self)\n--\n\n"},
    {"stop", method_stop, METH_NOARGS,
     "stop($self)\n--\n\nStop recording for good: this thread and the threading module get back the "
     "profile functions they had before; every other hooked thread at its next event."},
    {"register_threading_profiler",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_register_threading_profiler)),
     METH_FASTCALL | METH_KEYWORDS, "register_threading_profiler($self, _frame, _event, _arg)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot profiler_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(profiler_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(profiler_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(profiler_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(profiler_clear)},
    {Py_tp_methods, profiler_methods},
    {Py_tp_getset, profiler_getset},
    {0, nullptr},
};

PyType_Spec profiler_spec = {
    "quor._quor.QuorProfiler",
    sizeof(ProfilerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    profiler_slots,
};

}  // namespace

PyTypeObject* profiler_type() {
    if (g_profiler_type == nullptr) {
        g_profiler_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&profiler_spec)).release());
    }
    return g_profiler_type;
}

PyRef new_profiler_object(std::unique_ptr<Profiler> profiler) {
    auto* object = PyObject_GC_New(ProfilerObject, profiler_type());
    if (object == nullptr) internal_error("A QuorProfiler object could not be allocated");
    object->profiler = profiler.release();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(object));
    return PyRef::steal(reinterpret_cast<PyObject*>(object));
}

bool is_profiler_object(PyObject* object) {
    return g_profiler_type != nullptr && PyObject_TypeCheck(object, g_profiler_type);
}

Profiler* profiler_or_null(PyObject* object) noexcept {
    return reinterpret_cast<ProfilerObject*>(object)->profiler;
}

Profiler& profiler_of(PyObject* object) {
    Profiler* profiler = profiler_or_null(object);
    if (profiler == nullptr) internal_error("A QuorProfiler always holds a profiler");
    return *profiler;
}

namespace {

// A call or return event of the profile hook (profile_callback lets the other kinds go first).
[[gnu::noinline]] int profile_event(PyObject* object, PyFrameObject* frame, int what, PyObject* arg) {
    // The interpreter calls profile functions with its lock held, so no ensure/release is needed.
    if (object == nullptr) {
        ensure_error_set();
        return -1;
    }
    if (!is_profiler_object(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'QuorProfiler'",
                     Py_TYPE(object)->tp_name);
        return -1;
    }
    if (frame == nullptr) {
        ensure_error_set();
        return -1;
    }
    if (PyFrameObject* noted = take_interrupted_return()) {
        if (noted == frame && what == PyTrace_RETURN) return 0;  // 3.12 passes None as its value
    }
    Profiler* profiler = reinterpret_cast<ProfilerObject*>(object)->profiler;
    if (profiler == nullptr) return 0;
    // Most events are of code the filters drop, seen before: its memo settles them, and the
    // event costs little more than the hook itself.
    if (!profiler->stopped() && !profiler->forked() &&
        profiler->memo_rejects(compat::frame_code(compat::frame_data(frame)))) {
        return raise_kept_interrupt() ? -1 : 0;
    }
    // Hold the object for the event: the handler runs Python code that may replace the profile
    // function and drop the last other reference.
    Py_INCREF(object);
    if (profiler->stopped()) {
        // A thread hooked by a trace that has ended: it gets its previous profile function back.
        profiler->leave_thread(object);
    } else {
        if (profiler->forked()) profiler->after_fork();
        profiler->profile(frame, arg, what == PyTrace_CALL);  // arg is nullptr for an exception exit
    }
    Py_DECREF(object);  // the interpreter lock is held here: the handler never lets it go for good
    // The one exception handed back: the program's own interrupt (see keep_interrupt).
    if (!raise_kept_interrupt()) return 0;
    if (what == PyTrace_RETURN && arg != nullptr) note_interrupted_return(frame);
    return -1;
}

}  // namespace

// The C calls and returns and the exceptions the hook also hears are let go here first, before
// any set-up: in code that calls into C a lot they outnumber the Python events. Then an event of
// filtered code seen before, while no thread holds a noted return or a kept interrupt, ends at
// its memo, as it would in profile_event, for a few loads and compares more than the hook's own
// cost. Anything else (another object, a stopped or forked profiler) goes the whole way.
int profile_callback(PyObject* object, PyFrameObject* frame, int what, PyObject* arg) {
    if (static_cast<unsigned>(what) > PyTrace_RETURN) [[likely]] return 0;  // the C_* kinds
    if (what != PyTrace_CALL && what != PyTrace_RETURN) return 0;
    if (object != nullptr && frame != nullptr && g_noted_returns == 0 && g_kept_interrupts == 0 &&
        Py_TYPE(object) == g_profiler_type) {
        const Profiler* profiler = reinterpret_cast<ProfilerObject*>(object)->profiler;
        if (profiler != nullptr && !profiler->stopped() && !profiler->forked() &&
            profiler->memo_rejects(compat::frame_code(compat::frame_data(frame)))) {
            return 0;
        }
    }
    return profile_event(object, frame, what, arg);
}

}  // namespace quor

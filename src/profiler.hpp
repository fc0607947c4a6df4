// The native profiler record (QuorProfiler), its construction from the host profiler, the
// interpreter's profile callback, the event handler, the frame buffers, the trace document, its
// hand-over to the host's storage and the reporting of failed events.
#pragma once

#include "filters.hpp"
#include "msgpack.hpp"
#include "plugins.hpp"
#include "pyref.hpp"
#include "records.hpp"
#include "sync.hpp"
#include "utils.hpp"

#include <array>
#include <atomic>
#include <climits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace quor {

// Where file names start once made relative to the working directory, remembered for the
// working directory they were worked out in (the directory is still read at every event: the
// program can change it at any time). Keyed by the code objects' `co_filename`, exact str objects
// held so that no other object can take their addresses; one entry per slot, chosen by address.
struct RelativePathMemo {
    struct Entry {
        PyRef filename;
        size_t start = 0;  // of the relative name within the file name
    };
    static constexpr size_t kSlots = 16;
    std::array<char, PATH_MAX + 1> read_cwd;  // where the working directory is read into
    std::string cwd;                          // the working directory of every entry
    std::array<Entry, kSlots> entries;
    Entry& slot_for(PyObject* filename) noexcept {
        return entries[(reinterpret_cast<uintptr_t>(filename) >> 4) % kSlots];
    }
};

// One OS thread's values, owned by the profiler and used by that thread only. The interpreter
// never re-enters a thread's profile function, so a value is never used twice at once.
struct ThreadState {
    // Recorded, not yet returned calls: each frame's entry holds the id of its call, which the
    // frame's return takes (the entry leaves the stack with it).
    std::vector<CallFrame> call_frames;
    // Frame address -> id of a call whose record failed once its id was made, so that its frame
    // never joined `call_frames`; the frame's return takes it. Nearly always empty.
    std::unordered_map<uintptr_t, Identifier> unstacked_ids;
    IdentifierSource ids;  // the frame ids of this thread's records
    std::optional<ThreadIdentity> thread_info;            // computed once per thread
    // In a forked child, the forking thread's native id: the threading module still reports the
    // parent's.
    std::optional<uint64_t> forked_native_id;
    // Scratch reused from event to event so a kept event allocates only its record: the event's
    // records (plugin events first), the texts and the encoded values of a frame record.
    std::vector<EventRecord> records;
    Record frame_record;  // the storage of the frame and exception records, between events
    Record exception_record;
    std::string qualname;
    QualnameMemo qualname_memo;
    RelativePathMemo path_memo;
    ByteBuffer arg_encoded;
    ByteBuffer locals_encoded;
    PyRef spare_locals;  // an empty dict for the next event's variables, when one was given back
    std::string exception_type;  // the exception record's type name and encoded args
    ByteBuffer exception_args;
    // The profile function this thread had before the profiler took it over, given back when the
    // profiler stops. Only the registering thread has one: a thread the threading hook handed to
    // the profiler had none of its own.
    Py_tracefunc previous_function = nullptr;
    PyRef previous_object;
    // Recording through the monitoring API, the profiler that had this thread before (src/monitoring.hpp).
    PyRef previous_profiler;
    // Set when the OS thread ends (from a thread_local destructor, without the interpreter
    // lock), so the profiler can let go of the values of threads that are gone.
    std::shared_ptr<std::atomic<bool>> exited;
};

// What a trace document is built from: the records taken from the buffers at one instant and
// the values of its other fields. Documents are written from it piece by piece, each record
// freed once copied.
struct TakenRecords {
    std::string version;
    std::optional<std::string> commit;
    std::vector<std::string> argv;
    std::string trace_id;
    RecordList main_thread;  // each list read up to its first record not yet written
    std::unordered_map<uint64_t, RecordList> other_threads;
    bool written_once = false;
};

class Profiler {
public:
    // Reads the host profiler and its configuration. Throws PythonError or InternalError.
    static std::unique_ptr<Profiler> new_from_python(PyObject* host);
    ~Profiler();

    // Handles one call or return event; never throws, except the forced unwind that ends a
    // thread at interpreter shutdown (pyref.hpp), which must pass. `arg` is nullptr for a frame
    // left by an exception (the interpreter passes no return value then); `exception` is that
    // exception when the interpreter hands it over (the monitoring API), borrowed for the event.
    // What the handler settles once per code object.
    struct CodeFacts {
        FileVerdict verdict;
        bool has_processors;  // plugin processors are registered under the code's name
        // Events of such code are dropped without a look at the frame.
        bool rejected() const noexcept { return verdict == FileVerdict::skip && !has_processors; }
    };
    // The facts of a code object, settled by a caller that heard of it before the handler (the
    // monitoring backend), handed on so that the handler does not settle them again.
    struct SettledFacts {
        PyCodeObject* code;
        CodeFacts facts;
    };

    void profile(PyFrameObject* frame, PyObject* arg, bool is_call, PyObject* exception = nullptr,
                 const SettledFacts* settled = nullptr);
    // For the monitoring backend, which hears of code before it has a frame: the code object's
    // facts, from which it knows whether its events are dropped without a look at the frame (a
    // file verdict of skip and no plugin processor watching its name). Nothing when the code's
    // names cannot be read (the handler reports that).
    std::optional<CodeFacts> settle(PyCodeObject* code);
    // Whether the code object's memo already says its events are dropped (a skip verdict, no
    // plugin processor): every event of filtered code after its first is settled by this alone,
    // without the code's names or the frame. False when the memo holds nothing for this
    // profiler yet.
    bool memo_rejects(PyCodeObject* code) const noexcept;
    // What the verdicts `settle` gives depend on (the filters' fragments, the names plugin
    // processors watch): two profilers with the same key reject the same code.
    std::string verdict_key() const;
    bool recording() const noexcept {
        return !limit_reached_ && !stopped_by_failure_.load(std::memory_order_relaxed);
    }

    // The trace document of everything recorded since the last build, as bytes
    // (QuorProfiler.build_trace returns it).
    PyRef build_trace();
    // Hands everything recorded since the last build to the host's storage function, as one
    // trace document or, past `document_limit()` bytes of records, as several under the same
    // trace id (each record in exactly one).
    // Behind QuorProfiler.save_request_in_db, a fixed name: it saves whatever trace is recording.
    void save_trace();
    // Records buffered now (bytes), and the most one saved document holds.
    uint64_t buffered_bytes() const noexcept { return buffered_bytes_; }
    size_t document_limit() const noexcept;

    int traverse(visitproc visit, void* arg) const;
    void clear() noexcept;

    // Lifecycle. `take_over_thread` installs the profiler on the calling thread and remembers
    // what it replaces; `stop` ends recording for good: the calling thread gets its previous
    // profile function back at once, every other hooked thread at its next event
    // (`leave_thread`), and the threading module its previous hook.
    void take_over_thread(PyObject* self);
    // Whether the events come from the monitoring API rather than the profile hook (decided at
    // registration, src/monitoring.hpp).
    void set_monitored(bool monitored) noexcept { monitored_ = monitored; }
    bool monitored() const noexcept { return monitored_; }
    void hook_threading(PyObject* self);
    void stop(PyObject* self);
    bool stopped() const noexcept { return stopped_; }
    void leave_thread(PyObject* self);
    // A forked child goes on under a trace of its own (see `after_fork`).
    bool forked() const noexcept;
    void after_fork();
    std::string trace_id();

private:
    // One call or return event, as `profile` reads it. `arg` is None for a frame left by an
    // exception (`raised`). The code object and its names are borrowed (a frame holds its code
    // object for its whole life); null until read.
    struct Event {
        PyFrameObject* frame;
        PyObject* arg;
        bool is_call;
        bool raised;
        PyObject* exception = nullptr;  // the exception that left the frame, when known (borrowed)
        PyCodeObject* code = nullptr;
        PyObject* co_filename = nullptr;
        PyObject* co_name = nullptr;
        std::string_view filename{};
        std::string_view name{};
        mutable CallerOf caller{};  // the frame's caller, read once if a step wants it
    };

    // The steps of `profile`: read the event, look up what its code object settles, run the
    // plugins, then record the frame or store the plugin events alone.
    // Inlined into `profile`, which runs them for every event.
    [[gnu::always_inline]] inline static void read_event(Event& event);
    [[gnu::always_inline]] inline CodeFacts code_facts(const Event& event, const SettledFacts* settled);
    ThreadState* run_plugins(const Event& event);
    void record_frame(ThreadState& state, const Event& event);
    void store_plugin_events(ThreadState& state, const Event& event);
    ThreadState& event_state();
    static void clear_event_records(ThreadState& state) noexcept;

    // The steps of `record_frame`.
    void frame_values(ThreadState& state, const Event& event, FrameRecord& values);
    void update_call_frames(ThreadState& state, bool is_call, PyFrameObject* frame,
                            const std::optional<Identifier>& id);
    // The records of one event, in the thread's scratch, go to the buffers (`push_frame_data`);
    // in one-trace-per-test mode a test's end saves its trace and a test's start begins a new one.
    void push_frames(ThreadState& state, bool is_call, std::vector<EventRecord>& records);
    void push_frame_data(std::optional<uint64_t> native_id, std::span<EventRecord> records);
    // The buffer of the thread with that native id, locked for `use`.
    template <class Use>
    void with_buffer(std::optional<uint64_t> native_id, Use&& use);

    Profiler() = default;
    ThreadState& thread_state();
    const ThreadIdentity& thread_identity(ThreadState& state);
    void stop_after_internal_failure(PyFrameObject* frame, bool is_call, PyObject* co_filename,
                                     PyObject* co_name);
    void reset_for_new_test();
    TakenRecords take_records();
    // Saves every record buffered; an interrupt of the program raised during the save is moved
    // into `interrupt`, the records saved still.
    void save_trace(PendingError& interrupt);
    PyRef write_document(TakenRecords& taken, size_t limit);
    // After the records of an event are stored: the limits, then the streaming threshold.
    void after_push();
    void stop_recording(const char* message, bool save_buffered);
    void stop_after_failed_save();
    void report_allocation_failure();
    void log_warning(const char* message);
    void forget_exited_threads();

    // Read-only after construction (a forked child, with no other thread, renews the source,
    // the main thread's id and the start time: `after_fork`).
    std::string db_path_;
    std::vector<SubstringFinder> include_frames_;
    std::vector<SubstringFinder> ignore_frames_;
    std::string source_;
    std::optional<uint64_t> main_thread_id_;
    double timestamp_ = 0;
    uint64_t sqlite_busy_timeout_ = 60;
    bool one_trace_per_test_ = false;
    bool stopped_ = false;
    uint64_t fork_generation_ = 0;   // the process's fork count when this process last recorded
    PyRef previous_threading_hook_;  // threading's hook before this profiler's, when it set one
    bool threading_hooked_ = false;
    bool monitored_ = false;
    bool threading_ = false;
    bool lightweight_repr_ = false;
    uint64_t serial_ = 0;  // tells this profiler's per-thread cache entries from any other's
    // Streaming: past this many bytes of buffered records, the event that crossed it saves them
    // as a document of the trace (0: records stay buffered until the host builds or saves).
    uint64_t flush_bytes_ = 0;
    // Limits: recording stops once the records made reach this many bytes, or this many seconds
    // have passed since the start (0: no limit).
    uint64_t max_bytes_ = 0;
    double max_seconds_ = 0;
    double started_monotonic_ = 0;

    // Changed only with the interpreter lock held (by events and builds), so they need no lock
    // of their own; the checks after each event are plain reads.
    uint64_t buffered_bytes_ = 0;  // records in main_thread_records_ and other_thread_records_
    uint64_t recorded_bytes_ = 0;  // every record stored since the start
    uint32_t events_since_clock_check_ = 0;
    bool streaming_now_ = false;   // a streaming save is under way (it runs Python code)
    bool in_test_ = false;         // one-trace-per-test mode: between a test's start and end
    bool limit_reached_ = false;   // a limit (or a refused save) stopped recording
    bool reported_allocation_failure_ = false;
    size_t forget_threads_at_ = 16;  // size of threads_ that triggers the next clean-up

    // Set by the first internal failure met while handling an event: whatever broke (a lock,
    // a thread's stack, the memory the next record needs) would break every later event too, so
    // recording stops for good on every thread. What was recorded before stays in the buffers.
    std::atomic<bool> stopped_by_failure_{false};

    // Guarded by their own locks. Build order: main thread, other threads, trace id; test start:
    // trace id, main thread, other threads. No Python code runs under any of them: only container
    // operations that leave the container as it was when they throw (a failed allocation), and
    // the writing of a document from records already taken out. A failure under them breaks
    // nothing, so the records gathered so far can still be saved afterwards.
    RecordLock trace_id_mutex_;
    std::string trace_id_;
    // The main thread's records (every thread's without threading, and those of a thread without
    // a native id), the document's "frames_of_interest"; the other threads' by native id, its
    // "frames".
    RecordLock main_thread_mutex_;
    RecordList main_thread_records_;
    RecordLock other_threads_mutex_;
    std::unordered_map<uint64_t, RecordList> other_thread_records_;
    // Held while plugin callables run; waited for with the interpreter lock released.
    PoisonableMutex plugins_mutex_;
    PluginTable plugins_;

    // Per-thread store, keyed by a serial number that is never reused for another OS thread.
    // Only touched with the interpreter lock held.
    std::unordered_map<uint64_t, std::unique_ptr<ThreadState>> threads_;
};

// Reports the pending Python exception as one warning on the logger "quor" (with `message`, a
// format of four %s: file, code name, event, locals; the failed-event message by default); never
// fails (a forced unwind at shutdown passes, as for `profile`).
void log_error(PyFrameObject* frame, bool is_call, PyObject* co_filename, PyObject* co_name,
               PyObject* message = nullptr);

// The QuorProfiler Python type and its instances.
PyTypeObject* profiler_type();  // created on first use, kept for the life of the process
PyRef new_profiler_object(std::unique_ptr<Profiler> profiler);
bool is_profiler_object(PyObject* object);
Profiler& profiler_of(PyObject* object);
Profiler* profiler_or_null(PyObject* object) noexcept;  // a QuorProfiler's, or null once cleared

// The interpreter's profile callback.
int profile_callback(PyObject* object, PyFrameObject* frame, int what, PyObject* arg);

// After an event: raises the program's own interrupt that host code met during it (kept, not
// reported, see log_error); true when there was one.
bool raise_kept_interrupt() noexcept;
// A return event that raised the program's interrupt: the frame is left by that exception next,
// which 3.12+ reports as one more return and 3.11 does not; the handlers skip that exit so every
// interpreter records the same. Noted by the handler that raised; taken (and cleared) by the
// thread's next event, which compares it with its frame.
void note_interrupted_return(PyFrameObject* frame) noexcept;
PyFrameObject* take_interrupted_return() noexcept;

}  // namespace quor

// The native profiler record (QuorProfiler), its construction from the host profiler, the
// interpreter's profile callback, the event handler, the frame buffers, the trace document, its
// hand-over to the host's storage and the reporting of failed events.
#pragma once

#include "filters.hpp"
#include "msgpack.hpp"
#include "plugins.hpp"
#include "pyref.hpp"
#include "sync.hpp"
#include "utils.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quor {

// One OS thread's values, owned by the profiler and used by that thread only. The interpreter
// never re-enters a thread's profile function, so a value is never used twice at once.
struct ThreadState {
    std::vector<CallFrame> call_frames;                   // recorded, not yet returned calls
    std::unordered_map<uintptr_t, Identifier> frame_ids;  // frame address -> id at its last call
    std::optional<ThreadIdentity> thread_info;            // computed once per thread
    // Scratch reused from event to event so a kept event allocates only its record.
    std::vector<Record> records;
    std::vector<std::string> record_types;
    std::string qualname;
    std::string path;
    ByteBuffer arg_encoded;
    ByteBuffer locals_encoded;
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
    std::vector<Record> interest;
    std::unordered_map<uint64_t, std::vector<Record>> frames;
    size_t interest_next = 0;                         // first record not yet written
    std::unordered_map<uint64_t, size_t> frames_next;  // likewise, per thread
    bool written_once = false;
};

class Profiler {
public:
    // Reads the host profiler and its configuration. Throws PythonError or InternalError.
    static std::unique_ptr<Profiler> new_from_python(PyObject* host);
    ~Profiler();

    // Handles one call or return event; never throws, except the forced unwind that ends a
    // thread at interpreter shutdown (pyref.hpp), which must pass.
    void profile(PyFrameObject* frame, PyObject* arg, bool is_call);

    // What the handler settles once per code object.
    struct CodeFacts {
        FileVerdict verdict;
        bool has_processors;  // plugin processors are registered under the code's name
    };

    // The trace document of everything recorded since the last build, as bytes.
    PyRef build_trace_inner();
    // Hands everything recorded since the last build to the host's storage function, as one
    // trace document or, past `document_limit()` bytes of records, as several under the same
    // trace id (each record in exactly one).
    void save_in_db();
    // Records buffered now (bytes), and the most one saved document holds.
    uint64_t buffered_bytes() const noexcept { return buffered_bytes_; }
    size_t document_limit() const noexcept;

    int traverse(visitproc visit, void* arg) const;
    void clear() noexcept;

    // Buffers (exposed for the trace document builder and tests of the module).
    void update_call_frames(ThreadState& state, bool is_call, PyFrameObject* frame, const Identifier* id);
    void push_frames(ThreadState& state, bool is_call, std::vector<std::string>& record_types,
                     std::vector<Record>& records);
    void push_frame_data(std::optional<uint64_t> native_id, std::vector<Record>&& records);

private:
    CodeFacts code_facts(PyCodeObject* code, std::string_view filename, std::string_view name);

    Profiler() = default;
    ThreadState& thread_state();
    void record_frame(ThreadState& state, PyFrameObject* frame, PyObject* arg, bool is_call,
                      std::string_view filename, std::string_view co_name);
    void reset_for_new_test();
    TakenRecords take_records();
    PyRef write_document(TakenRecords& taken, size_t limit);
    // After the records of an event are stored: the limits, then the streaming threshold.
    void after_push();
    void stop_recording(const char* message, bool save_buffered);
    void stop_after_failed_save();
    void report_allocation_failure(PyFrameObject* frame, bool is_call, PyObject* co_filename,
                                   PyObject* co_name);
    void forget_exited_threads();

    // Read-only after construction.
    std::string db_path_;
    std::vector<SubstringFinder> include_frames_;
    std::vector<SubstringFinder> ignore_frames_;
    std::string source_;
    std::optional<uint64_t> main_thread_id_;
    double timestamp_ = 0;
    uint64_t sqlite_busy_timeout_ = 60;
    bool one_trace_per_test_ = false;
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
    uint64_t buffered_bytes_ = 0;  // records in frames_of_interest_ and frames_
    uint64_t recorded_bytes_ = 0;  // every record stored since the start
    uint32_t events_since_clock_check_ = 0;
    bool streaming_now_ = false;   // a streaming save is under way (it runs Python code)
    bool in_test_ = false;         // one-trace-per-test mode: between a test's start and end
    bool stopped_ = false;         // a limit was reached: events are ignored
    bool reported_allocation_failure_ = false;
    size_t forget_threads_at_ = 16;  // size of threads_ that triggers the next clean-up

    // Guarded by their own locks. Build order: frames_of_interest, frames, trace_id; test start:
    // trace_id, frames_of_interest, frames. No Python code runs under any of them.
    PoisonableMutex trace_id_mutex_;
    std::string trace_id_;
    PoisonableMutex frames_of_interest_mutex_;
    std::vector<Record> frames_of_interest_;
    PoisonableMutex frames_mutex_;
    std::unordered_map<uint64_t, std::vector<Record>> frames_;
    // Held while plugin callables run; waited for with the interpreter lock released.
    PoisonableMutex plugins_mutex_;
    PluginTable plugins_;

    // Per-thread store, keyed by a serial number that is never reused for another OS thread.
    // Only touched with the interpreter lock held.
    std::unordered_map<uint64_t, std::unique_ptr<ThreadState>> threads_;
};

// Reports the pending Python exception as one warning on the logger "quor"; never fails (a
// forced unwind at shutdown passes, as for `profile`).
void log_error(PyFrameObject* frame, bool is_call, PyObject* co_filename, PyObject* co_name);

// The QuorProfiler Python type and its instances.
PyTypeObject* profiler_type();  // created on first use, kept for the life of the process
PyRef new_profiler_object(std::unique_ptr<Profiler> profiler);
bool is_profiler_object(PyObject* object);
Profiler& profiler_of(PyObject* object);

// The interpreter's profile callback.
int profile_callback(PyObject* object, PyFrameObject* frame, int what, PyObject* arg);

}  // namespace quor

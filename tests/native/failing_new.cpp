// Fault injection for tests: the process's global operator new, preloaded into a test's
// interpreter (LD_PRELOAD), which can be told to fail allocations the way an exhausted address
// space fails them. Only C++ allocations go through it: the interpreter's own use malloc and keep
// working, as they did when quor's record list could no longer double.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_min_size{0};
std::atomic<long> g_failures_left{0};

}  // namespace

// The next `count` allocations of at least `min_size` bytes throw std::bad_alloc.
extern "C" __attribute__((visibility("default"))) void quor_fail_allocations(std::size_t min_size,
                                                                             long count) {
    g_min_size.store(min_size);
    g_failures_left.store(count);
}

void* operator new(std::size_t size) {
    if (g_failures_left.load() > 0 && size >= g_min_size.load() && g_failures_left.fetch_sub(1) > 0) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

// The program's operator new: malloc, as the standard library's, plus a count. The standard
// library's array and non-throwing forms call this one, and its operator delete frees with free.
#include "HeapAllocationCount.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> &allocationCount() {
    static std::atomic<uint64_t> count{0};
    return count;
}

}  // namespace

uint64_t VexaBench::heapAllocations() { return allocationCount().load(std::memory_order_relaxed); }

void *operator new(std::size_t size) {
    allocationCount().fetch_add(1, std::memory_order_relaxed);
    for (;;) {
        if (void *memory = std::malloc(size == 0 ? 1 : size)) return memory;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

// Heap allocations made through operator new by every thread of the program, counted so that a
// profile can say how many a training step makes.
#pragma once

#include <cstdint>

namespace VexaBench {

/// Allocations through the replaceable operator new since the program started.
uint64_t heapAllocations();

}  // namespace VexaBench

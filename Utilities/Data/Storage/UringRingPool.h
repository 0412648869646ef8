// Idle io_uring rings kept for the next engine of the same size.
#pragma once

#include <liburing.h>

#include <cstdint>

namespace VexaImplementation {

/// Setting a ring up maps its queues and tearing it down unmaps them; every unmap takes the
/// process's address-space lock and flushes the TLB of every processor running one of its threads,
/// so the load workers of a closing batch session, each ending its own ring, wait for one another.
/// A drained ring with nothing registered goes back here instead and the next engine built with
/// the same entry count takes it. A bounded number is kept; the rest are torn down.
namespace UringRingPool {

/// Moves an idle ring of `entries` entries into `ring` and returns true, or returns false when none
/// is kept.
bool take(uint32_t entries, io_uring &ring);
/// Keeps `ring` (created with `entries` entries) when it is idle and there is room; otherwise
/// tears it down. Either way the caller no longer owns it.
void give(uint32_t entries, io_uring &ring);

}  // namespace UringRingPool

}  // namespace VexaImplementation

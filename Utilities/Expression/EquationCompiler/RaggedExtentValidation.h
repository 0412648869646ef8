// The check that a value carrying a ragged run-time extent reaches only consumers that honour its
// row partition.
#pragma once

#include "Utilities/Expression/Core/PhysicalExpression.h"

namespace VexaImplementation {

// Note [Ragged extent consumers]
// A RAGGED_VALUEWISE_EXTENT marks a value whose live row count is known only at run time, with the
// input slot of its row offsets as its row partition. Element-wise and layout operations pass the
// mark on; packed matrix products, norms, softmax, the segmented operations and the ragged
// backward forms consume it, each only when it receives the partition it was built for; every other
// operation refuses a marked value. A node that merges two different partitions, or one taken
// from a non-input carrier, is ambiguous and may reach no consumer that needs its partition.

/// One pass over the nodes in index order; throws std::runtime_error naming the first consumer that
/// cannot honour the row partition of its operand.
void validateRaggedRuntimeExtentConsumers(const PhysicalExpression &expr);

}  // namespace VexaImplementation

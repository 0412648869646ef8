// The packed ragged values that several layers read: the fan-out that hands one to its consumers
// zeroes its tail once a batch, before any of them reads it, in place of each consumer's own tail
// stage (Note [Shared packed tails]).
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>
#include <vector>

namespace VexaImplementation::SharedPackedTails {

// Every call comes from the thread that stamps a network and submits its batches (as the row
// partition's host state does, Note [Row partition host state]); a mutex keeps other callers safe.
// Values are known by where their elements are: every handle on those elements is the same value.

/// `values` is handed to several consumers from now on, until as many `unshare` calls (which never
/// throw: a fan-out's destructor makes them).
void share(const Tensor &values);
void unshare(const Tensor &values) noexcept;

/// A consumer's tail stage for `values` made at stamping, which reads packed rows up to the bucket of
/// `capacityBuckets` covering the batch's active values. True when `values` is shared, so that its
/// fan-out zeroes those rows too.
bool registerReader(const Tensor &values, uint64_t packedRowCapacity, uint64_t rowElementCount,
                    const std::vector<uint64_t> &capacityBuckets);

/// The fan-out's forward, before it hands the batch to its consumers: zeroes on `stream` the packed
/// rows every registered reader reads past the active values published on `values`; nothing when
/// none are published there, and each consumer's stage then zeroes its own rows.
void zeroTailForBatch(const Tensor &values, Stream &stream);

/// Whether the fan-out zeroed the packed rows [active, bucket) of the current batch of `values`.
bool tailZeroedUpstream(const Tensor &values, uint64_t active, uint64_t bucket);

}  // namespace VexaImplementation::SharedPackedTails

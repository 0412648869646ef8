// A padded copy of a ragged values tensor: every batch row laid out as a dense window of one common
// width, in storage reserved once for the widest width the value may take.
//
// The padded form is one buffer viewed as [batchSize, channels, 1, width]: position t of channel c of
// row b holds packed value offsets[b] + t, channel c, for t below the row's length. The width of a
// batch is picked from a short family fixed at placement; the storage holds the widest member.
//
// Each batch installs its own plan (reconfigure): the same static contract at the batch's width. The
// view for a width W packs its rows densely at the start of the storage, so a narrower batch does not
// keep the stride of the reserved width.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequenceKernel.h"

#include <cstdint>

namespace VexaImplementation {

/// The extents of one batch of a padded ragged sequence. The first six fields are the sequence's
/// static contract and never change; the last four follow the batch.
struct PaddedRaggedSequencePlan {
    DataType valueDataType{};
    /// UINT32 or UINT64.
    DataType offsetsDataType{};
    uint64_t batchSize = 0;
    /// Dimension 0 of the packed values tensor.
    uint64_t maxTotalValues = 0;
    /// The row partition's structural per-row bound.
    uint64_t maxValuesPerRow = 0;
    uint64_t channels = 0;
    /// Packed positions in use in this batch.
    uint64_t activeValueCount = 0;
    /// The padded width of this batch; 0 when every row is empty.
    uint64_t widthCapacity = 0;
    /// batchSize * channels * widthCapacity.
    uint64_t paddedElementCount = 0;
    /// paddedElementCount * the element size of valueDataType.
    uint64_t valueBytes = 0;

    bool operator==(const PaddedRaggedSequencePlan &) const = default;
    /// Whether the first six fields (the static contract) are equal.
    bool sameStaticContract(const PaddedRaggedSequencePlan &other) const;
    /// activeValueCount * channels ("padded ragged logical value elements overflows uint64_t.").
    uint64_t logicalValueElements() const;
    /// batchSize * widthCapacity ("padded ragged dense capacity values overflows uint64_t.").
    uint64_t denseCapacityValues() const;
    /// The padded positions: denseCapacityValues() - activeValueCount; std::logic_error when the
    /// capacity is smaller than the active population.
    uint64_t paddingValueCapacity() const;
};

class PaddedRaggedSequence {
   public:
    /// Takes the plan of the first batch, the device row offsets it shares with the ragged value it
    /// pads, where the storage goes and the widest width the storage must hold; allocates (without
    /// initialising) batchSize * channels * reservedWidth elements of the value type, or nothing when
    /// that is 0. Throws std::invalid_argument, before allocating:
    /// - "PaddedRaggedSequence requires initialized row offsets.";
    /// - "PaddedRaggedSequence requires offsets and storage on one GPU.";
    /// - "PaddedRaggedSequence row offsets do not match the prepared plan." (offsets not of the plan's
    ///   offsets type or not exactly [batchSize + 1]);
    /// - "PaddedRaggedSequence reserved width is smaller than the prepared plan.";
    /// - "padded ragged reserved B*C overflows uint64_t." / "padded ragged reserved B*C*W ...".
    PaddedRaggedSequence(PaddedRaggedSequencePlan plan, Tensor rowOffsets, TensorPlacement placement,
                         uint64_t reservedWidth);

    const PaddedRaggedSequencePlan &getPlan() const { return plan; }
    const Tensor &getRowOffsets() const { return rowOffsets; }
    /// One-dimensional; uninitialized when the reserved element count is 0.
    const Tensor &getValueStorage() const { return valueStorage; }
    uint64_t getReservedWidth() const { return reservedWidth; }

    /// Installs the plan of a new batch; touches no memory. Throws std::invalid_argument, keeping the
    /// current plan, when the static contract (the first six fields) would change or the width
    /// exceeds the reserved storage.
    void reconfigure(const PaddedRaggedSequencePlan &next);

    /// The dense [batchSize, channels, 1, width] view at the start of the storage (a narrower width
    /// packs its rows densely; it is no window into the reserved layout). std::runtime_error for
    /// width 0 or storage that does not exist, std::invalid_argument above the reserved width.
    Tensor paddedTensorForWidth(uint64_t width) const;
    /// paddedTensorForWidth of the current plan's width.
    Tensor paddedTensor() const { return paddedTensorForWidth(plan.widthCapacity); }

    /// Enqueues on `stream` the copy of the batch's rows from `packed` ([maxTotalValues, channels] on
    /// the offsets' GPU, the stream's) into the storage at the current width; nothing for width 0.
    /// `launchPlan` must describe the current plan's extents. std::invalid_argument otherwise.
    void packFrom(const Tensor &packed, const PaddedRaggedPackLaunchPlan &launchPlan, Stream &stream);
    /// The same with the launch plan prepared from the current plan.
    void packFrom(const Tensor &packed, Stream &stream);
    /// The copy back into `packed`, at the current width; the same checks.
    void unpackTo(Tensor &packed, const PaddedRaggedPackLaunchPlan &launchPlan, Stream &stream) const;
    void unpackTo(Tensor &packed, Stream &stream) const;

   private:
    /// The checks packFrom and unpackTo share; `operation` names the one in the messages.
    void checkCopy(const Tensor &packed, const PaddedRaggedPackLaunchPlan &launchPlan, const Stream &stream,
                   const char *operation) const;

    PaddedRaggedSequencePlan plan;
    Tensor rowOffsets;
    Tensor valueStorage;
    uint64_t reservedWidth;
};

}  // namespace VexaImplementation

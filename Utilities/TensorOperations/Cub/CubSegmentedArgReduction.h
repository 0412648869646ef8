// Offset-segmented arg-reductions: for values [rows, D...] and offsets [num_segments + 1], the
// packed position row * D + column of the minimum or maximum of every segment's column (a NaN wins,
// ties go to the smaller row, an empty segment gives all ones); see CubArgReductionOffsetSegmented.h.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubArgReductionOp.h"

#include <cstdint>
#include <memory>

namespace VexaImplementation {

class StampedCubSegmentedArgReduction;

class CubSegmentedArgReduction {
   public:
    /// std::invalid_argument for an operation above 1 or an index type other than uint32, uint64.
    CubSegmentedArgReduction(CubArgReductionOp op, DataType indexDataType);

    CubArgReductionOp getOp() const { return op; }
    DataType getIndexDataType() const { return indexDataType; }
    static bool isInputDataTypeSupported(DataType dataType);
    static bool isOffsetDataTypeSupported(DataType dataType);

    /// Checks the offsets' contents now (blocking on `stream`) and allocates the index output with
    /// the values' shape, its first dimension num_segments.
    std::shared_ptr<StampedCubSegmentedArgReduction> stamp(const Tensor &values, const Tensor &segmentOffsets,
                                                           const Stream &stream) const;
    /// The same into the caller's output, which must have exactly that shape.
    std::shared_ptr<StampedCubSegmentedArgReduction> stamp(const Tensor &values, const Tensor &output,
                                                           const Tensor &segmentOffsets, const Stream &stream) const;
    /// For offsets produced on the GPU later: their contents are not read.
    std::shared_ptr<StampedCubSegmentedArgReduction> stampRuntimeOffsets(const Tensor &values, const Tensor &output,
                                                                         const Tensor &segmentOffsets,
                                                                         const Stream &stream) const;
    std::shared_ptr<StampedCubSegmentedArgReduction> stampValidated(const Tensor &values, const Tensor &output,
                                                                    const Tensor &segmentOffsets, uint64_t numSegments,
                                                                    const Stream &stream) const;

   private:
    uint64_t checkInputs(const Tensor &values, const Tensor &segmentOffsets, const Stream &stream,
                         bool readOffsets) const;

    CubArgReductionOp op;
    DataType indexDataType;
};

class StampedCubSegmentedArgReduction {
   public:
    StampedCubSegmentedArgReduction(CubArgReductionOp op, const Tensor &input, const Tensor &output,
                                    const Tensor &segmentOffsets, uint64_t numSegments, uint64_t workspaceBytes,
                                    const Tensor &workspace, const Stream &stream);

    /// Enqueues the reduction on `stream` (of the values' GPU); allocates nothing.
    void runOn(Stream &stream) const;
    void run() const;

    const Tensor &getInputTensor() const { return input; }
    const Tensor &getOutputTensor() const { return output; }
    int32_t gpuNum() const { return input.getPlacement().getDeviceNum(); }

   private:
    CubArgReductionOp op;
    Tensor input;
    Tensor output;
    Tensor segmentOffsets;
    uint64_t numSegments;
    uint64_t workspaceBytes;
    Tensor workspace;
    Stream stream;
};

}  // namespace VexaImplementation

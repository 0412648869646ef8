// Launchers and workspace queries of the dense arg-reductions, one set per combining rule (arg-max
// in CubArgReductionMax.cu, arg-min in CubArgReductionMin.cu): for every output, the extreme of its
// group compared as fp32 (a NaN beats any number; equal values go to the smaller index) and its index
// in the flattened reduced axes. A composed stage reads fp32 values with carried original indices
// and records carried + local * originalIndexStride, in the carried index width. Enqueue on `stream`
// only; the caller has the stream's GPU active. Each query chooses the launch's route and returns at
// least 1 byte. An input type other than fp16, fp32, fp8 e4m3, fp8 e5m2 or bf16 is
// std::invalid_argument.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/TensorOperations/Cub/CubArgReductionOp.h"
#include "Utilities/TensorOperations/Cub/CubReductionGeometry.h"

#include <cstdint>
#include <optional>

namespace VexaImplementation {

class Stream;
class Tensor;

namespace CubReductionInternal {

/// The launchers and workspace queries of one combining rule. Each rule's templates are instantiated
/// in a translation unit of their own, so the two heavy sets compile apart.
class ArgReductionEntryPoints {
   public:
    virtual ~ArgReductionEntryPoints() = default;

    virtual uint64_t queryBytes(DataType inputType, std::optional<DataType> valueType, std::optional<DataType> indexType,
                                const CubReductionGeometry &geometry, const Stream &stream) const = 0;
    /// The same from the tensors (either output may be null).
    virtual uint64_t queryBytes(const Tensor &input, const Tensor *valueOutput, const Tensor *indexOutput,
                                const CubReductionGeometry &geometry, const Stream &stream) const = 0;
    /// `valueOutput` and `indexOutput` may be null, not both.
    virtual void launch(void *workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor *valueOutput,
                        const Tensor *indexOutput, const CubReductionGeometry &geometry, const Stream &stream) const = 0;

    /// Type-level stage query (before tensors exist). A carried index type other than uint32 or uint64
    /// is std::invalid_argument "Composed CUB arg reduction requires UINT32 or UINT64 carried indices.".
    virtual uint64_t queryComposedStageBytes(DataType valuesType, bool carriesIndices, std::optional<DataType> valueType,
                                             std::optional<DataType> indexType, const CubReductionGeometry &geometry,
                                             uint64_t originalIndexStride, DataType carriedIndexType,
                                             const Stream &stream) const = 0;
    /// Tensor-level stage query.
    virtual uint64_t queryComposedStageBytes(const Tensor &values, const Tensor *carried, const Tensor *valueOutput,
                                             const Tensor *indexOutput, const CubReductionGeometry &geometry,
                                             uint64_t originalIndexStride, DataType carriedIndexType,
                                             const Stream &stream) const = 0;
    virtual void launchComposedStage(void *workspace, uint64_t workspaceBytes, const Tensor &values,
                                     const Tensor *carried, const Tensor *valueOutput, const Tensor *indexOutput,
                                     const CubReductionGeometry &geometry, uint64_t originalIndexStride,
                                     DataType carriedIndexType, const Stream &stream) const = 0;
};

/// The maximum rule's entry points (CubArgReductionMax.cu).
const ArgReductionEntryPoints &argMaxReductionEntryPoints();
/// The minimum rule's entry points (CubArgReductionMin.cu).
const ArgReductionEntryPoints &argMinReductionEntryPoints();

/// The entry points of `op`: arg-max for ArgMax, arg-min otherwise (callers refuse other codes first).
inline const ArgReductionEntryPoints &argReductionEntryPoints(CubArgReductionOp op) {
    return op == CubArgReductionOp::ArgMax ? argMaxReductionEntryPoints() : argMinReductionEntryPoints();
}

}  // namespace CubReductionInternal

}  // namespace VexaImplementation

// Launchers and workspace queries of the dense arg-reductions (arg-max in CubArgReductionMax.cu,
// arg-min in CubArgReductionMin.cu): for every output, the extreme of its group compared as fp32 (a
// NaN beats any number; equal values go to the smaller index) and its index in the flattened
// reduced axes. A composed stage reads fp32 values with carried original indices and records
// carried + local * originalIndexStride, in the carried index width. Enqueue on `stream` only; the
// caller has the stream's GPU active. Each query chooses the launch's route and returns at least 1
// byte. An input type other than fp16, fp32, fp8 e4m3, fp8 e5m2 or bf16 is std::invalid_argument.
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

uint64_t queryArgMaxReductionBytes(DataType inputType, std::optional<DataType> valueType,
                                   std::optional<DataType> indexType, const CubReductionGeometry &geometry,
                                   const Stream &stream);
uint64_t queryArgMinReductionBytes(DataType inputType, std::optional<DataType> valueType,
                                   std::optional<DataType> indexType, const CubReductionGeometry &geometry,
                                   const Stream &stream);
/// The same from the tensors (either output may be null).
uint64_t queryArgMaxReductionBytes(const Tensor &input, const Tensor *valueOutput, const Tensor *indexOutput,
                                   const CubReductionGeometry &geometry, const Stream &stream);
uint64_t queryArgMinReductionBytes(const Tensor &input, const Tensor *valueOutput, const Tensor *indexOutput,
                                   const CubReductionGeometry &geometry, const Stream &stream);
/// `valueOutput` and `indexOutput` may be null, not both.
void launchArgMaxReduction(void *workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor *valueOutput,
                           const Tensor *indexOutput, const CubReductionGeometry &geometry, const Stream &stream);
void launchArgMinReduction(void *workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor *valueOutput,
                           const Tensor *indexOutput, const CubReductionGeometry &geometry, const Stream &stream);

/// Type-level stage query (before tensors exist). A carried index type other than uint32 or uint64
/// is std::invalid_argument "Composed CUB arg reduction requires UINT32 or UINT64 carried indices.".
uint64_t queryComposedArgMaxReductionStageBytes(DataType valuesType, bool carriesIndices,
                                                std::optional<DataType> valueType, std::optional<DataType> indexType,
                                                const CubReductionGeometry &geometry, uint64_t originalIndexStride,
                                                DataType carriedIndexType, const Stream &stream);
uint64_t queryComposedArgMinReductionStageBytes(DataType valuesType, bool carriesIndices,
                                                std::optional<DataType> valueType, std::optional<DataType> indexType,
                                                const CubReductionGeometry &geometry, uint64_t originalIndexStride,
                                                DataType carriedIndexType, const Stream &stream);
/// Tensor-level stage query.
uint64_t queryComposedArgMaxReductionStageBytes(const Tensor &values, const Tensor *carried, const Tensor *valueOutput,
                                                const Tensor *indexOutput, const CubReductionGeometry &geometry,
                                                uint64_t originalIndexStride, DataType carriedIndexType,
                                                const Stream &stream);
uint64_t queryComposedArgMinReductionStageBytes(const Tensor &values, const Tensor *carried, const Tensor *valueOutput,
                                                const Tensor *indexOutput, const CubReductionGeometry &geometry,
                                                uint64_t originalIndexStride, DataType carriedIndexType,
                                                const Stream &stream);
void launchComposedArgMaxReductionStage(void *workspace, uint64_t workspaceBytes, const Tensor &values,
                                        const Tensor *carried, const Tensor *valueOutput, const Tensor *indexOutput,
                                        const CubReductionGeometry &geometry, uint64_t originalIndexStride,
                                        DataType carriedIndexType, const Stream &stream);
void launchComposedArgMinReductionStage(void *workspace, uint64_t workspaceBytes, const Tensor &values,
                                        const Tensor *carried, const Tensor *valueOutput, const Tensor *indexOutput,
                                        const CubReductionGeometry &geometry, uint64_t originalIndexStride,
                                        DataType carriedIndexType, const Stream &stream);

}  // namespace CubReductionInternal

}  // namespace VexaImplementation

// The arg-max reduction entry points: the shared arg-reduction templates with the maximum rule.
#include "Utilities/TensorOperations/Cub/CubArgReductionLaunch.h"

#include "Utilities/TensorOperations/Cub/CubArgReductionOperation.cuh"

namespace VexaImplementation::CubReductionInternal {

uint64_t queryArgMaxReductionBytes(DataType inputType, std::optional<DataType> valueType,
                                   std::optional<DataType> indexType, const CubReductionGeometry &geometry,
                                   const Stream &stream) {
    return queryOperationArgReductionBytes<ArgMaximumCandidateFp32>(inputType, valueType, indexType, geometry, stream);
}

uint64_t queryArgMaxReductionBytes(const Tensor &input, const Tensor *valueOutput, const Tensor *indexOutput,
                                   const CubReductionGeometry &geometry, const Stream &stream) {
    return queryOperationArgReductionBytes<ArgMaximumCandidateFp32>(input, valueOutput, indexOutput, geometry, stream);
}

void launchArgMaxReduction(void *workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor *valueOutput,
                           const Tensor *indexOutput, const CubReductionGeometry &geometry, const Stream &stream) {
    launchOperationArgReduction<ArgMaximumCandidateFp32>(workspace, workspaceBytes, input, valueOutput, indexOutput, geometry,
                                                     stream);
}

uint64_t queryComposedArgMaxReductionStageBytes(DataType valuesType, bool carriesIndices,
                                                std::optional<DataType> valueType, std::optional<DataType> indexType,
                                                const CubReductionGeometry &geometry, uint64_t originalIndexStride,
                                                DataType carriedIndexType, const Stream &stream) {
    return queryComposedOperationArgReductionStageBytes<ArgMaximumCandidateFp32>(
        valuesType, carriesIndices, valueType, indexType, geometry, originalIndexStride, carriedIndexType, stream);
}

uint64_t queryComposedArgMaxReductionStageBytes(const Tensor &values, const Tensor *carried, const Tensor *valueOutput,
                                                const Tensor *indexOutput, const CubReductionGeometry &geometry,
                                                uint64_t originalIndexStride, DataType carriedIndexType,
                                                const Stream &stream) {
    return queryComposedOperationArgReductionStageBytes<ArgMaximumCandidateFp32>(
        values, carried, valueOutput, indexOutput, geometry, originalIndexStride, carriedIndexType, stream);
}

void launchComposedArgMaxReductionStage(void *workspace, uint64_t workspaceBytes, const Tensor &values,
                                        const Tensor *carried, const Tensor *valueOutput, const Tensor *indexOutput,
                                        const CubReductionGeometry &geometry, uint64_t originalIndexStride,
                                        DataType carriedIndexType, const Stream &stream) {
    launchComposedOperationArgReductionStage<ArgMaximumCandidateFp32>(workspace, workspaceBytes, values, carried, valueOutput,
                                                                  indexOutput, geometry, originalIndexStride,
                                                                  carriedIndexType, stream);
}

}  // namespace VexaImplementation::CubReductionInternal

// The arg-min reduction entry points: the shared arg-reduction templates with the minimum rule.
#include "Utilities/TensorOperations/Cub/CubArgReductionLaunch.h"

#include "Utilities/TensorOperations/Cub/CubArgReductionOperation.cuh"

namespace VexaImplementation::CubReductionInternal {

uint64_t queryArgMinReductionBytes(DataType inputType, std::optional<DataType> valueType,
                                   std::optional<DataType> indexType, const CubReductionGeometry &geometry,
                                   const Stream &stream) {
    return queryOperationArgReductionBytes<ArgMinimumCandidateFp32>(inputType, valueType, indexType, geometry, stream);
}

uint64_t queryArgMinReductionBytes(const Tensor &input, const Tensor *valueOutput, const Tensor *indexOutput,
                                   const CubReductionGeometry &geometry, const Stream &stream) {
    return queryOperationArgReductionBytes<ArgMinimumCandidateFp32>(input, valueOutput, indexOutput, geometry, stream);
}

void launchArgMinReduction(void *workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor *valueOutput,
                           const Tensor *indexOutput, const CubReductionGeometry &geometry, const Stream &stream) {
    launchOperationArgReduction<ArgMinimumCandidateFp32>(workspace, workspaceBytes, input, valueOutput, indexOutput, geometry,
                                                     stream);
}

uint64_t queryComposedArgMinReductionStageBytes(DataType valuesType, bool carriesIndices,
                                                std::optional<DataType> valueType, std::optional<DataType> indexType,
                                                const CubReductionGeometry &geometry, uint64_t originalIndexStride,
                                                DataType carriedIndexType, const Stream &stream) {
    return queryComposedOperationArgReductionStageBytes<ArgMinimumCandidateFp32>(
        valuesType, carriesIndices, valueType, indexType, geometry, originalIndexStride, carriedIndexType, stream);
}

uint64_t queryComposedArgMinReductionStageBytes(const Tensor &values, const Tensor *carried, const Tensor *valueOutput,
                                                const Tensor *indexOutput, const CubReductionGeometry &geometry,
                                                uint64_t originalIndexStride, DataType carriedIndexType,
                                                const Stream &stream) {
    return queryComposedOperationArgReductionStageBytes<ArgMinimumCandidateFp32>(
        values, carried, valueOutput, indexOutput, geometry, originalIndexStride, carriedIndexType, stream);
}

void launchComposedArgMinReductionStage(void *workspace, uint64_t workspaceBytes, const Tensor &values,
                                        const Tensor *carried, const Tensor *valueOutput, const Tensor *indexOutput,
                                        const CubReductionGeometry &geometry, uint64_t originalIndexStride,
                                        DataType carriedIndexType, const Stream &stream) {
    launchComposedOperationArgReductionStage<ArgMinimumCandidateFp32>(workspace, workspaceBytes, values, carried, valueOutput,
                                                                  indexOutput, geometry, originalIndexStride,
                                                                  carriedIndexType, stream);
}

}  // namespace VexaImplementation::CubReductionInternal

// The runtime scalars of a fused optimizer row update (per-step fp32 values such as a learning
// rate): one-element device tensors the fused reducers read, written by a one-thread kernel that is
// launched directly or captured into the layer's graph and re-parameterised every step.
#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradientRuntimeScalars.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime.h>

#include <stdexcept>
#include <string>

namespace VexaImplementation {

__global__ void writeEmbeddingSparseRowUpdateRuntimeScalarsKernel(SparseRowUpdateRuntimeScalarWriteParams params) {
    if (threadIdx.x != 0 || blockIdx.x != 0)
        return;
    for (uint32_t i = 0; i < EMBEDDING_SPARSE_GRADIENT_MAX_RUNTIME_SCALARS && i < params.count; ++i)
        *params.targets[i] = params.values[i];
}
VEXA_REGISTER_KERNEL(writeEmbeddingSparseRowUpdateRuntimeScalarsKernel);

namespace {

bool isRuntimeScalar(const SparseRowUpdatePlan::RuntimeInputSlot &slot) {
    return slot.kind == NamedInput::Kind::RUNTIME_SCALAR;
}

void refuseValuesWithoutScalars(const PreparedEmbeddingSparseGradient &prepared,
                                const std::unordered_map<std::string, float> &values) {
    if (values.empty())
        return;
    if (!prepared.sparseRowUpdate.has_value())
        throw std::invalid_argument(
            "Prepared Embedding sparse-gradient producer received runtime scalars for a non-fused sparse-row update path.");
    throw std::invalid_argument("Fused embedding sparse-row update received unused runtime scalars.");
}

}  // namespace

const void *embeddingSparseRowUpdateRuntimeScalarWriteKernelFunction() {
    return reinterpret_cast<const void *>(&writeEmbeddingSparseRowUpdateRuntimeScalarsKernel);
}

uint32_t sparseRowUpdateRuntimeScalarCount(const PreparedEmbeddingSparseGradient &prepared) {
    if (!prepared.sparseRowUpdate.has_value())
        return 0;
    uint32_t count = 0;
    for (const auto &slot : prepared.sparseRowUpdate->parameterInputs)
        count += isRuntimeScalar(slot) ? 1 : 0;
    if (count > EMBEDDING_SPARSE_GRADIENT_MAX_RUNTIME_SCALARS)
        throw std::invalid_argument("Fused embedding sparse-row update uses " + std::to_string(count) +
                                    " runtime scalars, but the graph scalar-write helper supports at most " +
                                    std::to_string(EMBEDDING_SPARSE_GRADIENT_MAX_RUNTIME_SCALARS) + ".");
    return count;
}

void allocateSparseRowUpdateRuntimeScalarTensors(PreparedEmbeddingSparseGradient &prepared,
                                                 const TensorPlacement &placement) {
    if (!prepared.sparseRowUpdate.has_value())
        return;
    for (const auto &slot : prepared.sparseRowUpdate->parameterInputs) {
        if (isRuntimeScalar(slot) && prepared.runtimeScalarStorage.count(slot.name) == 0)
            prepared.runtimeScalarStorage.emplace(slot.name, Tensor(placement, TensorDescriptor(DataType::FP32, {1})));
    }
}

SparseRowUpdateRuntimeScalarWriteParams buildSparseRowUpdateRuntimeScalarWriteParams(
    PreparedEmbeddingSparseGradient &prepared, const std::unordered_map<std::string, float> &values, bool requireValues) {
    SparseRowUpdateRuntimeScalarWriteParams params{};
    if (!prepared.sparseRowUpdate.has_value()) {
        refuseValuesWithoutScalars(prepared, values);
        return params;
    }
    uint32_t i = 0;
    for (const auto &slot : prepared.sparseRowUpdate->parameterInputs) {
        if (!isRuntimeScalar(slot))
            continue;
        if (i == EMBEDDING_SPARSE_GRADIENT_MAX_RUNTIME_SCALARS)
            throw std::invalid_argument(
                "Fused embedding sparse-row update exceeds the supported runtime scalar count for graph scalar writes.");
        const auto storage = prepared.runtimeScalarStorage.find(slot.name);
        if (storage == prepared.runtimeScalarStorage.end())
            throw std::runtime_error("Fused embedding sparse-row update missing runtime scalar storage for '" + slot.name + "'.");
        params.targets[i] = storage->second.getMemPtr<float>();
        const auto value = values.find(slot.name);
        if (value != values.end())
            params.values[i] = value->second;
        else if (requireValues)
            throw std::invalid_argument("Fused embedding sparse-row update missing runtime scalar '" + slot.name + "'.");
        ++i;
    }
    params.count = i;
    return params;
}

void launchSparseRowUpdateRuntimeScalarWriteKernel(PreparedEmbeddingSparseGradient &prepared,
                                                   const std::unordered_map<std::string, float> &values, Stream stream) {
    if (!prepared.sparseRowUpdate.has_value())
        return refuseValuesWithoutScalars(prepared, values);
    if (stream.getGpuNum() != prepared.gpuNum)
        throw std::invalid_argument(
            "Prepared Embedding sparse-gradient runtime scalar write stream must be on the prepared plan GPU.");
    if (sparseRowUpdateRuntimeScalarCount(prepared) == 0)
        return refuseValuesWithoutScalars(prepared, values);
    ScopedGpu scopedGpu(prepared.gpuNum);
    const SparseRowUpdateRuntimeScalarWriteParams params =
        buildSparseRowUpdateRuntimeScalarWriteParams(prepared, values, true);
    vexaLaunch(writeEmbeddingSparseRowUpdateRuntimeScalarsKernel, dim3(1), dim3(32), 0, stream.getStream(), params);
    VEXA_CHECK_STATUS(cudaPeekAtLastError());
}

void uploadPreparedEmbeddingSparseGradientSparseRowUpdateRuntimeScalars(PreparedEmbeddingSparseGradient &prepared,
                                                                         const std::unordered_map<std::string, float> &values,
                                                                         Stream stream) {
    // `stream` is already the caller's copy, sharing its handle.
    launchSparseRowUpdateRuntimeScalarWriteKernel(prepared, values, stream);
}

void captureSparseRowUpdateRuntimeScalarWriteKernel(CudaGraphCaptureBuilder &builder,
                                                    PreparedEmbeddingSparseGradient &prepared,
                                                    const std::unordered_map<std::string, float> &values,
                                                    bool requireValues) {
    if (sparseRowUpdateRuntimeScalarCount(prepared) == 0)
        return refuseValuesWithoutScalars(prepared, values);
    const SparseRowUpdateRuntimeScalarWriteParams params =
        buildSparseRowUpdateRuntimeScalarWriteParams(prepared, values, requireValues);
    vexaLaunch(writeEmbeddingSparseRowUpdateRuntimeScalarsKernel, dim3(1), dim3(32), 0, builder.getStream().getStream(),
               params);
    VEXA_CHECK_STATUS(cudaPeekAtLastError());
}

void updateCapturedEmbeddingSparseGradientSparseRowUpdateRuntimeScalars(PreparedEmbeddingSparseGradient &prepared,
                                                                        CapturedEmbeddingSparseGradient &captured,
                                                                        CudaGraphExecutable &executable,
                                                                        const std::unordered_map<std::string, float> &values) {
    if (sparseRowUpdateRuntimeScalarCount(prepared) == 0)
        return refuseValuesWithoutScalars(prepared, values);
    if (captured.runtimeScalarWriteNode == nullptr)
        throw std::runtime_error("Captured Embedding sparse-gradient graph is missing its runtime scalar write node.");
    SparseRowUpdateRuntimeScalarWriteParams params{};
    {
        ScopedGpu scopedGpu(prepared.gpuNum);
        params = buildSparseRowUpdateRuntimeScalarWriteParams(prepared, values, true);
    }
    void *kernelParams[] = {&params};
    cudaKernelNodeParams nodeParams{};
    nodeParams.func = const_cast<void *>(embeddingSparseRowUpdateRuntimeScalarWriteKernelFunction());
    nodeParams.gridDim = dim3(1);
    nodeParams.blockDim = dim3(32);
    nodeParams.sharedMemBytes = 0;
    nodeParams.kernelParams = kernelParams;
    nodeParams.extra = nullptr;
    // The executable copies the parameter values now.
    executable.setKernelNodeParams(captured.runtimeScalarWriteNode, nodeParams);
}

}  // namespace VexaImplementation

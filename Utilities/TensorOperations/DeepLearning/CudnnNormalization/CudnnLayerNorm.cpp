// Layer norm: descriptor rules, cache keys, preparation through the selection cache and exact replay,
// and the checked runs.
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnLayerNorm.h"

#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnNormalizationPreparation.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/ScopedGpu.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

namespace {

const CudnnNormalizationChecks &checks() {
    static const CudnnNormalizationChecks instance("LayerNorm");
    return instance;
}

}  // namespace

void CudnnLayerNormDescriptor::validateForward() const {
    const auto &c = checks();
    c.checkedI64(outerSize, "outerSize");
    c.checkedI64(normalizedFeatureCount, "normalizedFeatureCount");
    c.checkedMul(outerSize, normalizedFeatureCount, "IO");
    c.validateLayout(layout, outerSize, normalizedFeatureCount);
    c.requireIoType(inputDataType, "inputDataType");
    c.requireIoType(outputDataType, "outputDataType");
    if (parameterDataType != DataType::FP32)
        c.descriptorError("scale/bias parameters are currently required to be fp32; got " +
                          TensorDescriptor::getElementTypeName(parameterDataType));
    if (computeDataType != DataType::FP32)
        c.descriptorError("computeDataType is currently required to be fp32; got " +
                          TensorDescriptor::getElementTypeName(computeDataType));
    if (!(epsilon > 0.0f)) c.descriptorError("epsilon must be > 0");
}

void CudnnLayerNormDescriptor::validateBackward() const { validateForward(); }

std::string CudnnLayerNormDescriptor::cacheKey(std::string_view operation, int gpu) const {
    std::ostringstream key;
    key << "layernorm:" << operation << ":gpu=" << gpu << ":outer=" << outerSize << ":hidden=" << normalizedFeatureCount
        << ":in=" << static_cast<int>(inputDataType) << ":out=" << static_cast<int>(outputDataType)
        << ":param=" << static_cast<int>(parameterDataType) << ":compute=" << static_cast<int>(computeDataType)
        << ":eps=" << static_cast<double>(epsilon) << ":training=" << (training ? "1" : "0")
        << cudnnNormalizationLayoutKey(layout);
    return key.str();
}

LayerNormPlanRepository &LayerNormPlanRepository::repository() {
    static LayerNormPlanRepository instance;
    return instance;
}

CudnnLayerNorm &CudnnLayerNorm::instance() {
    static CudnnLayerNorm singleton;
    return singleton;
}

CudnnLayerNormExecutablePlan CudnnLayerNorm::prepare(const CudnnLayerNormDescriptor &descriptor, Stream stream, bool backward) {
    CudnnFrontendExecutablePlan executable =
        prepareCudnnNormalizationExecutable<LayerNormPlanRepository>(descriptor, stream, backward, "LayerNorm");
    return CudnnLayerNormExecutablePlan{descriptor, backward ? 1 : 0, stream.getGpuNum(), std::move(executable)};
}

CudnnLayerNormExecutablePlan CudnnLayerNorm::prepareForward(const CudnnLayerNormDescriptor &descriptor, Stream stream) {
    return prepare(descriptor, stream, false);
}

CudnnLayerNormExecutablePlan CudnnLayerNorm::prepareBackward(const CudnnLayerNormDescriptor &descriptor, Stream stream) {
    return prepare(descriptor, stream, true);
}

void CudnnLayerNorm::forward(const CudnnLayerNormExecutablePlan &plan, const CudnnLayerNormForwardArgs &args,
                             std::optional<Tensor> &workspace, Stream stream) {
    if (plan.direction != 0) throw std::invalid_argument("cuDNN LayerNorm forward requires a forward executable plan.");
    const CudnnLayerNormDescriptor &d = plan.descriptor;
    d.validateForward();
    const int gpu = stream.getGpuNum();
    if (gpu != plan.gpu) throw std::invalid_argument("cuDNN LayerNorm forward executable plan cannot move between GPUs.");
    const auto &c = checks();
    const uint64_t io = c.checkedMul(d.outerSize, d.normalizedFeatureCount, "IO");
    c.requireTensor(args.x, gpu, d.inputDataType, io, "x");
    c.requireTensor(args.y, gpu, d.outputDataType, io, "y");
    c.requireTensor(args.scale, gpu, d.parameterDataType, d.normalizedFeatureCount, "scale");
    c.requireTensor(args.bias, gpu, d.parameterDataType, d.normalizedFeatureCount, "bias");
    if (d.training) {
        if (!args.mean || !args.invVariance)
            throw std::invalid_argument("cuDNN LayerNorm forward training requires mean and invVariance output tensors.");
        c.requireTensor(*args.mean, gpu, DataType::FP32, d.outerSize, "mean");
        c.requireTensor(*args.invVariance, gpu, DataType::FP32, d.outerSize, "invVariance");
    }
    ScopedGpu scopedGpu(gpu);
    using U = CudnnLayerNormUids;
    CudnnFrontendVariantPack pack{{U::x, const_cast<Tensor &>(args.x).getMemPtr<void>()},
                                  {U::scale, const_cast<Tensor &>(args.scale).getMemPtr<void>()},
                                  {U::bias, const_cast<Tensor &>(args.bias).getMemPtr<void>()},
                                  {U::y, const_cast<Tensor &>(args.y).getMemPtr<void>()}};
    if (d.training) {
        pack[U::mean] = const_cast<Tensor &>(*args.mean).getMemPtr<void>();
        pack[U::invVariance] = const_cast<Tensor &>(*args.invVariance).getMemPtr<void>();
    }
    const uint64_t bytes = checkedCudnnWorkspaceSizeInBytes(plan.executable.workspaceSize(), "LayerNorm forward");
    void *space = validateCudnnExecutionWorkspace(workspace, bytes, gpu, "LayerNorm forward");
    plan.executable.execute(stream.getCudnnHandle(), pack, space);
}

void CudnnLayerNorm::backward(const CudnnLayerNormExecutablePlan &plan, const CudnnLayerNormBackwardArgs &args,
                              std::optional<Tensor> &workspace, Stream stream) {
    if (plan.direction != 1) throw std::invalid_argument("cuDNN LayerNorm backward requires a backward executable plan.");
    const CudnnLayerNormDescriptor &d = plan.descriptor;
    d.validateForward();
    const int gpu = stream.getGpuNum();
    if (gpu != plan.gpu) throw std::invalid_argument("cuDNN LayerNorm backward executable plan cannot move between GPUs.");
    const auto &c = checks();
    const uint64_t io = c.checkedMul(d.outerSize, d.normalizedFeatureCount, "IO");
    c.requireTensor(args.dy, gpu, d.outputDataType, io, "dy");
    c.requireTensor(args.x, gpu, d.inputDataType, io, "x");
    c.requireTensor(args.dx, gpu, d.inputDataType, io, "dx");
    c.requireTensor(args.scale, gpu, d.parameterDataType, d.normalizedFeatureCount, "scale");
    c.requireTensor(args.mean, gpu, DataType::FP32, d.outerSize, "mean");
    c.requireTensor(args.invVariance, gpu, DataType::FP32, d.outerSize, "invVariance");
    c.requireTensor(args.dscale, gpu, d.parameterDataType, d.normalizedFeatureCount, "dscale");
    c.requireTensor(args.dbias, gpu, d.parameterDataType, d.normalizedFeatureCount, "dbias");
    ScopedGpu scopedGpu(gpu);
    using U = CudnnLayerNormUids;
    auto pointer = [](const Tensor &t) { return const_cast<Tensor &>(t).getMemPtr<void>(); };
    const CudnnFrontendVariantPack pack{{U::dy, pointer(args.dy)},         {U::x, pointer(args.x)},
                                        {U::scale, pointer(args.scale)},   {U::mean, pointer(args.mean)},
                                        {U::invVariance, pointer(args.invVariance)}, {U::dx, pointer(args.dx)},
                                        {U::dscale, pointer(args.dscale)}, {U::dbias, pointer(args.dbias)}};
    const uint64_t bytes = checkedCudnnWorkspaceSizeInBytes(plan.executable.workspaceSize(), "LayerNorm backward");
    void *space = validateCudnnExecutionWorkspace(workspace, bytes, gpu, "LayerNorm backward");
    plan.executable.execute(stream.getCudnnHandle(), pack, space);
}

void CudnnLayerNorm::clearSelectionCache() { LayerNormPlanRepository::repository().cache.clear(); }
size_t CudnnLayerNorm::cachedSelectionCount() { return LayerNormPlanRepository::repository().cache.cachedSelectionCount(); }
uint64_t CudnnLayerNorm::selectionCacheHitCount() { return LayerNormPlanRepository::repository().cache.hitCount(); }
uint64_t CudnnLayerNorm::selectionCacheMissCount() { return LayerNormPlanRepository::repository().cache.missCount(); }

}  // namespace VexaImplementation

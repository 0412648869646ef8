// Adaptive layer norm: descriptor rules, cache keys, preparation through the selection cache and exact
// replay, and the checked runs.
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnAdaptiveLayerNorm.h"

#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnNormalizationPreparation.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/ScopedGpu.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

namespace {

const CudnnNormalizationChecks &checks() {
    static const CudnnNormalizationChecks instance("AdaptiveLayerNorm");
    return instance;
}

}  // namespace

void CudnnAdaptiveLayerNormDescriptor::validateForward() const {
    const auto &c = checks();
    c.checkedI64(batchSize, "batchSize");
    c.checkedI64(leadingFeatureCount, "leadingFeatureCount");
    c.checkedI64(normalizedFeatureCount, "normalizedFeatureCount");
    const uint64_t leading = c.checkedMul(batchSize, leadingFeatureCount, "IO leading");
    c.checkedMul(leading, normalizedFeatureCount, "IO");
    c.checkedMul(batchSize, normalizedFeatureCount, "scale/bias");
    c.checkedMul(batchSize, leadingFeatureCount, "stats");
    c.requireIoType(inputDataType, "inputDataType");
    c.requireIoType(outputDataType, "outputDataType");
    if (scaleBiasDataType != DataType::FP32)
        c.descriptorError("scale/bias tensors are currently required to be fp32; got " +
                          TensorDescriptor::getElementTypeName(scaleBiasDataType));
    if (computeDataType != DataType::FP32)
        c.descriptorError("computeDataType is currently required to be fp32; got " +
                          TensorDescriptor::getElementTypeName(computeDataType));
    if (!(epsilon > 0.0f)) c.descriptorError("epsilon must be > 0");
    if (inputDataType == DataType::FP32 && normalizedFeatureCount % 32 != 0)
        c.descriptorError("cuDNN Frontend primary AdaptiveLayerNorm engines require fp32 normalizedFeatureCount to be a multiple "
                          "of 32; got " + std::to_string(normalizedFeatureCount));
}

void CudnnAdaptiveLayerNormDescriptor::validateBackward() const { validateForward(); }

std::string CudnnAdaptiveLayerNormDescriptor::cacheKey(std::string_view operation, int gpu) const {
    std::ostringstream key;
    key << "adalayernorm:" << operation << ":gpu=" << gpu << ":batch=" << batchSize << ":leading=" << leadingFeatureCount
        << ":hidden=" << normalizedFeatureCount << ":in=" << static_cast<int>(inputDataType)
        << ":out=" << static_cast<int>(outputDataType) << ":scale_bias=" << static_cast<int>(scaleBiasDataType)
        << ":compute=" << static_cast<int>(computeDataType) << ":eps=" << static_cast<double>(epsilon)
        << ":training=" << (training ? "1" : "0");
    return key.str();
}

std::vector<int64_t> scaleBiasStrides(const CudnnAdaptiveLayerNormDescriptor &descriptor) {
    const int64_t c = checks().checkedI64(descriptor.normalizedFeatureCount, "normalizedFeatureCount");
    return {c, c, 1};
}

std::vector<int64_t> statsStrides(const CudnnAdaptiveLayerNormDescriptor &descriptor) {
    const int64_t c = checks().checkedI64(descriptor.leadingFeatureCount, "leadingFeatureCount");
    return {c, 1, 1};
}

AdaptiveLayerNormPlanRepository &AdaptiveLayerNormPlanRepository::repository() {
    static AdaptiveLayerNormPlanRepository instance;
    return instance;
}

CudnnAdaptiveLayerNorm &CudnnAdaptiveLayerNorm::instance() {
    static CudnnAdaptiveLayerNorm singleton;
    return singleton;
}

CudnnAdaptiveLayerNormExecutablePlan CudnnAdaptiveLayerNorm::prepare(const CudnnAdaptiveLayerNormDescriptor &descriptor, Stream stream, bool backward) {
    CudnnFrontendExecutablePlan executable =
        prepareCudnnNormalizationExecutable<AdaptiveLayerNormPlanRepository>(descriptor, stream, backward, "AdaptiveLayerNorm");
    return CudnnAdaptiveLayerNormExecutablePlan{descriptor, backward ? 1 : 0, stream.getGpuNum(), std::move(executable)};
}

CudnnAdaptiveLayerNormExecutablePlan CudnnAdaptiveLayerNorm::prepareForward(const CudnnAdaptiveLayerNormDescriptor &descriptor, Stream stream) {
    return prepare(descriptor, stream, false);
}

CudnnAdaptiveLayerNormExecutablePlan CudnnAdaptiveLayerNorm::prepareBackward(const CudnnAdaptiveLayerNormDescriptor &descriptor, Stream stream) {
    return prepare(descriptor, stream, true);
}

void CudnnAdaptiveLayerNorm::forward(const CudnnAdaptiveLayerNormExecutablePlan &plan, const CudnnAdaptiveLayerNormForwardArgs &args,
                             std::optional<Tensor> &workspace, Stream stream) {
    if (plan.direction != 0) throw std::invalid_argument("cuDNN AdaptiveLayerNorm forward requires a forward executable plan.");
    const CudnnAdaptiveLayerNormDescriptor &d = plan.descriptor;
    d.validateForward();
    const int gpu = stream.getGpuNum();
    if (gpu != plan.gpu) throw std::invalid_argument("cuDNN AdaptiveLayerNorm forward executable plan cannot move between GPUs.");
    const auto &c = checks();
    const uint64_t io = c.checkedMul(c.checkedMul(d.batchSize, d.leadingFeatureCount, "IO leading"), d.normalizedFeatureCount, "IO");
    const uint64_t statistics = c.checkedMul(d.batchSize, d.leadingFeatureCount, "stats");
    const uint64_t perSample = c.checkedMul(d.batchSize, d.normalizedFeatureCount, "scale/bias");
    c.requireTensor(args.x, gpu, d.inputDataType, io, "x");
    c.requireTensor(args.y, gpu, d.outputDataType, io, "y");
    c.requireTensor(args.scale, gpu, d.scaleBiasDataType, perSample, "scale");
    c.requireTensor(args.bias, gpu, d.scaleBiasDataType, perSample, "bias");
    if (d.training) {
        if (!args.mean || !args.invVariance)
            throw std::invalid_argument("cuDNN AdaptiveLayerNorm forward training requires mean and invVariance output tensors.");
        c.requireTensor(*args.mean, gpu, DataType::FP32, statistics, "mean");
        c.requireTensor(*args.invVariance, gpu, DataType::FP32, statistics, "invVariance");
    }
    ScopedGpu scopedGpu(gpu);
    using U = CudnnAdaptiveLayerNormUids;
    CudnnFrontendVariantPack pack{{U::x, const_cast<Tensor &>(args.x).getMemPtr<void>()},
                                  {U::scale, const_cast<Tensor &>(args.scale).getMemPtr<void>()},
                                  {U::bias, const_cast<Tensor &>(args.bias).getMemPtr<void>()},
                                  {U::y, const_cast<Tensor &>(args.y).getMemPtr<void>()}};
    if (d.training) {
        pack[U::mean] = const_cast<Tensor &>(*args.mean).getMemPtr<void>();
        pack[U::invVariance] = const_cast<Tensor &>(*args.invVariance).getMemPtr<void>();
    }
    const uint64_t bytes = checkedCudnnWorkspaceSizeInBytes(plan.executable.workspaceSize(), "AdaptiveLayerNorm forward");
    void *space = validateCudnnExecutionWorkspace(workspace, bytes, gpu, "AdaptiveLayerNorm forward");
    plan.executable.execute(stream.getCudnnHandle(), pack, space);
}

void CudnnAdaptiveLayerNorm::backward(const CudnnAdaptiveLayerNormExecutablePlan &plan, const CudnnAdaptiveLayerNormBackwardArgs &args,
                              std::optional<Tensor> &workspace, Stream stream) {
    if (plan.direction != 1) throw std::invalid_argument("cuDNN AdaptiveLayerNorm backward requires a backward executable plan.");
    const CudnnAdaptiveLayerNormDescriptor &d = plan.descriptor;
    d.validateForward();
    const int gpu = stream.getGpuNum();
    if (gpu != plan.gpu) throw std::invalid_argument("cuDNN AdaptiveLayerNorm backward executable plan cannot move between GPUs.");
    const auto &c = checks();
    const uint64_t io = c.checkedMul(c.checkedMul(d.batchSize, d.leadingFeatureCount, "IO leading"), d.normalizedFeatureCount, "IO");
    const uint64_t statistics = c.checkedMul(d.batchSize, d.leadingFeatureCount, "stats");
    const uint64_t perSample = c.checkedMul(d.batchSize, d.normalizedFeatureCount, "scale/bias");
    c.requireTensor(args.dy, gpu, d.outputDataType, io, "dy");
    c.requireTensor(args.x, gpu, d.inputDataType, io, "x");
    c.requireTensor(args.dx, gpu, d.inputDataType, io, "dx");
    c.requireTensor(args.scale, gpu, d.scaleBiasDataType, perSample, "scale");
    c.requireTensor(args.mean, gpu, DataType::FP32, statistics, "mean");
    c.requireTensor(args.invVariance, gpu, DataType::FP32, statistics, "invVariance");
    c.requireTensor(args.dscale, gpu, d.scaleBiasDataType, perSample, "dscale");
    c.requireTensor(args.dbias, gpu, d.scaleBiasDataType, perSample, "dbias");
    ScopedGpu scopedGpu(gpu);
    using U = CudnnAdaptiveLayerNormUids;
    auto pointer = [](const Tensor &t) { return const_cast<Tensor &>(t).getMemPtr<void>(); };
    const CudnnFrontendVariantPack pack{{U::dy, pointer(args.dy)},         {U::x, pointer(args.x)},
                                        {U::scale, pointer(args.scale)},   {U::mean, pointer(args.mean)},
                                        {U::invVariance, pointer(args.invVariance)}, {U::dx, pointer(args.dx)},
                                        {U::dscale, pointer(args.dscale)}, {U::dbias, pointer(args.dbias)}};
    const uint64_t bytes = checkedCudnnWorkspaceSizeInBytes(plan.executable.workspaceSize(), "AdaptiveLayerNorm backward");
    void *space = validateCudnnExecutionWorkspace(workspace, bytes, gpu, "AdaptiveLayerNorm backward");
    plan.executable.execute(stream.getCudnnHandle(), pack, space);
}

void CudnnAdaptiveLayerNorm::clearSelectionCache() { AdaptiveLayerNormPlanRepository::repository().cache.clear(); }
size_t CudnnAdaptiveLayerNorm::cachedSelectionCount() { return AdaptiveLayerNormPlanRepository::repository().cache.cachedSelectionCount(); }
uint64_t CudnnAdaptiveLayerNorm::selectionCacheHitCount() { return AdaptiveLayerNormPlanRepository::repository().cache.hitCount(); }
uint64_t CudnnAdaptiveLayerNorm::selectionCacheMissCount() { return AdaptiveLayerNormPlanRepository::repository().cache.missCount(); }

}  // namespace VexaImplementation

// Instance norm: descriptor rules, cache keys, preparation through the selection cache and exact
// replay, and the checked runs.
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnInstanceNorm.h"

#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnNormalizationPreparation.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/ScopedGpu.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

namespace {

const CudnnNormalizationChecks &checks() {
    static const CudnnNormalizationChecks instance("InstanceNorm");
    return instance;
}

}  // namespace

void CudnnInstanceNormDescriptor::validateForward() const {
    const auto &c = checks();
    c.checkedI64(batchSize, "batchSize");
    c.checkedI64(channelCount, "channelCount");
    c.checkedI64(spatialElementCount, "spatialElementCount");
    c.checkedMul(c.checkedMul(batchSize, channelCount, "IO"), spatialElementCount, "IO");
    c.checkedMul(batchSize, channelCount, "stats");
    c.requireIoType(inputDataType, "inputDataType");
    c.requireIoType(outputDataType, "outputDataType");
    if (parameterDataType != DataType::FP32)
        c.descriptorError("scale/bias parameters are currently required to be fp32; got " +
                          TensorDescriptor::getElementTypeName(parameterDataType));
    if (computeDataType != DataType::FP32)
        c.descriptorError("computeDataType is currently required to be fp32; got " +
                          TensorDescriptor::getElementTypeName(computeDataType));
    if (!(epsilon > 0.0f)) c.descriptorError("epsilon must be > 0");
    if ((inputDataType == DataType::FP16 || inputDataType == DataType::BF16) && channelCount % 8 != 0)
        c.descriptorError("cuDNN Frontend primary InstanceNorm engines require fp16/bf16 channelCount to be a multiple of 8; got " +
                          std::to_string(channelCount));
}

void CudnnInstanceNormDescriptor::validateBackward() const { validateForward(); }

std::string CudnnInstanceNormDescriptor::cacheKey(std::string_view operation, int gpu) const {
    std::ostringstream key;
    key << "instancenorm:" << operation << ":gpu=" << gpu << ":n=" << batchSize << ":c=" << channelCount
        << ":s=" << spatialElementCount << ":in=" << static_cast<int>(inputDataType)
        << ":out=" << static_cast<int>(outputDataType) << ":param=" << static_cast<int>(parameterDataType)
        << ":compute=" << static_cast<int>(computeDataType) << ":eps=" << static_cast<double>(epsilon)
        << ":training=" << (training ? "1" : "0");
    return key.str();
}

std::vector<int64_t> parameterDims(const CudnnInstanceNormDescriptor &descriptor) {
    const int64_t c = checks().checkedI64(descriptor.channelCount, "channelCount");
    return {1, c, 1, 1};
}

std::vector<int64_t> parameterStrides(const CudnnInstanceNormDescriptor &descriptor) {
    const int64_t c = checks().checkedI64(descriptor.channelCount, "channelCount");
    return {c, 1, 1, 1};
}

InstanceNormPlanRepository &InstanceNormPlanRepository::repository() {
    static InstanceNormPlanRepository instance;
    return instance;
}

CudnnInstanceNorm &CudnnInstanceNorm::instance() {
    static CudnnInstanceNorm singleton;
    return singleton;
}

CudnnInstanceNormExecutablePlan CudnnInstanceNorm::prepare(const CudnnInstanceNormDescriptor &descriptor, Stream stream, bool backward) {
    CudnnFrontendExecutablePlan executable =
        prepareCudnnNormalizationExecutable<InstanceNormPlanRepository>(descriptor, stream, backward, "InstanceNorm");
    return CudnnInstanceNormExecutablePlan{descriptor, backward ? 1 : 0, stream.getGpuNum(), std::move(executable)};
}

CudnnInstanceNormExecutablePlan CudnnInstanceNorm::prepareForward(const CudnnInstanceNormDescriptor &descriptor, Stream stream) {
    return prepare(descriptor, stream, false);
}

CudnnInstanceNormExecutablePlan CudnnInstanceNorm::prepareBackward(const CudnnInstanceNormDescriptor &descriptor, Stream stream) {
    return prepare(descriptor, stream, true);
}

void CudnnInstanceNorm::forward(const CudnnInstanceNormExecutablePlan &plan, const CudnnInstanceNormForwardArgs &args,
                             std::optional<Tensor> &workspace, Stream stream) {
    if (plan.direction != 0) throw std::invalid_argument("cuDNN InstanceNorm forward requires a forward executable plan.");
    const CudnnInstanceNormDescriptor &d = plan.descriptor;
    d.validateForward();
    const int gpu = stream.getGpuNum();
    if (gpu != plan.gpu) throw std::invalid_argument("cuDNN InstanceNorm forward executable plan cannot move between GPUs.");
    const auto &c = checks();
    const uint64_t io = c.checkedMul(c.checkedMul(d.batchSize, d.channelCount, "IO"), d.spatialElementCount, "IO");
    const uint64_t statistics = c.checkedMul(d.batchSize, d.channelCount, "stats");
    c.requireTensor(args.x, gpu, d.inputDataType, io, "x");
    c.requireTensor(args.y, gpu, d.outputDataType, io, "y");
    c.requireTensor(args.scale, gpu, d.parameterDataType, d.channelCount, "scale");
    c.requireTensor(args.bias, gpu, d.parameterDataType, d.channelCount, "bias");
    if (d.training) {
        if (!args.mean || !args.invVariance)
            throw std::invalid_argument("cuDNN InstanceNorm forward training requires mean and invVariance output tensors.");
        c.requireTensor(*args.mean, gpu, DataType::FP32, statistics, "mean");
        c.requireTensor(*args.invVariance, gpu, DataType::FP32, statistics, "invVariance");
    }
    ScopedGpu scopedGpu(gpu);
    using U = CudnnInstanceNormUids;
    CudnnFrontendVariantPack pack{{U::x, const_cast<Tensor &>(args.x).getMemPtr<void>()},
                                  {U::scale, const_cast<Tensor &>(args.scale).getMemPtr<void>()},
                                  {U::bias, const_cast<Tensor &>(args.bias).getMemPtr<void>()},
                                  {U::y, const_cast<Tensor &>(args.y).getMemPtr<void>()}};
    if (d.training) {
        pack[U::mean] = const_cast<Tensor &>(*args.mean).getMemPtr<void>();
        pack[U::invVariance] = const_cast<Tensor &>(*args.invVariance).getMemPtr<void>();
    }
    const uint64_t bytes = checkedCudnnWorkspaceSizeInBytes(plan.executable.workspaceSize(), "InstanceNorm forward");
    void *space = validateCudnnExecutionWorkspace(workspace, bytes, gpu, "InstanceNorm forward");
    plan.executable.execute(stream.getCudnnHandle(), pack, space);
}

void CudnnInstanceNorm::backward(const CudnnInstanceNormExecutablePlan &plan, const CudnnInstanceNormBackwardArgs &args,
                              std::optional<Tensor> &workspace, Stream stream) {
    if (plan.direction != 1) throw std::invalid_argument("cuDNN InstanceNorm backward requires a backward executable plan.");
    const CudnnInstanceNormDescriptor &d = plan.descriptor;
    d.validateForward();
    const int gpu = stream.getGpuNum();
    if (gpu != plan.gpu) throw std::invalid_argument("cuDNN InstanceNorm backward executable plan cannot move between GPUs.");
    const auto &c = checks();
    const uint64_t io = c.checkedMul(c.checkedMul(d.batchSize, d.channelCount, "IO"), d.spatialElementCount, "IO");
    const uint64_t statistics = c.checkedMul(d.batchSize, d.channelCount, "stats");
    c.requireTensor(args.dy, gpu, d.outputDataType, io, "dy");
    c.requireTensor(args.x, gpu, d.inputDataType, io, "x");
    c.requireTensor(args.dx, gpu, d.inputDataType, io, "dx");
    c.requireTensor(args.scale, gpu, d.parameterDataType, d.channelCount, "scale");
    c.requireTensor(args.mean, gpu, DataType::FP32, statistics, "mean");
    c.requireTensor(args.invVariance, gpu, DataType::FP32, statistics, "invVariance");
    c.requireTensor(args.dscale, gpu, d.parameterDataType, d.channelCount, "dscale");
    c.requireTensor(args.dbias, gpu, d.parameterDataType, d.channelCount, "dbias");
    ScopedGpu scopedGpu(gpu);
    using U = CudnnInstanceNormUids;
    auto pointer = [](const Tensor &t) { return const_cast<Tensor &>(t).getMemPtr<void>(); };
    const CudnnFrontendVariantPack pack{{U::dy, pointer(args.dy)},         {U::x, pointer(args.x)},
                                        {U::scale, pointer(args.scale)},   {U::mean, pointer(args.mean)},
                                        {U::invVariance, pointer(args.invVariance)}, {U::dx, pointer(args.dx)},
                                        {U::dscale, pointer(args.dscale)}, {U::dbias, pointer(args.dbias)}};
    const uint64_t bytes = checkedCudnnWorkspaceSizeInBytes(plan.executable.workspaceSize(), "InstanceNorm backward");
    void *space = validateCudnnExecutionWorkspace(workspace, bytes, gpu, "InstanceNorm backward");
    plan.executable.execute(stream.getCudnnHandle(), pack, space);
}

void CudnnInstanceNorm::clearSelectionCache() { InstanceNormPlanRepository::repository().cache.clear(); }
size_t CudnnInstanceNorm::cachedSelectionCount() { return InstanceNormPlanRepository::repository().cache.cachedSelectionCount(); }
uint64_t CudnnInstanceNorm::selectionCacheHitCount() { return InstanceNormPlanRepository::repository().cache.hitCount(); }
uint64_t CudnnInstanceNorm::selectionCacheMissCount() { return InstanceNormPlanRepository::repository().cache.missCount(); }

}  // namespace VexaImplementation

// RMS norm: descriptor rules and cache keys, the selection shared with workspace sizing, and the checked runs.
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnRmsNorm.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/ScopedGpu.h"

#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Validates RMS-norm descriptors, turns them into cache keys, selects plans for a GPU and binds
// caller tensors to graph uids for a run. selectForward and selectBackward validate the
// descriptor, enter the GPU's scope and hand over to the repository's selection; workspace sizing
// and warming both go through those two. A run instead takes a prepared plan, checks the plan and
// each tensor it will bind against the plan's descriptor, and passes a uid-to-pointer pack to
// execute. The checks object is a function-local static, built on first use and shared by
// validation and runs.
const CudnnNormalizationChecks &checksCudnnRmsNorm() {
    static const CudnnNormalizationChecks instance("RMSNorm");
    return instance;
}

std::string typeName(DataType type) { return TensorDescriptor::getElementTypeName(type); }

}  // namespace

std::string toString(CudnnRmsNormFusedActivation activation) {
    switch (activation) {
    case CudnnRmsNormFusedActivation::none: return "none";
    case CudnnRmsNormFusedActivation::swish: return "swish";
    }
    return "unknown";
}

CudnnRmsNormFusedActivation cudnnRmsNormFusedActivationFromString(std::string_view text) {
    if (text == "none") return CudnnRmsNormFusedActivation::none;
    // Both spellings give one value, which toString writes as "swish", so text read as "silu" does
    // not come back unchanged.
    if (text == "swish" || text == "silu") return CudnnRmsNormFusedActivation::swish;
    throw std::invalid_argument("Invalid cuDNN RMSNorm fused activation: " + std::string(text) +
                                ". Supported values are 'none' and 'swish'.");
}

void CudnnRmsNormDescriptor::validateForward() const {
    const auto &c = checksCudnnRmsNorm();
    c.checkedI64(outerSize, "outerSize");
    c.checkedI64(normalizedFeatureCount, "normalizedFeatureCount");
    // The product is not kept here: the call is made for its check of the element count, which
    // forward and backward compute again to check x and y.
    c.checkedMul(outerSize, normalizedFeatureCount, "IO");
    c.validateLayout(layout, outerSize, normalizedFeatureCount);
    c.requireIoType(inputDataType, "inputDataType");
    c.requireIoType(outputDataType, "outputDataType");
    // The scale type rule flips with the fusion: bf16 scale with swish, fp32 scale without. A
    // bf16-in, bf16-out descriptor with the default fp32 scale therefore meets the rule for none
    // and breaks the one for swish.
    if (fusedActivation == CudnnRmsNormFusedActivation::swish) {
        if (training)
            c.descriptorError("fused SWISH is inference-only because cuDNN Frontend only detects the RMSNorm + SiLU fusion "
                              "when RMSNorm is in inference phase");
        if (inputDataType != DataType::BF16 || outputDataType != DataType::BF16 || parameterDataType != DataType::BF16)
            c.descriptorError("fused SWISH currently requires bf16 input, bf16 output, and bf16 scale parameters; got input " +
                              typeName(inputDataType) + ", output " + typeName(outputDataType) + ", scale " +
                              typeName(parameterDataType));
    } else if (parameterDataType != DataType::FP32) {
        c.descriptorError("scale parameters are currently required to be fp32; got " + typeName(parameterDataType));
    }
    if (computeDataType != DataType::FP32)
        c.descriptorError("computeDataType is currently required to be fp32; got " + typeName(computeDataType));
    // Written as a negated comparison so that NaN is refused too; a test for epsilon <= 0 would
    // let it through.
    if (!(epsilon > 0.0f)) c.descriptorError("epsilon must be > 0");
}

void CudnnRmsNormDescriptor::validateBackward() const {
    validateForward();
    if (fusedActivation != CudnnRmsNormFusedActivation::none)
        checksCudnnRmsNorm().descriptorError(
            "fused activation backward is not supported; RMSNorm + SiLU fusion is an inference "
            "forward-only cuDNN Frontend path");
}

std::string CudnnRmsNormDescriptor::cacheKey(std::string_view operation, int gpu) const {
    std::ostringstream key;
    // A field that changes the graph has to appear here, or two different graphs would share one
    // cache entry. The name is not part of the key, so descriptors that differ only in name get
    // the same key. With outerSize 4 and normalizedFeatureCount 8 on GPU 0, the key holds
    // ":gpu=0:outer=4:hidden=8", followed by the data types as enum integers.
    key << "rmsnorm:" << operation << ":gpu=" << gpu << ":outer=" << outerSize << ":hidden=" << normalizedFeatureCount
        << ":in=" << static_cast<int>(inputDataType) << ":out=" << static_cast<int>(outputDataType)
        << ":param=" << static_cast<int>(parameterDataType) << ":compute=" << static_cast<int>(computeDataType)
        << ":eps=" << static_cast<double>(epsilon) << ":training=" << (training ? "1" : "0")
        << ":fused=" << toString(fusedActivation) << cudnnNormalizationLayoutKey(layout);
    return key.str();
}

CudnnFrontendPlanSelection RmsNormPlanRepository::selectForward(const CudnnRmsNormDescriptor &descriptor, int gpu) {
    descriptor.validateForward();
    // Declared before the temporary Stream in the return statement, so the GPU scope is entered
    // first and left last.
    ScopedGpu scopedGpu(gpu);
    return selection(descriptor, Stream(gpu), false);
}

CudnnFrontendPlanSelection RmsNormPlanRepository::selectBackward(const CudnnRmsNormDescriptor &descriptor, int gpu) {
    descriptor.validateBackward();
    ScopedGpu scopedGpu(gpu);
    // The last argument picks the direction, true for backward, as it does in requireRunnablePlan
    // and execute.
    return selection(descriptor, Stream(gpu), true);
}

CudnnRmsNorm &CudnnRmsNorm::instance() {
    // Built on the first call; C++ makes this initialisation happen once even when several threads
    // arrive together.
    static CudnnRmsNorm singleton;
    return singleton;
}

void CudnnRmsNorm::forward(const CudnnRmsNormExecutablePlan &plan, const CudnnRmsNormForwardArgs &args,
                           std::optional<Tensor> &workspace, Stream stream) {
    // Comes first because it yields the GPU that the tensors below are checked against.
    const int gpu = requireRunnablePlan(plan, false, stream);
    const CudnnRmsNormDescriptor &d = plan.descriptor;
    const auto &c = checksCudnnRmsNorm();
    // Expected counts come from the plan's descriptor, not from the arguments. With outerSize 4
    // and normalizedFeatureCount 8, x and y are checked for 32 elements, scale for 8 and
    // invVariance for 4.
    const uint64_t io = c.checkedMul(d.outerSize, d.normalizedFeatureCount, "IO");
    c.requireTensor(args.x, gpu, d.inputDataType, io, "x");
    c.requireTensor(args.y, gpu, d.outputDataType, io, "y");
    c.requireTensor(args.scale, gpu, d.parameterDataType, d.normalizedFeatureCount, "scale");
    if (d.training) {
        // The optional is tested before it is dereferenced, here and again when the pack is
        // filled.
        if (!args.invVariance) throw std::invalid_argument("cuDNN RMSNorm forward training requires an invVariance output tensor.");
        c.requireTensor(*args.invVariance, gpu, DataType::FP32, d.outerSize, "invVariance");
    }
    using U = CudnnRmsNormUids;
    CudnnFrontendVariantPack pack{{U::x, pointer(args.x)}, {U::scale, pointer(args.scale)}, {U::y, pointer(args.y)}};
    // Added only in training, because the forward graph marks this output only then; a tensor
    // passed for an inference plan is ignored.
    if (d.training) pack[U::invVariance] = pointer(*args.invVariance);
    execute(plan, pack, workspace, stream, false);
}

void CudnnRmsNorm::backward(const CudnnRmsNormExecutablePlan &plan, const CudnnRmsNormBackwardArgs &args,
                            std::optional<Tensor> &workspace, Stream stream) {
    const int gpu = requireRunnablePlan(plan, true, stream);
    const CudnnRmsNormDescriptor &d = plan.descriptor;
    const auto &c = checksCudnnRmsNorm();
    const uint64_t io = c.checkedMul(d.outerSize, d.normalizedFeatureCount, "IO");
    // dy is the gradient of y and so has the output type, while dx has the type of x. Likewise
    // dscale matches scale in type and count.
    c.requireTensor(args.dy, gpu, d.outputDataType, io, "dy");
    c.requireTensor(args.x, gpu, d.inputDataType, io, "x");
    c.requireTensor(args.dx, gpu, d.inputDataType, io, "dx");
    c.requireTensor(args.scale, gpu, d.parameterDataType, d.normalizedFeatureCount, "scale");
    // Not optional here: the backward node reads the per-row values that a training forward run
    // wrote, in fp32 whatever the io types are.
    c.requireTensor(args.invVariance, gpu, DataType::FP32, d.outerSize, "invVariance");
    c.requireTensor(args.dscale, gpu, d.parameterDataType, d.normalizedFeatureCount, "dscale");
    using U = CudnnRmsNormUids;
    // The uids must be those makeBackwardGraph declares: four inputs (dy, x, scale, invVariance)
    // and two outputs (dx, dscale).
    const CudnnFrontendVariantPack pack{{U::dy, pointer(args.dy)},     {U::x, pointer(args.x)},
                                        {U::scale, pointer(args.scale)}, {U::invVariance, pointer(args.invVariance)},
                                        {U::dx, pointer(args.dx)},     {U::dscale, pointer(args.dscale)}};
    execute(plan, pack, workspace, stream, true);
}

uint64_t CudnnRmsNorm::forwardWorkspaceSizeInBytes(const CudnnRmsNormDescriptor &descriptor, int gpu) {
    // Sizing uses the same selection as preparation, so the size belongs to the plan that will
    // run. If nothing is cached yet, this call makes the selection.
    return RmsNormPlanRepository::repository().selectForward(descriptor, gpu).workspaceSize();
}

uint64_t CudnnRmsNorm::backwardWorkspaceSizeInBytes(const CudnnRmsNormDescriptor &descriptor, int gpu) {
    return RmsNormPlanRepository::repository().selectBackward(descriptor, gpu).workspaceSize();
}

void CudnnRmsNorm::warmForward(const CudnnRmsNormDescriptor &descriptor, int gpu) {
    // The returned selection is dropped; the cache entry it leaves behind is the purpose of the
    // call.
    RmsNormPlanRepository::repository().selectForward(descriptor, gpu);
}

void CudnnRmsNorm::warmBackward(const CudnnRmsNormDescriptor &descriptor, int gpu) {
    RmsNormPlanRepository::repository().selectBackward(descriptor, gpu);
}

}  // namespace VexaImplementation

// Instance norm: descriptor rules, cache keys and the element counts its runs check (preparation and the
// runs are the shared frame of CudnnMeanVarianceNormalization.h).
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnInstanceNorm.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/ScopedGpu.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Gives the descriptor its validation, key, parameter layout and element counts, with one shared
// checks object putting the operation's name to the errors. Scale and bias belong to a channel and
// are shared by all samples, whereas the statistics belong to a sample and channel pair; the
// counts and strides follow from that difference. Layout and counts repeat the checks they need,
// so they can be called on a descriptor that was not validated.
const CudnnNormalizationChecks &checksCudnnInstanceNorm() {
    static const CudnnNormalizationChecks instance("InstanceNorm");
    return instance;
}

}  // namespace

void CudnnInstanceNormDescriptor::validateForward() const {
    const auto &c = checksCudnnInstanceNorm();
    c.checkedI64(batchSize, "batchSize");
    c.checkedI64(channelCount, "channelCount");
    c.checkedI64(spatialElementCount, "spatialElementCount");
    // Only the checks matter here; the products are recomputed in elementCounts.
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
    // The negated form also refuses NaN, for which every ordered comparison is false.
    if (!(epsilon > 0.0f)) c.descriptorError("epsilon must be > 0");
    // Only half-precision inputs have this rule: 12 channels leave a remainder of 4 and fail with
    // fp16 or bf16, but pass with fp32.
    if ((inputDataType == DataType::FP16 || inputDataType == DataType::BF16) && channelCount % 8 != 0)
        c.descriptorError("cuDNN Frontend primary InstanceNorm engines require fp16/bf16 channelCount to be a multiple of 8; got " +
                          std::to_string(channelCount));
}

// Both directions accept exactly the same descriptors.
void CudnnInstanceNormDescriptor::validateBackward() const { validateForward(); }

// Operation, GPU and `training` are part of the key, so forward and backward, or two devices,
// never share one; `name` is not.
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
    const int64_t c = checksCudnnInstanceNorm().checkedI64(descriptor.channelCount, "channelCount");
    // Only the channel axis has an extent above 1, so one set of parameters serves the whole
    // batch.
    return {1, c, 1, 1};
}

std::vector<int64_t> parameterStrides(const CudnnInstanceNormDescriptor &descriptor) {
    const int64_t c = checksCudnnInstanceNorm().checkedI64(descriptor.channelCount, "channelCount");
    // The second stride is 1, so the value of channel 5 is element 5; the leading stride spans all
    // channels.
    return {c, 1, 1, 1};
}

CudnnMeanVarianceElementCounts CudnnInstanceNormDescriptor::elementCounts() const {
    const auto &c = checksCudnnInstanceNorm();
    // With batch 2, 8 channels and 100 spatial elements: 1600 for the IO, 8 for the parameters and
    // 16 for the stats. The parameter count is the plain channel count, not multiplied by the
    // batch.
    return {c.checkedMul(c.checkedMul(batchSize, channelCount, "IO"), spatialElementCount, "IO"), channelCount,
            c.checkedMul(batchSize, channelCount, "stats"), parameterDataType};
}

CudnnInstanceNorm &CudnnInstanceNorm::instance() {
    // One instance for the process, constructed when first asked for.
    static CudnnInstanceNorm singleton;
    return singleton;
}

}  // namespace VexaImplementation

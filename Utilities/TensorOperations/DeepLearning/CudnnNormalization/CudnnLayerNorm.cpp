// Layer norm: descriptor rules, cache keys and the element counts its runs check (preparation and the
// runs are the shared frame of CudnnMeanVarianceNormalization.h).
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnLayerNorm.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/ScopedGpu.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Holds what is specific to layer norm: the rules a descriptor must meet, the key its graph
// selection is cached under and the tensor sizes a run compares against. The shared frame calls
// validateForward or validateBackward when a plan is prepared and again at the start of each run,
// then asks for elementCounts. The checks object used here is built on first use and kept for the
// life of the process.
const CudnnNormalizationChecks &checksCudnnLayerNorm() {
    static const CudnnNormalizationChecks instance("LayerNorm");
    return instance;
}

}  // namespace

void CudnnLayerNormDescriptor::validateForward() const {
    const auto &c = checksCudnnLayerNorm();
    c.checkedI64(outerSize, "outerSize");
    c.checkedI64(normalizedFeatureCount, "normalizedFeatureCount");
    // The product is discarded; the call matters because validateLayout multiplies the same two
    // sizes without an overflow check.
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
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(epsilon > 0.0f)) c.descriptorError("epsilon must be > 0");
}

void CudnnLayerNormDescriptor::validateBackward() const { validateForward(); }

std::string CudnnLayerNormDescriptor::cacheKey(std::string_view operation, int gpu) const {
    std::ostringstream key;
    // Two descriptors with equal keys share one selection, so a new field that changes the graph
    // must be added here. The default epsilon 1e-5f prints as "1e-05".
    key << "layernorm:" << operation << ":gpu=" << gpu << ":outer=" << outerSize << ":hidden=" << normalizedFeatureCount
        << ":in=" << static_cast<int>(inputDataType) << ":out=" << static_cast<int>(outputDataType)
        << ":param=" << static_cast<int>(parameterDataType) << ":compute=" << static_cast<int>(computeDataType)
        << ":eps=" << static_cast<double>(epsilon) << ":training=" << (training ? "1" : "0")
        << cudnnNormalizationLayoutKey(layout);
    return key.str();
}

CudnnMeanVarianceElementCounts CudnnLayerNormDescriptor::elementCounts() const {
    const auto &c = checksCudnnLayerNorm();
    // With 4096 rows of 1024 elements this gives 4194304 for x and y, 1024 for scale and bias, and
    // 4096 for mean and inverse variance.
    return {c.checkedMul(outerSize, normalizedFeatureCount, "IO"), normalizedFeatureCount, outerSize, parameterDataType};
}

// The object carries no data of its own; cached selections live in the repository singleton.
CudnnLayerNorm &CudnnLayerNorm::instance() {
    static CudnnLayerNorm singleton;
    return singleton;
}

}  // namespace VexaImplementation

// Adaptive layer norm: descriptor rules, cache keys and the element counts its runs check (preparation and the
// runs are the shared frame of CudnnMeanVarianceNormalization.h).
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnAdaptiveLayerNorm.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/ScopedGpu.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Every size and type rule of the descriptor reports through this one shared checks object, which
// carries the operation's name. Validation, strides and element counts each run their own checked
// arithmetic, so the latter two do not rely on validation having been called first. The cache key
// checks nothing and only writes the fields out.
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
    // The products are computed for their checks and otherwise dropped. With batch 4, leading 16
    // and 64 features they are 64 and 4096 for the IO, 256 for scale/bias and 64 for the stats.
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
    // Written as a negation so that NaN is rejected too; `epsilon <= 0` would let it through.
    if (!(epsilon > 0.0f)) c.descriptorError("epsilon must be > 0");
    // Applies to the input type only: with fp32 input 96 features pass, while 100 leave a
    // remainder of 4 and are refused.
    if (inputDataType == DataType::FP32 && normalizedFeatureCount % 32 != 0)
        c.descriptorError("cuDNN Frontend primary AdaptiveLayerNorm engines require fp32 normalizedFeatureCount to be a multiple "
                          "of 32; got " + std::to_string(normalizedFeatureCount));
}

void CudnnAdaptiveLayerNormDescriptor::validateBackward() const { validateForward(); }

// Any field that changes the graph has to appear here, or two different problems would share a
// key. `name` is left out, so descriptors that differ only in name get the same key.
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
    // With 64 features this is {64, 64, 1}: the row of sample 2 starts at element 128.
    return {c, c, 1};
}

std::vector<int64_t> statsStrides(const CudnnAdaptiveLayerNormDescriptor &descriptor) {
    const int64_t c = checks().checkedI64(descriptor.leadingFeatureCount, "leadingFeatureCount");
    // Here `c` is the row count, not the feature count. With 16 rows per sample, row 3 of sample 2
    // is element 2 * 16 + 3 = 35.
    return {c, 1, 1};
}

CudnnMeanVarianceElementCounts CudnnAdaptiveLayerNormDescriptor::elementCounts() const {
    const auto &c = checks();
    // The order is positional: IO, scale/bias, stats, then the scale/bias type.
    return {c.checkedMul(c.checkedMul(batchSize, leadingFeatureCount, "IO leading"), normalizedFeatureCount, "IO"),
            c.checkedMul(batchSize, normalizedFeatureCount, "scale/bias"), c.checkedMul(batchSize, leadingFeatureCount, "stats"),
            scaleBiasDataType};
}

CudnnAdaptiveLayerNorm &CudnnAdaptiveLayerNorm::instance() {
    // Built on the first call, with thread-safe initialisation, and shared by all callers
    // afterwards.
    static CudnnAdaptiveLayerNorm singleton;
    return singleton;
}

}  // namespace VexaImplementation

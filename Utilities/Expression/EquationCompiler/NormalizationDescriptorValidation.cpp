// Normalisation descriptor validation at stage compile time. The row count is not known yet; the
// checks run for one row, which every later shape satisfies as far as these rules go.
#include "Utilities/Expression/EquationCompiler/NormalizationDescriptorValidation.h"

#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnLayerNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnRmsNorm.h"

namespace VexaImplementation {

namespace {

// Fills cuDNN normalization descriptors from plain values and runs their own validation, so a
// configuration they reject surfaces as an exception to the caller. The RMS-norm entry points
// share one builder and differ in which check they call, forward or backward; layer norm fills its
// own descriptor type inline. Each descriptor is a temporary or local that is dropped after the
// check, so nothing is kept between calls.
CudnnRmsNormDescriptor rmsNormDescriptor(uint64_t featureCount, DataType x, DataType output, DataType scale,
                                         DataType compute, double epsilon, bool swish, const std::string &graphName) {
    CudnnRmsNormDescriptor descriptor;
    descriptor.outerSize = 1;
    descriptor.normalizedFeatureCount = featureCount;
    descriptor.inputDataType = x;
    descriptor.outputDataType = output;
    descriptor.parameterDataType = scale;
    descriptor.computeDataType = compute;
    // The check sees epsilon after narrowing to float: a double of 1e-50 is positive but arrives
    // here as 0.0f.
    descriptor.epsilon = static_cast<float>(epsilon);
    descriptor.fusedActivation = swish ? CudnnRmsNormFusedActivation::swish : CudnnRmsNormFusedActivation::none;
    descriptor.name = graphName;
    return descriptor;
}

}  // namespace

void validateRmsNormForwardDescriptor(uint64_t featureCount, DataType x, DataType output, DataType scale,
                                      DataType compute, double epsilon, bool swish, const std::string &graphName) {
    rmsNormDescriptor(featureCount, x, output, scale, compute, epsilon, swish, graphName).validateForward();
}

void validateRmsNormBackwardDescriptor(uint64_t featureCount, DataType x, DataType gradient, DataType scale,
                                       DataType compute, double epsilon, const std::string &graphName) {
    // The output slot carries the gradient's type here, and the fused activation is fixed to none.
    rmsNormDescriptor(featureCount, x, gradient, scale, compute, epsilon, false, graphName).validateBackward();
}

void validateLayerNormForwardDescriptor(uint64_t featureCount, DataType x, DataType output, DataType parameters,
                                        DataType compute, double epsilon, const std::string &graphName) {
    CudnnLayerNormDescriptor descriptor;
    descriptor.outerSize = 1;
    descriptor.normalizedFeatureCount = featureCount;
    descriptor.inputDataType = x;
    descriptor.outputDataType = output;
    // One type stands for both scale and bias, so a caller must compare the two before calling.
    descriptor.parameterDataType = parameters;
    descriptor.computeDataType = compute;
    descriptor.epsilon = static_cast<float>(epsilon);
    descriptor.name = graphName;
    descriptor.validateForward();
}

}  // namespace VexaImplementation

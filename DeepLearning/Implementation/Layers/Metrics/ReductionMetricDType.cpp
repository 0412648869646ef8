/*
 * Gates the input element types of the reduction metrics with a fixed list of floating-point
 * types, throwing for the rest.
 */
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDType.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <stdexcept>

namespace VexaImplementation {

void ReductionMetricDType::validateValueDType(const std::string &metricName, const std::string &inputName,
                                              DataType dtype) {
    // This is an allow list: a type not named here, including one added to the enum later, is
    // refused until it gets a case of its own.
    switch (dtype) {
        case DataType::FP16:
        case DataType::FP32:
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2:
        case DataType::BF16:
            return;
        default:
            throw std::runtime_error("Unsupported " + metricName + " " + inputName +
                                     " dtype: " + TensorDescriptor::getElementTypeName(dtype) +
                                     ". Supported dtypes are fp8_e4m3, fp8_e5m2, fp16, bf16, and fp32. Reduction "
                                     "metric arithmetic and output use fp32.");
    }
}

}  // namespace VexaImplementation

// The element types that reduction and weighted-mean metrics accept for their inputs.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <string>

namespace VexaImplementation {

struct ReductionMetricDType {
    /// fp16, fp32, fp8_e4m3, fp8_e5m2 and bf16 pass; anything else throws std::runtime_error naming
    /// the metric, the input and the type. The metrics compute and report in fp32 whatever they read.
    static void validateValueDType(const std::string &metricName, const std::string &inputName, DataType dtype);
};

}  // namespace VexaImplementation

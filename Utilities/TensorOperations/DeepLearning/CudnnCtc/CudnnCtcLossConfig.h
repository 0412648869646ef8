// The configuration of one CTC loss through cuDNN: the sizes its tensors are described with and the
// options of the loss.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cstdint>

namespace VexaImplementation {

/// T, the largest batch served and A (the classes, blank included) size the tensors; the loss plan
/// validates the whole configuration once (T > 0, A > 1, T * A within int32, ...).
struct CudnnCtcLossConfig {
    uint32_t maxTimeSteps = 0;
    uint32_t batchSize = 0;
    /// Classes including the blank (class 0).
    uint32_t numClasses = 0;
    uint32_t maxLabelLength = 0;
    DataType dataType = DataType::FP32;
    /// The deterministic algorithm is the only one accepted.
    uint32_t algorithm = 0;
    /// 0, the only accepted value: cuDNN applies softmax to the inputs.
    uint32_t normalization = 0;
    uint32_t oobGradientMode = 0;
};

}  // namespace VexaImplementation

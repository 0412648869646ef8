// See GradientControl.h.
#include "DeepLearning/Implementation/Layers/Utility/GradientControl.h"

#include "DeepLearning/Implementation/Layers/Utility/ScaleGradientKernel.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cmath>

namespace VexaImplementation {

namespace {
bool scalable(DataType dataType) {
    switch (dataType) {
        case DataType::FP16:
        case DataType::FP32:
        case DataType::FP64:
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2:
        case DataType::BF16:
            return true;
        default:
            return false;
    }
}
}  // namespace

ScaleGradient::ScaleGradient(float scale) : scale(scale) { VEXA_CHECK(std::isfinite(scale)); }

std::optional<Tensor> ScaleGradient::createFeatureOutputTensor() {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(scalable(featureInput->getDataType()));
    return featureInput;
}

void ScaleGradient::backProp(std::optional<Tensor>, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                             Stream stream) {
    if (!errorIn.has_value() || !errorOut.has_value())
        return;
    VEXA_CHECK(errorIn->getTotalNumElements() == errorOut->getTotalNumElements());
    launchScaleGradient(errorIn->getMemPtr<void>(), errorOut->getMemPtr<void>(), errorOut->getDataType(), scale,
                        errorOut->getTotalNumElements(), stream);
}

}  // namespace VexaImplementation

// See GradientControl.h.
#include "DeepLearning/Implementation/Layers/Utility/GradientControl.h"

#include "DeepLearning/Implementation/Layers/Utility/ScaleGradientKernel.h"
#include "DeepLearning/Implementation/Tensor/FloatingPointStorage.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cmath>

namespace VexaImplementation {

// Lets the feature tensor through by handle and, on the way back, launches a kernel that writes
// the error input times a finite scale into the error output.
ScaleGradient::ScaleGradient(float scale) : scale(scale) { VEXA_CHECK(std::isfinite(scale)); }

std::optional<Tensor> ScaleGradient::createFeatureOutputTensor() {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(isFloatingPointStorage(featureInput->getDataType()));
    return featureInput;
}

void ScaleGradient::backProp(std::optional<Tensor>, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                             Stream stream) {
    // A missing error tensor on either side means no gradient flows here, so nothing is launched.
    if (!errorIn.has_value() || !errorOut.has_value())
        return;
    // Element counts have to agree, not dimensions; the kernel is told the error output's data
    // type.
    VEXA_CHECK(errorIn->getTotalNumElements() == errorOut->getTotalNumElements());
    launchScaleGradient(errorIn->getMemPtr<void>(), errorOut->getMemPtr<void>(), errorOut->getDataType(), scale,
                        errorOut->getTotalNumElements(), stream);
}

}  // namespace VexaImplementation

// Uniform and constant initial values.
#include "DeepLearning/Implementation/Initializers/UniformRandom.h"

#include "DeepLearning/Implementation/Initializers/HostRandomFill.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cmath>

namespace VexaImplementation {

// Fills a tensor with one constant or with uniform draws between two finite bounds, chosen in
// initialize by whether the bounds are equal.
UniformRandom::UniformRandom(float maxValue, float minValue) : maxValue(maxValue), minValue(minValue) {
    using std::isfinite;
    VEXA_CHECK(isfinite(maxValue));
    VEXA_CHECK(isfinite(minValue));
    VEXA_CHECK(maxValue >= minValue);
}

void UniformRandom::initialize(Stream stream) {
    // Equal bounds need no random draws, so the host fill is skipped.
    if (minValue == maxValue) {
        targetTensor.fill(minValue, stream);
        return;
    }
    // Local copies let the lambda capture values instead of this. With bounds -0.5 and 0.5, a draw
    // of 0.75 becomes 0.25.
    const float low = minValue;
    const float range = maxValue - minValue;
    hostRandomFill(targetTensor, stream, [low, range](std::mt19937 &generator, float *values, uint64_t count) {
        for (uint64_t i = 0; i < count; ++i)
            values[i] = uniformUnitDraw(generator) * range + low;
    });
}

}  // namespace VexaImplementation

// Fan-scaled initial values.
#include "DeepLearning/Implementation/Initializers/Glorot.h"

#include "DeepLearning/Implementation/Initializers/HostRandomFill.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cmath>

namespace VexaImplementation {

// Draws starting weights whose spread shrinks as the layer's fans grow. initialize picks the
// uniform or the normal fill by mode, and both pass hostRandomFill a lambda that fills one
// thread's chunk. compile must run first, since both fills divide by the sum of the fans.
Glorot::Glorot(Mode mode) : mode(mode) { VEXA_CHECK(mode == Mode::UNIFORM || mode == Mode::NORMAL); }

void Glorot::initialize(Stream stream) {
    if (mode == Mode::UNIFORM)
        initializeUniform(stream);
    else
        initializeNormal(stream);
}

void Glorot::initializeUniform(Stream stream) {
    const uint64_t fanSum = layerFanIn + layerFanOut;
    // A uniform range of this limit has variance limit * limit / 3 = 2 / fanSum, the same as the
    // normal fill: fans 100 and 200 give a limit of about 0.141 and a deviation of about 0.082.
    const float limit = static_cast<float>(std::sqrt(6.0 / static_cast<double>(fanSum)));
    hostRandomFill(targetTensor, stream, [limit](std::mt19937 &generator, float *values, uint64_t count) {
        for (uint64_t i = 0; i < count; ++i)
            values[i] = limit * (2.0f * uniformUnitDraw(generator) - 1.0f);
    });
}

void Glorot::initializeNormal(Stream stream) {
    const uint64_t fanSum = layerFanIn + layerFanOut;
    const float sigma = static_cast<float>(std::sqrt(2.0 / static_cast<double>(fanSum)));
    hostRandomFill(targetTensor, stream, [sigma](std::mt19937 &generator, float *values, uint64_t count) {
        // The polar method yields two values per accepted pair; the second serves the next draw.
        bool haveSpare = false;
        // Held before scaling by sigma, and local to one chunk, so threads share no spare; an odd
        // count drops the last one.
        float spare = 0.0f;
        for (uint64_t i = 0; i < count; ++i) {
            if (haveSpare) {
                values[i] = sigma * spare;
                haveSpare = false;
                continue;
            }
            float x, y, s;
            // Keeps only points inside the unit circle, and rejects s = 0 because the logarithm
            // and division below need it positive. For x = 0.6, y = 0, s is 0.36 and scale about
            // 2.38.
            do {
                x = 2.0f * uniformUnitDraw(generator) - 1.0f;
                y = 2.0f * uniformUnitDraw(generator) - 1.0f;
                s = x * x + y * y;
            } while (s >= 1.0f || s == 0.0f);
            const float scale = std::sqrt(-2.0f * std::log(s) / s);
            values[i] = sigma * x * scale;
            spare = y * scale;
            haveSpare = true;
        }
    });
}

}  // namespace VexaImplementation

// Drives a normalisation layer between probe layers on the emulated GPU and computes the published
// normalisations on the host for comparison.
#pragma once

#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "Layers/Framework/LayerTestDoubles.h"
#include "Support/ConstantUpdateOptimizer.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cmath>
#include <memory>
#include <vector>

namespace NormalizationTest {

using namespace VexaImplementation;

/// A tensor of `type` (fp32, fp16 or bf16) on GPU 0 holding `values`.
inline Tensor floatTensor(DataType type, std::vector<uint64_t> dims, const std::vector<float> &values) {
    // FP32 needs no conversion, so the host floats go to the device as they are.
    if (type == DataType::FP32)
        return VexaTest::deviceTensor(type, std::move(dims), values);
    // The 16-bit types travel as raw bit patterns. Each value is rounded to nearest by the CUDA
    // conversion and its two bytes are copied into a uint16_t, which avoids reading one type
    // through a pointer to another.
    std::vector<uint16_t> bits;
    for (const float value : values) {
        uint16_t word;
        if (type == DataType::FP16) {
            const __half half = __float2half_rn(value);
            std::memcpy(&word, &half, 2);
        } else {
            // Every type other than FP32 and FP16 ends up here, so a caller must pass no type
            // beyond the three listed above.
            const __nv_bfloat16 brain = __float2bfloat16_rn(value);
            std::memcpy(&word, &brain, 2);
        }
        bits.push_back(word);
    }
    return VexaTest::deviceTensor(type, std::move(dims), bits);
}

// The inverse of floatTensor: 16-bit words are read back and widened to float. Widening is exact,
// so the result shows just what the device stored.
inline std::vector<float> readFloats(const Tensor &tensor) {
    if (tensor.getDataType() == DataType::FP32)
        return VexaTest::readTensor<float>(tensor);
    std::vector<float> values;
    for (const uint16_t word : VexaTest::readTensor<uint16_t>(tensor)) {
        if (tensor.getDataType() == DataType::FP16) {
            __half half;
            std::memcpy(&half, &word, 2);
            values.push_back(__half2float(half));
        } else {
            __nv_bfloat16 brain;
            std::memcpy(&brain, &word, 2);
            values.push_back(__bfloat162float(brain));
        }
    }
    return values;
}

/// Values in [-2, 2) from a fixed sequence, rounded to `type` so that host and device see the same.
inline std::vector<float> sampleValues(size_t count, uint32_t seed, DataType type) {
    std::vector<float> values;
    // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same sequence on every run
    // and platform.
    uint32_t state = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly. Dividing by 2^24 gives [0, 1), which is then
        // stretched: 2^23 becomes 0.5 and then 0.0, and 0 becomes -2.0.
        const float value = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 4.0f - 2.0f;
        values.push_back(type == DataType::FP16 ? __half2float(__float2half_rn(value)) : value);
    }
    return values;
}

/// `connections` probe heads -> the layer -> as many probe tails. The heads want their gradient, so
/// the layer creates error outputs (unless it is inference-only).
struct LayerHarness {
    // Declared before the probes, which are constructed with it, so it exists before them and is
    // destroyed after them.
    VexaTest::CallLog log;
    // Held by pointer so that a probe keeps its address when the vectors grow; the layer is
    // connected to those addresses.
    std::vector<std::unique_ptr<VexaTest::ProbeLayer>> heads, tails;
    // Not owned. The caller's layer must outlive the harness.
    TrainableLayer &layer;

    LayerHarness(TrainableLayer &layer, const std::vector<Tensor> &inputs, bool headsWantGradient = true)
        : layer(layer) {
        // Head i and tail i are connected in the same pass, so one index names both ends of a
        // connection in the methods below.
        for (size_t i = 0; i < inputs.size(); ++i) {
            heads.push_back(std::make_unique<VexaTest::ProbeLayer>("head" + std::to_string(i), log));
            tails.push_back(std::make_unique<VexaTest::ProbeLayer>("tail" + std::to_string(i), log));
            heads.back()->makeSource(inputs[i], Stream(0));
            heads.back()->wantsGradient = headsWantGradient;
            heads.back()->connectToNextLayer(&layer);
            layer.connectToNextLayer(tails.back().get());
        }
    }
    /// Compiles everything and fills the layer's parameters with their initializers.
    void compile() {
        // Both ends of every connection are compiled and initialized before the layer itself is.
        for (auto *group : {&heads, &tails})
            for (auto &probe : *group) {
                probe->compile();
                probe->initialize();
            }
        layer.compile();
        layer.initialize();
        Stream stream(0);
        for (const auto &[name, parameter] : layer.getParameters())
            parameter->initialize(stream);
        // Waits until the parameter fills are done, so a test can read or overwrite parameters as
        // soon as compile() returns.
        stream.synchronize();
    }
    void forward(size_t connection, uint32_t batchSize = 1) { heads[connection]->forward(std::nullopt, false, batchSize); }
    // Backward work enters at the tail, the opposite end from forward(), and its result is picked
    // up at the head by errorOutput().
    void backward(size_t connection, const Tensor &errorInput, uint32_t batchSize = 1) {
        tails[connection]->backward(errorInput, batchSize);
    }
    // What the layer produced is what the tail received. value() throws if the tail has no feature
    // input yet.
    Tensor output(size_t connection) { return tails[connection]->getFeatureInput().value(); }
    Tensor errorOutput(size_t connection) { return heads[connection]->getErrorInput().value(); }
    void synchronize() {
        for (Stream &stream : layer.getProcessingStreams())
            stream.synchronize();
    }
};

/// The host form of one normalisation: `groups` groups of `groupSize` values each, with a scale and
/// bias per feature (feature of element e = featureOf(e)). `rms` normalizes by the root mean square
/// without centring.
struct Reference {
    std::vector<double> y, dx, dscale, dbias;
};

// Element k of a group sits at start + k * stride: start 1, stride 3 and groupSize 2 cover
// elements 1 and 4. For x = {1, 1} with rms, epsilon 0, unit scale and dy = {1, 0}, xhat is {1,
// 1}, meanGX is 0.5 and dx is {0.5, -0.5}.
template <typename FeatureOf>
Reference referenceNormalization(const std::vector<float> &x, const std::vector<float> &dy, const std::vector<float> &scale,
                                 const std::vector<float> &bias, size_t groupSize, double epsilon, bool rms,
                                 FeatureOf featureOf, std::vector<size_t> groupStarts, size_t stride) {
    Reference r;
    r.y.assign(x.size(), 0);
    r.dx.assign(x.size(), 0);
    r.dscale.assign(scale.size(), 0);
    r.dbias.assign(scale.size(), 0);
    for (const size_t start : groupStarts) {
        auto at = [&](size_t k) { return start + k * stride; };
        double mean = 0, square = 0;
        for (size_t k = 0; k < groupSize; ++k)
            mean += x[at(k)] / double(groupSize);
        // With a zero mean, the next loop yields the mean of squares instead of the variance, and
        // xhat is left uncentred.
        if (rms)
            mean = 0;
        for (size_t k = 0; k < groupSize; ++k)
            square += (x[at(k)] - mean) * (x[at(k)] - mean) / double(groupSize);
        const double inv = 1.0 / std::sqrt(square + epsilon);
        double meanG = 0, meanGX = 0;
        for (size_t k = 0; k < groupSize; ++k) {
            const size_t e = at(k), f = featureOf(e);
            const double xhat = (x[e] - mean) * inv, g = dy[e] * scale[f];
            r.y[e] = xhat * scale[f] + (bias.empty() ? 0.0 : bias[f]);
            // Accumulated, not assigned, because several elements and groups can share one
            // feature.
            r.dscale[f] += dy[e] * xhat;
            r.dbias[f] += dy[e];
            meanG += g / groupSize;
            meanGX += g * xhat / groupSize;
        }
        // A second pass is needed because every dx depends on meanG and meanGX of the whole group.
        for (size_t k = 0; k < groupSize; ++k) {
            const size_t e = at(k), f = featureOf(e);
            const double xhat = (x[e] - mean) * inv, g = dy[e] * scale[f];
            r.dx[e] = inv * (g - (rms ? 0.0 : meanG) - xhat * meanGX);
        }
    }
    return r;
}

inline void expectNear(const std::vector<float> &actual, const std::vector<double> &expected, double tolerance,
                       const std::string &what) {
    // A size mismatch ends only this helper, before any element is indexed; the calling test
    // continues.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance * (1.0 + std::fabs(expected[i]))) << what << " element " << i;
}

}  // namespace NormalizationTest

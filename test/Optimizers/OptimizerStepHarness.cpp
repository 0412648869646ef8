/*
 * Runs one optimizer on the GPU and a reference on the host side by side and compares them after
 * each step. runStepCase starts both from the same weights and feeds both the same gradient; the
 * reference then updates a map of double vectors while the optimizer updates its tensors. Neither
 * side is reset to the other between steps, so an early error carries into later ones. The stream
 * is synchronized around each step so that the host reads finished results, and the tensor helpers
 * hide FP16 behind bit conversions.
 */
#include "OptimizerStepHarness.h"

#include "Utilities/Common/Stream.h"

#include <algorithm>

namespace OptimizerTest {

using namespace VexaImplementation;

uint16_t floatToHalfBits(float value) {
    // Round to nearest even through the hardware-independent path the tests need: normal values only.
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    const uint32_t sign = (bits >> 16) & 0x8000u;
    // Moves the exponent from float's bias of 127 to half's 15, so 1.0 goes from 127 to 15. It is
    // signed so that values too small for a normal half show up as 0 or less.
    const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xffu) - 127 + 15;
    uint32_t mantissa = bits & 0x7fffffu;
    // Zero has to leave before the range checks, as its rebiased exponent is -112. The sign of -0
    // is kept.
    if ((bits & 0x7fffffffu) == 0) return static_cast<uint16_t>(sign);
    EXPECT_GT(exponent, 0);
    EXPECT_LT(exponent, 31);
    uint32_t half = sign | (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1fffu;
    // A tie goes to the even neighbour: 1 + 2^-11 stays 0x3C00, while 1 + 3 * 2^-11 goes from
    // 0x3C01 to 0x3C02. A carry out of a full mantissa runs into the exponent, which is the
    // correct next value: 0x3BFF becomes 0x3C00.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
    return static_cast<uint16_t>(half);
}

float halfBitsToFloat(uint16_t half) {
    const uint32_t sign = (half & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1fu;
    const uint32_t mantissa = half & 0x3ffu;
    // Without this branch the rebiasing below would turn zero into 2^-15.
    if (exponent == 0 && mantissa == 0) {
        float zero;
        std::memcpy(&zero, &sign, sizeof(zero));
        return zero;
    }
    EXPECT_NE(exponent, 0u) << "subnormal half";
    const uint32_t bits = sign | ((exponent - 15 + 127) << 23) | (mantissa << 13);
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

void writeTensor(Tensor tensor, const std::vector<double> &values) {
    // Waits for queued GPU work that may still use the tensor's memory. The values must not
    // outnumber the tensor's elements, as the copy length comes from the vector.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    if (tensor.getDataType() == DataType::FP16) {
        std::vector<uint16_t> bits(values.size());
        for (size_t i = 0; i < values.size(); ++i) bits[i] = floatToHalfBits(static_cast<float>(values[i]));
        ASSERT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), bits.data(), bits.size() * 2, cudaMemcpyHostToDevice), cudaSuccess);
        return;
    }
    ASSERT_EQ(tensor.getDataType(), DataType::FP32);
    std::vector<float> floats(values.begin(), values.end());
    ASSERT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), floats.data(), floats.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
}

std::vector<double> readTensorValues(const Tensor &tensor) {
    if (tensor.getDataType() == DataType::FP16) {
        const std::vector<uint16_t> bits = VexaTest::readTensor<uint16_t>(tensor);
        std::vector<double> values;
        for (uint16_t b : bits) values.push_back(halfBitsToFloat(b));
        return values;
    }
    EXPECT_EQ(tensor.getDataType(), DataType::FP32);
    const std::vector<float> floats = VexaTest::readTensor<float>(tensor);
    return std::vector<double>(floats.begin(), floats.end());
}

namespace {

void expectClose(const std::vector<double> &actual, const std::vector<double> &expected, double tolerance,
                 const std::string &what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    // The margin is absolute near zero and relative for large values: with tolerance 2e-5 and an
    // expected 3 it is 8e-5.
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], tolerance * (1.0 + std::fabs(expected[i]))) << what << " element " << i;
}

}  // namespace

void runStepCase(const StepCase &c) {
    SCOPED_TRACE(c.name);
    const uint64_t count = elementCount(c.shape);
    HostTensors host;
    host["weights"] = c.zeroWeights ? std::vector<double>(count, 0.0) : initialWeights(count);
    // Rounds the host weights to half precision just as writeTensor does, so that both sides start
    // equal.
    if (c.weightsType == DataType::FP16)
        for (double &w : host["weights"]) w = halfBitsToFloat(floatToHalfBits(static_cast<float>(w)));
    for (const std::string &state : c.states) host[state] = std::vector<double>(count, 0.0);

    Tensor weights(VexaTest::gpu0(), TensorDescriptor(c.weightsType, c.shape));
    writeTensor(weights, host["weights"]);
    Stream stream(0);
    const std::shared_ptr<Optimizer> optimizer = c.make();
    optimizer->compile(weights, stream, true);
    ASSERT_TRUE(optimizer->getWeightsGradient().has_value());
    const auto *custom = dynamic_cast<const CustomOptimizer *>(optimizer.get());

    constexpr uint32_t batchSize = 4;
    for (uint32_t step = 1; step <= c.steps; ++step) {
        const std::vector<double> gradient = gradientFor(count, step);
        stream.synchronize();
        writeTensor(*optimizer->getWeightsGradient(), gradient);
        optimizer->updateWeights(batchSize);
        stream.synchronize();
        c.reference(host, gradient, batchSize);
        // The device stores its weights as FP16 after every step, so the reference has to lose the
        // same bits. States stay in double.
        if (c.weightsType == DataType::FP16)
            for (double &w : host["weights"]) w = halfBitsToFloat(floatToHalfBits(static_cast<float>(w)));
        const std::string when = " after step " + std::to_string(step);
        expectClose(readTensorValues(weights), host["weights"], c.tolerance, "weights" + when);
        for (const std::string &state : c.states) {
            // Only a CustomOptimizer gives access to its states here, so a case that lists states
            // must build one.
            ASSERT_NE(custom, nullptr);
            const std::optional<Tensor> storage = custom->getStateTensor(state);
            ASSERT_TRUE(storage.has_value()) << state;
            expectClose(readTensorValues(*storage), host[state], c.tolerance, state + when);
        }
    }
}

}  // namespace OptimizerTest

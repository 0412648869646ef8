// Helpers of the reduction tests: typed GPU tensors filled from fp32 values, readback as fp32, the
// stored (narrowed) values of an input, and exception-message checks.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ReductionTest {

using namespace VexaImplementation;

inline TensorPlacement gpu(int n = 0) { return TensorPlacement(TensorPlacement::MemDevices::GPU, n); }
inline TensorPlacement host() { return TensorPlacement(TensorPlacement::MemDevices::CPU); }

inline Tensor hostFloats(const std::vector<float> &values) {
    Tensor t(host(), TensorDescriptor(DataType::FP32, {values.size()}));
    float *p = t.getMemPtr<float>();
    for (size_t i = 0; i < values.size(); ++i)
        p[i] = values[i];
    return t;
}

/// A GPU tensor of `type` and `dims` holding `values` (row-major), converted on the host.
inline Tensor uploadAs(const std::vector<float> &values, DataType type, const std::vector<uint64_t> &dims,
                       Stream &stream, int device = 0) {
    Tensor typedHost(host(), TensorDescriptor(type, {values.size()}));
    typedHost.copyFromAsync(hostFloats(values), stream);
    Tensor onGpu(gpu(device), TensorDescriptor(type, dims));
    onGpu.copyFromAsync(typedHost, stream);
    stream.synchronize();
    return onGpu;
}

/// The values as `type` stores them, widened back.
inline std::vector<double> storedValues(const std::vector<float> &values, DataType type, Stream &stream) {
    Tensor typedHost(host(), TensorDescriptor(type, {values.size()}));
    typedHost.copyFromAsync(hostFloats(values), stream);
    Tensor back(host(), TensorDescriptor(DataType::FP32, {values.size()}));
    back.copyFromAsync(typedHost, stream);
    stream.synchronize();
    return std::vector<double>(back.getMemPtr<float>(), back.getMemPtr<float>() + values.size());
}

/// A dense GPU tensor's elements as fp32.
inline std::vector<float> download(const Tensor &onGpu, Stream &stream) {
    const uint64_t n = onGpu.getTotalNumElements();
    Tensor typedHost(host(), TensorDescriptor(onGpu.getDataType(), {n}));
    typedHost.copyFromAsync(onGpu, stream);
    Tensor back(host(), TensorDescriptor(DataType::FP32, {n}));
    back.copyFromAsync(typedHost, stream);
    stream.synchronize();
    return std::vector<float>(back.getMemPtr<float>(), back.getMemPtr<float>() + n);
}

/// A dense GPU tensor's raw 32- or 64-bit unsigned elements.
template <typename T>
std::vector<T> downloadRaw(const Tensor &onGpu, Stream &stream) {
    Tensor h(host(), onGpu.getDescriptor());
    h.copyFromAsync(onGpu, stream);
    stream.synchronize();
    return std::vector<T>(h.getMemPtr<T>(), h.getMemPtr<T>() + onGpu.getTotalNumElements());
}

/// Deterministic values in [-4, 4) on a grid of 1/8, exact in every storage type except fp8 e5m2
/// (which rounds a few of them).
inline std::vector<float> gridValues(uint64_t n, uint64_t seed) {
    std::vector<float> v(n);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (uint64_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v[i] = static_cast<float>(static_cast<int64_t>(x % 64) - 32) / 8.0f;
    }
    return v;
}

/// A GPU offsets tensor of `type` (UINT32 or UINT64) holding `offsets`.
inline Tensor offsetsTensor(const std::vector<uint64_t> &offsets, DataType type, Stream &stream) {
    Tensor h(host(), TensorDescriptor(type, {offsets.size()}));
    for (size_t i = 0; i < offsets.size(); ++i) {
        if (type == DataType::UINT32)
            h.getMemPtr<uint32_t>()[i] = static_cast<uint32_t>(offsets[i]);
        else
            h.getMemPtr<uint64_t>()[i] = offsets[i];
    }
    Tensor g(gpu(), h.getDescriptor());
    g.copyFromAsync(h, stream);
    stream.synchronize();
    return g;
}

template <typename Exception>
void expectThrowWith(const std::function<void()> &call, const std::string &message) {
    try {
        call();
        ADD_FAILURE() << "expected: " << message;
    } catch (const Exception &e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

/// GPU 0 current and a stream on it.
class ReductionFixture : public ::testing::Test {
   protected:
    void SetUp() override { stream = Stream(0); }
    Stream stream;
};

}  // namespace ReductionTest

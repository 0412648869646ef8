// GPU memory and GPU conversions of raw bit patterns for the GPU conversion tests.
#pragma once

#include "ConversionTestSupport.h"
#include "GpuConversionReference.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ConversionTest {

/// `bytes` bytes of memory on GPU `device`, filled with `fill`.
inline VexaImplementation::Tensor gpuBytes(int device, size_t bytes, unsigned char fill = 0xA5) {
    using namespace VexaImplementation;
    Tensor memory(TensorPlacement(TensorPlacement::MemDevices::GPU, device), TensorDescriptor(DataType::UINT8, {bytes}));
    EXPECT_EQ(cudaMemset(memory.getMemPtr<void>(), fill, bytes), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return memory;
}

inline void upload(void *deviceMemory, const std::vector<unsigned char> &bytes) {
    EXPECT_EQ(cudaMemcpy(deviceMemory, bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
}

inline std::vector<unsigned char> download(const void *deviceMemory, size_t bytes) {
    std::vector<unsigned char> host(bytes);
    EXPECT_EQ(cudaMemcpy(host.data(), deviceMemory, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
}

/// The GPU conversion of `bits` from `from` to `to`, out of place on `stream`'s GPU.
inline std::vector<uint64_t> gpuConvert(DataType from, DataType to, const std::vector<uint64_t> &bits,
                                        VexaImplementation::Stream stream) {
    const int device = stream.getGpuNum();
    VexaImplementation::Tensor source = gpuBytes(device, bits.size() * typeBytes(from));
    VexaImplementation::Tensor dest = gpuBytes(device, bits.size() * typeBytes(to));
    upload(source.getMemPtr<void>(), packBits(from, bits));
    VexaImplementation::TypeConverter::gpuConvertType(source.getMemPtr<void>(), dest.getMemPtr<void>(), from, to,
                                                     static_cast<int64_t>(bits.size()), stream);
    stream.synchronize();
    return unpackBits(to, download(dest.getMemPtr<void>(), bits.size() * typeBytes(to)).data(), bits.size());
}

inline std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return text;
}

/// "" when `actual` holds the GPU rule's result of every pattern of `source`, else the first mismatch.
inline std::string firstGpuRuleMismatch(DataType from, DataType to, const std::vector<uint64_t> &source,
                                        const std::vector<uint64_t> &actual) {
    for (size_t i = 0; i < source.size(); ++i) {
        const uint64_t expected = referenceGpuConvert(from, to, source[i]);
        if (actual.at(i) != expected)
            return std::string(typeName(from)) + " -> " + typeName(to) + ": element " + std::to_string(i) + ", source 0x" +
                   hex(source[i]) + " gave 0x" + hex(actual[i]) + ", expected 0x" + hex(expected);
    }
    return "";
}

}  // namespace ConversionTest

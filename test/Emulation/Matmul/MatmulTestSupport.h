// Helpers of the GEMM tests: row-major GPU matrices filled from host values, read back as doubles,
// and a host reference product in double.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <gtest/gtest.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <cuda_runtime_api.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace MatmulTest {

using VexaImplementation::DataType;
using VexaImplementation::Tensor;
using VexaImplementation::TensorDescriptor;
using VexaImplementation::TensorPlacement;

// The sizes have to equal the byte counts that encode and decode copy for the same type, because
// the matrix helpers step through their raw buffers by this value. The one-byte default serves
// INT8 and both FP8 formats.
inline size_t elementBytes(DataType type) {
    switch (type) {
    case DataType::FP32: return 4;
    case DataType::FP16:
    case DataType::BF16: return 2;
    default: return 1;
    }
}

// The value is narrowed to float first and then rounded to the target format, so `out` receives
// the representable neighbour of `value`. A type outside the switch leaves `out` untouched.
inline void encode(DataType type, double value, unsigned char *out) {
    const float v = static_cast<float>(value);
    switch (type) {
    case DataType::FP32: std::memcpy(out, &v, 4); return;
    case DataType::FP16: { __half h = __float2half(v); std::memcpy(out, &h, 2); return; }
    case DataType::BF16: { __nv_bfloat16 h = __float2bfloat16(v); std::memcpy(out, &h, 2); return; }
    case DataType::FP8_E4M3: { __nv_fp8_e4m3 h(v); std::memcpy(out, &h, 1); return; }
    case DataType::FP8_E5M2: { __nv_fp8_e5m2 h(v); std::memcpy(out, &h, 1); return; }
    case DataType::INT8: { int8_t h = static_cast<int8_t>(value); std::memcpy(out, &h, 1); return; }
    default: return;
    }
}

// Inverse of encode. Each format handled here fits a double exactly, so decoding adds no rounding
// of its own; a type outside the switch reads as 0.
inline double decode(DataType type, const unsigned char *in) {
    switch (type) {
    case DataType::FP32: { float v; std::memcpy(&v, in, 4); return v; }
    case DataType::FP16: { __half h; std::memcpy(&h, in, 2); return __half2float(h); }
    case DataType::BF16: { __nv_bfloat16 h; std::memcpy(&h, in, 2); return __bfloat162float(h); }
    case DataType::FP8_E4M3: { __nv_fp8_e4m3 h; std::memcpy(&h, in, 1); return static_cast<float>(h); }
    case DataType::FP8_E5M2: { __nv_fp8_e5m2 h; std::memcpy(&h, in, 1); return static_cast<float>(h); }
    case DataType::INT8: { int8_t h; std::memcpy(&h, in, 1); return h; }
    default: return 0;
    }
}

/// A rows x ld GPU tensor of `type` with random representable values; `host` keeps them.
struct GpuMatrix {
    GpuMatrix(DataType type, uint64_t rows, uint64_t ld, std::mt19937 &random, int gpuNum = 0)
        : type(type), tensor(TensorPlacement(TensorPlacement::MemDevices::GPU, gpuNum), TensorDescriptor(type, {rows, ld})) {
        std::uniform_real_distribution<double> distribution(-1.0, 1.0);
        // The whole leading dimension is filled, so columns between the logical width and `ld`
        // also hold random values.
        host.resize(rows * ld);
        std::vector<unsigned char> raw(host.size() * elementBytes(type));
        for (size_t i = 0; i < host.size(); ++i) {
            encode(type, distribution(random), raw.data() + i * elementBytes(type));
            // The decoded value is kept instead of the drawn one, so the host reference multiplies
            // the same rounded operands as the GPU. In BF16, for example, a draw of 0.1 is stored
            // as 0.10009765625.
            host[i] = decode(type, raw.data() + i * elementBytes(type));
        }
        EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), raw.data(), raw.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    // Returns rows * ld values, padding columns included, and leaves `host` as uploaded, so an
    // output matrix can still supply its old C values.
    std::vector<double> download() {
        std::vector<unsigned char> raw(host.size() * elementBytes(type));
        EXPECT_EQ(cudaMemcpy(raw.data(), tensor.getMemPtr<void>(), raw.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        std::vector<double> values(host.size());
        for (size_t i = 0; i < values.size(); ++i) values[i] = decode(type, raw.data() + i * elementBytes(type));
        return values;
    }
    DataType type;
    Tensor tensor;
    std::vector<double> host;
};

/// Row-major reference: element (i, j) of alpha * op(A) * op(B) + beta * C.
inline double referenceElement(const GpuMatrix &A, int ldA, bool transposeA, const GpuMatrix &B, int ldB,
                               bool transposeB, int k, int i, int j, double alpha, double beta, double c,
                               double *magnitude = nullptr) {
    double sum = 0, size = 0;
    for (int kk = 0; kk < k; ++kk) {
        // A transposed operand swaps the roles of the two indices: with ldA 4, i 1 and kk 2, the
        // plain read is element 6 and the transposed one element 9.
        const double a = transposeA ? A.host[kk * ldA + i] : A.host[i * ldA + kk];
        const double b = transposeB ? B.host[j * ldB + kk] : B.host[kk * ldB + j];
        sum += a * b;
        size += std::fabs(a * b);
    }
    // The magnitude sums absolute terms, so an error bound scaled by it survives cancellation:
    // products 3 and -3 give a sum of 0 but a size of 6.
    if (magnitude) *magnitude = std::fabs(alpha) * size + std::fabs(beta * c);
    return alpha * sum + beta * c;
}

// The FP16 and BF16 bounds are about two epsilons of the format (2^-10 and 2^-7).
inline double relativeTolerance(DataType output) {
    switch (output) {
    case DataType::FP16: return 2e-3;
    case DataType::BF16: return 1.6e-2;
    default: return 1e-5;
    }
}

}  // namespace MatmulTest

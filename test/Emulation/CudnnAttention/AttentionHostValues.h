// What the FP8 and dropout attention tests share: packed [B, H, S, D] GPU tensors written and read in
// their own element type (fp16, fp32, FP8, bool), and a float64 attention whose kept probabilities
// are scaled by a caller's factor (dropout), with the gradients and absolute maxima of its tensors.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace AttentionHostValues {

using VexaImplementation::DataType;
using VexaImplementation::Tensor;
using VexaImplementation::TensorDescriptor;
using VexaImplementation::TensorPlacement;

inline const TensorPlacement gpu0(TensorPlacement::MemDevices::GPU, 0);

inline Tensor denseTensor(DataType type, const std::vector<uint64_t> &dims) {
    Tensor tensor(gpu0, TensorDescriptor(type, dims));
    EXPECT_EQ(cudaMemset(tensor.getMemPtr<void>(), 0, tensor.getArraySizeInBytes()), cudaSuccess);
    return tensor;
}

inline double decode(const uint8_t *memory, DataType type) {
    switch (type) {
    case DataType::FP32: {
        float f;
        std::memcpy(&f, memory, 4);
        return f;
    }
    case DataType::FP16: {
        __half h;
        std::memcpy(&h, memory, 2);
        return __half2float(h);
    }
    case DataType::FP8_E4M3: {
        __nv_fp8_e4m3 e;
        e.__x = memory[0];
        return static_cast<float>(e);
    }
    case DataType::FP8_E5M2: {
        __nv_fp8_e5m2 e;
        e.__x = memory[0];
        return static_cast<float>(e);
    }
    default: return memory[0] != 0 ? 1.0 : 0.0;
    }
}

inline void encode(uint8_t *memory, double value, DataType type) {
    const float f = static_cast<float>(value);
    switch (type) {
    case DataType::FP32: std::memcpy(memory, &f, 4); break;
    case DataType::FP16: {
        const __half h = __float2half(f);
        std::memcpy(memory, &h, 2);
        break;
    }
    case DataType::FP8_E4M3: memory[0] = __nv_fp8_e4m3(f).__x; break;
    case DataType::FP8_E5M2: memory[0] = __nv_fp8_e5m2(f).__x; break;
    default: memory[0] = value != 0.0 ? 1 : 0; break;
    }
}

/// Writes `values` (row-major) into a packed tensor, each rounded to its type; returns what it holds.
inline std::vector<double> write(Tensor &tensor, const std::vector<double> &values) {
    const DataType type = tensor.getDataType();
    const size_t bytes = static_cast<size_t>(TensorDescriptor::getElementSizeInBytes(type));
    std::vector<uint8_t> memory(values.size() * bytes);
    std::vector<double> stored(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        encode(memory.data() + i * bytes, values[i], type);
        stored[i] = decode(memory.data() + i * bytes, type);
    }
    EXPECT_EQ(tensor.getTotalNumElements(), values.size());
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), memory.data(), memory.size(), cudaMemcpyHostToDevice), cudaSuccess);
    return stored;
}

inline std::vector<double> writeRandom(Tensor &tensor, std::mt19937 &random, double range) {
    std::uniform_real_distribution<double> uniform(-range, range);
    std::vector<double> values(tensor.getTotalNumElements());
    for (double &value : values) value = uniform(random);
    return write(tensor, values);
}

inline std::vector<double> read(const Tensor &tensor) {
    const DataType type = tensor.getDataType();
    const size_t bytes = static_cast<size_t>(TensorDescriptor::getElementSizeInBytes(type));
    std::vector<uint8_t> memory(tensor.getTotalNumElements() * bytes);
    EXPECT_EQ(cudaMemcpy(memory.data(), const_cast<Tensor &>(tensor).getMemPtr<void>(), memory.size(), cudaMemcpyDeviceToHost),
              cudaSuccess);
    std::vector<double> values(tensor.getTotalNumElements());
    for (size_t i = 0; i < values.size(); ++i) values[i] = decode(memory.data() + i * bytes, type);
    return values;
}

inline double absoluteMaximum(const std::vector<double> &values) {
    double peak = 0.0;
    for (double value : values) peak = std::max(peak, std::fabs(value));
    return peak;
}

inline std::vector<double> scaled(std::vector<double> values, double factor) {
    for (double &value : values) value *= factor;
    return values;
}

/// Worst |actual - expected| relative to `relative` x |expected| + `absolute`: at most 1 when every
/// element lies within its bound.
inline double worstBoundRatio(const std::vector<double> &actual, const std::vector<double> &expected, double relative, double absolute) {
    EXPECT_EQ(actual.size(), expected.size());
    double worst = 0.0;
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i)
        worst = std::max(worst, std::fabs(actual[i] - expected[i]) / (relative * std::fabs(expected[i]) + absolute));
    return worst;
}

struct Shape {
    int64_t b, h, sq, skv, d;
    bool causal;
    /// Valid query and key rows per batch entry (a padding mask); empty: every row is valid.
    std::vector<int32_t> seqQ = {}, seqKv = {};
};

/// The factor on kept probability (b, h, i, j): 1 without dropout, 0 where dropped.
using KeepFactor = std::function<double(int64_t, int64_t, int64_t, int64_t)>;

struct Fp64Attention {
    std::vector<double> o, lse, dq, dk, dv;
    double probabilityPeak = 0.0, scoreGradientPeak = 0.0;
};

/// Float64 attention over packed [B, H, S, D] values (K and V with as many heads as Q). O uses the
/// probabilities times `keep`; the softmax and the log-sum-exp see every visible key. Given dO (and
/// optionally the O the backward reads, else the reference's own), the gradients follow.
inline Fp64Attention fp64Attention(const Shape &s, double scale, const std::vector<double> &q, const std::vector<double> &k,
                                   const std::vector<double> &v, const std::vector<double> &dO, const KeepFactor &keep,
                                   const std::vector<double> *oForBackward = nullptr) {
    Fp64Attention r;
    r.o.assign(q.size(), 0.0);
    r.dq.assign(q.size(), 0.0);
    r.dk.assign(k.size(), 0.0);
    r.dv.assign(v.size(), 0.0);
    r.lse.assign(s.b * s.h * s.sq, -std::numeric_limits<double>::infinity());
    for (int64_t b = 0; b < s.b; ++b)
        for (int64_t h = 0; h < s.h; ++h)
            for (int64_t i = 0; i < s.sq; ++i) {
                const int64_t row = (b * s.h + h) * s.sq + i, head = b * s.h + h;
                if (!s.seqQ.empty() && i >= s.seqQ[b]) continue;
                const int64_t validKv = s.seqKv.empty() ? s.skv : s.seqKv[b];
                const int64_t last = s.causal ? std::min(i + 1, validKv) : validKv;
                std::vector<double> p(s.skv, 0.0);
                double top = -std::numeric_limits<double>::infinity();
                for (int64_t j = 0; j < last; ++j) {
                    double dot = 0.0;
                    for (int64_t e = 0; e < s.d; ++e) dot += q[row * s.d + e] * k[(head * s.skv + j) * s.d + e];
                    p[j] = dot * scale;
                    top = std::max(top, p[j]);
                }
                double sum = 0.0;
                for (int64_t j = 0; j < last; ++j) sum += std::exp(p[j] - top);
                r.lse[row] = top + std::log(sum);
                r.probabilityPeak = std::max(r.probabilityPeak, 1.0 / sum);
                for (int64_t j = 0; j < last; ++j) {
                    p[j] = std::exp(p[j] - r.lse[row]);
                    for (int64_t e = 0; e < s.d; ++e) r.o[row * s.d + e] += p[j] * keep(b, h, i, j) * v[(head * s.skv + j) * s.d + e];
                }
                if (dO.empty()) continue;
                const std::vector<double> &o = oForBackward ? *oForBackward : r.o;
                double rowDot = 0.0;
                for (int64_t e = 0; e < s.d; ++e) rowDot += dO[row * s.d + e] * o[row * s.d + e];
                for (int64_t j = 0; j < last; ++j) {
                    const int64_t kv = head * s.skv + j;
                    double dp = 0.0;
                    for (int64_t e = 0; e < s.d; ++e) dp += dO[row * s.d + e] * v[kv * s.d + e];
                    const double factor = keep(b, h, i, j), ds = p[j] * (dp * factor - rowDot);
                    r.scoreGradientPeak = std::max(r.scoreGradientPeak, std::fabs(ds));
                    for (int64_t e = 0; e < s.d; ++e) {
                        r.dv[kv * s.d + e] += p[j] * factor * dO[row * s.d + e];
                        r.dq[row * s.d + e] += scale * ds * k[kv * s.d + e];
                        r.dk[kv * s.d + e] += scale * ds * q[row * s.d + e];
                    }
                }
            }
    return r;
}

inline double noDropout(int64_t, int64_t, int64_t, int64_t) { return 1.0; }

}  // namespace AttentionHostValues

// Helpers of the attention stage tests: GPU tensors filled with rounded random values, their contents
// read back as doubles, and a float64 reference of attention and its gradients over [B, H, S, D]
// logical tensors (physical BHSD or BSHD).
#pragma once

#include "Expression/FusedKernels/ElementCodecs.h"
#include "Support/DeviceTensors.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace AttentionStageTest {

using VexaImplementation::DataType;
using VexaImplementation::Tensor;

/// A contiguous GPU tensor of random values in [-range, range], rounded to `dtype`; `values` gets them
/// in physical order.
inline Tensor randomTensor(DataType dtype, std::vector<uint64_t> dims, std::mt19937 &random, std::vector<double> &values,
                           double range = 1.0) {
    uint64_t count = 1;
    for (uint64_t d : dims) count *= d;
    std::uniform_real_distribution<double> uniform(-range, range);
    values.assign(count, 0.0);
    for (double &value : values) value = uniform(random);
    values = VexaTest::decodeElements(dtype, VexaTest::encodeElements(dtype, values));
    Tensor tensor(VexaTest::gpu0(), VexaImplementation::TensorDescriptor(dtype, std::move(dims)));
    const std::vector<uint8_t> bytes = VexaTest::encodeElements(dtype, values);
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
    return tensor;
}

inline std::vector<double> hostValues(const Tensor &tensor) {
    return VexaTest::decodeElements(tensor.getDataType(), VexaTest::readTensor<uint8_t>(tensor));
}

/// Logical [B, H, S, D] over physical values: BHSD as they are, BSHD token-major.
struct View {
    const std::vector<double> *values;
    uint64_t b, h, s, d;
    bool tokenMajor;
    size_t index(uint64_t bi, uint64_t hi, uint64_t si, uint64_t di) const {
        return tokenMajor ? ((bi * s + si) * h + hi) * d + di : ((bi * h + hi) * s + si) * d + di;
    }
    double at(uint64_t bi, uint64_t hi, uint64_t si, uint64_t di) const { return (*values)[index(bi, hi, si, di)]; }
};

/// The reference forward and backward of one attention call; the outputs are in the physical layout
/// of their operands (o and dQ like q, dK like k, dV like v).
struct Reference {
    std::vector<double> o, dq, dk, dv;
};

/// `causal`: key j is visible from query i when j <= i (top-left alignment). `dO` may be empty; `bias`
/// (head, i, j), when given, is added to the scaled scores.
inline Reference referenceAttention(const View &q, const View &k, const View &v, const std::vector<double> &dO, double scale,
                                    bool causal, const std::function<double(uint64_t, uint64_t, uint64_t)> &bias = {}) {
    Reference r;
    r.o.assign(q.values->size(), 0.0);
    r.dq.assign(q.values->size(), 0.0);
    r.dk.assign(k.values->size(), 0.0);
    r.dv.assign(v.values->size(), 0.0);
    const uint64_t groups = q.h / k.h;
    std::vector<double> p(k.s), dp(k.s);
    for (uint64_t b = 0; b < q.b; ++b)
        for (uint64_t h = 0; h < q.h; ++h) {
            const uint64_t kh = h / groups;
            for (uint64_t i = 0; i < q.s; ++i) {
                double maximum = -std::numeric_limits<double>::infinity();
                for (uint64_t j = 0; j < k.s; ++j) {
                    double score = 0.0;
                    for (uint64_t e = 0; e < q.d; ++e) score += q.at(b, h, i, e) * k.at(b, kh, j, e);
                    p[j] = (causal && j > i) ? -std::numeric_limits<double>::infinity() : score * scale + (bias ? bias(h, i, j) : 0.0);
                    maximum = std::max(maximum, p[j]);
                }
                double sum = 0.0;
                for (uint64_t j = 0; j < k.s; ++j) sum += (p[j] = std::exp(p[j] - maximum));
                for (uint64_t j = 0; j < k.s; ++j) p[j] /= sum;
                for (uint64_t e = 0; e < v.d; ++e) {
                    double acc = 0.0;
                    for (uint64_t j = 0; j < k.s; ++j) acc += p[j] * v.at(b, kh, j, e);
                    r.o[q.index(b, h, i, e)] = acc;
                }
                if (dO.empty()) continue;
                const View g{&dO, q.b, q.h, q.s, v.d, q.tokenMajor};
                double rowDot = 0.0;
                for (uint64_t e = 0; e < v.d; ++e) rowDot += g.at(b, h, i, e) * r.o[q.index(b, h, i, e)];
                for (uint64_t j = 0; j < k.s; ++j) {
                    double acc = 0.0;
                    for (uint64_t e = 0; e < v.d; ++e) acc += g.at(b, h, i, e) * v.at(b, kh, j, e);
                    dp[j] = p[j] * (acc - rowDot);  // the score gradient before the scale
                    for (uint64_t e = 0; e < v.d; ++e) r.dv[v.index(b, kh, j, e)] += p[j] * g.at(b, h, i, e);
                }
                for (uint64_t j = 0; j < k.s; ++j)
                    for (uint64_t e = 0; e < q.d; ++e) {
                        r.dq[q.index(b, h, i, e)] += scale * dp[j] * k.at(b, kh, j, e);
                        r.dk[k.index(b, kh, j, e)] += scale * dp[j] * q.at(b, h, i, e);
                    }
            }
        }
    return r;
}

inline double tolerance(DataType dtype) { return dtype == DataType::FP16 ? 6e-3 : 4e-2; }

/// The largest |actual - expected| relative to 1 + |expected|.
inline double worstError(const std::vector<double> &actual, const std::vector<double> &expected) {
    double worst = actual.size() == expected.size() ? 0.0 : std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < actual.size() && i < expected.size(); ++i)
        worst = std::max(worst, std::fabs(actual[i] - expected[i]) / (1.0 + std::fabs(expected[i])));
    return worst;
}

}  // namespace AttentionStageTest

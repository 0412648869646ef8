// Shared pieces of the ragged causal conv1d stamping tests: a ragged input of three rows, publishing
// a batch's row lengths, the host references of the convolution and its gradients, and the backward
// equation of an output.
#pragma once

#include "DedicatedStageTestSupport.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Expression/Autodiff/BackwardConstruction.h"
#include "Utilities/Expression/FusedEquation/BackwardEquationConfig.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Ragged/RaggedExpression.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <algorithm>
#include <string>
#include <vector>

namespace RaggedConv1dTest {

using namespace DedicatedStageTest;
using Kind = StampedExecutionStageKind;

constexpr uint64_t kRows = 3, kCapacity = 16, kMaxPerRow = 7, kIn = 4;

inline const RowPartitionDescriptor kPartition(kRows, kCapacity, kMaxPerRow, DataType::UINT32);

inline RaggedExpression raggedInput() {
    return RaggedExpression::input("x",
                                   RaggedTensorDescriptor(TensorDescriptor(DataType::FP32, {kCapacity, kIn}), kPartition));
}

/// The offsets of a batch of these row lengths, on the device and published on the host.
inline std::vector<uint64_t> publish(const Tensor &offsets, const std::vector<uint64_t> &lengths) {
    std::vector<uint64_t> host{0};
    for (uint64_t length : lengths)
        host.push_back(host.back() + length);
    std::vector<uint32_t> words(host.begin(), host.end());
    EXPECT_EQ(cudaMemcpy(const_cast<Tensor &>(offsets).getMemPtr<void>(), words.data(), 4 * words.size(),
                         cudaMemcpyHostToDevice),
              cudaSuccess);
    RowPartitionRuntime(offsets, kPartition).setHostOffsets(host);
    return host;
}

/// y[t, o] = sum over the group's input channels i and taps r of w[o, i, r] * x[t - (R - 1 - r) d, i],
/// positions before the row's start reading zero.
inline std::vector<double> causalConvReference(const std::vector<double> &x, const std::vector<double> &w,
                                               const std::vector<uint64_t> &offsets, uint64_t out, uint64_t width,
                                               uint64_t dilation, uint64_t groups) {
    const uint64_t inPerGroup = kIn / groups, outPerGroup = out / groups;
    std::vector<double> y(offsets.back() * out, 0.0);
    for (uint64_t b = 0; b + 1 < offsets.size(); ++b)
        for (uint64_t t = 0; t < offsets[b + 1] - offsets[b]; ++t)
            for (uint64_t o = 0; o < out; ++o) {
                double sum = 0;
                const uint64_t group = o / outPerGroup;
                for (uint64_t i = 0; i < inPerGroup; ++i)
                    for (uint64_t r = 0; r < width; ++r) {
                        const uint64_t back = (width - 1 - r) * dilation;
                        if (back > t)
                            continue;
                        sum += w[(o * inPerGroup + i) * width + r] *
                               x[(offsets[b] + t - back) * kIn + group * inPerGroup + i];
                    }
                y[(offsets[b] + t) * out + o] = sum;
            }
    return y;
}

/// The backward equation of the forward output "y" with upstream gradient "dy".
inline FusedEquation backwardEquationOf(const PhysicalOutputs &forward, const std::vector<std::string> &wrt) {
    BackwardEquationConfig config;
    config.forwardOutputs = forward;
    config.wrtNames = wrt;
    config.upstreamGradientNames = std::unordered_map<std::string, std::string>{{"y", "dy"}};
    const PhysicalOutputs templ =
        buildDeferredShapeBackwardOutputsTemplate(forward, wrt, UpstreamInputNameMap{{"y", "dy"}}, false);
    return FusedEquation(templ, 0, false,
                         FusedEquation::buildSignature(uint32_t(templ.expression->inputs.size()), 0, false), config,
                         {}, {}, {}, {});
}

struct Conv1dGradients {
    std::vector<double> dx, dw;
};

/// The gradients of the causal convolution of causalConvReference for upstream `dy`.
inline Conv1dGradients causalConvGradients(const std::vector<double> &x, const std::vector<double> &w,
                                           const std::vector<double> &dy, const std::vector<uint64_t> &offsets,
                                           uint64_t out, uint64_t width, uint64_t dilation, uint64_t groups) {
    const uint64_t inPerGroup = kIn / groups, outPerGroup = out / groups;
    Conv1dGradients g{std::vector<double>(offsets.back() * kIn, 0.0), std::vector<double>(out * inPerGroup * width, 0.0)};
    for (uint64_t b = 0; b + 1 < offsets.size(); ++b)
        for (uint64_t t = 0; t < offsets[b + 1] - offsets[b]; ++t)
            for (uint64_t o = 0; o < out; ++o) {
                const uint64_t group = o / outPerGroup;
                const double upstream = dy[(offsets[b] + t) * out + o];
                for (uint64_t i = 0; i < inPerGroup; ++i)
                    for (uint64_t r = 0; r < width; ++r) {
                        const uint64_t back = (width - 1 - r) * dilation;
                        if (back > t)
                            continue;
                        const uint64_t source = (offsets[b] + t - back) * kIn + group * inPerGroup + i;
                        g.dx[source] += w[(o * inPerGroup + i) * width + r] * upstream;
                        g.dw[(o * inPerGroup + i) * width + r] += x[source] * upstream;
                    }
            }
    return g;
}

/// Stage kinds of a plan, in order.
inline std::vector<Kind> kindsOf(const StampedExecutionPlan &plan) {
    std::vector<Kind> kinds;
    for (const StampedExecutionStage &stage : plan.getStages())
        kinds.push_back(stage.kind);
    return kinds;
}

}  // namespace RaggedConv1dTest

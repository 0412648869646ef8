// Small fused element-wise kernels at a training step's sizes, stamped once and run on the GPU (the
// emulated one here), beside the same arithmetic as a plain C++ loop on one thread: the batch-validity
// select y = where(mask > 0, x, 0) of the demo network's hidden layer [256, 128], the bias and ReLU
// y = relu(x + b) of its output layer [256, 10], and the tanh layer's backward y = dy * (1 - t * t) of
// the regression network's hidden layer at batch 32, as [32, 64] and flat [2048]. At these sizes a
// launch's cost is mostly the engine's: handing the blocks to threads, setting them up and joining.
// Rounds alternate the plan and the loop; each prints medians over the rounds: the kernel's own run
// time from the emulated runtime's operation timeline, the plan's wall time (run and synchronise),
// the loop's time, and loop / kernel and loop / plan (above 1: the project is faster). The benchmark's
// own iterations run the plan alone, for a profiler.
#include "RowBroadcastHostLoops.h"
#include "SmallKernelHostLoops.h"
#include "StampedBinaryKernel.h"

#include <VexaEmulation/TestHooks.h>

#include <benchmark/benchmark.h>
#include <cuda_runtime_api.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

using namespace VexaImplementation;

/// The operand beside x: one value per row, one per column, or one per element.
enum class OperandShape { PerRow, PerColumn, Full };

struct SmallKernelCase {
    const char *operand;
    OperandShape shape;
    Expression (*build)(const Expression &x, const Expression &operand);
    void (*host)(const float *x, const float *operand, float *y, uint64_t rows, uint64_t cols);
};

const SmallKernelCase rowSelect{
    "mask", OperandShape::PerRow,
    [](const Expression &x, const Expression &mask) { return Expression::where(mask > Expression(0.0), x, Expression(0.0)); },
    [](const float *x, const float *mask, float *y, uint64_t rows, uint64_t cols) { VexaBench::hostRowSelect(x, mask, y, cols, 0, rows); }};
const SmallKernelCase biasRelu{
    "b", OperandShape::PerColumn, [](const Expression &x, const Expression &b) { return (x + b).relu(); },
    [](const float *x, const float *b, float *y, uint64_t rows, uint64_t cols) { VexaBench::hostBiasRelu(x, b, y, cols, 0, rows); }};
const SmallKernelCase tanhBackward{
    "t", OperandShape::Full, [](const Expression &dy, const Expression &t) { return dy * (Expression(1.0) - t * t); },
    [](const float *dy, const float *t, float *y, uint64_t rows, uint64_t cols) { VexaBench::hostTanhBackward(dy, t, y, rows * cols); }};

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

/// The summed run time of the kernels the timeline recorded, in seconds.
double kernelSecondsOfTimeline() {
    uint64_t nanoseconds = 0;
    for (const VexaEmulation::OperationTimelineEntry &entry : VexaEmulation::operationTimeline())
        if (std::strcmp(entry.kind, "kernel") == 0)
            nanoseconds += entry.ended - entry.started;
    return double(nanoseconds) * 1e-9;
}

/// Arguments: rows and columns; a flat tensor is one row.
void runSmallKernel(benchmark::State &state, const SmallKernelCase &kernelCase) {
    using Clock = std::chrono::steady_clock;
    const uint64_t rows = uint64_t(state.range(0)), cols = uint64_t(state.range(1)), n = rows * cols;
    const bool flat = rows == 1;
    const std::vector<uint64_t> shape = flat ? std::vector<uint64_t>{cols} : std::vector<uint64_t>{rows, cols};
    const std::vector<uint64_t> operandShape = kernelCase.shape == OperandShape::Full ? shape
                                               : kernelCase.shape == OperandShape::PerRow ? std::vector<uint64_t>{rows, 1}
                                                                                          : std::vector<uint64_t>{1, cols};
    const uint64_t operandLength = kernelCase.shape == OperandShape::Full ? n : kernelCase.shape == OperandShape::PerRow ? rows : cols;
    std::vector<float> hostX(n), hostOperand(operandLength), hostY(n);
    for (uint64_t i = 0; i < n; ++i)
        hostX[i] = float(i % 1000) * 0.001f - 0.5f;
    for (uint64_t i = 0; i < operandLength; ++i)
        hostOperand[i] = kernelCase.shape == OperandShape::PerRow ? (i < rows - rows / 4 ? 1.0f : 0.0f) : float(i % 7) * 0.1f - 0.3f;
    VexaBench::StampedBinaryKernel kernelUnderTest(kernelCase.build, kernelCase.operand, shape, operandShape, hostX, hostOperand);
    const auto runPlan = [&] { kernelUnderTest.run(); };
    for (auto _ : state)
        runPlan();
    const std::vector<float> result = kernelUnderTest.result();
    kernelCase.host(hostX.data(), hostOperand.data(), hostY.data(), rows, cols);
    if (!std::equal(result.begin(), result.end(), hostY.begin()))
        state.SkipWithError("the kernel's result differs from the loop's");

    constexpr int rounds = 1000;
    std::vector<double> kernel, planWall, loop;
    for (int round = 0; round < rounds; ++round) {
        VexaEmulation::startOperationTimeline();
        const Clock::time_point planStart = Clock::now();
        runPlan();
        planWall.push_back(std::chrono::duration<double>(Clock::now() - planStart).count());
        VexaEmulation::stopOperationTimeline();
        kernel.push_back(kernelSecondsOfTimeline());
        const Clock::time_point loopStart = Clock::now();
        kernelCase.host(hostX.data(), hostOperand.data(), hostY.data(), rows, cols);
        benchmark::DoNotOptimize(hostY.data());
        loop.push_back(std::chrono::duration<double>(Clock::now() - loopStart).count());
    }
    const double kernelSeconds = median(kernel), planSeconds = median(planWall), loopSeconds = median(loop);
    state.counters["kernel_us"] = kernelSeconds * 1e6;
    state.counters["plan_us"] = planSeconds * 1e6;
    state.counters["loop_us"] = loopSeconds * 1e6;
    state.counters["kernel_ns_per_element"] = kernelSeconds * 1e9 / double(n);
    state.counters["loop_over_kernel"] = loopSeconds / kernelSeconds;
    state.counters["loop_over_plan"] = loopSeconds / planSeconds;
    state.SetLabel("peer: one-thread C++ loop; medians of 1,000 alternated rounds");
    if (cudaGetLastError() != cudaSuccess)
        state.SkipWithError("a launch failed");
}
void BM_SmallRowSelect(benchmark::State &state) { runSmallKernel(state, rowSelect); }
void BM_SmallBiasRelu(benchmark::State &state) { runSmallKernel(state, biasRelu); }
void BM_SmallTanhBackward(benchmark::State &state) { runSmallKernel(state, tanhBackward); }
BENCHMARK(BM_SmallRowSelect)->Args({256, 128})->Args({256, 10})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallBiasRelu)->Args({256, 128})->Args({256, 10})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallTanhBackward)->Args({32, 64})->Args({1, 2048})->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// Row-broadcast element-wise kernels over fp32 x [rows, cols], built with the expression builders,
// stamped once and run on the GPU (the emulated one here), beside the same arithmetic as a plain C++
// loop on one thread, as an OpenMP loop at its fastest thread count, and as PyTorch's CPU operators at
// theirs (into an output made beforehand, as the plan writes into its own): the select
// y = where(mask > 0, x, 0) with a row mask [rows, 1] (the dense layers' batch-validity masking of
// their input), and the bias add and ReLU y = relu(x + b) with a bias [1, cols] (a dense layer's
// epilogue). The kernel's own run time comes from the emulated runtime's operation timeline (launch
// and wait excluded), the plan's wall time (run and synchronise) is printed beside it. Ratios are
// peer time over project time (above 1: the project is faster); times per element in nanoseconds.
// The peers are compiled for the device code's processor and vectorised (RowBroadcastHostLoops.cpp).
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include "RowBroadcastHostLoops.h"
#include "StampedBinaryKernel.h"
#include "Support/PeerTiming.h"

#include <VexaEmulation/TestHooks.h>

#include <benchmark/benchmark.h>
#include <cuda_runtime_api.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;

/// One kernel of the benchmark: the expression, its broadcast operand's shape, and the host's rows.
struct RowBroadcastCase {
    const char *operand;
    /// The operand's shape for `rows` x `cols`: one value per row or one per column.
    bool perRow;
    Expression (*build)(const Expression &x, const Expression &operand);
    /// The same arithmetic as the kernel over rows [firstRow, endRow).
    void (*host)(const float *x, const float *operand, float *y, uint64_t cols, uint64_t firstRow, uint64_t endRow);
    /// The same in PyTorch over x [rows, cols] and its operand (shaped as ours), into a tensor `y` made
    /// beforehand, as the project's plan writes into its output: a fresh result of 2 MiB per call costs
    /// PyTorch the first touch of its pages (310 against 20 microseconds for [4096, 128]).
    const char *torchExpression;
};

const RowBroadcastCase rowSelect{
    "mask", true, [](const Expression &x, const Expression &mask) { return Expression::where(mask > Expression(0.0), x, Expression(0.0)); },
    VexaBench::hostRowSelect, "torch.where(mask>0,x,zero,out=y)"};
const RowBroadcastCase biasRelu{"b", false, [](const Expression &x, const Expression &b) { return (x + b).relu(); },
                                VexaBench::hostBiasRelu, "torch.add(x,b,out=y);torch.relu_(y)"};

// The least summed run time of the kernels one call of `run` enqueues, over `rounds` calls.
double bestKernelSeconds(const std::function<void()> &run, int rounds, std::chrono::microseconds idleBefore,
                         const std::function<void()> &before = [] {}) {
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        std::this_thread::sleep_for(idleBefore);
        before();
        VexaEmulation::startOperationTimeline();
        run();
        VexaEmulation::stopOperationTimeline();
        uint64_t nanoseconds = 0;
        for (const VexaEmulation::OperationTimelineEntry &entry : VexaEmulation::operationTimeline())
            if (std::strcmp(entry.kind, "kernel") == 0)
                nanoseconds += entry.ended - entry.started;
        best = std::min(best, double(nanoseconds) * 1e-9);
    }
    return best;
}

void runRowBroadcast(benchmark::State &state, const RowBroadcastCase &kernelCase) {
    const uint64_t rows = uint64_t(state.range(0)), cols = uint64_t(state.range(1)), n = rows * cols;
    const uint64_t operandLength = kernelCase.perRow ? rows : cols;
    const uint64_t validRows = rows - rows / 4;  // a partly filled batch: the last quarter is padding
    std::vector<float> hostX(n), hostOperand(operandLength), hostY(n);
    for (uint64_t i = 0; i < n; ++i)
        hostX[i] = float(i % 1000) * 0.001f - 0.5f;
    for (uint64_t i = 0; i < operandLength; ++i)
        hostOperand[i] = kernelCase.perRow ? (i < validRows ? 1.0f : 0.0f) : float(i % 7) * 0.1f - 0.3f;
    VexaBench::StampedBinaryKernel kernelUnderTest(kernelCase.build, kernelCase.operand, {rows, cols},
                                                   kernelCase.perRow ? std::vector<uint64_t>{rows, 1} : std::vector<uint64_t>{1, cols},
                                                   hostX, hostOperand);
    const auto runPlan = [&] { kernelUnderTest.run(); };
    for (auto _ : state)
        runPlan();
    const std::vector<float> result = kernelUnderTest.result();
    kernelCase.host(hostX.data(), hostOperand.data(), hostY.data(), cols, 0, rows);
    if (!std::equal(result.begin(), result.end(), hostY.begin()))
        state.SkipWithError("the kernel's result differs from the loop's");

    const double kernel = bestKernelSeconds(runPlan, 200, std::chrono::microseconds(0));
    const double kernelAfterCopy = bestKernelSeconds(runPlan, 50, std::chrono::microseconds(0), [&] {
        cudaMemcpyAsync(const_cast<void *>(kernelUnderTest.x().getMemPtr<void>()), hostX.data(), n * sizeof(float),
                        cudaMemcpyHostToDevice, kernelUnderTest.stream());
    });
    const double kernelAfterIdle = bestKernelSeconds(runPlan, 50, std::chrono::microseconds(2000));
    const auto loop = [&] { kernelCase.host(hostX.data(), hostOperand.data(), hostY.data(), cols, 0, rows); };
    const auto openMp = [&] {
#pragma omp parallel for schedule(static)
        for (uint64_t r = 0; r < rows; ++r)
            kernelCase.host(hostX.data(), hostOperand.data(), hostY.data(), cols, r, r + 1);
    };
    const std::vector<double> best =
        VexaBench::bestSecondsInTurns({runPlan, loop, VexaBench::OpenMpPeer{"the OpenMP row loop", openMp}});
    const std::string r = std::to_string(rows), c = std::to_string(cols);
    const double torch = VexaBench::torchSeconds(
        "x=torch.rand(" + r + "," + c + ")\ny=torch.empty(" + r + "," + c + ")\nzero=torch.zeros(())\n" +
            (kernelCase.perRow ? "mask=(torch.arange(" + r + ")<" + std::to_string(validRows) + ").float().reshape(" + r + ",1)"
                               : "b=torch.rand(" + c + ")"),
        kernelCase.torchExpression);
    const double perElement = 1e9 / double(n);
    state.counters["kernel_ns_per_element"] = kernel * perElement;
    state.counters["copied_kernel_ns_per_element"] = kernelAfterCopy * perElement;
    state.counters["idle_kernel_ns_per_element"] = kernelAfterIdle * perElement;
    state.counters["plan_ns_per_element"] = best[0] * perElement;
    state.counters["loop_ns_per_element"] = best[1] * perElement;
    state.counters["openmp_ns_per_element"] = best[2] * perElement;
    state.counters["loop_over_kernel"] = best[1] / kernel;
    state.counters["openmp_over_kernel"] = best[2] / kernel;
    state.counters["loop_over_plan"] = best[1] / best[0];
    state.counters["openmp_over_plan"] = best[2] / best[0];
    state.counters["torch_ns_per_element"] = torch * perElement;
    state.counters["torch_over_kernel"] = torch > 0 ? torch / kernel : -1;
    state.counters["torch_over_plan"] = torch > 0 ? torch / best[0] : -1;
    state.counters["stages"] = double(kernelUnderTest.stageCount());
    state.SetLabel("peers: one-thread C++ loop, OpenMP loop and PyTorch at their fastest thread counts");
    if (cudaGetLastError() != cudaSuccess)
        state.SkipWithError("a launch failed");
}
void BM_RowBroadcastWhere(benchmark::State &state) { runRowBroadcast(state, rowSelect); }
void BM_RowBroadcastBiasRelu(benchmark::State &state) { runRowBroadcast(state, biasRelu); }
// Rows of the input layer (784) at batch 32 and 4096, of a hidden layer (128), and short rows, where
// a row spans a few of a vector's lanes.
BENCHMARK(BM_RowBroadcastWhere)
    ->Args({32, 784})->Args({4096, 784})->Args({256, 128})->Args({256, 64})->Args({256, 32})->Args({256, 16})->Args({1024, 10})
    ->Iterations(20)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowBroadcastBiasRelu)
    ->Args({256, 128})->Args({4096, 128})->Args({256, 64})->Args({1024, 10})
    ->Iterations(20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// A row-broadcast select, y = where(mask > 0, x, 0) over fp32 x [B, 784] and a row mask [B, 1] (the
// dense layers' batch-validity masking of their input), built with the expression builders, stamped
// once and run on the GPU (the emulated one here), beside the same select as a plain C++ loop on one
// thread and as an OpenMP loop at its fastest thread count. The kernel's own run time comes from the
// emulated runtime's operation timeline (launch and wait excluded), the plan's wall time (run and
// synchronise) is printed beside it. Ratios are peer time over project time (above 1: the project
// is faster); times per element in nanoseconds.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include "Support/PeerTiming.h"

#include <VexaEmulation/TestHooks.h>

#include <benchmark/benchmark.h>
#include <cuda_runtime_api.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <vector>

namespace {

using namespace VexaImplementation;

constexpr uint64_t rowLength = 784;

// The row select of one thread, the same arithmetic as the kernel.
void selectRows(const float *x, const float *mask, float *y, uint64_t firstRow, uint64_t endRow) {
    for (uint64_t r = firstRow; r < endRow; ++r) {
        const bool keep = mask[r] > 0.0f;
        for (uint64_t c = 0; c < rowLength; ++c)
            y[r * rowLength + c] = keep ? x[r * rowLength + c] : 0.0f;
    }
}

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

void BM_RowBroadcastWhere(benchmark::State &state) {
    const uint64_t rows = uint64_t(state.range(0)), n = rows * rowLength;
    const uint64_t validRows = rows - rows / 4;  // a partly filled batch: the last quarter is padding
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    const Tensor x(gpu, TensorDescriptor(DataType::FP32, {rows, rowLength}));
    const Tensor mask(gpu, TensorDescriptor(DataType::FP32, {rows, 1}));
    const Tensor y(gpu, TensorDescriptor(DataType::FP32, {rows, rowLength}));
    std::vector<float> hostX(n), hostMask(rows), hostY(n);
    for (uint64_t i = 0; i < n; ++i)
        hostX[i] = float(i % 1000) * 0.001f - 0.5f;
    for (uint64_t r = 0; r < rows; ++r)
        hostMask[r] = r < validRows ? 1.0f : 0.0f;
    cudaMemcpy(const_cast<void *>(x.getMemPtr<void>()), hostX.data(), n * sizeof(float), cudaMemcpyHostToDevice);
    cudaMemcpy(const_cast<void *>(mask.getMemPtr<void>()), hostMask.data(), rows * sizeof(float),
               cudaMemcpyHostToDevice);

    const Expression ex = Expression::input("x"), em = Expression::input("mask");
    const FusedEquation equation = FusedEquation::compile(
        Expression::outputs({{"y", Expression::where(em > Expression(0.0), ex, Expression(0.0))}}).physicalOutputs(),
        0);
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp({{"x", x}, {"mask", mask}}, stream, {}, {{"y", y}});
    const auto runPlan = [&] {
        plan.run();
        cudaStreamSynchronize(stream.getStream());
    };
    for (auto _ : state)
        runPlan();
    std::vector<float> result(n);
    cudaMemcpy(result.data(), y.getMemPtr<void>(), n * sizeof(float), cudaMemcpyDeviceToHost);
    selectRows(hostX.data(), hostMask.data(), hostY.data(), 0, rows);
    if (std::memcmp(result.data(), hostY.data(), n * sizeof(float)) != 0)
        state.SkipWithError("the kernel's select differs from the loop's");

    const double kernel = bestKernelSeconds(runPlan, 200, std::chrono::microseconds(0));
    const double kernelAfterCopy = bestKernelSeconds(runPlan, 50, std::chrono::microseconds(0), [&] {
        cudaMemcpyAsync(const_cast<void *>(x.getMemPtr<void>()), hostX.data(), n * sizeof(float),
                        cudaMemcpyHostToDevice, stream.getStream());
    });
    const double kernelAfterIdle = bestKernelSeconds(runPlan, 50, std::chrono::microseconds(2000));
    const auto loop = [&] { selectRows(hostX.data(), hostMask.data(), hostY.data(), 0, rows); };
    const auto openMp = [&] {
#pragma omp parallel for schedule(static)
        for (uint64_t r = 0; r < rows; ++r)
            selectRows(hostX.data(), hostMask.data(), hostY.data(), r, r + 1);
    };
    const std::vector<double> best =
        VexaBench::bestSecondsInTurns({runPlan, loop, VexaBench::OpenMpPeer{"the OpenMP row select", openMp}});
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
    state.counters["stages"] = double(plan.getStages().size());
    state.SetLabel("peers: one-thread C++ loop, OpenMP loop at its fastest thread count");
    if (cudaGetLastError() != cudaSuccess)
        state.SkipWithError("a launch failed");
}
BENCHMARK(BM_RowBroadcastWhere)->Arg(32)->Arg(4096)->Iterations(20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

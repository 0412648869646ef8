// The emulated legacy cuDNN pooling and softmax at the sizes a training step gives them, beside a
// plain C++ loop on one thread and PyTorch on the CPU (Debian's python3-torch, swept over threads):
// max pooling 2x2 stride 2 of a [32, 16, 8, 8] fp32 ReLU output forward and backward (the small
// CNN's layer at batch 32), and the channel softmax of [256, 10] and [4096, 10] fp32 rows (the demo
// network's output at batch 256 and 4096). The emulated time is one call and the stream's
// synchronisation, as a step sees it. Each benchmark prints the times and the ratios vexa_vs_loop
// and vexa_vs_torch (above 1: the emulation is faster; -1 when torch cannot be imported).
#include "Support/PeerTiming.h"
#include "Support/SoftmaxRows.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime.h>
#include <cudnn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using VexaBench::bestSecondsInTurns;

void check(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string("The benchmark's setup failed at ") + what + ".");
}

/// A stream, its cuDNN handle and device buffers, released at the end of the benchmark.
struct Device {
    cudaStream_t stream = nullptr;
    cudnnHandle_t handle = nullptr;
    std::vector<void *> buffers;
    std::vector<cudnnTensorDescriptor_t> tensors;
    cudnnPoolingDescriptor_t pooling = nullptr;

    Device() {
        check(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking) == cudaSuccess, "cudaStreamCreateWithFlags");
        check(cudnnCreate(&handle) == CUDNN_STATUS_SUCCESS, "cudnnCreate");
        check(cudnnSetStream(handle, stream) == CUDNN_STATUS_SUCCESS, "cudnnSetStream");
    }
    ~Device() {
        for (cudnnTensorDescriptor_t tensor : tensors) cudnnDestroyTensorDescriptor(tensor);
        if (pooling != nullptr) cudnnDestroyPoolingDescriptor(pooling);
        for (void *buffer : buffers) cudaFree(buffer);
        cudnnDestroy(handle);
        cudaStreamDestroy(stream);
    }
    float *upload(const std::vector<float> &values) {
        void *buffer = nullptr;
        check(cudaMalloc(&buffer, values.size() * sizeof(float)) == cudaSuccess, "cudaMalloc");
        buffers.push_back(buffer);
        check(cudaMemcpy(buffer, values.data(), values.size() * sizeof(float), cudaMemcpyHostToDevice) == cudaSuccess,
              "cudaMemcpy");
        return static_cast<float *>(buffer);
    }
    cudnnTensorDescriptor_t packed(int n, int c, int h, int w) {
        cudnnTensorDescriptor_t tensor = nullptr;
        check(cudnnCreateTensorDescriptor(&tensor) == CUDNN_STATUS_SUCCESS, "cudnnCreateTensorDescriptor");
        tensors.push_back(tensor);
        check(cudnnSetTensor4dDescriptor(tensor, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, n, c, h, w) == CUDNN_STATUS_SUCCESS,
              "cudnnSetTensor4dDescriptor");
        return tensor;
    }
    /// The small CNN's pooling: max over 2x2 windows at stride 2, no padding.
    cudnnPoolingDescriptor_t maxPooling2x2() {
        if (pooling != nullptr) return pooling;
        check(cudnnCreatePoolingDescriptor(&pooling) == CUDNN_STATUS_SUCCESS, "cudnnCreatePoolingDescriptor");
        check(cudnnSetPooling2dDescriptor(pooling, CUDNN_POOLING_MAX, CUDNN_NOT_PROPAGATE_NAN, 2, 2, 0, 0, 2, 2) ==
                  CUDNN_STATUS_SUCCESS,
              "cudnnSetPooling2dDescriptor");
        return pooling;
    }
    void synchronize() const { check(cudaStreamSynchronize(stream) == cudaSuccess, "cudaStreamSynchronize"); }
};

std::vector<float> uniformValues(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float &v : values) v = uniform(random);
    return values;
}

/// What the small CNN pools: a ReLU's output, half of it zeros, so that most windows hold ties.
std::vector<float> reluValues(size_t count, unsigned seed) {
    std::vector<float> values = uniformValues(count, seed);
    for (float &v : values) v = std::max(v, 0.0f);
    return values;
}

void download(std::vector<float> &host, const float *device) {
    check(cudaMemcpy(host.data(), device, host.size() * sizeof(float), cudaMemcpyDeviceToHost) == cudaSuccess, "cudaMemcpy");
}

/// Fails the benchmark unless the timed call produced what the plain loop did.
void requireSame(benchmark::State &state, const std::vector<float> &vexa, const std::vector<float> &loop, double tolerance) {
    double worst = 0;
    for (size_t i = 0; i < vexa.size(); ++i) worst = std::max(worst, double(std::fabs(vexa[i] - loop[i])));
    state.counters["max_abs_difference_from_loop"] = worst;
    if (!(worst <= tolerance)) state.SkipWithError("the emulated call's output differs from the plain loop's");
}

void report(benchmark::State &state, double vexa, double loop, double torch) {
    state.counters["vexa_us"] = vexa * 1e6;
    state.counters["loop_us"] = loop * 1e6;
    state.counters["torch_us"] = torch > 0 ? torch * 1e6 : -1;
    state.counters["vexa_vs_loop"] = loop / vexa;
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / vexa : -1;
}

constexpr int kBatch = 32, kChannels = 16, kSide = 8, kPooledSide = kSide / 2;
constexpr int kPlanes = kBatch * kChannels;

/// The index within its plane of each 2x2 window's first maximum, in plane order.
int windowArgmax(const float *plane, int oh, int ow) {
    int best = 2 * oh * kSide + 2 * ow;
    float bestValue = plane[best];
    for (int dh = 0; dh < 2; ++dh)
        for (int dw = 0; dw < 2; ++dw) {
            const int at = (2 * oh + dh) * kSide + 2 * ow + dw;
            // Chosen by a mask: as a select the compiler made it a branch, which the ties of a ReLU's
            // output mispredict (the loop took 55-70 us instead of some 10).
            const int take = -int(plane[at] > bestValue);
            best = (at & take) | (best & ~take);
            bestValue = std::max(bestValue, plane[at]);
        }
    return best;
}

void maxPoolForwardLoop(const float *x, float *y) {
    for (int p = 0; p < kPlanes; ++p)
        for (int oh = 0; oh < kPooledSide; ++oh) {
            const float *top = x + (p * kSide + 2 * oh) * kSide, *bottom = top + kSide;
            float *out = y + (p * kPooledSide + oh) * kPooledSide;
            for (int ow = 0; ow < kPooledSide; ++ow)
                out[ow] = std::max(std::max(top[2 * ow], top[2 * ow + 1]), std::max(bottom[2 * ow], bottom[2 * ow + 1]));
        }
}

void maxPoolBackwardLoop(const float *x, const float *dy, float *dx) {
    std::fill(dx, dx + kPlanes * kSide * kSide, 0.0f);
    for (int p = 0; p < kPlanes; ++p)
        for (int oh = 0; oh < kPooledSide; ++oh)
            for (int ow = 0; ow < kPooledSide; ++ow)
                dx[p * kSide * kSide + windowArgmax(x + p * kSide * kSide, oh, ow)] = dy[(p * kPooledSide + oh) * kPooledSide + ow];
}

const std::string kTorchPoolingSetup = "import torch.nn.functional as F\nx=torch.relu(torch.rand(32,16,8,8)*2-1)\n";

void BM_MaxPoolingForward(benchmark::State &state) {
    Device device;
    const std::vector<float> x = reluValues(size_t(kPlanes) * kSide * kSide, 7);
    std::vector<float> y(size_t(kPlanes) * kPooledSide * kPooledSide), loopY(y.size());
    float *dX = device.upload(x), *dY = device.upload(y);
    const cudnnTensorDescriptor_t xDesc = device.packed(kBatch, kChannels, kSide, kSide),
                                  yDesc = device.packed(kBatch, kChannels, kPooledSide, kPooledSide);
    const cudnnPoolingDescriptor_t pooling = device.maxPooling2x2();
    // A call on one 2x2 plane: what a call and the stream's synchronisation cost beside the pooling.
    const cudnnTensorDescriptor_t tinyX = device.packed(1, 1, 2, 2), tinyY = device.packed(1, 1, 1, 1);
    const float one = 1.0f, zero = 0.0f;
    double vexa = 0, loop = 0, floor = 0;
    for (auto _ : state) {
        const auto best = bestSecondsInTurns({[&] {
                                                  cudnnPoolingForward(device.handle, pooling, &one, xDesc, dX, &zero, yDesc, dY);
                                                  device.synchronize();
                                              },
                                              [&] { maxPoolForwardLoop(x.data(), loopY.data()); },
                                              [&] {
                                                  cudnnPoolingForward(device.handle, pooling, &one, tinyX, dX, &zero, tinyY, dY);
                                                  device.synchronize();
                                              }});
        vexa = best[0], loop = best[1], floor = best[2];
    }
    state.counters["vexa_one_plane_us"] = floor * 1e6;
    cudnnPoolingForward(device.handle, pooling, &one, xDesc, dX, &zero, yDesc, dY);
    device.synchronize();
    download(y, dY);
    requireSame(state, y, loopY, 0.0);
    report(state, vexa, loop, VexaBench::torchSeconds(kTorchPoolingSetup, "F.max_pool2d(x,2)"));
}

void BM_MaxPoolingBackward(benchmark::State &state) {
    Device device;
    const std::vector<float> x = reluValues(size_t(kPlanes) * kSide * kSide, 7);
    const std::vector<float> dy = uniformValues(size_t(kPlanes) * kPooledSide * kPooledSide, 8);
    std::vector<float> y(dy.size()), dx(x.size()), loopDx(x.size());
    maxPoolForwardLoop(x.data(), y.data());
    float *dX = device.upload(x), *dYv = device.upload(y), *dDy = device.upload(dy), *dDx = device.upload(dx);
    const cudnnTensorDescriptor_t xDesc = device.packed(kBatch, kChannels, kSide, kSide),
                                  yDesc = device.packed(kBatch, kChannels, kPooledSide, kPooledSide);
    const cudnnPoolingDescriptor_t pooling = device.maxPooling2x2();
    const float one = 1.0f, zero = 0.0f;
    double vexa = 0, loop = 0;
    for (auto _ : state) {
        const auto best = bestSecondsInTurns(
            {[&] {
                 cudnnPoolingBackward(device.handle, pooling, &one, yDesc, dYv, yDesc, dDy, xDesc, dX, &zero, xDesc, dDx);
                 device.synchronize();
             },
             [&] { maxPoolBackwardLoop(x.data(), dy.data(), loopDx.data()); }});
        vexa = best[0], loop = best[1];
    }
    download(dx, dDx);
    requireSame(state, dx, loopDx, 0.0);
    const double torch = VexaBench::torchSeconds(
        kTorchPoolingSetup + "y,i=F.max_pool2d(x,2,return_indices=True)\ng=torch.rand(32,16,4,4)",
        "torch.ops.aten.max_pool2d_with_indices_backward(g,x,[2,2],[2,2],[0,0],[1,1],False,i)");
    report(state, vexa, loop, torch);
}

void BM_ChannelSoftmaxForward(benchmark::State &state) {
    const int rows = int(state.range(0)), classes = 10;
    Device device;
    const std::vector<float> x = uniformValues(size_t(rows) * classes, 9);
    std::vector<float> y(x.size()), loopY(x.size());
    float *dX = device.upload(x), *dY = device.upload(y);
    const cudnnTensorDescriptor_t desc = device.packed(rows, classes, 1, 1);
    const float one = 1.0f, zero = 0.0f;
    double vexa = 0, loop = 0;
    for (auto _ : state) {
        const auto best = bestSecondsInTurns(
            {[&] {
                 cudnnSoftmaxForward(device.handle, CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_CHANNEL, &one, desc, dX, &zero,
                                     desc, dY);
                 device.synchronize();
             },
             [&] { VexaBench::softmaxRowsOnOneThread(x.data(), loopY.data(), uint64_t(rows), uint64_t(classes)); }});
        vexa = best[0], loop = best[1];
    }
    download(y, dY);
    requireSame(state, y, loopY, 1e-6);
    const double torch = VexaBench::torchSeconds("x=torch.rand(" + std::to_string(rows) + ",10)", "torch.softmax(x,1)");
    report(state, vexa, loop, torch);
}

BENCHMARK(BM_MaxPoolingForward)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaxPoolingBackward)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelSoftmaxForward)->Arg(256)->Arg(4096)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace

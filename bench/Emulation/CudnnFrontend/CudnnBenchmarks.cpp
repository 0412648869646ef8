// The emulated cuDNN beside its peers in one run: a 3x3 convolution forward of a [32, 64, 56, 56]
// fp32 input with 64 filters (through an emulated frontend graph) and a layer norm of [4096, 1024]
// fp32 rows (through the library's layer-norm primitive), against oneDNN called directly (its own
// preferred layouts, reorders outside the timing), PyTorch on the CPU (Debian's python3-torch, timed in
// its own process right after) and, for the layer norm, a plain C++ loop. Each benchmark prints the
// times and the ratios vexa_vs_onednn and vexa_vs_torch (above 1: the emulation is faster; -1 when
// torch cannot be imported).
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/PeerTiming.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnLayerNorm.h"

#include <benchmark/benchmark.h>

#include <cudnn_frontend.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <vector>

namespace {

using namespace VexaImplementation;
namespace fe = cudnn_frontend;

using VexaBench::bestSecondsInTurns;

/// Records PyTorch's best time and its ratio to the emulation's; -1 for both when torch cannot be imported.
void recordTorch(benchmark::State &state, double torch, double vexa) {
    state.counters["torch_ms"] = torch > 0 ? torch * 1e3 : -1;
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / vexa : -1;
}

void convolutionForwardVersusOneDnn(benchmark::State &state) {
    const int64_t n = 32, c = 64, h = 56, w = 56, k = 64;
    cudaSetDevice(0);
    Stream stream(0);
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    Tensor x(gpu, TensorDescriptor(DataType::FP32, {uint64_t(n), uint64_t(c), uint64_t(h), uint64_t(w)}));
    Tensor filter(gpu, TensorDescriptor(DataType::FP32, {uint64_t(k), uint64_t(c), 3, 3}));
    Tensor y(gpu, TensorDescriptor(DataType::FP32, {uint64_t(n), uint64_t(k), uint64_t(h), uint64_t(w)}));
    x.fillRandom(-1.0, 1.0, stream);
    filter.fillRandom(-1.0, 1.0, stream);
    stream.synchronize();

    fe::graph::Graph graph;
    graph.set_io_data_type(fe::DataType_t::FLOAT).set_compute_data_type(fe::DataType_t::FLOAT);
    auto X = graph.tensor(fe::graph::Tensor_attributes().set_name("x").set_dim({n, c, h, w}).set_uid(1));
    auto W = graph.tensor(fe::graph::Tensor_attributes().set_name("w").set_dim({k, c, 3, 3}).set_uid(2));
    graph.conv_fprop(X, W, fe::graph::Conv_fprop_attributes().set_padding({1, 1}))->set_output(true).set_uid(3);
    cudnnHandle_t handle = stream.getCudnnHandle();
    graph.validate();
    graph.build_operation_graph(handle);
    graph.create_execution_plans({fe::HeurMode_t::A});
    graph.check_support(handle);
    graph.create_execution_plan(0, {});  // engine 0 needs no workspace
    graph.build_plan_at_index(handle, graph.get_execution_plan_count() - 1);
    const std::unordered_map<int64_t, void *> pack{{1, x.getMemPtr<void>()}, {2, filter.getMemPtr<void>()}, {3, y.getMemPtr<void>()}};

    using namespace dnnl;
    engine cpu(engine::kind::cpu, 0);
    dnnl::stream cpuStream(cpu);
    const memory::desc srcPlain({n, c, h, w}, memory::data_type::f32, memory::format_tag::nchw);
    const memory::desc weightsPlain({k, c, 3, 3}, memory::data_type::f32, memory::format_tag::oihw);
    const memory::desc any4({n, c, h, w}, memory::data_type::f32, memory::format_tag::any);
    const memory::desc anyWeights({k, c, 3, 3}, memory::data_type::f32, memory::format_tag::any);
    const memory::desc anyDst({n, k, h, w}, memory::data_type::f32, memory::format_tag::any);
    convolution_forward::desc description(prop_kind::forward_inference, algorithm::convolution_direct, any4, anyWeights,
                                          anyDst, {1, 1}, {1, 1}, {1, 1});
    convolution_forward::primitive_desc primitive(description, cpu);
    memory srcMemory(primitive.src_desc(), cpu), weightsMemory(primitive.weights_desc(), cpu), dstMemory(primitive.dst_desc(), cpu);
    {
        std::vector<float> host(size_t(n * c * h * w), 0.5f), hostWeights(size_t(k * c * 9), 0.25f);
        memory plainSrc(srcPlain, cpu, host.data()), plainWeights(weightsPlain, cpu, hostWeights.data());
        reorder(plainSrc, srcMemory).execute(cpuStream, plainSrc, srcMemory);
        reorder(plainWeights, weightsMemory).execute(cpuStream, plainWeights, weightsMemory);
        cpuStream.wait();
    }
    convolution_forward convolution(primitive);

    double vexa = 0, onednn = 0;
    for (auto _ : state) {
        const auto best = bestSecondsInTurns({
            [&] {
                graph.execute(handle, pack, nullptr);
                stream.synchronize();
            },
            [&] {
                convolution.execute(cpuStream, {{DNNL_ARG_SRC, srcMemory}, {DNNL_ARG_WEIGHTS, weightsMemory}, {DNNL_ARG_DST, dstMemory}});
                cpuStream.wait();
            }});
        vexa = best[0];
        onednn = best[1];
    }
    const double torch = VexaBench::torchSeconds("x=torch.rand(32,64,56,56);w=torch.rand(64,64,3,3)",
                                                 "torch.nn.functional.conv2d(x,w,padding=1)");
    const double flop = 2.0 * n * k * h * w * c * 9;
    state.counters["vexa_ms"] = vexa * 1e3;
    state.counters["onednn_ms"] = onednn * 1e3;
    state.counters["vexa_gflops"] = flop / vexa / 1e9;
    state.counters["onednn_gflops"] = flop / onednn / 1e9;
    state.counters["vexa_vs_onednn"] = onednn / vexa;
    recordTorch(state, torch, vexa);
}

void layerNormVersusPeers(benchmark::State &state) {
    const uint64_t rows = 4096, hidden = 1024;
    cudaSetDevice(0);
    Stream stream(0);
    const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
    CudnnLayerNormDescriptor descriptor;
    descriptor.outerSize = rows;
    descriptor.normalizedFeatureCount = hidden;
    CudnnLayerNorm &norm = CudnnLayerNorm::instance();
    CudnnLayerNormExecutablePlan plan = norm.prepareForward(descriptor, stream);
    CudnnLayerNormForwardArgs args{Tensor(gpu, TensorDescriptor(DataType::FP32, {rows, hidden})),
                                   Tensor(gpu, TensorDescriptor(DataType::FP32, {hidden})),
                                   Tensor(gpu, TensorDescriptor(DataType::FP32, {hidden})),
                                   Tensor(gpu, TensorDescriptor(DataType::FP32, {rows, hidden})), std::nullopt, std::nullopt};
    args.x.fillRandom(-1.0, 1.0, stream);
    args.scale.fillRandom(0.5, 1.5, stream);
    args.bias.fillRandom(-0.5, 0.5, stream);
    stream.synchronize();
    std::optional<Tensor> workspace = Tensor(gpu, TensorDescriptor(DataType::UINT8, {std::max<uint64_t>(plan.executable.workspaceSize(), 1)}));

    using namespace dnnl;
    engine cpu(engine::kind::cpu, 0);
    dnnl::stream cpuStream(cpu);
    const memory::desc data({int64_t(rows), int64_t(hidden)}, memory::data_type::f32, memory::format_tag::nc);
    const memory::desc parameters({int64_t(hidden)}, memory::data_type::f32, memory::format_tag::a);
    layer_normalization_forward::desc description(prop_kind::forward_inference, data, 1e-5f,
                                                  normalization_flags::use_scale | normalization_flags::use_shift);
    layer_normalization_forward::primitive_desc primitive(description, cpu);
    // Every path normalises the same rows with the same parameters.
    std::vector<float> hostX(rows * hidden), hostY(rows * hidden), hostScale(hidden), hostShift(hidden);
    cudaMemcpy(hostX.data(), args.x.getMemPtr<void>(), 4 * hostX.size(), cudaMemcpyDeviceToHost);
    cudaMemcpy(hostScale.data(), args.scale.getMemPtr<void>(), 4 * hidden, cudaMemcpyDeviceToHost);
    cudaMemcpy(hostShift.data(), args.bias.getMemPtr<void>(), 4 * hidden, cudaMemcpyDeviceToHost);
    memory src(data, cpu, hostX.data()), dst(data, cpu, hostY.data()), scale(parameters, cpu, hostScale.data()),
        shift(parameters, cpu, hostShift.data());
    layer_normalization_forward layerNorm(primitive);

    double vexa = 0, onednn = 0, loop = 0;
    for (auto _ : state) {
        const auto best = bestSecondsInTurns({
            [&] {
                norm.forward(plan, args, workspace, stream);
                stream.synchronize();
            },
            [&] {
                layerNorm.execute(cpuStream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}, {DNNL_ARG_SCALE, scale}, {DNNL_ARG_SHIFT, shift}});
                cpuStream.wait();
            },
            [&] {
                for (uint64_t r = 0; r < rows; ++r) {
                    const float *in = &hostX[r * hidden];
                    float mean = 0, variance = 0;
                    for (uint64_t i = 0; i < hidden; ++i) mean += in[i];
                    mean /= hidden;
                    for (uint64_t i = 0; i < hidden; ++i) variance += (in[i] - mean) * (in[i] - mean);
                    const float inv = 1.0f / std::sqrt(variance / hidden + 1e-5f);
                    for (uint64_t i = 0; i < hidden; ++i) hostY[r * hidden + i] = (in[i] - mean) * inv * hostScale[i] + hostShift[i];
                }
            }});
        vexa = best[0];
        onednn = best[1];
        loop = best[2];
    }
    // The timed call must have produced the whole normalisation: its rows against the plain loop's.
    std::vector<float> vexaY(rows * hidden);
    cudaMemcpy(vexaY.data(), args.y.getMemPtr<void>(), 4 * vexaY.size(), cudaMemcpyDeviceToHost);
    double worst = 0;
    for (uint64_t i = 0; i < vexaY.size(); ++i) worst = std::max(worst, double(std::fabs(vexaY[i] - hostY[i])));
    state.counters["vexa_max_abs_difference_from_loop"] = worst;
    if (!(worst < 1e-3)) state.SkipWithError("the layer norm's output differs from the plain loop's");
    const double torch = VexaBench::torchSeconds("x=torch.rand(4096,1024);g=torch.rand(1024);b=torch.rand(1024)",
                                                 "torch.nn.functional.layer_norm(x,(1024,),g,b,1e-5)");
    state.counters["vexa_ms"] = vexa * 1e3;
    state.counters["onednn_ms"] = onednn * 1e3;
    state.counters["plain_loop_ms"] = loop * 1e3;
    state.counters["vexa_vs_onednn"] = onednn / vexa;
    state.counters["vexa_vs_plain_loop"] = loop / vexa;
    recordTorch(state, torch, vexa);
}

BENCHMARK(convolutionForwardVersusOneDnn)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(layerNormVersusPeers)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

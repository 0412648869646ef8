// The emulated cuDNN beside its peers in one run: a 3x3 convolution forward of a [32, 64, 56, 56]
// fp32 input with 64 filters (through an emulated frontend graph), the convolution of the small CNN
// (a [32, 1, 8, 8] input, 16 filters of 3x3, same padding) forward and in both gradients, and a layer
// norm of [4096, 1024] fp32 rows (through the library's layer-norm primitive), against oneDNN called
// directly (its own preferred layouts, reorders outside the timing, swept over thread counts),
// PyTorch on the CPU (Debian's python3-torch, timed in its own process right after) and, for the
// layer norm, a plain C++ loop. Each benchmark prints the times and the ratios vexa_vs_onednn and
// vexa_vs_torch (above 1: the emulation is faster; -1 when torch cannot be imported).
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/PeerTiming.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnLayerNorm.h"

#include <benchmark/benchmark.h>

#include <cudnn_frontend.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <VexaEmulation/TestHooks.h>

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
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

/// What the small CNN's convolution runs: forward, or the gradient of its input or of its filters.
enum class ConvolutionDirection { Forward, BackwardData, BackwardFilter };

/// A 3x3 same-padded fp32 convolution of [n, c, h, w] into k channels in one direction as an emulated
/// graph of one node, with its tensors on the device.
class EmulatedConvolution {
public:
    EmulatedConvolution(ConvolutionDirection direction, int64_t n, int64_t c, int64_t h, int64_t w, int64_t k, Stream &stream)
        : stream(stream) {
        const TensorPlacement gpu(TensorPlacement::MemDevices::GPU, 0);
        x = Tensor(gpu, TensorDescriptor(DataType::FP32, {uint64_t(n), uint64_t(c), uint64_t(h), uint64_t(w)}));
        filter = Tensor(gpu, TensorDescriptor(DataType::FP32, {uint64_t(k), uint64_t(c), 3, 3}));
        y = Tensor(gpu, TensorDescriptor(DataType::FP32, {uint64_t(n), uint64_t(k), uint64_t(h), uint64_t(w)}));
        x.fillRandom(-1.0, 1.0, stream);
        filter.fillRandom(-1.0, 1.0, stream);
        y.fillRandom(-1.0, 1.0, stream);
        stream.synchronize();
        graph.set_io_data_type(fe::DataType_t::FLOAT).set_compute_data_type(fe::DataType_t::FLOAT);
        auto tensor = [&](const char *name, std::vector<int64_t> dims, int64_t uid) {
            return graph.tensor(fe::graph::Tensor_attributes().set_name(name).set_dim(std::move(dims)).set_uid(uid));
        };
        const std::vector<int64_t> xDims{n, c, h, w}, wDims{k, c, 3, 3}, yDims{n, k, h, w};
        fe::graph::TensorPointer result;
        if (direction == ConvolutionDirection::Forward) {
            result = graph.conv_fprop(tensor("x", xDims, 1), tensor("w", wDims, 2), fe::graph::Conv_fprop_attributes().set_padding({1, 1}));
            result->set_dim(yDims);
            pack = {{1, x.getMemPtr<void>()}, {2, filter.getMemPtr<void>()}, {3, y.getMemPtr<void>()}};
        } else if (direction == ConvolutionDirection::BackwardData) {
            result = graph.conv_dgrad(tensor("dy", yDims, 1), tensor("w", wDims, 2), fe::graph::Conv_dgrad_attributes().set_padding({1, 1}));
            result->set_dim(xDims);
            pack = {{1, y.getMemPtr<void>()}, {2, filter.getMemPtr<void>()}, {3, x.getMemPtr<void>()}};
        } else {
            result = graph.conv_wgrad(tensor("dy", yDims, 1), tensor("x", xDims, 2), fe::graph::Conv_wgrad_attributes().set_padding({1, 1}));
            result->set_dim(wDims);
            pack = {{1, y.getMemPtr<void>()}, {2, x.getMemPtr<void>()}, {3, filter.getMemPtr<void>()}};
        }
        result->set_output(true).set_uid(3);
        handle = stream.getCudnnHandle();
        graph.validate();
        graph.build_operation_graph(handle);
        graph.create_execution_plans({fe::HeurMode_t::A});
        graph.check_support(handle);
        graph.create_execution_plan(0, {});  // engine 0 needs no workspace
        graph.build_plan_at_index(handle, graph.get_execution_plan_count() - 1);
    }

    /// One execution, waited for.
    void run() {
        graph.execute(handle, pack, nullptr);
        stream.synchronize();
    }

private:
    Stream &stream;
    Tensor x, filter, y;
    fe::graph::Graph graph;
    cudnnHandle_t handle = nullptr;
    std::unordered_map<int64_t, void *> pack;
};

/// oneDNN's own primitive for the same convolution, in the layouts it prefers; every argument is
/// reordered into them once, outside the timing.
class OneDnnConvolution {
public:
    OneDnnConvolution(ConvolutionDirection direction, int64_t n, int64_t c, int64_t h, int64_t w, int64_t k) {
        using namespace dnnl;
        using tag = memory::format_tag;
        const memory::dims strides{1, 1}, padding{1, 1};
        const memory::desc src({n, c, h, w}, memory::data_type::f32, tag::any), weights({k, c, 3, 3}, memory::data_type::f32, tag::any),
            dst({n, k, h, w}, memory::data_type::f32, tag::any);
        convolution_forward::primitive_desc forward(
            convolution_forward::desc(direction == ConvolutionDirection::Forward ? prop_kind::forward_inference : prop_kind::forward_training,
                                      algorithm::convolution_direct, src, weights, dst, strides, padding, padding),
            cpu);
        memory::desc srcDesc = forward.src_desc(), weightsDesc = forward.weights_desc(), dstDesc = forward.dst_desc();
        if (direction == ConvolutionDirection::Forward) {
            primitive = convolution_forward(forward);
        } else if (direction == ConvolutionDirection::BackwardData) {
            convolution_backward_data::primitive_desc data(
                convolution_backward_data::desc(algorithm::convolution_direct, src, weights, dst, strides, padding, padding), cpu, forward);
            srcDesc = data.diff_src_desc(), weightsDesc = data.weights_desc(), dstDesc = data.diff_dst_desc();
            primitive = convolution_backward_data(data);
        } else {
            convolution_backward_weights::primitive_desc filters(
                convolution_backward_weights::desc(algorithm::convolution_direct, src, weights, dst, strides, padding, padding), cpu,
                forward);
            srcDesc = filters.src_desc(), weightsDesc = filters.diff_weights_desc(), dstDesc = filters.diff_dst_desc();
            primitive = convolution_backward_weights(filters);
        }
        srcMemory = filled(srcDesc, {n, c, h, w}, tag::nchw, 0.5f);
        weightsMemory = filled(weightsDesc, {k, c, 3, 3}, tag::oihw, 0.01f);
        dstMemory = filled(dstDesc, {n, k, h, w}, tag::nchw, 0.25f);
        const int srcArgument = direction == ConvolutionDirection::BackwardData ? DNNL_ARG_DIFF_SRC : DNNL_ARG_SRC;
        const int weightsArgument = direction == ConvolutionDirection::BackwardFilter ? DNNL_ARG_DIFF_WEIGHTS : DNNL_ARG_WEIGHTS;
        const int dstArgument = direction == ConvolutionDirection::Forward ? DNNL_ARG_DST : DNNL_ARG_DIFF_DST;
        arguments = {{srcArgument, srcMemory}, {weightsArgument, weightsMemory}, {dstArgument, dstMemory}};
    }

    /// One execution, waited for.
    void run() {
        primitive.execute(cpuStream, arguments);
        cpuStream.wait();
    }

private:
    /// Memory of `desc` holding `value` everywhere, reordered from the plain layout `plain`.
    dnnl::memory filled(const dnnl::memory::desc &desc, const dnnl::memory::dims &dims, dnnl::memory::format_tag plain, float value) {
        int64_t count = 1;
        for (int64_t d : dims) count *= d;
        std::vector<float> host(size_t(count), value);
        dnnl::memory plainMemory({dims, dnnl::memory::data_type::f32, plain}, cpu, host.data()), result(desc, cpu);
        dnnl::reorder(plainMemory, result).execute(cpuStream, plainMemory, result);
        cpuStream.wait();
        return result;
    }

    dnnl::engine cpu{dnnl::engine::kind::cpu, 0};
    dnnl::stream cpuStream{cpu};
    dnnl::memory srcMemory, weightsMemory, dstMemory;
    dnnl::primitive primitive;
    std::unordered_map<int, dnnl::memory> arguments;
};

/// oneDNN's primitive built once per swept thread count and run by the one built for the count the
/// sweep sets: a primitive divides its work among the threads it was created for, whatever the count
/// when it runs (one built on every core took 5 ms on a busy machine for a 16 us convolution).
class OneDnnConvolutionSweep {
public:
    OneDnnConvolutionSweep(ConvolutionDirection direction, int64_t n, int64_t c, int64_t h, int64_t w, int64_t k) {
        const int previous = openMp.get();
        for (int threads : VexaBench::peerThreadCounts()) {
            openMp.set(threads);
            byThreads.emplace(threads, std::make_unique<OneDnnConvolution>(direction, n, c, h, w, k));
        }
        openMp.set(previous);
    }

    /// The peer to time in turns, swept over the thread counts.
    VexaBench::OpenMpPeer peer() {
        return {"oneDNN's convolution", [this] { byThreads.at(openMp.get())->run(); }};
    }

private:
    VexaBench::ThreadCountSetting openMp{"omp_get_max_threads", "omp_set_num_threads"};
    std::map<int, std::unique_ptr<OneDnnConvolution>> byThreads;
};

void convolutionForwardVersusOneDnn(benchmark::State &state) {
    const int64_t n = 32, c = 64, h = 56, w = 56, k = 64;
    cudaSetDevice(0);
    Stream stream(0);
    EmulatedConvolution vexa(ConvolutionDirection::Forward, n, c, h, w, k, stream);
    OneDnnConvolutionSweep onednn(ConvolutionDirection::Forward, n, c, h, w, k);
    double vexaSeconds = 0, onednnSeconds = 0;
    for (auto _ : state) {
        const auto best = bestSecondsInTurns({[&] { vexa.run(); }, onednn.peer()});
        vexaSeconds = best[0];
        onednnSeconds = best[1];
    }
    const double torch = VexaBench::torchSeconds("x=torch.rand(32,64,56,56);w=torch.rand(64,64,3,3)",
                                                 "torch.nn.functional.conv2d(x,w,padding=1)");
    const double flop = 2.0 * n * k * h * w * c * 9;
    state.counters["vexa_ms"] = vexaSeconds * 1e3;
    state.counters["onednn_ms"] = onednnSeconds * 1e3;
    state.counters["vexa_gflops"] = flop / vexaSeconds / 1e9;
    state.counters["onednn_gflops"] = flop / onednnSeconds / 1e9;
    state.counters["vexa_vs_onednn"] = onednnSeconds / vexaSeconds;
    recordTorch(state, torch, vexaSeconds);
}

/// The small CNN's convolution (a batch of 32 8x8 single-channel images into 16 channels) in the
/// direction state.range(0) names, against oneDNN's primitive and PyTorch's.
void smallCnnConvolutionVersusPeers(benchmark::State &state) {
    const auto direction = ConvolutionDirection(state.range(0));
    const int64_t n = 32, c = 1, h = 8, w = 8, k = 16;
    cudaSetDevice(0);
    Stream stream(0);
    EmulatedConvolution vexa(direction, n, c, h, w, k, stream);
    OneDnnConvolutionSweep onednn(direction, n, c, h, w, k);
    double vexaSeconds = 0, libraryProductsSeconds = 0, onednnSeconds = 0;
    for (auto _ : state) {
        // Beside the emulation as it runs, the same graph with every product sent to oneDNN's sgemm (the
        // path its own chains of multiply-adds reproduce bit for bit).
        const auto best = bestSecondsInTurns({[&] { vexa.run(); },
                                              [&] {
                                                  VexaEmulation::setFrontendChainedProducts(false);
                                                  vexa.run();
                                                  VexaEmulation::setFrontendChainedProducts(true);
                                              },
                                              onednn.peer()});
        vexaSeconds = best[0];
        libraryProductsSeconds = best[1];
        onednnSeconds = best[2];
    }
    // PyTorch's own kernels for each direction: the forward, and the backward autograd calls for
    // one gradient alone.
    const char *expressions[] = {"torch.nn.functional.conv2d(x,w,padding=1)",
                                 "torch.ops.aten.convolution_backward(dy,x,w,None,[1,1],[1,1],[1,1],False,[0,0],1,[True,False,False])",
                                 "torch.ops.aten.convolution_backward(dy,x,w,None,[1,1],[1,1],[1,1],False,[0,0],1,[False,True,False])"};
    const double torch = VexaBench::torchSeconds("x=torch.rand(32,1,8,8);w=torch.rand(16,1,3,3);dy=torch.rand(32,16,8,8)",
                                                 expressions[state.range(0)]);
    state.counters["vexa_us"] = vexaSeconds * 1e6;
    state.counters["vexa_library_products_us"] = libraryProductsSeconds * 1e6;
    state.counters["onednn_us"] = onednnSeconds * 1e6;
    state.counters["torch_us"] = torch > 0 ? torch * 1e6 : -1;
    state.counters["vexa_vs_onednn"] = onednnSeconds / vexaSeconds;
    state.counters["vexa_vs_torch"] = torch > 0 ? torch / vexaSeconds : -1;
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
BENCHMARK(smallCnnConvolutionVersusPeers)
    ->ArgName("forward0_data1_filter2")
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(layerNormVersusPeers)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

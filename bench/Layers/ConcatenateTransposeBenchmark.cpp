// The Concatenate and Transpose layers stamped on the GPU (the emulated one here) beside their peers
// in one run: one [4096, 4096] fp32 example twice concatenated on axis 1 into [4096, 8192] (peers:
// memcpy of the output's bytes, a plain C++ row loop and torch.cat), and one [4096, 4096] fp32
// example transposed (peers: memcpy of its bytes, a plain C++ loop and torch's
// transpose().contiguous()). The layer figures are the stamped layer's own forward on inputs already
// on the GPU, its output staying there. Each ratio is the peer's time over the layer's: above 1 the
// layer is faster; "gbps" counts the bytes read and written.
#include "DeepLearning/Api/Layers/Utility/Concatenate.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/Transpose.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using VexaImplementation::DataType;

// A helper class wraps one layer in a small network, stamps it, sends a single batch to fill its
// inputs and keeps a pointer to the physical layer. The benchmarks then call forward repeatedly,
// which reruns just that layer on the staged inputs and waits for it. The host peers work on
// separate vectors of the same size, and all times reach the counters through one reporting
// function. Construction has to finish before any forward call, because staging is what gives the
// layer its inputs.
constexpr uint64_t kEdge = 4096;

// Fills the tensor with the repeating ramp 0 to 1012, whole numbers that fp32 holds exactly;
// element 1013 starts again at 0.
VexaImplementation::Tensor hostTensor(std::vector<uint64_t> dims) {
    VexaImplementation::Tensor tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(DataType::FP32, dims));
    float *values = tensor.getMemPtr<float>();
    for (uint64_t i = 0; i < tensor.getTotalNumElements(); ++i)
        values[i] = static_cast<float>(i % 1013);
    return tensor;
}

/// The fp32 network inputs `names` of per-example `dims`, the layer `addLayer` builds on them and
/// one output kept on GPU 0, stamped for inference; the inputs are staged once, and forward() runs
/// only the stamped layer on them.
class StampedLayer {
   public:
    // The steps depend on each other: the layer is added between input and output, the network is
    // connected, then stamped, and only the stamp can give the physical layer and accept the
    // batch. addLayer receives the inputs in the order of names and returns the tensor that
    // becomes the output.
    StampedLayer(const std::vector<std::string> &names, const std::vector<uint64_t> &dims, uint32_t batch,
                 const std::function<Vexa::Tensor(Vexa::Network &, const std::vector<Vexa::Tensor> &)> &addLayer) {
        std::vector<Vexa::Tensor> inputs;
        for (const std::string &name : names)
            inputs.push_back(Vexa::NetworkInput::Builder().network(network).name(name).dimensions(dims).dataType(DataType::FP32)
                                 .build().getFeatureOutput().value());
        const Vexa::Tensor output = addLayer(network, inputs);
        Vexa::NetworkOutput::Builder().network(network).name("y").inputTensor(output).dataType(DataType::FP32).build();
        network.connect(true);
        std::vector<VexaImplementation::Event> events;
        auto pool = std::make_shared<VexaImplementation::GradientUpdateStreamPool>(0);
        network.stampNetwork(0, events, batch, stamps, pool, true, true);
        // Stamping must be finished before the slots are set up and the batch is sent.
        for (auto &event : events)
            event.synchronize();
        VexaImplementation::StampedNetwork &stamp = stamps.at(0);
        // A single batch is ever sent, so one slot each way is enough.
        stamp.preallocateInputSlots(1);
        stamp.preallocateOutputSlots(1);
        // The API tensor is the key that leads from the public graph to the physical layer behind
        // it. An unknown key throws here instead of leaving a null layer for forward.
        layer = stamp.apiTensorToPhysicalDrivingLayerShared.at(output);

        // The batch size goes in front of the per-example shape: {4096, 4096} with batch 1 becomes
        // {1, 4096, 4096}.
        std::vector<uint64_t> batchDims = dims;
        batchDims.insert(batchDims.begin(), batch);
        std::map<std::string, VexaImplementation::Tensor> batchInputs, outputs;
        for (const std::string &name : names)
            batchInputs.emplace(name, hostTensor(batchDims));
        std::map<std::string, VexaImplementation::Event> ready;
        // Waits for the transfer, so the inputs are in place before the first timed forward.
        stamp.sendBatch(batchInputs, outputs, ready, true, nullptr, true).synchronize();
    }
    // Pending work is waited for before each stamp is cleared, so that nothing is still using what
    // clear releases.
    ~StampedLayer() {
        for (auto &stamp : stamps) {
            for (auto &event : stamp.getSynchronizeEvents())
                event.synchronize();
            stamp.clear();
        }
    }
    // A layer that joins several inputs gets one forward call per connected input, two for the
    // concatenation, while any other layer gets one call with its single stored input. The cast
    // yields null for the second kind, which selects the branch.
    void forward() {
        auto *joining = dynamic_cast<VexaImplementation::MultiConnectionLayer *>(layer.get());
        if (joining != nullptr) {
            for (const std::optional<VexaImplementation::Tensor> &input : joining->getFeatureInputs())
                if (input.has_value())
                    layer->forward(input, true, 0);
        } else {
            layer->forward(layer->getFeatureInput(), true, 0);
        }
        // Without this wait the timing could stop while the layer's work was still running.
        for (auto &event : stamps.at(0).getSynchronizeEvents())
            event.synchronize();
    }

   private:
    // Members are destroyed in reverse order, so the layer pointer goes first, then the stamps,
    // then the network they came from.
    Vexa::Network network{"bench"};
    std::vector<VexaImplementation::StampedNetwork> stamps;
    std::shared_ptr<VexaImplementation::Layer> layer;
};

// Times are in seconds and bytesMoved counts reads plus writes. Peers at zero or less are skipped,
// leaving out both of their counters.
void report(benchmark::State &state, double layer, double bytesMoved, const std::map<std::string, double> &peers) {
    state.counters["layer_ms"] = layer * 1e3;
    state.counters["layer_gbps"] = bytesMoved / layer / 1e9;
    for (const auto &[name, seconds] : peers) {
        if (seconds <= 0)
            continue;
        state.counters[name + "_ms"] = seconds * 1e3;
        state.counters[name + "_over_layer"] = seconds / layer;
    }
}

void concatenateLayerVersusPeers(benchmark::State &state) {
    StampedLayer concatenate({"a", "b"}, {kEdge, kEdge}, 1, [](Vexa::Network &network, const std::vector<Vexa::Tensor> &in) {
        return Vexa::Concatenate::Builder().network(network).featureInput(in[0]).featureInput(in[1]).concatenationAxis(1).build()
            .getFeatureOutput().value();
    });
    const size_t half = kEdge * kEdge;
    // Filling the vectors here touches their memory, so first-use page costs fall outside the
    // timed peers.
    std::vector<float> a(half, 1.0f), b(half, 2.0f), out(2 * half);
    double layer = 0, copy = 0, loop = 0;
    for (auto _ : state) {
        const std::vector<double> best = VexaBench::bestSecondsInTurns(
            {[&] { concatenate.forward(); },
             [&] {
                 // Places all of a before all of b, so the bytes match the concatenation but the
                 // row layout does not; it serves as a copy-speed reference.
                 std::memcpy(out.data(), a.data(), half * sizeof(float));
                 std::memcpy(out.data() + half, b.data(), half * sizeof(float));
                 benchmark::DoNotOptimize(out.data());
             },
             [&] {
                 for (uint64_t row = 0; row < kEdge; ++row)
                     for (uint64_t column = 0; column < kEdge; ++column) {
                         // An output row is 8192 wide, with a in the left half and b in the right.
                         // Row 1, column 0 puts a's value at 8192 and b's at 12288.
                         out[row * 2 * kEdge + column] = a[row * kEdge + column];
                         out[row * 2 * kEdge + kEdge + column] = b[row * kEdge + column];
                     }
                 benchmark::DoNotOptimize(out.data());
             }});
        layer = best[0];
        copy = best[1];
        loop = best[2];
    }
    // Two inputs of 4096 * 4096 floats, each read once and written once, make 268435456 bytes; at
    // 10 ms that is about 26.8 GB/s.
    report(state, layer, 2.0 * 2 * half * sizeof(float),
           {{"memcpy", copy},
            {"loop", loop},
            {"torch", VexaBench::torchSeconds("a=torch.rand(4096,4096);b=torch.rand(4096,4096)", "torch.cat((a,b),1)")}});
}
BENCHMARK(concatenateLayerVersusPeers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Follows the concatenation benchmark with a single input, so forward takes its one-call branch.
void transposeLayerVersusPeers(benchmark::State &state) {
    StampedLayer transpose({"x"}, {kEdge, kEdge}, 1, [](Vexa::Network &network, const std::vector<Vexa::Tensor> &in) {
        return Vexa::Transpose::Builder().network(network).featureInput(in[0]).build().getFeatureOutput().value();
    });
    const size_t elements = kEdge * kEdge;
    std::vector<float> in(elements, 1.0f), out(elements);
    double layer = 0, copy = 0, loop = 0;
    for (auto _ : state) {
        const std::vector<double> best = VexaBench::bestSecondsInTurns(
            {[&] { transpose.forward(); },
             [&] {
                 std::memcpy(out.data(), in.data(), elements * sizeof(float));
                 benchmark::DoNotOptimize(out.data());
             },
             [&] {
                 // Reads run along a row while each write jumps 4096 floats, or 16 KiB, so this
                 // loop pays for poor cache use that the memcpy peer does not. Row 2, column 3
                 // moves from index 8195 to 12290.
                 for (uint64_t row = 0; row < kEdge; ++row)
                     for (uint64_t column = 0; column < kEdge; ++column)
                         out[column * kEdge + row] = in[row * kEdge + column];
                 benchmark::DoNotOptimize(out.data());
             }});
        layer = best[0];
        copy = best[1];
        loop = best[2];
    }
    // One array read and one written: 2 * 16777216 * 4 = 134217728 bytes.
    report(state, layer, 2.0 * elements * sizeof(float),
           {{"memcpy", copy},
            {"loop", loop},
            {"torch", VexaBench::torchSeconds("x=torch.rand(4096,4096)", "x.transpose(0,1).contiguous()")}});
}
BENCHMARK(transposeLayerVersusPeers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

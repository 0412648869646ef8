// The embedding layer's training step and the ragged-to-padded-dense layer on the stream's GPU (the
// emulated one in emulated builds), beside their peers in one run. Embedding: a lookup of 65536
// uint32 indices into a [100000, 256] fp32 table, then the captured sparse SGD update, against
// torch.nn.Embedding(sparse=True) with torch.optim.SGD on the CPU (its fastest thread count). Ragged to padded
// dense: 4096 rows of 0-256 values of 64 fp32 channels, against a plain OpenMP loop over host memory.
// Each ratio is the peer's time over the library's: above 1 the library is faster.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/Embedding.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Sgd.h"
#include "DeepLearning/Implementation/Layers/Utility/RaggedToPaddedDense.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime_api.h>

#include <omp.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using namespace VexaImplementation;

// Layers are driven directly here, without a network: source layers supply preset tensors, a sink
// closes the chain, and the layer under test sits between them. Connections are made first, then
// everything is compiled and initialized, and only then does a timed step call forward on the
// sources, from which the run passes along the connections. Each step ends with a device-wide
// wait, so work on any stream is included. The best time is handed to the framework as the
// iteration's time and also written to counters beside the peer's.
const TensorPlacement kGpu(TensorPlacement::MemDevices::GPU, 0);

/// A graph head that hands out a preset tensor on its own stream.
class SourceLayer : public Layer {
   public:
    // The parameter shares the member's name, so the initializer list moves it into the member; in
    // the constructor body, output would mean the emptied parameter. The stream assigned is the
    // inherited one.
    SourceLayer(Tensor output, Stream headStream) : output(std::move(output)) { stream = headStream; }
    // Returns the preset tensor as the layer's output, so the next layer reads data that is
    // already there.
    std::optional<Tensor> createFeatureOutputTensor() override { return output; }
    std::string getType() override { return "BenchSource"; }

   protected:
    // Nothing to compute, as the output is filled before the run; this also keeps the source's
    // share of the timing small.
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}

   private:
    Tensor output;
};

/// A graph end that asks for a gradient and computes nothing.
class SinkLayer : public Layer {
   public:
    std::string getType() override { return "BenchSink"; }

   protected:
    // Left empty so that a timed step measures the layer before it and not the end of the chain.
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override {}
};

// Two separate passes, so every layer is compiled before any is initialized. Callers connect the
// layers beforehand and list them from source to sink.
void startAll(std::initializer_list<Layer *> layers) {
    for (Layer *layer : layers)
        layer->compile();
    for (Layer *layer : layers)
        layer->initialize();
}

// A peer time of zero or less gives a ratio of -1 instead of a misleading number, though its time
// is still written. A peer at 0.020 and a library time of 0.005 give 4.
void report(benchmark::State &state, double vexa, double peer, const char *peerName) {
    state.counters["vexa_ms"] = vexa * 1e3;
    state.counters[std::string(peerName) + "_ms"] = peer * 1e3;
    state.counters[std::string("vexa_vs_") + peerName] = peer > 0 ? peer / vexa : -1;
}

void embeddingTrainingStepVersusTorch(benchmark::State &state) {
    constexpr uint64_t tokens = 65536, vocabulary = 100000, dim = 256;
    // The fixed seed repeats the same indices on every run. Drawing 65536 times from 100000 rows
    // leaves roughly 48000 distinct ones, so the sparse update has to handle repeated rows.
    std::mt19937 generator(5);
    std::vector<uint32_t> hostIndices(tokens);
    for (uint32_t &index : hostIndices)
        index = generator() % vocabulary;
    Stream stream(0);
    Tensor indices(kGpu, TensorDescriptor(DataType::UINT32, {tokens}));
    // The size is in bytes, 4 for each uint32; the default kind lets CUDA work out the direction
    // from the pointers.
    cudaMemcpy(indices.getMemPtr<void>(), hostIndices.data(), tokens * 4, cudaMemcpyDefault);

    auto weights = std::make_shared<PhysicalParameter>("weights", true, std::vector<uint64_t>{vocabulary, dim},
                                                       DataType::FP32);
    // The 0.1 must stay equal to lr in the PyTorch script below for the two updates to match.
    weights->setOptimizer(std::make_shared<Sgd>(1, 0.1f, 0.0f, 0.0f, false, 0));
    SourceLayer source(indices, stream);
    SinkLayer sink;
    Embedding embedding(kGpu, {weights}, vocabulary, dim, DataType::FP32, std::nullopt, true, false, 1);
    source.connectToNextLayer(&embedding);
    embedding.connectToNextLayer(&sink);
    startAll({&source, &embedding, &sink});
    // Read only after startAll, and dereferenced without a check, so the sink must have made the
    // embedding set up this gradient.
    Tensor gradient = *embedding.getErrorInputs()[0];
    gradient.fillRandom(-1.0, 1.0, stream);
    stream.synchronize();

    // There is no separate optimizer call, so the weight update belongs to the backward call and
    // is timed with it. Forward has to come first, as it performs the lookup that backward
    // updates.
    const auto vexa = [&] {
        source.forward(std::nullopt, false, 0);
        embedding.backward(gradient, 0);
        cudaDeviceSynchronize();
    };
    double best = 0;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({vexa})[0];
        // Reports the best single step instead of the duration of the whole loop body.
        state.SetIterationTime(best);
    }
    report(state, best,
           VexaBench::torchSeconds("e=torch.nn.Embedding(100000,256,sparse=True)\n"
                                   "o=torch.optim.SGD(e.parameters(),lr=0.1)\n"
                                   "i=torch.randint(0,100000,(65536,))\ng=torch.randn(65536,256)",
                                   "o.zero_grad();e(i).backward(g);o.step()"),
           "torch");
}

void raggedToPaddedDenseVersusOpenMp(benchmark::State &state) {
    constexpr uint64_t rows = 4096, maxLength = 256, channels = 64;
    std::mt19937 generator(7);
    std::vector<uint64_t> offsets{0};
    // Offsets are running totals starting at 0, one more than there are rows: lengths 3, 0 and 5
    // give 0, 3, 3, 8. The + 1 lets a row reach the full 256, and a length of 0 is allowed.
    for (uint64_t row = 0; row < rows; ++row)
        offsets.push_back(offsets.back() + generator() % (maxLength + 1));
    // Room for every row at full length, 4096 * 256 = 1048576, so any draw of lengths fits; the
    // values past the last offset belong to no row.
    const uint64_t capacity = rows * maxLength;
    const RaggedTensorDescriptor descriptor(TensorDescriptor(DataType::FP32, {capacity, channels}),
                                            RowPartitionDescriptor(rows, capacity, maxLength, DataType::UINT64));
    Stream stream(0);
    Tensor values(kGpu, descriptor.getValuesDescriptor());
    values.fillRandom(-1.0, 1.0, stream);
    Tensor deviceOffsets(kGpu, descriptor.getRowPartition().getOffsetsDescriptor());
    cudaMemcpy(deviceOffsets.getMemPtr<void>(), offsets.data(), offsets.size() * 8, cudaMemcpyDefault);
    // The host copy must hold the same offsets as the device tensor filled just above.
    RowPartitionRuntime(deviceOffsets, descriptor.getRowPartition()).setHostOffsets(offsets);
    stream.synchronize();

    SourceLayer valuesSource(values, stream), offsetsSource(deviceOffsets, stream);
    SinkLayer sink;
    // Set before startAll, since this benchmark runs no backward pass.
    sink.setConstructForInferenceOnly(true);
    RaggedToPaddedDense layer(descriptor, TensorDescriptor(DataType::FP32, {rows, maxLength, channels}), 0.0);
    // The last argument picks the input of the layer: 0 for the values, 1 for the offsets.
    valuesSource.connectToNextLayer(&layer, 0, 0);
    offsetsSource.connectToNextLayer(&layer, 0, 1);
    layer.connectToNextLayer(&sink);
    startAll({&valuesSource, &offsetsSource, &layer, &sink});

    std::vector<float> hostValues(capacity * channels, 0.5f), hostDense(rows * maxLength * channels);
    // The layer takes two inputs, so both sources must run in every step; the offsets go first and
    // the values second.
    const auto vexa = [&] {
        offsetsSource.forward(std::nullopt, false, 0);
        valuesSource.forward(std::nullopt, false, 0);
        cudaDeviceSynchronize();
    };
    const auto openmp = [&] {
#pragma omp parallel for schedule(static)
        for (uint64_t row = 0; row < rows; ++row) {
            // A row of length 3 copies 3 * 64 = 192 floats and zeroes the other 253 * 64 = 16192.
            // An empty row copies nothing and is zeroed whole. Each row writes its own block of
            // hostDense, so the threads need no locking.
            const uint64_t length = offsets[row + 1] - offsets[row];
            float *dense = hostDense.data() + row * maxLength * channels;
            std::copy_n(hostValues.data() + offsets[row] * channels, length * channels, dense);
            std::fill(dense + length * channels, dense + maxLength * channels, 0.0f);
        }
        benchmark::DoNotOptimize(hostDense.data());
    };
    std::vector<double> best;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({vexa, VexaBench::OpenMpPeer{"the OpenMP ragged-to-padded loop", openmp}});
        state.SetIterationTime(best[0]);
    }
    // best is filled inside the loop, so these reads rely on at least one iteration, which the
    // registration below fixes.
    report(state, best[0], best[1], "openmp");
}

}  // namespace

// Manual time makes the framework report the value passed to SetIterationTime, so the repeated
// runs inside the one iteration do not inflate it.
BENCHMARK(embeddingTrainingStepVersusTorch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(raggedToPaddedDenseVersusOpenMp)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

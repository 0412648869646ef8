// Ragged to padded dense and back, the two interface layers stamped and run on the stream's GPU (the
// emulated one in emulated builds): 4096 rows of lengths uniform in [0, 256], 64 fp32 features,
// beside PyTorch on the CPU (pad_sequence of the split rows, then the mask gather back to packed
// values; Debian's python3-torch under /usr/bin/python3, its fastest thread count; -1 without torch). The
// ratio is PyTorch's time over the project's: above 1 the project is faster.
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/PaddedDenseToRagged.h"
#include "DeepLearning/Api/Layers/Utility/RaggedToPaddedDense.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "Support/PeerTiming.h"

#include <benchmark/benchmark.h>

#include <cuda_runtime_api.h>

#include <random>
#include <string>
#include <vector>

namespace {

using VexaImplementation::DataType;

// Lengths of at most 256 over 4096 rows bound the packed row count by 1,048,576, which fits the
// 32-bit offsets. The peer's script takes the row count and the length range from these constants
// but spells 64 and the mask width 256 out, so keep those in step.
constexpr uint64_t kRows = 4096, kMaxLength = 256, kFeatures = 64;
// std::mt19937 gives the same sequence on every platform, so the row lengths drawn here, and with
// them the tensor sizes, repeat from run to run.
constexpr uint32_t kSeed = 17;

/// A chain head that hands one fixed device tensor to the next layer.
class Source : public VexaImplementation::Layer {
   public:
    explicit Source(VexaImplementation::Tensor tensor) : tensor(tensor) { stream = VexaImplementation::Stream(0); }
    std::string getType() override { return "Source"; }
    // Hands out the tensor given to the constructor instead of creating one, so the next layer
    // receives data that was filled beforehand.
    std::optional<VexaImplementation::Tensor> createFeatureOutputTensor() override { return tensor; }
    // A head has nothing before it, which is why the benchmark calls its forward with no tensor.
    bool hasFeatureInput() override { return false; }

   protected:
    void infer(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor>,
               VexaImplementation::Stream) override {}
    void backProp(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor>,
                  std::optional<VexaImplementation::Tensor>, VexaImplementation::Stream) override {}

   private:
    VexaImplementation::Tensor tensor;
};

// Ends the chain, giving the last measured layer a consumer that computes nothing.
class Sink : public VexaImplementation::Layer {
   public:
    std::string getType() override { return "Sink"; }

   protected:
    void infer(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor>,
               VexaImplementation::Stream) override {}
    void backProp(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor>,
                  std::optional<VexaImplementation::Tensor>, VexaImplementation::Stream) override {}
};

// The given dimensions are the whole shape. This matters for packed values, whose first dimension
// counts elements of all rows together, and for offsets, which have one entry more than there are
// rows; neither is a batch size.
Vexa::Tensor batchIncludedInput(Vexa::Network &network, const std::string &name, std::vector<uint64_t> dimensions,
                                DataType type) {
    return Vexa::NetworkInput::Builder()
        .network(network)
        .name(name)
        .dimensions(dimensions)
        .dataType(type)
        .dimensionsIncludeBatch(true)
        .build()
        .getFeatureOutput()
        .value();
}

void raggedPaddedRoundTripVersusTorch(benchmark::State &state) {
    std::mt19937 random(kSeed);
    // Running sums of the row lengths: row r occupies the packed positions from offsets[r] up to,
    // but not including, offsets[r + 1]. Lengths 3, 0 and 5 give 0, 3, 3, 8, so an empty row
    // repeats its offset.
    std::vector<uint64_t> offsets = {0};
    for (uint64_t row = 0; row < kRows; ++row)
        offsets.push_back(offsets.back() + random() % (kMaxLength + 1));
    // The last offset is the total length, so the packed tensor has no unused tail. With a mean
    // length of 128 it is about 524,288 entries.
    const uint64_t capacity = offsets.back();

    Vexa::Network network("round_trip");
    const Vexa::Tensor values = batchIncludedInput(network, "values", {capacity, kFeatures}, DataType::FP32);
    const Vexa::Tensor offsetsTensor = batchIncludedInput(network, "offsets", {kRows + 1}, DataType::UINT32);
    const Vexa::RaggedTensor ragged(values, offsetsTensor, kMaxLength);
    const Vexa::RaggedToPaddedDense padded = Vexa::RaggedToPaddedDense::Builder().network(network).featureInput(ragged).build();
    // The padded tensor alone cannot tell padding from real zeros, so the original ragged tensor
    // is passed again to supply the row lengths.
    const Vexa::PaddedDenseToRagged back = Vexa::PaddedDenseToRagged::Builder()
                                               .network(network)
                                               .featureInput(padded.getFeatureOutput().value())
                                               .partitionInput(ragged)
                                               .build();

    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    VexaImplementation::Stream stream(0);
    VexaImplementation::Tensor deviceValues(gpu, VexaImplementation::TensorDescriptor(DataType::FP32, {capacity, kFeatures}));
    deviceValues.fill(0.5, stream);
    // The offsets are written through a plain pointer, which needs host memory, and are then
    // copied to the device.
    VexaImplementation::Tensor hostOffsets(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                           VexaImplementation::TensorDescriptor(DataType::UINT32, {kRows + 1}));
    // Runs to kRows inclusive, because the last entry, the total, closes the final row.
    for (uint64_t i = 0; i <= kRows; ++i)
        hostOffsets.getMemPtr<uint32_t>()[i] = static_cast<uint32_t>(offsets[i]);
    VexaImplementation::Tensor deviceOffsets(gpu, hostOffsets.getDescriptor());
    deviceOffsets.copyFromAsync(hostOffsets, stream);
    // The copy is asynchronous and reads hostOffsets, so it must finish, along with the fill,
    // before the tensors are used.
    stream.synchronize();
    // Supplies the host values of the offsets that the device tensor holds; the two must agree.
    VexaImplementation::RowPartitionRuntime(deviceOffsets, ragged.getDescriptor().getRowPartition()).setHostOffsets(offsets);

    const auto toPadded = padded.stamp(gpu, nullptr, nullptr, values, true);
    const auto toRagged = back.stamp(gpu, nullptr, nullptr, padded.getFeatureOutput().value(), true);
    // Both layers need the offsets, so two sources carry the same tensor, one for each consumer.
    Source valuesSource(deviceValues), offsetsSource(deviceOffsets), offsetsAgain(deviceOffsets);
    Sink sink;
    // The last argument selects the input of the receiving layer: 0 for the features and 1 for the
    // offsets.
    valuesSource.connectToNextLayer(toPadded.get(), 0, 0);
    offsetsSource.connectToNextLayer(toPadded.get(), 0, 1);
    toPadded->connectToNextLayer(toRagged.get(), 0, 0);
    offsetsAgain.connectToNextLayer(toRagged.get(), 0, 1);
    toRagged->connectToNextLayer(&sink);
    // Compiling and initializing starts only after every connection above has been made.
    for (VexaImplementation::Layer *layer : std::vector<VexaImplementation::Layer *>{
             &valuesSource, &offsetsSource, &offsetsAgain, toPadded.get(), toRagged.get(), &sink}) {
        layer->compile();
        layer->initialize();
    }
    // Only the sources are called; the two measured layers run through their connections. Both
    // offsets go first, so that when the values arrive the padding layer has its partition, and
    // its output in turn finds the offsets already delivered to the second layer.
    const auto roundTrip = [&] {
        offsetsAgain.forward(std::nullopt, false, 0);
        offsetsSource.forward(std::nullopt, false, 0);
        valuesSource.forward(std::nullopt, false, 0);
        // Waits for all streams of the device, whichever ones the layers use, so that the time
        // covers the finished work and not just its submission.
        cudaDeviceSynchronize();
    };
    double best = 0;
    for (auto _ : state) {
        best = VexaBench::bestSecondsInTurns({roundTrip})[0];
        state.SetIterationTime(best);
    }
    // The lengths, values and mask are setup, while splitting, padding and gathering are timed.
    // pad_sequence pads only to the longest row present, so the mask is cut to that width: if the
    // longest row is 250, p has 250 columns and the mask's last 6 are dropped. Boolean indexing
    // then returns the kept entries in row order, which is the packed layout.
    const double torch = VexaBench::torchSeconds(
        "import random\nrandom.seed(" + std::to_string(kSeed) + ")\n" +
            "lengths=torch.randint(0," + std::to_string(kMaxLength + 1) + ",(" + std::to_string(kRows) + ",))\n" +
            "values=torch.full((int(lengths.sum()),64),0.5)\nsizes=lengths.tolist()\n"
            "mask=torch.arange(256)[None,:]<lengths[:,None]",
        "p=torch.nn.utils.rnn.pad_sequence(torch.split(values,sizes),batch_first=True,padding_value=0.0);"
        "b=p[mask[:,:p.shape[1]]]");
    state.counters["vexa_ms"] = best * 1e3;
    state.counters["torch_ms"] = torch * 1e3;
    state.counters["torch_over_vexa"] = torch > 0 ? torch / best : -1;
    state.SetLabel("ragged -> padded -> ragged, 4096 rows of lengths in [0, 256], 64 fp32 features; peer: pad_sequence + mask gather");
}

}  // namespace

// The round trip is repeated inside bestSecondsInTurns, so a single iteration suffices and the
// costly setup is not rerun to find an iteration count.
BENCHMARK(raggedPaddedRoundTripVersusTorch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

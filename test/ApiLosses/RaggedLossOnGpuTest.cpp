// Ragged regression losses placed in a network on the emulated GPU: the loss of every row and of the
// batch, with per-row example weights, against host references over rows of length 0 and 1, before
// and after the network's layers are saved and read back.
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"
#include "DeepLearning/Api/Layers/Loss/MeanSquaredError.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "ApiCustomLayer/CustomLayerTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

using Vexa::RaggedNetworkInput;
using Vexa::RaggedTensor;
using VexaImplementation::DataType;

namespace {

constexpr uint64_t kRows = 4, kCapacity = 8;
constexpr DataType fp32RaggedLossOnGpu = DataType::FP32;

/// An fp32 ragged input named `name` with per-value dimensions `trailing`: its own partition of kRows
/// rows and up to kCapacity values, or `partition`'s.
RaggedTensor raggedLossInput(Vexa::Network &network, const std::string &name, const std::vector<uint64_t> &trailing,
                             const RaggedTensor *partition = nullptr) {
    RaggedNetworkInput::Builder builder;
    builder.network(network).name(name).valuesDataType(fp32RaggedLossOnGpu);
    if (!trailing.empty())
        builder.trailingDimensions(trailing);
    if (partition != nullptr)
        builder.partition(*partition);
    else
        builder.maxTotalValues(kCapacity).batchSize(kRows);
    return builder.build();
}

VexaImplementation::Tensor hostTensor(DataType type, std::vector<uint64_t> dimensions) {
    return VexaImplementation::Tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(type, dimensions));
}

VexaImplementation::Tensor hostFloatsRaggedLossOnGpu(std::vector<uint64_t> dimensions,
                                                     const std::vector<float> &values) {
    VexaImplementation::Tensor tensor = hostTensor(fp32RaggedLossOnGpu, dimensions);
    std::copy(values.begin(), values.end(), tensor.getMemPtr<float>());
    return tensor;
}

VexaImplementation::RaggedTensor hostRagged(const std::vector<uint32_t> &offsets, const std::vector<float> &values) {
    VexaImplementation::Tensor rowOffsets = hostTensor(DataType::UINT32, {offsets.size()});
    std::copy(offsets.begin(), offsets.end(), rowOffsets.getMemPtr<uint32_t>());
    return VexaImplementation::RaggedTensor(hostFloatsRaggedLossOnGpu({kCapacity}, values), rowOffsets);
}

void output(Vexa::Network &network, const std::string &name, const Vexa::Tensor &tensor) {
    Vexa::NetworkOutput::Builder()
        .network(network)
        .name(name)
        .inputTensor(tensor)
        .dataType(fp32RaggedLossOnGpu)
        .build();
}

/// A network of ragged p and y, per-row weights w, an unweighted per-row MSE ("per_row") and a
/// weighted batch MSE ("batch").
void buildLosses(Vexa::Network &network) {
    const RaggedTensor p = raggedLossInput(network, "p", {});
    const RaggedTensor y = raggedLossInput(network, "y", {}, &p);
    const Vexa::Tensor w = Vexa::NetworkInput::Builder()
                               .network(network)
                               .name("w")
                               .dimensions({1})
                               .dataType(fp32RaggedLossOnGpu)
                               .build()
                               .getFeatureOutput()
                               .value();
    output(network, "per_row", Vexa::MSE::Builder().network(network).predictions(p).labels(y).reportsPerExampleLoss().build().getLoss());
    output(network, "batch",
           Vexa::MSE::Builder().network(network).predictions(p).labels(y).exampleWeights(w).lossWeight(0.5f).reportsBatchLoss().build().getLoss());
}

std::vector<std::string> layerTypes(const Vexa::Network &network) {
    std::vector<std::string> types;
    for (const auto &layer : network.getLayers())
        types.push_back(layer->getLayerType());
    return types;
}

/// A directory of its own, removed with everything in it.
struct TemporaryDirectory {
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("vexa_ragged_losses_" + std::to_string(::getpid()));
    TemporaryDirectory() {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TemporaryDirectory() { std::filesystem::remove_all(path); }
};

}  // namespace

// Rows of lengths 2, 0, 1 and 3; the two values past the active count are never read. The same
// network read back from its saved layers gives the same layers and losses.
TEST(RaggedLossOnGpu, PerRowAndBatchLossesWithPerRowWeightsSurviveASaveAndLoad) {
    Vexa::Network network("ragged_losses");
    buildLosses(network);
    TemporaryDirectory directory;
    network.save(directory.path.string(), false);
    Vexa::Network loaded("ragged_losses");
    loaded.load(directory.path.string());
    EXPECT_EQ(layerTypes(loaded), layerTypes(network));

    const std::vector<uint32_t> offsets = {0, 2, 2, 3, 6};
    const std::vector<float> pv = {1, 2, 3, -1, 0, 4, 50, 50}, yv = {0, 0, 1, 1, 2, 2, 0, 0}, wv = {1, 2, 3, 0.5f};
    std::vector<double> perRow(kRows, 0.0);
    double weighted = 0;
    for (uint64_t row = 0; row < kRows; ++row)
        for (uint32_t i = offsets[row]; i < offsets[row + 1]; ++i) {
            const double d = pv[i] - yv[i];
            perRow[row] += d * d;
            weighted += 0.5 * wv[row] * d * d;
        }
    for (Vexa::Network *placedNetwork : {&network, &loaded}) {
        SCOPED_TRACE(placedNetwork == &network ? "built" : "loaded");
        // A loaded network's inference placement leaves out its losses (they read labels only to
        // train); an evaluation keeps them.
        std::vector<VexaImplementation::Event> events;
        auto placed = placedNetwork == &loaded ? placedNetwork->placeForEvaluation(kRows, events)
                                               : placedNetwork->place(kRows, events, true);
        for (auto &event : events)
            event.synchronize();
        Batch batch;
        batch.insert("p", hostRagged(offsets, pv));
        batch.insert("y", hostRagged(offsets, yv));
        batch.insert("w", hostFloatsRaggedLossOnGpu({kRows, 1}, wv));
        const auto outputs = placed->inferLogical(batch);
        const VexaImplementation::Tensor &rows = outputs.at("per_row").values;
        ASSERT_EQ(rows.getTotalNumElements(), kRows);
        for (uint64_t row = 0; row < kRows; ++row)
            EXPECT_NEAR(rows.getMemPtr<float>()[row], perRow[row], 1e-5) << "row " << row;
        ASSERT_EQ(outputs.at("batch").values.getTotalNumElements(), 1u);
        EXPECT_NEAR(outputs.at("batch").values.getMemPtr<float>()[0], weighted / kRows, 1e-5);
    }
}

// A ragged custom layer y = a w trained through a ragged MSE: its gradient reaches the weights and
// the batch loss falls over a few SGD steps.
TEST(RaggedLossOnGpu, TrainsARaggedLayerThroughTheRaggedLoss) {
    using namespace CustomLayerTest;
    Vexa::Network network("ragged_training");
    const RaggedTensor a = raggedLossInput(network, "a", {2});
    const RaggedTensor y = raggedLossInput(network, "y", {2}, &a);
    const Vexa::CustomLayer layer = Vexa::CustomLayer::Builder()
                                        .network(network)
                                        .expression(fromOutputs(Expression::outputs({{"p", in("a") * in("w")}})))
                                        .inputNames({"a"})
                                        .outputNames({"p"})
                                        .inputInterface(Vexa::CustomLayer::RaggedInterface{{"a", a}})
                                        .parameter(constantParameter("w", {2}, 1.0f))
                                        .build();
    const Vexa::MSE mse = Vexa::MSE::Builder().network(network).predictions(layer.getRaggedOutput("p", 0)).labels(y).build();
    output(network, "loss", mse.getLoss());
    Vexa::Sgd::Builder().network(network).initialLearningRate(0.05f).build();
    std::vector<VexaImplementation::Event> events;
    auto placed = network.place(kRows, events, false);
    for (auto &event : events)
        event.synchronize();

    // Labels are 3 a in the first channel and -a in the second: w should move towards (3, -1).
    const std::vector<uint32_t> offsets = {0, 2, 2, 3, 6};
    std::vector<float> av(2 * kCapacity, 0.0f), yv(2 * kCapacity, 0.0f);
    for (uint64_t v = 0; v < 6; ++v) {
        av[2 * v] = av[2 * v + 1] = 0.5f + 0.25f * v;
        yv[2 * v] = 3.0f * av[2 * v];
        yv[2 * v + 1] = -av[2 * v + 1];
    }
    auto raggedOf = [&](const std::vector<float> &values) {
        VexaImplementation::Tensor rowOffsets = hostTensor(DataType::UINT32, {offsets.size()});
        std::copy(offsets.begin(), offsets.end(), rowOffsets.getMemPtr<uint32_t>());
        return VexaImplementation::RaggedTensor(hostFloatsRaggedLossOnGpu({kCapacity, 2}, values), rowOffsets);
    };
    std::vector<float> losses;
    for (int step = 0; step < 4; ++step) {
        Batch batch;
        batch.insert("a", raggedOf(av));
        batch.insert("y", raggedOf(yv));
        Vexa::PlacedNetwork::TensorMap outputs;
        Vexa::PlacedNetwork::EventMap ready;
        placed->submitBatch(0, batch, outputs, ready, false, nullptr, true).synchronize();
        placed->synchronize();
        losses.push_back(outputs.at("loss").getMemPtr<float>()[0]);
    }
    for (size_t step = 1; step < losses.size(); ++step)
        EXPECT_LT(losses[step], losses[step - 1]) << "step " << step;
}

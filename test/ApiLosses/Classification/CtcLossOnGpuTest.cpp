// CTC placed in a network on the emulated GPU: score sequences, ragged label sequences (their row
// offsets reach the loss as the device offsets) and input lengths, against the host reference.
#include "DeepLearning/Api/Layers/Loss/CtcLoss.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include "Support/CtcReference.h"

#include <gtest/gtest.h>

#include <cmath>

using VexaImplementation::DataType;

namespace {

constexpr uint64_t kRows = 2, kTime = 5, kClasses = 4, kCapacity = 4;

VexaImplementation::Tensor hostTensor(DataType type, std::vector<uint64_t> dimensions) {
    return VexaImplementation::Tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(type, dimensions));
}

template <typename T>
VexaImplementation::Tensor hostValues(DataType type, std::vector<uint64_t> dimensions, const std::vector<T> &values) {
    VexaImplementation::Tensor tensor = hostTensor(type, dimensions);
    std::copy(values.begin(), values.end(), tensor.getMemPtr<T>());
    return tensor;
}

}  // namespace

TEST(CtcLossOnGpu, PerExampleLossMatchesTheHostReference) {
    Vexa::Network network("ctc");
    const Vexa::Tensor scores = Vexa::NetworkInput::Builder()
                                    .network(network)
                                    .name("scores")
                                    .dimensions({kTime, kClasses})
                                    .dataType(DataType::FP32)
                                    .build()
                                    .getFeatureOutput()
                                    .value();
    const Vexa::RaggedTensor labels = Vexa::RaggedNetworkInput::Builder()
                                          .network(network)
                                          .name("labels")
                                          .valuesDataType(DataType::INT32)
                                          .offsetsDataType(DataType::UINT32)
                                          .maxTotalValues(kCapacity)
                                          .batchSize(kRows)
                                          .build();
    const Vexa::Tensor lengths =
        Vexa::NetworkInput::Builder().network(network).name("lengths").dimensions({1}).dataType(DataType::INT32).build().getFeatureOutput().value();
    const Vexa::CtcLoss loss =
        Vexa::CtcLoss::Builder().network(network).predictions(scores).labels(labels).inputLengths(lengths).reportsPerExampleLoss().build();
    Vexa::NetworkOutput::Builder().network(network).name("loss").inputTensor(loss.getLoss()).dataType(DataType::FP32).build();
    std::vector<VexaImplementation::Event> events;
    auto placed = network.place(kRows, events, true);
    for (auto &event : events)
        event.synchronize();

    std::vector<float> logits(kRows * kTime * kClasses);
    for (size_t i = 0; i < logits.size(); ++i)
        logits[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    const std::vector<std::vector<int>> sequences = {{1, 2}, {3}};
    const std::vector<int32_t> steps = {5, 4};
    Batch batch;
    batch.insert("scores", hostValues<float>(DataType::FP32, {kRows, kTime, kClasses}, logits));
    batch.insert("labels", VexaImplementation::RaggedTensor(hostValues<int32_t>(DataType::INT32, {kCapacity}, {1, 2, 3, 0}),
                                                            hostValues<uint32_t>(DataType::UINT32, {kRows + 1}, {0, 2, 3})));
    batch.insert("lengths", hostValues<int32_t>(DataType::INT32, {kRows, 1}, steps));
    const auto outputs = placed->inferLogical(batch);
    const VexaImplementation::Tensor &values = outputs.at("loss").values;
    ASSERT_EQ(values.getTotalNumElements(), kRows);
    for (uint64_t row = 0; row < kRows; ++row) {
        std::vector<double> probabilities(kTime * kClasses);
        for (uint64_t t = 0; t < kTime; ++t) {
            double sum = 0;
            for (uint64_t c = 0; c < kClasses; ++c)
                sum += std::exp(static_cast<double>(logits[(row * kTime + t) * kClasses + c]));
            for (uint64_t c = 0; c < kClasses; ++c)
                probabilities[t * kClasses + c] = std::exp(static_cast<double>(logits[(row * kTime + t) * kClasses + c])) / sum;
        }
        const VexaTest::CtcReference reference =
            VexaTest::referenceCtc(probabilities, static_cast<int>(kTime), static_cast<int>(kClasses), sequences[row], steps[row]);
        EXPECT_NEAR(values.getMemPtr<float>()[row], reference.cost, 1e-4 * std::max(1.0, reference.cost)) << "row " << row;
    }
}

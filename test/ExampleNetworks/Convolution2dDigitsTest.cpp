// The convolutional example network trained for one epoch on the real digits: its loss falls.
#include "DeepLearning/Api/ExampleNetworks/SingleLayerConvolution2d.h"
#include "DeepLearning/Api/Layers/Learning/SpatialConvolution.h"
#include "DeepLearning/Api/Layers/Utility/BatchNormalization.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Adam.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "demo/DigitsDataset.h"

#include "Support/DeviceTensors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>

using namespace Vexa;

TEST(ExampleNetworks, SingleLayerConvolution2dHasItsShapesAndBatchNormalizesItsInput) {
    const Network network = buildSingleLayerConvolution2d();
    EXPECT_EQ(network.getNetworkName(), "singleLayerConvolution2d");
    std::vector<std::string> types;
    // Layers are compared by type name and in network order, since the order is what places the
    // normalization before the convolution.
    for (const auto &layer : network.getLayers())
        types.push_back(layer->getLayerType());
    const std::vector<std::string> expectedOrder = {"NetworkInput", "BatchNormalization", "Convolution2d", "Pooling",
                                                    "FullyConnected"};
    // Must stop the test when it fails, because the next check takes five elements from the list.
    // Layers after the fifth are not compared.
    ASSERT_GE(types.size(), expectedOrder.size());
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 5), expectedOrder);
    const auto convolution = std::dynamic_pointer_cast<Convolution2d>(network.getLayers()[2]);
    // The cast gives null if the third layer has another type, so this has to hold before the
    // pointer is used.
    ASSERT_NE(convolution, nullptr);
    EXPECT_EQ(convolution->getFeatureOutputs().at(0).getDimensions(), (std::vector<uint64_t>{128, 4, 4}));
}

TEST(ExampleNetworks, SingleLayerConvolution2dLearnsTheDigitsInOneEpoch) {
    if (!std::filesystem::exists(VexaDemo::DIGITS_CSV_PATH))
        GTEST_SKIP() << "The digits are not installed (scripts/setup installs them).";
    constexpr uint32_t kBatch = 32;
    const VexaDemo::DigitsExamples digits = VexaDemo::loadDigits(VexaDemo::DIGITS_CSV_PATH);
    std::vector<uint64_t> order(digits.count);
    std::iota(order.begin(), order.end(), 0);
    // Shuffles indices instead of the examples themselves, so images and labels stay paired. The
    // fixed seed repeats the same order on each run with the same standard library.
    std::shuffle(order.begin(), order.end(), std::mt19937_64(20270101));

    Network network = buildSingleLayerConvolution2d();
    // The optimizer is attached through the builder before the network is placed, and the result
    // of build() is not kept.
    Adam::Builder().network(network).alpha(0.001f).build();
    std::vector<VexaImplementation::Event> initialized;
    const std::shared_ptr<PlacedNetwork> placed = network.place(kBatch, initialized, false);
    // Waits for the initialization events before the first batch is submitted.
    for (VexaImplementation::Event &event : initialized)
        event.synchronize();

    using VexaImplementation::DataType;
    const VexaImplementation::TensorPlacement cpu(VexaImplementation::TensorPlacement::MemDevices::CPU);
    std::vector<float> losses;
    // Only full batches are used, because the network was placed for kBatch examples. With 100
    // examples the starts would be 0, 32 and 64, and the last 4 would be left out.
    for (uint64_t start = 0; start + kBatch <= digits.count; start += kBatch) {
        VexaImplementation::Tensor examples(cpu, VexaImplementation::TensorDescriptor(DataType::FP32, {kBatch, 1, 28, 28}));
        VexaImplementation::Tensor labels(cpu, VexaImplementation::TensorDescriptor(DataType::UINT8, {kBatch, 10}));
        for (uint32_t e = 0; e < kBatch; ++e) {
            // Slot e of the batch takes its pixels and its ten label bytes from the same shuffled
            // index, which keeps them matched.
            const uint64_t image = order[start + e];
            std::memcpy(examples.getMemPtr<float>() + e * VexaDemo::DIGITS_NUM_PIXELS,
                        digits.examples.data() + image * VexaDemo::DIGITS_NUM_PIXELS,
                        VexaDemo::DIGITS_NUM_PIXELS * sizeof(float));
            std::memcpy(labels.getMemPtr<uint8_t>() + e * 10, digits.labels.data() + image * 10, 10);
        }
        PlacedNetwork::TensorMap outputs;
        PlacedNetwork::EventMap ready;
        placed->submitBatch(0, {{"examples", examples}, {"labels", labels}}, outputs, ready, false).synchronize();
        // The loss is read only after this wait.
        placed->synchronize();
        losses.push_back(VexaTest::readTensor<float>(outputs.at("loss")).at(0));
    }
    // At least 40 batches keep the first eight and last eight losses from overlapping.
    ASSERT_GE(losses.size(), 40u);
    // Starting from 0.0 makes the sum a double even though the losses are floats.
    const auto meanOf = [](auto begin, auto end) { return std::accumulate(begin, end, 0.0) / std::distance(begin, end); };
    const double early = meanOf(losses.begin(), losses.begin() + 8), late = meanOf(losses.end() - 8, losses.end());
    // Averaging eight batches evens out noise between single batches. If the early mean were 2.0,
    // the late one would have to be below 1.2.
    EXPECT_LT(late, 0.6 * early) << "first batches " << early << ", last batches " << late;
    std::printf("mean loss of the first and last eight batches: %.4f, %.4f\n", early, late);
    placed->releaseGpuResources();
}

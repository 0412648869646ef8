// The example networks build with every dimension check passing and their layers in order; the
// single-layer one places and runs (training it is the demo's test), infers without its labels, and
// predicts the same bits placed for training and reloaded for inference.
#include "DeepLearning/Api/Data/Batch.h"
#include "DeepLearning/Api/ExampleNetworks/AlexNet.h"
#include "DeepLearning/Api/ExampleNetworks/DeepFullyConnected.h"
#include "DeepLearning/Api/ExampleNetworks/FewLayerFullyConnected.h"
#include "DeepLearning/Api/ExampleNetworks/SingleLayerFullyConnected.h"
#include "DeepLearning/Api/Initializers/UniformRandom.h"
#include "DeepLearning/Api/Layers/Activations/Softmax.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Learning/SpatialConvolution.h"
#include "DeepLearning/Api/Layers/Utility/Pooling.h"
#include "DeepLearning/Api/Layers/Utility/TypeConverter.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Adam.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/SeededGemmWinner.h"
#include "Utilities/Common/Stream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace Vexa;

namespace {

/// The output dimensions of every layer of type T, in the order they were added.
template <typename T>
std::vector<std::vector<uint64_t>> outputsOf(const Network &network) {
    std::vector<std::vector<uint64_t>> dimensions;
    for (const std::shared_ptr<Layer> &layer : network.getLayers())
        if (auto typed = std::dynamic_pointer_cast<T>(layer))
            dimensions.push_back(typed->getFeatureOutput().value().getDimensions());
    return dimensions;
}

}  // namespace

TEST(ExampleNetworks, FullyConnectedChainsHaveTheirShapes) {
    using Dims = std::vector<std::vector<uint64_t>>;
    const Network single = buildSingleLayerFullyConnected();
    EXPECT_EQ(single.getNetworkName(), "SingleLayerFullyConnected");
    EXPECT_EQ(outputsOf<FullyConnected>(single), (Dims{{128}, {10}}));

    // Integer images are converted before the first fully connected layer, which takes no integers.
    const Network few = buildFewLayerFullyConnected();
    EXPECT_EQ(outputsOf<FullyConnected>(few), (Dims{{128}, {128}, {1000}}));
    ASSERT_FALSE(outputsOf<TypeConverter>(few).empty());
    EXPECT_EQ(outputsOf<TypeConverter>(few).front(), (std::vector<uint64_t>{3, 224, 224}));

    const Network deep = buildDeepFullyConnected();
    const Dims layers = outputsOf<FullyConnected>(deep);
    ASSERT_EQ(layers.size(), 52u);
    EXPECT_EQ(layers.front(), std::vector<uint64_t>{512});
    for (size_t i = 1; i <= 50; ++i)
        EXPECT_EQ(layers[i], std::vector<uint64_t>{8192});
    EXPECT_EQ(layers.back(), std::vector<uint64_t>{1000});

    // Two calls give two independent networks of one name.
    const Network again = buildSingleLayerFullyConnected();
    EXPECT_EQ(again.getNetworkName(), single.getNetworkName());
    EXPECT_NE(again.getLayers().front().get(), single.getLayers().front().get());
}

TEST(ExampleNetworks, AlexNetPathsAreJoinedOnTheirChannels) {
    using Dims = std::vector<std::vector<uint64_t>>;
    const Network alexNet = buildAlexNet();
    const Dims path = {{48, 55, 55}, {128, 55, 55}, {192, 27, 27}, {192, 13, 13}, {128, 13, 13}};
    Dims both = path;
    both.insert(both.end(), path.begin(), path.end());
    EXPECT_EQ(outputsOf<Convolution2d>(alexNet), both);
    EXPECT_EQ(outputsOf<Pooling>(alexNet).size(), 6u);
    EXPECT_EQ(outputsOf<FullyConnected>(alexNet), (Dims{{4096}, {4096}, {1000}}));
}

TEST(ExampleNetworks, SingleLayerFullyConnectedPlacesAndRunsABatch) {
    Network network = buildSingleLayerFullyConnected();
    Adam::Builder().network(network).build();
    std::vector<VexaImplementation::Event> initialized;
    const std::shared_ptr<PlacedNetwork> placed = network.place(32, initialized, true);
    for (VexaImplementation::Event &event : initialized)
        event.synchronize();

    using VexaImplementation::DataType;
    using VexaImplementation::Tensor;
    using VexaImplementation::TensorDescriptor;
    using VexaImplementation::TensorPlacement;
    const TensorPlacement cpu(TensorPlacement::MemDevices::CPU);
    Tensor examples(cpu, TensorDescriptor(DataType::FP32, {32, 784}));
    Tensor labels(cpu, TensorDescriptor(DataType::UINT8, {32, 10}));
    for (uint64_t i = 0; i < 32 * 784; ++i)
        examples.getMemPtr<float>()[i] = float(i % 97) / 97.0f;
    for (uint64_t i = 0; i < 32 * 10; ++i)
        labels.getMemPtr<uint8_t>()[i] = i % 10 == (i / 10) % 10 ? 1 : 0;
    std::map<std::string, Tensor> outputs = placed->infer({{"examples", examples}, {"labels", labels}});

    auto onHost = [&](const Tensor &tensor) {
        Tensor host(cpu, tensor.getDescriptor());
        VexaImplementation::Stream stream(0);
        host.copyFromAsync(tensor, stream);
        stream.synchronize();
        return host;
    };
    const Tensor predictions = onHost(outputs.at("predictions"));
    ASSERT_EQ(predictions.getDimensions(), (std::vector<uint64_t>{32, 10}));
    for (uint64_t row = 0; row < 32; ++row) {
        double sum = 0.0;
        for (uint64_t c = 0; c < 10; ++c)
            sum += predictions.getMemPtr<float>()[row * 10 + c];
        EXPECT_NEAR(sum, 1.0, 1e-5) << "the predictions are the softmax's probabilities";
    }
    const float loss = onHost(outputs.at("loss")).getMemPtr<float>()[0];
    const float accuracy = onHost(outputs.at("accuracy")).getMemPtr<float>()[0];
    EXPECT_TRUE(std::isfinite(loss));
    EXPECT_GE(accuracy, 0.0f);
    EXPECT_LE(accuracy, 1.0f);
}

// On blank images only the biases reach the logits: zero biases give every class 0.1 and a loss of
// ln 10, while the default Glorot biases (drawn from +-1.73) do not.
TEST(ExampleNetworks, SingleLayerFullyConnectedTakesTheCallersInitializers) {
    using VexaImplementation::DataType;
    using VexaImplementation::Tensor;
    using VexaImplementation::TensorDescriptor;
    using VexaImplementation::TensorPlacement;
    const TensorPlacement cpu(TensorPlacement::MemDevices::CPU);
    auto predictionsOnBlankImages = [&](Network network) {
        std::vector<VexaImplementation::Event> initialized;
        const std::shared_ptr<PlacedNetwork> placed = network.place(4, initialized, true);
        for (VexaImplementation::Event &event : initialized)
            event.synchronize();
        Tensor examples(cpu, TensorDescriptor(DataType::FP32, {4, 784}));
        std::fill_n(examples.getMemPtr<float>(), 4 * 784, 0.0f);
        const Tensor predictions = placed->infer({{"examples", examples}}).at("predictions");
        Tensor host(cpu, predictions.getDescriptor());
        VexaImplementation::Stream stream(0);
        host.copyFromAsync(predictions, stream);
        stream.synchronize();
        return std::vector<float>(host.getMemPtr<float>(), host.getMemPtr<float>() + 40);
    };
    const std::vector<float> zeroBiases = predictionsOnBlankImages(
        buildSingleLayerFullyConnected({.biases = UniformRandom::Builder().minValue(0.0f).maxValue(0.0f).build()}));
    for (float p : zeroBiases)
        EXPECT_FLOAT_EQ(p, 0.1f);
    const std::vector<float> glorotBiases = predictionsOnBlankImages(buildSingleLayerFullyConnected());
    EXPECT_GT(*std::max_element(glorotBiases.begin(), glorotBiases.end()) -
                  *std::min_element(glorotBiases.begin(), glorotBiases.end()),
              0.01f);
}

// The softmax in front of the cross entropy hands the loss's logit gradient through; reloaded as an
// ordinary softmax it would apply its derivative to it a second time.
TEST(ExampleNetworks, ReloadedClassifierKeepsItsSoftmaxBackwardExternal) {
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("vexa-example-networks-" + std::to_string(::getpid()));
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    Network network = buildSingleLayerFullyConnected();
    network.save(directory.string(), true);
    Network loaded(network.getNetworkName());
    loaded.load(directory.string());
    std::filesystem::remove_all(directory);
    uint32_t softmaxes = 0;
    for (const std::shared_ptr<Layer> &layer : loaded.getLayers())
        if (auto softmax = std::dynamic_pointer_cast<Softmax>(layer)) {
            ++softmaxes;
            EXPECT_TRUE(softmax->isBackwardComputedExternally());
        }
    EXPECT_EQ(softmaxes, 1u);
}

namespace {

std::shared_ptr<PlacedNetwork> placedOn32(Network &network, const std::function<std::shared_ptr<PlacedNetwork>(
                                                                  std::vector<VexaImplementation::Event> &)> &place) {
    std::vector<VexaImplementation::Event> initialized;
    std::shared_ptr<PlacedNetwork> placed = place(initialized);
    for (VexaImplementation::Event &event : initialized)
        event.synchronize();
    return placed;
}

/// `network` with Adam, placed for training on batches of 32.
std::shared_ptr<PlacedNetwork> placedForTrainingOn32(Network &network) {
    Adam::Builder().network(network).build();
    return placedOn32(network, [&](auto &events) { return network.place(32, events, false); });
}

/// A fresh folder under the system's temporary directory, named for a test and this process, removed
/// with everything in it when the object goes.
struct ScratchFolder {
    explicit ScratchFolder(const std::string &name)
        : path(std::filesystem::temp_directory_path() / ("vexa-example-networks-" + name + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    const std::filesystem::path path;
};

/// The outputs copied to the host, by name.
std::map<std::string, std::vector<float>> hostOutputs(const std::map<std::string, VexaImplementation::Tensor> &outputs) {
    std::map<std::string, std::vector<float>> values;
    for (const auto &[name, tensor] : outputs) {
        VexaImplementation::Tensor host(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                    tensor.getDescriptor());
        VexaImplementation::Stream stream(0);
        host.copyFromAsync(tensor, stream);
        stream.synchronize();
        values[name].assign(host.getMemPtr<float>(), host.getMemPtr<float>() + host.getTotalNumElements());
    }
    return values;
}

/// Expects every output of `actual` to hold the bits of the same output of `expected`. A placement for
/// inference fuses the first layer's bias and ReLU into its matrix product, which the training
/// placement runs as a product and a kernel; both run the algorithm the plain product won, so the
/// sums round alike.
void expectSameOutputBits(const std::map<std::string, std::vector<float>> &actual,
                          const std::map<std::string, std::vector<float>> &expected, const std::string &what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (const auto &[name, values] : expected) {
        ASSERT_EQ(actual.count(name), 1u) << what << ": " << name;
        const std::vector<float> &got = actual.at(name);
        ASSERT_EQ(got.size(), values.size()) << what << ": " << name;
        EXPECT_EQ(std::memcmp(got.data(), values.data(), values.size() * sizeof(float)), 0) << what << ": " << name;
    }
}

std::vector<std::string> namesOf(const std::map<std::string, std::vector<float>> &outputs) {
    std::vector<std::string> names;
    for (const auto &entry : outputs)
        names.push_back(entry.first);
    return names;
}

}  // namespace

// The classifier's cross entropy and accuracy read its labels. Loaded and placed for inference it
// leaves them out; placed for evaluation it keeps them; built in memory and placed for inference it
// keeps them, and batches without labels skip them.
TEST(ExampleNetworks, AClassifierInfersWithoutLabelsLoadedOrNotAndALoadedOneStillEvaluates) {
    using VexaImplementation::DataType;
    using VexaImplementation::TensorDescriptor;
    using VexaImplementation::TensorPlacement;
    const TensorPlacement cpu(TensorPlacement::MemDevices::CPU);
    VexaImplementation::Tensor examples(cpu, TensorDescriptor(DataType::FP32, {32, 784}));
    VexaImplementation::Tensor labels(cpu, TensorDescriptor(DataType::UINT8, {32, 10}));
    for (uint64_t i = 0; i < 32 * 784; ++i)
        examples.getMemPtr<float>()[i] = float(i % 89) / 89.0f;
    for (uint64_t i = 0; i < 32 * 10; ++i)
        labels.getMemPtr<uint8_t>()[i] = i % 10 == (i / 10) % 7 ? 1 : 0;
    const std::vector<std::string> everything = {"accuracy", "loss", "predictions"}, predictions = {"predictions"};

    const ScratchFolder folder("labels");
    Network network = buildSingleLayerFullyConnected();
    const std::shared_ptr<PlacedNetwork> trained = placedForTrainingOn32(network);
    const std::map<std::string, std::vector<float>> reference =
        hostOutputs(trained->infer({{"examples", examples}, {"labels", labels}}));
    ASSERT_EQ(namesOf(reference), everything);
    trained->save(folder.path.string(), true, false);

    Network loaded(network.getNetworkName());
    loaded.load(folder.path.string());
    const std::shared_ptr<PlacedNetwork> inference =
        placedOn32(loaded, [&](auto &events) { return loaded.place(32, events, true); });
    for (int batch = 0; batch < 2; ++batch) {
        const std::map<std::string, std::vector<float>> outputs = hostOutputs(inference->infer({{"examples", examples}}));
        ASSERT_EQ(namesOf(outputs), predictions) << batch;
        expectSameOutputBits({{"predictions", outputs.at("predictions")}},
                                    {{"predictions", reference.at("predictions")}}, "loaded for inference");
    }
    const std::shared_ptr<PlacedNetwork> evaluation =
        placedOn32(loaded, [&](auto &events) { return loaded.placeForEvaluation(32, events); });
    expectSameOutputBits(hostOutputs(evaluation->infer({{"examples", examples}, {"labels", labels}})), reference,
                                "loaded for evaluation");

    Network inMemory = buildSingleLayerFullyConnected();
    const std::shared_ptr<PlacedNetwork> unpruned =
        placedOn32(inMemory, [&](auto &events) { return inMemory.place(32, events, true); });
    for (int batch = 0; batch < 2; ++batch)
        EXPECT_EQ(namesOf(hostOutputs(unpruned->infer({{"examples", examples}}))), predictions) << batch;
    EXPECT_EQ(namesOf(hostOutputs(unpruned->infer({{"examples", examples}, {"labels", labels}}))), everything);
}

// The first layer's product seeded with a split-K winner, which rounds its sums apart from the other
// algorithms: the trained placement runs it as a product then a bias and ReLU, the reloaded one for
// inference fused, and both predict the same bits.
TEST(ExampleNetworks, ATrainedAndAReloadedPlacementPredictTheSameBitsWhateverTheProductsWinner) {
    using VexaImplementation::CublasMatrixMultiply;
    using VexaImplementation::DataType;
    using VexaImplementation::TensorDescriptor;
    using VexaImplementation::TensorPlacement;
    CublasMatrixMultiply::instance().clearOptimalKernelSelectionCacheForTests();
    CublasMatrixMultiply::clearLtMatmulAlgorithmSelectionCacheForTests();
    const std::shared_ptr<void> clearCaches(nullptr, [](void *) {
        CublasMatrixMultiply::instance().clearOptimalKernelSelectionCacheForTests();
        CublasMatrixMultiply::clearLtMatmulAlgorithmSelectionCacheForTests();
    });
    ASSERT_GT(VexaTest::seedSplitKWinner(32, 784, 128, 8), 0u);

    VexaImplementation::Tensor examples(TensorPlacement(TensorPlacement::MemDevices::CPU),
                                        TensorDescriptor(DataType::FP32, {32, 784}));
    for (uint64_t i = 0; i < 32 * 784; ++i)
        examples.getMemPtr<float>()[i] = float(i % 97) / 97.0f - 0.3f;
    const ScratchFolder folder("winner");
    Network network = buildSingleLayerFullyConnected();
    const std::shared_ptr<PlacedNetwork> trained = placedForTrainingOn32(network);
    const std::vector<float> reference = hostOutputs(trained->infer({{"examples", examples}})).at("predictions");
    trained->save(folder.path.string(), true, false);

    Network loaded(network.getNetworkName());
    loaded.load(folder.path.string());
    const std::shared_ptr<PlacedNetwork> inference =
        placedOn32(loaded, [&](auto &events) { return loaded.place(32, events, true); });
    expectSameOutputBits(hostOutputs(inference->infer({{"examples", examples}})), {{"predictions", reference}},
                         "reloaded for inference");
}

// infer takes exactly the placed batch size; its refusal of a short batch says how to send one, and
// that way works: the padded batch with its valid example count gives the short batch's results.
TEST(ExampleNetworks, APartialBatchIsRefusedByTheTensorMapAndSentAsAPaddedBatch) {
    using VexaImplementation::DataType;
    using VexaImplementation::TensorDescriptor;
    using VexaImplementation::TensorPlacement;
    const TensorPlacement cpu(TensorPlacement::MemDevices::CPU);
    Network network = buildSingleLayerFullyConnected();
    const std::shared_ptr<PlacedNetwork> placed =
        placedOn32(network, [&](auto &events) { return network.place(32, events, true); });
    VexaImplementation::Tensor full(cpu, TensorDescriptor(DataType::FP32, {32, 784}));
    for (uint64_t i = 0; i < 32 * 784; ++i)
        full.getMemPtr<float>()[i] = float(i % 83) / 83.0f;
    const std::vector<float> reference = hostOutputs(placed->infer({{"examples", full}})).at("predictions");

    VexaImplementation::Tensor seven(cpu, TensorDescriptor(DataType::FP32, {7, 784}));
    std::copy_n(full.getMemPtr<float>(), 7 * 784, seven.getMemPtr<float>());
    try {
        placed->infer({{"examples", seven}});
        ADD_FAILURE() << "a batch of 7 was taken by a network placed for 32";
    } catch (const std::invalid_argument &refusal) {
        EXPECT_EQ(std::string(refusal.what()),
                  "PlacedNetwork::infer: input 'examples' holds 7 examples, but network 'SingleLayerFullyConnected' was "
                  "placed for batches of exactly 32. To infer n < 32 examples, pad every input to 32 examples, put the "
                  "tensors in a Batch, call setValidExampleCount(n) on it and pass the Batch to infer; the first n rows "
                  "of each output are the results.");
    }

    VexaImplementation::Tensor padded(cpu, TensorDescriptor(DataType::FP32, {32, 784}));
    std::fill_n(padded.getMemPtr<float>(), 32 * 784, 0.0f);
    std::copy_n(seven.getMemPtr<float>(), 7 * 784, padded.getMemPtr<float>());
    ::Batch batch({{"examples", padded}});
    batch.setValidExampleCount(7);
    const std::vector<float> partial = hostOutputs(placed->infer(batch)).at("predictions");
    ASSERT_EQ(partial.size(), 32u * 10u);
    EXPECT_EQ(std::vector<float>(partial.begin(), partial.begin() + 70),
              std::vector<float>(reference.begin(), reference.begin() + 70));
}

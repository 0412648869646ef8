// A fully connected layer over the packed values of a ragged input, placed on emulated GPU 0: the
// forward pass, one training step and a save and reload against host references in double
// precision, over rows of length 0 and values past the batch's extent that must stay out.
#include "DeepLearning/Api/Data/Batch.h"
#include "DeepLearning/Api/Layers/Activations/ElementwiseActivation.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnectedExpression.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedToPaddedDense.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/RaggedFullyConnected.h"

#include "Placement/PlacementTestLayers.h"
#include "Support/DeviceTensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>

#include <unistd.h>

using Vexa::FullyConnected;
using Vexa::RaggedTensor;
using VexaImplementation::DataType;

namespace {

constexpr uint64_t kRows = 4, kCapacity = 10, kPerRow = 4, kIn = 5, kOut = 3;
// Row 1 is empty; values 8 and 9 lie past the batch's extent.
const std::vector<uint64_t> kOffsets{0, 3, 3, 7, 8};

VexaImplementation::Tensor hostFloats(std::vector<uint64_t> dimensions, int salt) {
    VexaImplementation::Tensor tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(DataType::FP32, dimensions));
    for (uint64_t i = 0; i < tensor.getTotalNumElements(); ++i)
        tensor.getMemPtr<float>()[i] = static_cast<float>(std::sin(0.9 * static_cast<double>(i) + salt));
    return tensor;
}

/// `values` (every value set, those past the extent included) split by kOffsets.
VexaImplementation::RaggedTensor hostRagged(const VexaImplementation::Tensor &values) {
    VexaImplementation::Tensor offsets(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                       VexaImplementation::TensorDescriptor(DataType::UINT32, {kRows + 1}));
    for (size_t i = 0; i < kOffsets.size(); ++i)
        offsets.getMemPtr<uint32_t>()[i] = static_cast<uint32_t>(kOffsets[i]);
    return VexaImplementation::RaggedTensor(values, offsets);
}

/// The packed input values [kCapacity, kIn].
VexaImplementation::RaggedTensor hostInput() { return hostRagged(hostFloats({kCapacity, kIn}, 1)); }

std::vector<float> valuesOf(const VexaImplementation::Tensor &tensor, uint64_t count) {
    const float *data = tensor.getMemPtr<float>();
    return std::vector<float>(data, data + count);
}

/// relu(x W + b) of every live value in double; x W alone when `affineRelu` is clear.
std::vector<double> hostForward(const std::vector<float> &x, const std::vector<float> &w, const std::vector<float> &b,
                                bool affineRelu = true) {
    std::vector<double> y(kOffsets.back() * kOut);
    for (uint64_t v = 0; v < kOffsets.back(); ++v)
        for (uint64_t j = 0; j < kOut; ++j) {
            double sum = affineRelu ? b[j] : 0.0;
            for (uint64_t i = 0; i < kIn; ++i)
                sum += static_cast<double>(x[v * kIn + i]) * w[i * kOut + j];
            y[v * kOut + j] = affineRelu ? std::max(sum, 0.0) : sum;
        }
    return y;
}

void expectNear(const std::vector<float> &actual, const std::vector<double> &expected, const std::string &what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-5 * std::max(1.0, std::fabs(expected[i]))) << what << " at " << i;
}

/// x (ragged, kIn per value) -> FullyConnected(kOut, bias and relu unless `plain`) -> y (ragged). For training the rows
/// of y are padded and fed to a loss whose gradient is its input, with SGD at rate 0.1.
struct RaggedFc {
    PlacementTest::Graph graph;
    uint64_t layerId = 0;
    RaggedTensor y;
    std::shared_ptr<Vexa::PlacedNetwork> placed;

    /// The layer's form beyond x W.
    enum class Form { AFFINE_RELU, PLAIN, RESIDUAL, DROPOUT };

    void build(Form form = Form::AFFINE_RELU) {
        const RaggedTensor x = Vexa::RaggedNetworkInput::Builder()
                                   .network(graph.network)
                                   .name("x")
                                   .valuesDataType(DataType::FP32)
                                   .trailingDimensions({kIn})
                                   .maxTotalValues(kCapacity)
                                   .maxValuesPerRow(kPerRow)
                                   .batchSize(kRows)
                                   .build();
        FullyConnected::Builder builder;
        builder.network(graph.network).featureInput(x).numOutputFeatures(kOut);
        if (form == Form::PLAIN || form == Form::DROPOUT)
            builder.noActivation();
        else
            builder.hasBias(true).activation(Vexa::Relu::Builder().build());
        if (form == Form::RESIDUAL)
            builder.residualInput(Vexa::RaggedNetworkInput::Builder()
                                      .network(graph.network)
                                      .name("r")
                                      .valuesDataType(DataType::FP32)
                                      .partition(x)
                                      .trailingDimensions({kOut})
                                      .build());
        if (form == Form::DROPOUT)
            builder.outputDropoutProbability(0.5f);
        const FullyConnected layer = builder.build();
        layerId = layer.getId();
        y = layer.getRaggedFeatureOutputs().at(0);
        Vexa::RaggedNetworkOutput::Builder().network(graph.network).name("y").input(y).build();
    }
    void addLoss() {
        const Vexa::Tensor padded = Vexa::RaggedToPaddedDense::Builder()
                                        .network(graph.network)
                                        .featureInput(y)
                                        .build()
                                        .getFeatureOutput()
                                        .value();
        graph.output("loss", graph.loss(padded, graph.input("labels", padded.getDimensions())));
        Vexa::Sgd::Builder().network(graph.network).initialLearningRate(0.1f).build();
    }
    void place(bool inferenceOnly) {
        std::vector<VexaImplementation::Event> events;
        placed = graph.network.place(kRows, events, inferenceOnly);
        for (VexaImplementation::Event &event : events)
            event.synchronize();
    }
    /// The network's fully connected layer.
    std::shared_ptr<FullyConnected> layer() const {
        for (const std::shared_ptr<Vexa::Layer> &candidate : graph.network.getLayers())
            if (auto found = std::dynamic_pointer_cast<FullyConnected>(candidate))
                return found;
        return nullptr;
    }
    std::shared_ptr<VexaImplementation::RaggedFullyConnected> physical() const {
        return std::dynamic_pointer_cast<VexaImplementation::RaggedFullyConnected>(
            placed->getStampedNetwork(0).apiLayerToPhysicalLayerShared.at(layerId));
    }
    std::vector<float> parameter(const std::string &name) const {
        return VexaTest::readTensor<float>(physical()->getParameter(name)->getStorage().value());
    }
    /// One training step over hostInput().
    void train() {
        ::Batch batch;
        batch.insert("x", hostInput());
        batch.insert("labels", hostFloats({kRows, kPerRow, kOut}, 2));
        Vexa::PlacedNetwork::TensorMap outputs;
        Vexa::PlacedNetwork::EventMap ready;
        placed->submitBatch(0, batch, outputs, ready, false).synchronize();
        placed->synchronize();
    }
    /// The live output values of an inference pass over hostInput() (and `residual` as "r").
    std::vector<float> infer(const std::optional<VexaImplementation::RaggedTensor> &residual = std::nullopt) const {
        ::Batch batch;
        batch.insert("x", hostInput());
        if (residual.has_value())
            batch.insert("r", *residual);
        const auto outputs = placed->inferLogical(batch);
        EXPECT_EQ(outputs.at("y").rowOffsets, kOffsets);
        return valuesOf(outputs.at("y").values, kOffsets.back() * kOut);
    }
};

/// `j` without the "id" and "layer_name" members a loaded network assigns afresh.
nlohmann::json withoutIdentities(nlohmann::json j) {
    if (j.is_object()) {
        j.erase("id");
        j.erase("layer_name");
    }
    if (j.is_structured())
        for (nlohmann::json &member : j)
            member = withoutIdentities(member);
    return j;
}

}  // namespace

// The plain product reads the extent through the row-partition carrier as the affine relu does; a
// ragged residual on the input's partition arrives through its own port and is added after the relu.
TEST(RaggedFullyConnectedPlaced, ForwardIsTheProductOfEveryLiveValue) {
    using Form = RaggedFc::Form;
    for (const Form form : {Form::AFFINE_RELU, Form::PLAIN, Form::RESIDUAL}) {
        SCOPED_TRACE(static_cast<int>(form));
        RaggedFc fc;
        fc.build(form);
        fc.place(true);
        ASSERT_NE(fc.physical(), nullptr) << "a ragged input stamps the ragged implementation layer";
        EXPECT_EQ(fc.physical()->getName(), "FullyConnected#" + std::to_string(fc.layerId));
        const std::vector<float> x = valuesOf(hostInput().getValues(), kCapacity * kIn);
        const bool plain = form == Form::PLAIN;
        const std::vector<float> b = plain ? std::vector<float>{} : fc.parameter("biases");
        std::vector<double> expected = hostForward(x, fc.parameter("weights"), b, !plain);
        std::optional<VexaImplementation::RaggedTensor> residual;
        if (form == Form::RESIDUAL) {
            residual = hostRagged(hostFloats({kCapacity, kOut}, 3));
            const std::vector<float> r = valuesOf(residual->getValues(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i)
                expected[i] += r[i];
        }
        expectNear(fc.infer(residual), expected, "forward");
    }
}

// Two ragged inputs on one row partition are two applications of the one layer: each output is the
// product of its own input, and both keep the partition.
TEST(RaggedFullyConnectedPlaced, TwoInputsOnOnePartitionEachGiveTheirOwnOutput) {
    RaggedFc fc;
    auto raggedInput = [&](const std::string &name, const std::optional<RaggedTensor> &partition) {
        Vexa::RaggedNetworkInput::Builder builder;
        builder.network(fc.graph.network).name(name).valuesDataType(DataType::FP32).trailingDimensions({kIn});
        if (partition.has_value())
            builder.partition(*partition);
        else
            builder.maxTotalValues(kCapacity).maxValuesPerRow(kPerRow).batchSize(kRows);
        return builder.build();
    };
    const RaggedTensor a = raggedInput("a", std::nullopt), b = raggedInput("b", a);
    const FullyConnected layer = FullyConnected::Builder()
                                     .network(fc.graph.network)
                                     .featureInput(a)
                                     .featureInput(b)
                                     .numOutputFeatures(kOut)
                                     .hasBias(true)
                                     .activation(Vexa::Relu::Builder().build())
                                     .build();
    fc.layerId = layer.getId();
    for (size_t i = 0; i < 2; ++i)
        Vexa::RaggedNetworkOutput::Builder()
            .network(fc.graph.network)
            .name(i == 0 ? "ya" : "yb")
            .input(layer.getRaggedFeatureOutputs().at(i))
            .build();
    fc.place(true);
    const VexaImplementation::Tensor av = hostFloats({kCapacity, kIn}, 4), bv = hostFloats({kCapacity, kIn}, 5);
    ::Batch batch;
    batch.insert("a", hostRagged(av));
    batch.insert("b", hostRagged(bv));
    const auto outputs = fc.placed->inferLogical(batch);
    const std::vector<float> w = fc.parameter("weights"), bias = fc.parameter("biases");
    for (const auto &[name, values] : {std::pair{"ya", &av}, std::pair{"yb", &bv}}) {
        EXPECT_EQ(outputs.at(name).rowOffsets, kOffsets) << name;
        expectNear(valuesOf(outputs.at(name).values, kOffsets.back() * kOut),
                   hostForward(valuesOf(*values, kCapacity * kIn), w, bias), name);
    }
}

// With output dropout the training variant draws masks and the other leaves them out; the
// network's switch selects between them on the placed layer, and inference never drops.
// (Inference runs after a training step: a training placement of a ragged network refuses an
// inference pass before its first training step.)
TEST(RaggedFullyConnectedPlaced, TheTrainingDropoutSwitchSelectsTheVariantWithoutDropout) {
    RaggedFc fc;
    fc.build(RaggedFc::Form::DROPOUT);
    fc.addLoss();
    fc.place(false);
    EXPECT_EQ(fc.physical()->getActiveTrainingExecutionVariant(), 0u);
    fc.placed->setTrainingDropoutEnabled(false);
    EXPECT_FALSE(fc.physical()->isTrainingDropoutEnabled());
    EXPECT_EQ(fc.physical()->getActiveTrainingExecutionVariant(), Vexa::FC_EVALUATION_VARIANT);
    fc.train();
    const std::vector<float> x = valuesOf(hostInput().getValues(), kCapacity * kIn);
    expectNear(fc.infer(), hostForward(x, fc.parameter("weights"), {}, false), "inference without dropout");
}

// dL/dy = y on the live values (the padding gives the rest no gradient), through the relu; SGD
// divides the summed gradient by the batch's rows. Values past the extent contribute nothing.
TEST(RaggedFullyConnectedPlaced, OneSgdStepMovesWeightsAndBiasesByTheLiveValuesGradient) {
    RaggedFc fc;
    fc.build();
    fc.addLoss();
    fc.place(false);
    const std::vector<float> w0 = fc.parameter("weights"), b0 = fc.parameter("biases");
    const std::vector<float> x = valuesOf(hostInput().getValues(), kCapacity * kIn);
    const std::vector<double> y = hostForward(x, w0, b0);

    fc.train();

    const double step = 0.1 / kRows;
    std::vector<double> w1(w0.begin(), w0.end()), b1(b0.begin(), b0.end());
    for (uint64_t v = 0; v < kOffsets.back(); ++v)
        for (uint64_t j = 0; j < kOut; ++j) {
            const double dz = y[v * kOut + j];  // 0 where the relu cut
            b1[j] -= step * dz;
            for (uint64_t i = 0; i < kIn; ++i)
                w1[i * kOut + j] -= step * x[v * kIn + i] * dz;
        }
    expectNear(fc.parameter("weights"), w1, "weights");
    expectNear(fc.parameter("biases"), b1, "biases");
}

// The saved ragged layer reloads with its row partition, places and answers as the original.
TEST(RaggedFullyConnectedPlaced, AReloadedLayerKeepsItsRaggedFormAndAnswersAlike) {
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("vexa_ragged_fc_" + std::to_string(::getpid()));
    std::filesystem::remove_all(directory);
    RaggedFc original;
    original.build();
    original.place(true);
    original.placed->save(directory.string(), true, false);
    const nlohmann::json saved = original.layer()->architectureJson();
    EXPECT_EQ(saved.at("use_ragged"), true);
    EXPECT_EQ(saved.at("ragged_inputs").size(), 1u);
    EXPECT_EQ(saved.at("ragged_outputs").size(), 1u);

    RaggedFc loaded;
    loaded.graph.network.load(directory.string());
    ASSERT_NE(loaded.layer(), nullptr);
    loaded.layerId = loaded.layer()->getId();
    EXPECT_TRUE(loaded.layer()->isRagged());
    EXPECT_EQ(withoutIdentities(loaded.layer()->architectureJson()), withoutIdentities(saved));
    loaded.place(true);
    EXPECT_EQ(loaded.infer(), original.infer());
    std::filesystem::remove_all(directory);
}

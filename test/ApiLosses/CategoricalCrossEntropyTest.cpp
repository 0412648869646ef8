// The cross-entropy builders' validation, the choice between one layer and support layers, the
// one-layer form's ports, stamp and JSON, and, on the emulated GPU, its loss and the gradient that
// reaches the layer producing its predictions.
#include "DeepLearning/Api/Layers/Activations/Softmax.h"
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"
#include "DeepLearning/Api/Layers/Loss/RaggedCustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/RaggedLossShaper.h"
#include "DeepLearning/Api/Layers/Loss/LossShaper.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"

#include "Placement/PlacementTestLayers.h"
#include "StampedRun.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;
using LossShape = Loss::LossShape;
using LabelType = Loss::LabelType;

namespace {

// A free-standing tensor that no layer produces, enough for builder checks that never place the
// network. Two calls with equal dims still give distinct tensors, which matters because the
// builder refuses the same tensor as predictions and labels.
Tensor fp32(std::vector<uint64_t> dims) { return Tensor(DataType::FP32, dims); }

/// A dense class-index loss over predictions `p` and labels `l` with `numClasses`.
SparseCategoricalCrossEntropy::Builder sparse(Network &network, Tensor p, Tensor l, uint32_t numClasses) {
    SparseCategoricalCrossEntropy::Builder builder;
    builder.network(network).predictions(p).labels(l).numClasses(numClasses);
    return builder;
}

}  // namespace

TEST(CategoricalCrossEntropyBuilder, RefusesInconsistentPredictionsLabelsAndMasks) {
    // `failedCheck` is the source text of the condition that must fail, not a full message.
    // Rewording a check in the builder therefore means updating its row here, even if the
    // behaviour stays the same.
    struct Case {
        std::string name;
        std::function<void(Network &)> build;
        std::string failedCheck;
    };
    // Each row passes the checks that come before the one it names. For example, the one-class row
    // uses [1] for both tensors, so the equal-dimensions check holds and the class count is what
    // fails.
    const std::vector<Case> cases = {
        {"dense labels of other dims",
         [](Network &n) { CategoricalCrossEntropy::Builder().network(n).predictions(fp32({10})).labels(fp32({9})).build(); },
         "predictionDimensions == labelDimensions"},
        {"one class",
         [](Network &n) { CategoricalCrossEntropy::Builder().network(n).predictions(fp32({1})).labels(fp32({1})).build(); },
         "!predictionDimensions.empty() && predictionDimensions.back() > 1"},
        {"the same tensor twice",
         [](Network &n) {
             // One tensor object is used for both roles, since two separate tensors with these
             // dims would be accepted as distinct.
             const Tensor t = fp32({4});
             CategoricalCrossEntropy::Builder().network(n).predictions(t).labels(t).build();
         },
         "_predictions.value() != _labels.value()"},
        {"no network", [](Network &) { CategoricalCrossEntropy::Builder().predictions(fp32({4})).labels(fp32({4})).build(); },
         "_network.has_value()"},
        {"no labels", [](Network &n) { CategoricalCrossEntropy::Builder().network(n).predictions(fp32({4})).build(); },
         "hasDensePredictions == hasDenseLabels"},
        {"sparse labels [4, 10]",
         [](Network &n) { sparse(n, fp32({4, 10}), Tensor(DataType::UINT8, {4, 10}), 10).build(); },
         "sparseLabelDimensionsMatchPredictionPrefix(predictionDimensions, labelDimensions)"},
        {"sparse labels [1] for [4, 10]",
         [](Network &n) { sparse(n, fp32({4, 10}), Tensor(DataType::UINT8, {1}), 10).build(); },
         "sparseLabelDimensionsMatchPredictionPrefix(predictionDimensions, labelDimensions)"},
        {"int32 sparse labels", [](Network &n) { sparse(n, fp32({4, 10}), Tensor(DataType::INT32, {4}), 10).build(); },
         "labelsDataType == DataType::UINT8 || labelsDataType == DataType::UINT16 || labelsDataType == DataType::UINT32"},
        {"class count not the class dimension",
         [](Network &n) { sparse(n, fp32({4, 10}), Tensor(DataType::UINT8, {4}), 9).build(); },
         "predictionDimensions.back() == sparseNumClasses.value()"},
        {"missing class count",
         [](Network &n) {
             // Written out in full because the `sparse` helper sets a class count every time.
             SparseCategoricalCrossEntropy::Builder().network(n).predictions(fp32({10})).labels(Tensor(DataType::UINT8, {1})).build();
         },
         "sparseNumClasses.has_value()"},
        {"one class count", [](Network &) { SparseCategoricalCrossEntropy::Builder().numClasses(1); }, "_numClasses > 1"},
        {"mask of other dims",
         [](Network &n) { sparse(n, fp32({4, 10}), Tensor(DataType::UINT8, {4}), 10).mask(fp32({3})).build(); },
         "sparseLabelDimensionsMatchPredictionPrefix(predictionDimensions, _mask.value().getDimensions())"},
        {"int32 mask",
         [](Network &n) { sparse(n, fp32({4, 10}), Tensor(DataType::UINT8, {4}), 10).mask(Tensor(DataType::INT32, {4})).build(); },
         "maskDataType == DataType::BOOLEAN || maskDataType == DataType::UINT8 || maskDataType == DataType::FP16 || "
         "maskDataType == DataType::FP32"},
        {"fp64 loss", [](Network &) { CategoricalCrossEntropy::Builder().lossDataType(DataType::FP64); },
         "_lossDataType == DataType::FP32 || _lossDataType == DataType::FP16"},
        {"second weight", [](Network &) { CategoricalCrossEntropy::Builder().lossWeight(2.0f).lossWeight(2.0f); },
         "!this->_lossWeight.has_value()"},
        {"second shape", [](Network &) { CategoricalCrossEntropy::Builder().reportsRawLoss().reportsBatchLoss(); },
         "!_lossShape.has_value()"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Network network;
        // The trailing `thrownText` supplies the actual message and is evaluated only when the
        // expectation fails, so a passing row builds once.
        EXPECT_TRUE(isFailedCheck(thrownText([&] { c.build(network); }), c.failedCheck)) << thrownText([&] { c.build(network); });
        // Validation must finish before any layer is added: a refused build, including one that
        // would need several support layers, leaves the network empty.
        EXPECT_TRUE(network.getLayers().empty());
    }
    // A NaN weight is refused by the setter, before `build()`, and with a plain message, so the
    // whole text is compared.
    EXPECT_EQ(thrownText([] { CategoricalCrossEntropy::Builder().lossWeight(std::nanf("")); }), "Loss weight must be finite.");
}

TEST(CategoricalCrossEntropyBuilder, AcceptedLabelShapesAndDefaults) {
    // Class-index labels match the prediction dims without the class dimension, with an optional
    // trailing 1: [4, 10] takes [4] or [4, 1]. For a lone [10] the prefix is empty and the label
    // is [1].
    for (const auto &[predictions, labels] : std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>>{
             {{4, 10}, {4}}, {{4, 10}, {4, 1}}, {{10}, {1}}}) {
        Network network;
        const SparseCategoricalCrossEntropy loss =
            sparse(network, fp32(predictions), Tensor(DataType::UINT16, labels), 10).logitsNativeLossAddedToNetwork().reportsRawLoss().build();
        // Class-index labels give one loss value per label, so the class dimension disappears: [4,
        // 10] reports [4], and [10] reports [1].
        EXPECT_EQ(loss.getRawLoss().getDimensions(),
                  predictions.size() == 1 ? std::vector<uint64_t>{1} : std::vector<uint64_t>{4});
        EXPECT_EQ(loss.getNumClasses(), 10u);
    }
    Network network;
    // On this class-index builder a second weight replaces the first, while the table above shows
    // `CategoricalCrossEntropy::Builder` refusing one. The remaining expectations pin the
    // defaults: a batch loss in FP32 with sparse labels.
    const SparseCategoricalCrossEntropy loss =
        sparse(network, fp32({10}), Tensor(DataType::UINT8, {1}), 10).lossWeight(1.0f).lossWeight(2.0f).build();
    EXPECT_EQ(loss.getLossShape(), LossShape::BATCH);
    EXPECT_EQ(loss.getLossDataType(), DataType::FP32);
    EXPECT_EQ(loss.getLossWeight(), 2.0f);
    EXPECT_EQ(loss.getLabelType(), LabelType::SPARSE);
}

// Note [One layer or support layers]: the three direct rows put the loss itself in the network.
TEST(CategoricalCrossEntropyBuilder, DirectConfigurationsAddTheLossItself) {
    {
        // One-hot labels over probabilities that a softmax in the network already produced. With
        // the raw shape nothing has to be added around the loss, so the returned handle and the
        // network's single layer share an id.
        Network network;
        const CategoricalCrossEntropy loss = CategoricalCrossEntropy::Builder()
                                                 .network(network)
                                                 .predictions(fp32({4, 10}))
                                                 .labels(fp32({4, 10}))
                                                 .softmaxAddedToNetwork()
                                                 .reportsRawLoss()
                                                 .lossDataType(DataType::FP16)
                                                 .build();
        ASSERT_EQ(network.getLayers().size(), 1u);
        EXPECT_EQ(network.getLayers()[0]->getId(), loss.getId());
        EXPECT_FALSE(loss.isMultiLayer());
        // One-hot labels keep the class dimension in the raw loss, giving a value per class,
        // unlike the single value per label that class indices give.
        EXPECT_EQ(loss.getRawLoss().getDimensions(), (std::vector<uint64_t>{4, 10}));
        EXPECT_EQ(loss.getRawLoss().getDataType(), DataType::FP16);
        // With the raw shape there is no shaper, so the reported loss and the raw loss are the
        // same tensor.
        EXPECT_EQ(loss.getLoss(), loss.getRawLoss());
        EXPECT_EQ(loss.getPredictions(), loss.getFeatureInput().value());
        // Stamping must start from one of the loss's inputs. The raw loss is an output, so the
        // check refuses it; the null arguments suffice because the call is expected to stop there.
        EXPECT_TRUE(isFailedCheck(thrownText([&] { loss.stamp({}, nullptr, nullptr, loss.getRawLoss(), false); }),
                                  "connectingApiTensor == predictionsTensor || connectingApiTensor == labelsTensor || "
                                  "(maskTensor.has_value() && connectingApiTensor == maskTensor.value()) || (isRagged() && "
                                  "labelType == LabelType::SPARSE && connectingApiTensor == "
                                  "raggedPredictionsTensor->getRowPartitionToken())"));
    }
    {
        Network network;
        // The mask is [4, 1] against labels of [4]: it follows the same prefix rule as the labels,
        // with the trailing 1 allowed, and need not have the labels' exact dims.
        const Tensor predictions = fp32({4, 10}), labels(DataType::UINT8, {4}), mask(DataType::BOOLEAN, {4, 1});
        const SparseCategoricalCrossEntropy loss = sparse(network, predictions, labels, 10)
                                                       .mask(mask)
                                                       .ignoreIndex(3)
                                                       .lossWeight(0.5f)
                                                       .logitsNativeLossAddedToNetwork()
                                                       .reportsRawLoss()
                                                       .build();
        ASSERT_EQ(network.getLayers().size(), 1u);
        EXPECT_EQ(loss.getLayerType(), "SparseCategoricalCrossEntropy");
        // The input order is predictions, labels, then the optional mask.
        EXPECT_EQ(loss.getLossInputTensors(), (std::vector<Tensor>{predictions, labels, mask}));
        // Each input has its own connection type, by which the ports are told apart, and the raw
        // loss output reports 0. The values are pinned, so renumbering them breaks this test.
        EXPECT_EQ(loss.getConnectionType(predictions), 4289);
        EXPECT_EQ(loss.getConnectionType(labels), 4290);
        EXPECT_EQ(loss.getConnectionType(mask), 9341);
        EXPECT_EQ(loss.getConnectionType(loss.getRawLoss()), 0);
        EXPECT_EQ(loss.getInputPortName(predictions), "predictions");
        EXPECT_EQ(loss.getInputPortName(labels), "labels");
        EXPECT_EQ(loss.getInputPortName(mask), "mask");
        EXPECT_EQ(loss.getOutputPortName(loss.getRawLoss()), "raw_loss");
        // Per example: labels 4, twice the predictions 160, raw loss 16 bytes; the mask is not counted.
        EXPECT_EQ(loss.getFirstInstanceMemRequirementInBytes(8, {}), 8u * (4 + 2 * 160 + 16) + 4);
    }
}

TEST(CategoricalCrossEntropyBuilder, ClassIndexLabelsWithAReportedShapeAddTheFusedLossAndItsShaper) {
    Network network;
    const Tensor predictions = fp32({4, 10}), labels(DataType::UINT8, {4, 1});
    // Neither the fused-loss marker nor a loss shape is set, so the default batch shape applies
    // and the builder adds the layers needed to report it.
    const SparseCategoricalCrossEntropy loss = sparse(network, predictions, labels, 10).lossWeight(2.0f).build();
    EXPECT_TRUE(loss.isMultiLayer());
    ASSERT_EQ(network.getLayers().size(), 2u);
    const auto inner = std::dynamic_pointer_cast<SparseCategoricalCrossEntropy>(network.getLayers()[0]);
    const auto shaper = std::dynamic_pointer_cast<LossShaper>(network.getLayers()[1]);
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(shaper, nullptr);
    // The returned handle is not itself a layer of the network. It stands for the pair, and its id
    // differs from that of the inner loss.
    EXPECT_NE(inner->getId(), loss.getId());
    EXPECT_FALSE(inner->isMultiLayer());
    // The weight is applied once, in the inner loss, whose shape is forced to raw; the shaper then
    // reduces its output to the shape the caller asked for.
    EXPECT_EQ(inner->getLossWeight(), 2.0f);
    EXPECT_EQ(inner->getLossShape(), LossShape::RAW);
    EXPECT_EQ(shaper->getLossInput(), inner->getRawLoss());
    EXPECT_EQ(loss.getRawLoss(), inner->getRawLoss());
    // The handle joins both layers: its raw loss is the inner loss's output, and its reported loss
    // is the shaper's output.
    EXPECT_EQ(loss.getLoss(), shaper->getLossOutput());
    EXPECT_EQ(loss.getLoss().getDimensions(), std::vector<uint64_t>{1});
}

TEST(CategoricalCrossEntropyBuilder, OneHotLabelsOverLogitsAddASoftmaxAndAnInnerLoss) {
    for (const LossShape shape : {LossShape::RAW, LossShape::PER_EXAMPLE}) {
        Network network;
        const Tensor logits = fp32({6}), labels = fp32({6});
        CategoricalCrossEntropy::Builder builder;
        builder.network(network).predictions(logits).labels(labels).lossWeight(3.0f);
        // The shape can be set once per builder, so exactly one of the two setters runs for each
        // case.
        shape == LossShape::RAW ? builder.reportsRawLoss() : builder.reportsPerExampleLoss();
        const CategoricalCrossEntropy loss = builder.build();
        // Softmax and inner loss are needed either way; the per-example shape adds a shaper as the
        // third layer, while the raw shape reports the inner loss directly.
        ASSERT_EQ(network.getLayers().size(), shape == LossShape::RAW ? 2u : 3u);
        const auto softmax = std::dynamic_pointer_cast<Softmax>(network.getLayers()[0]);
        const auto inner = std::dynamic_pointer_cast<CategoricalCrossEntropy>(network.getLayers()[1]);
        ASSERT_NE(softmax, nullptr);
        ASSERT_NE(inner, nullptr);
        // The added softmax is marked as having its backward computed elsewhere, so it does not
        // work out its own gradient. Dropping the mark would change how the gradient reaches the
        // logits.
        EXPECT_TRUE(softmax->isBackwardComputedExternally());
        EXPECT_EQ(softmax->getFeatureInput().value(), logits);
        // After building, the handle's predictions are the softmax output, not the logits passed
        // to the builder. Callers that need the logits must keep their own tensor, or read the
        // softmax's input.
        EXPECT_EQ(loss.getPredictions(), softmax->getFeatureOutput().value());
        EXPECT_EQ(inner->getPredictions(), loss.getPredictions());
        EXPECT_FALSE(inner->isMultiLayer());
        EXPECT_EQ(inner->getLossWeight(), 3.0f);
        EXPECT_EQ(loss.getRawLoss(), inner->getRawLoss());
        // The raw loss has one value for each of the six classes; the per-example shape sums up
        // the example in a single value.
        EXPECT_EQ(loss.getLoss().getDimensions(), shape == LossShape::RAW ? std::vector<uint64_t>{6} : std::vector<uint64_t>{1});
    }
    Network network;
    // The softmax marker belongs to the raw one-layer form. Here the shape is unset and so
    // defaults to batch, which makes the builder refuse the marker instead of adding layers.
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                  CategoricalCrossEntropy::Builder().network(network).predictions(fp32({6})).labels(fp32({6})).softmaxAddedToNetwork().build();
                              }),
                              "!softmaxAddedToNetwork"));
}

TEST(CategoricalCrossEntropyJson, OneLayerFormRoundTripsThroughTheRegistry) {
    // Both one-layer forms go through the same steps. The class-index form also sets a weight and
    // an ignore index, so the optional fields are tested both present and absent.
    for (const bool logitsNative : {false, true}) {
        SCOPED_TRACE(logitsNative ? "logits-native class indices" : "softmax probabilities");
        Network network;
        // The tensors come from real input layers because loading looks up the saved tensor ids in
        // the network; a free-standing tensor could not be found there.
        const Tensor p = NetworkInput::Builder().network(network).name("p").dimensions({10}).dataType(DataType::FP32).build().getFeatureOutput().value();
        const Tensor l = NetworkInput::Builder()
                             .network(network)
                             .name("l")
                             .dimensions({logitsNative ? 1ul : 10ul})
                             .dataType(logitsNative ? DataType::UINT8 : DataType::FP32)
                             .build()
                             .getFeatureOutput()
                             .value();
        nlohmann::json j;
        if (logitsNative)
            j = sparse(network, p, l, 10).logitsNativeLossAddedToNetwork().reportsRawLoss().lossWeight(0.25f).ignoreIndex(2).build().architectureJson();
        else
            j = CategoricalCrossEntropy::Builder().network(network).predictions(p).labels(l).softmaxAddedToNetwork().reportsRawLoss().build().architectureJson();
        EXPECT_EQ(j.at("layer_type"), logitsNative ? "sparse_categorical_cross_entropy" : "categorical_cross_entropy");
        EXPECT_EQ(j.at("loss_shape"), "raw");
        EXPECT_EQ(j.at("num_classes"), 10);
        EXPECT_EQ(j.at("logits_native"), logitsNative);
        // The key is used in both forms: for the logits-native loss it holds the id of the logits,
        // although no softmax produced them.
        EXPECT_EQ(j.at("softmax_output_tensor").at("id"), p.getId());
        // An optional value is written only if it was set, so a missing weight stays distinct from
        // a weight of 1 after loading.
        EXPECT_EQ(j.contains("loss_weight"), logitsNative);

        const size_t before = network.getLayers().size();
        // Loading goes through the base class, which picks the concrete loss from `layer_type`. It
        // loads into the same network, so the new loss attaches to the same two inputs.
        Loss::deserialize(j, &network);
        ASSERT_EQ(network.getLayers().size(), before + 1);
        // The cast to `CategoricalCrossEntropy` must succeed for both forms, as the class-index
        // loss derives from it; the layer type string checked next tells the two apart.
        const auto loaded = std::dynamic_pointer_cast<CategoricalCrossEntropy>(network.getLayers().back());
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->getLayerType(), logitsNative ? "SparseCategoricalCrossEntropy" : "CategoricalCrossEntropy");
        EXPECT_EQ(loaded->getPredictions(), p);
        EXPECT_EQ(loaded->getLabels(), l);
        EXPECT_FALSE(loaded->isMultiLayer());
        // The loaded raw loss is a new tensor. The id from the document survives as its original
        // id, which is how later layers in a saved network can be matched to it.
        EXPECT_EQ(loaded->getRawLoss().getOriginalId(), j.at("loss_shaper_input_tensor").at("id").get<uint64_t>());
        EXPECT_EQ(loaded->getLossWeight(), logitsNative ? std::optional<float>(0.25f) : std::nullopt);
        EXPECT_EQ(loaded->getIgnoreIndex(), logitsNative ? std::optional<uint32_t>(2) : std::nullopt);

        nlohmann::json badVersion = j, badType = j;
        badVersion["version"] = "1.1.0";
        // Swaps in the other form's type, which is a valid name in itself, so only a loader that
        // checks for its own type refuses it.
        badType["layer_type"] = logitsNative ? "categorical_cross_entropy" : "sparse_categorical_cross_entropy";
        // The concrete loaders are called directly: through the registry, the swapped type would
        // choose the other loader and the mismatch would not be seen. Both loaders report errors
        // under the `CategoricalCrossEntropy` name.
        const auto load = logitsNative ? SparseCategoricalCrossEntropy::deserialize : CategoricalCrossEntropy::deserialize;
        EXPECT_EQ(thrownText([&] { load(badVersion, &network); }),
                  "Unsupported version in CategoricalCrossEntropy::deserialize: 1.1.0");
        EXPECT_EQ(thrownText([&] { load(badType, &network); }),
                  "Layer type mismatch in CategoricalCrossEntropy::deserialize: " + badType.at("layer_type").get<std::string>());
    }
}

TEST(CategoricalCrossEntropyBuilder, RaggedClassIndexLabelsOverLogitsAddTheFusedLossWithTheActiveCount) {
    Network network;
    // Four rows share room for 32 values in total, each value being a vector of ten class scores.
    const RaggedTensor logits(DataType::FP32, {10}, 4, 32, DataType::UINT32);
    // `withValues` swaps the values but keeps the row partition. Labels built as a separate ragged
    // tensor would be refused, as the partition case below shows.
    const RaggedTensor labels = logits.withValues(Tensor(DataType::UINT8, {32, 1}));
    SparseCategoricalCrossEntropy::Builder builder;
    builder.network(network).predictions(logits).labels(labels).numClasses(10).logitsNativeLossAddedToNetwork().reportsRawLoss();
    const SparseCategoricalCrossEntropy loss = builder.build();
    ASSERT_EQ(network.getLayers().size(), 1u);
    const Tensor token = logits.getRowPartitionToken();
    // A ragged loss has a third input, the row partition token, which follows the predictions and
    // labels. It arrives on its own port, and the loss needs just the active count from it on the
    // device.
    EXPECT_EQ(loss.getLossInputTensors(), (std::vector<Tensor>{logits.getValues(), labels.getValues(), token}));
    EXPECT_EQ(loss.getConnectionType(token), 9342);
    EXPECT_EQ(loss.getInputPortName(token), "active_count");
    EXPECT_EQ(loss.getRaggedPartitionRequirementForInput(token), VexaImplementation::RaggedPartitionRequirement::DEVICE_ACTIVE_COUNT);
    EXPECT_EQ(loss.getRawLoss().getDimensions(), std::vector<uint64_t>{32});
    // The 32 is the capacity for the whole batch, not a size per example, so the output takes the
    // same number of bytes for a batch of 1 as for 64.
    EXPECT_TRUE(loss.outputTensorDimensionsIncludeBatch(loss.getRawLoss()));
    EXPECT_EQ(loss.getOutputTensorBytes(1), loss.getOutputTensorBytes(64));
    EXPECT_TRUE(loss.getRaggedRawLoss()->sharesPartitionWith(logits));

    // Without the fused-loss marker the same labels add the fused loss as a support layer; a NONE
    // shape adds a stub on its raw loss.
    Network supported;
    // No loss is reported here, yet the fused loss is still added and its raw loss remains
    // reachable through the handle; the stub consumes that otherwise unused output.
    const SparseCategoricalCrossEntropy handle =
        SparseCategoricalCrossEntropy::Builder().network(supported).predictions(logits).labels(labels).numClasses(10).reportsNoLoss().build();
    ASSERT_EQ(supported.getLayers().size(), 2u);
    EXPECT_TRUE(handle.isMultiLayer());
    EXPECT_EQ(std::dynamic_pointer_cast<SparseCategoricalCrossEntropy>(supported.getLayers()[0])->getRawLoss(), handle.getRawLoss());
    EXPECT_EQ(supported.getLayers()[1]->getLayerType(), "Stub");

    // Same type, dims and capacity as `logits` but a partition of its own, so the refusal rests on
    // the identity of the partition and not on its shape.
    const RaggedTensor other(DataType::FP32, {10}, 4, 32, DataType::UINT32);
    const RaggedTensor wide(DataType::FP32, {10, 2}, 4, 32, DataType::UINT32);
    struct Case {
        std::string name;
        std::function<void(Network &)> build;
        std::string message;
    };
    // Unlike the dense table, these rows hold complete messages and are compared for equality. The
    // lambdas capture the tensors above by reference and run within this test.
    const std::vector<Case> cases = {
        {"per output",
         [&](Network &n) {
             SparseCategoricalCrossEntropy::Builder().network(n).predictions(logits).labels(labels).numClasses(10).reportsPerOutputLoss().build();
         },
         "SparseCategoricalCrossEntropy LossShape::PER_OUTPUT is undefined for ragged sequences."},
        {"partition",
         [&](Network &n) {
             SparseCategoricalCrossEntropy::Builder().network(n).predictions(other).labels(labels).numClasses(10).build();
         },
         "SparseCategoricalCrossEntropy ragged predictions and labels must use the exact same row partition."},
        {"two trailing dimensions",
         [&](Network &n) {
             CategoricalCrossEntropy::Builder().network(n).predictions(wide).labels(wide.withValues(Tensor(DataType::FP32, {32, 10, 2}))).build();
         },
         "CategoricalCrossEntropy ragged predictions must have exactly one trailing class dimension greater than one."},
        {"one-hot bf16",
         [&](Network &n) {
             // Built from `logits` so that predictions and labels share a partition; the data type
             // is then the one thing left to refuse.
             const RaggedTensor bf16 = logits.withValues(Tensor(DataType::BF16, {32, 10}));
             CategoricalCrossEntropy::Builder().network(n).predictions(bf16).labels(logits.withValues(Tensor(DataType::FP32, {32, 10}))).build();
         },
         "Unsupported ragged CategoricalCrossEntropy predictions dtype: bf16"},
        {"dense mask",
         [&](Network &n) {
             SparseCategoricalCrossEntropy::Builder().network(n).predictions(logits).labels(labels).numClasses(10).mask(fp32({1})).build();
         },
         "SparseCategoricalCrossEntropy ragged predictions require a ragged mask tensor."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Network refused;
        EXPECT_EQ(thrownText([&] { c.build(refused); }), c.message);
        // As with dense inputs, a refused ragged build must add nothing, even where several
        // support layers would have been needed.
        EXPECT_TRUE(refused.getLayers().empty());
    }
}

// Shaped ragged losses report through the ragged shaper: one-hot labels through a ragged custom loss
// of -y log softmax(p), class indices through the fused loss.
TEST(CategoricalCrossEntropyBuilder, RaggedShapedLossesReportThroughTheRaggedShaper) {
    const RaggedTensor logits(DataType::FP32, {10}, 4, 32, DataType::UINT32);
    Network oneHot;
    // The predictions are logits with no softmax marker, yet no softmax layer is added: the custom
    // loss takes the log softmax itself. That makes two layers, where the dense one-hot case needs
    // three.
    const CategoricalCrossEntropy dense = CategoricalCrossEntropy::Builder()
                                              .network(oneHot)
                                              .predictions(logits)
                                              .labels(logits.withValues(Tensor(DataType::FP32, {32, 10})))
                                              .lossWeight(0.5f)
                                              .reportsBatchLoss()
                                              .build();
    ASSERT_EQ(oneHot.getLayers().size(), 2u);
    const auto raw = std::dynamic_pointer_cast<RaggedCustomLoss>(oneHot.getLayers()[0]);
    ASSERT_NE(raw, nullptr);
    // The weight goes to the raw loss and is applied before the shaper, as in the dense compound.
    EXPECT_EQ(raw->getLossWeight(), 0.5f);
    EXPECT_EQ(raw->getRawLoss().getDimensions(), (std::vector<uint64_t>{32, 10})) << "one value per class element";
    const auto shaper = std::dynamic_pointer_cast<RaggedLossShaper>(oneHot.getLayers()[1]);
    ASSERT_NE(shaper, nullptr);
    EXPECT_EQ(shaper->getOutputLossType(), RaggedLossShaper::OutputLossType::BATCH);
    // The handle reports the shaper's output as its loss and the custom loss's output as its raw
    // loss, so either can be read without searching the network.
    EXPECT_EQ(dense.getLoss(), shaper->getLossOutput());
    EXPECT_EQ(dense.getRawLoss(), raw->getRawLoss());

    Network classIndex;
    // Class indices need no custom loss: the fused loss is added as the first layer and the ragged
    // shaper reduces its values to one per example.
    const SparseCategoricalCrossEntropy sparse = SparseCategoricalCrossEntropy::Builder()
                                                     .network(classIndex)
                                                     .predictions(logits)
                                                     .labels(logits.withValues(Tensor(DataType::UINT8, {32, 1})))
                                                     .numClasses(10)
                                                     .reportsPerExampleLoss()
                                                     .build();
    ASSERT_EQ(classIndex.getLayers().size(), 2u);
    EXPECT_NE(std::dynamic_pointer_cast<SparseCategoricalCrossEntropy>(classIndex.getLayers()[0]), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<RaggedLossShaper>(classIndex.getLayers()[1])->getOutputLossType(),
              RaggedLossShaper::OutputLossType::PER_EXAMPLE);
    EXPECT_EQ(sparse.getLoss(), std::dynamic_pointer_cast<RaggedLossShaper>(classIndex.getLayers()[1])->getLossOutput());
}

// Ragged documents load: the fused class-index loss of a saved network as one layer, a compound's
// own document by building its support layers again.
TEST(CategoricalCrossEntropyJson, RaggedDocumentsLoad) {
    Network network;
    // This input defines the row partition. The two label inputs below borrow it through
    // `partition(logits)` and so give no capacity or batch size of their own.
    const RaggedTensor logits = RaggedNetworkInput::Builder()
                                    .network(network)
                                    .name("logits")
                                    .valuesDataType(DataType::FP32)
                                    .trailingDimensions({10})
                                    .maxTotalValues(32)
                                    .batchSize(4)
                                    .build();
    const RaggedTensor classes =
        RaggedNetworkInput::Builder().network(network).name("classes").valuesDataType(DataType::UINT8).partition(logits).build();
    const RaggedTensor oneHot =
        RaggedNetworkInput::Builder().network(network).name("one_hot").valuesDataType(DataType::FP32).trailingDimensions({10}).partition(logits).build();
    // Taken before any loss is added, so the later count of two more layers covers the fused loss
    // and its loaded copy.
    const size_t inputs = network.getLayers().size();
    const SparseCategoricalCrossEntropy fused = SparseCategoricalCrossEntropy::Builder()
                                                    .network(network)
                                                    .predictions(logits)
                                                    .labels(classes)
                                                    .numClasses(10)
                                                    .ignoreIndex(3)
                                                    .logitsNativeLossAddedToNetwork()
                                                    .reportsRawLoss()
                                                    .build();
    nlohmann::json j = fused.architectureJson();
    Loss::deserialize(j, &network);
    const auto loaded = std::dynamic_pointer_cast<SparseCategoricalCrossEntropy>(network.getLayers().back());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(network.getLayers().size(), inputs + 2);
    // The copy's raw loss is a new tensor that remembers the saved tensor's id as its original id.
    EXPECT_EQ(loaded->getRawLoss().getOriginalId(), fused.getRawLoss().getId());
    EXPECT_EQ(loaded->getIgnoreIndex(), 3u);
    // The partition must be reconnected on loading: the loaded raw loss shares the partition of
    // the live `logits` input, not a fresh one of equal size.
    EXPECT_TRUE(loaded->getRaggedRawLoss()->sharesPartitionWith(logits));
    // These edits change `j` in place and add up from here on. Each one overwrites the loss shape,
    // so only one field is wrong at each load.
    j["loss_shape"] = "batch";
    EXPECT_EQ(thrownText([&] { Loss::deserialize(j, &network); }),
              "Serialized ragged logits-native SparseCategoricalCrossEntropy must use LossShape::RAW.");
    j["loss_shape"] = "per_output";
    EXPECT_EQ(thrownText([&] { Loss::deserialize(j, &network); }),
              "Serialized ragged CategoricalCrossEntropy cannot use LossShape::PER_OUTPUT.");
    // The valid shape is restored before the class count is changed; otherwise the shape would
    // still be wrong and its refusal could hide the one under test.
    j["loss_shape"] = "raw";
    // The class dimension of the predictions is 10, so a stored count of 9 contradicts the tensor
    // it refers to.
    j["num_classes"] = 9;
    EXPECT_EQ(thrownText([&] { Loss::deserialize(j, &network); }),
              "Serialized ragged SparseCategoricalCrossEntropy num_classes must match the prediction class dimension.");

    // One-hot labels with a per-example shape build a custom loss and a ragged shaper; the handle
    // describes both, so its document holds the settings and not the two layers.
    const CategoricalCrossEntropy compound =
        CategoricalCrossEntropy::Builder().network(network).predictions(logits).labels(oneHot).lossWeight(2.0f).reportsPerExampleLoss().build();
    // Counted after the compound is built, so index `before` is the first layer that loading adds.
    const size_t before = network.getLayers().size();
    Loss::deserialize(compound.architectureJson(), &network);
    // Loading repeats the builder's work: the raw loss comes first and the shaper last, the same
    // order as in the original build, with the weight again on the raw loss.
    ASSERT_EQ(network.getLayers().size(), before + 2);
    const auto raw = std::dynamic_pointer_cast<RaggedCustomLoss>(network.getLayers()[before]);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->getLossWeight(), 2.0f);
    EXPECT_EQ(std::dynamic_pointer_cast<RaggedLossShaper>(network.getLayers().back())->getOutputLossType(),
              RaggedLossShaper::OutputLossType::PER_EXAMPLE);
}

// Binary cross entropy on logits: its expressions at golden points, the support layers or the one
// layer it adds, the refusals (a weight on the one-layer form among them), its JSON, and the one
// layer on the emulated GPU.
#include "DeepLearning/Api/Layers/Loss/BinaryCrossEntropy.h"
#include "DeepLearning/Api/Layers/Loss/CustomLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossShaper.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"

#include "ApiLosses/StampedRun.h"
#include "Layers/ExpressionPieces/ExpressionPiecesSupport.h"
#include "Placement/PlacementTestLayers.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;
using LossShape = Loss::LossShape;

namespace {

constexpr DataType fp32 = DataType::FP32;

Tensor input(Network &network, const std::string &name, std::vector<uint64_t> dims, DataType type = fp32) {
    return NetworkInput::Builder().network(network).name(name).dimensions(dims).dataType(type).build().getFeatureOutput().value();
}

}  // namespace

TEST(BinaryCrossEntropyExpressions, GoldenValuesStayFiniteForLargeLogits) {
    using namespace ExpressionPiecesTest;
    const TensorMap inputs{{"predictions", fp32Tensor({4, 1}, {0.0f, 100.0f, -100.0f, 2.0f})},
                           {"labels", fp32Tensor({4, 1}, {1.0f, 1.0f, 1.0f, 0.3f})}};
    auto run = [&](const VexaImplementation::DynamicExpression &expression, const std::string &name) {
        return readFloats(runBuilder([&](const TensorMap &in, const TensorMap &, VexaImplementation::Stream &stream) {
                              return expression.build(in, {}, stream);
                          },
                                     inputs)
                              .at(name));
    };
    const std::vector<float> loss = run(BinaryCrossEntropy::makeLossExpression(fp32), "loss");
    const std::vector<float> gradient = run(BinaryCrossEntropy::makeGradientExpression(fp32), "predictions_grad");
    EXPECT_NEAR(loss[0], std::log(2.0), 1e-6);
    EXPECT_NEAR(gradient[0], -0.5, 1e-6);
    EXPECT_NEAR(loss[1], 0.0, 1e-6);
    EXPECT_NEAR(loss[2], 100.0, 1e-4);
    EXPECT_NEAR(gradient[2], -1.0, 1e-6);
    const double soft = 2.0 - 2.0 * 0.3 + std::log1p(std::exp(-2.0));
    EXPECT_NEAR(loss[3], soft, 1e-5);
    EXPECT_NEAR(gradient[3], 1.0 / (1.0 + std::exp(-2.0)) - 0.3, 1e-6);
}

// Note [Binary cross entropy: support layers or one layer].
TEST(BinaryCrossEntropyFrame, SupportLayersOrOneLayer) {
    Network network;
    const Tensor x = input(network, "x", {3}), y = input(network, "y", {3});
    const BinaryCrossEntropy batch = BinaryCrossEntropy::Builder().network(network).predictions(x).labels(y).lossWeight(2.0f).build();
    ASSERT_EQ(network.getLayers().size(), 4u);
    const auto support = std::dynamic_pointer_cast<CustomLoss>(network.getLayers()[2]);
    ASSERT_NE(support, nullptr);
    EXPECT_EQ(support->getLossWeight(), 2.0f);
    EXPECT_NE(std::dynamic_pointer_cast<LossShaper>(network.getLayers()[3]), nullptr);
    EXPECT_EQ(batch.getLossDataType(), fp32);
    EXPECT_EQ(thrownText([&] { batch.stamp({}, nullptr, nullptr, x, false); }),
              "BinaryCrossEntropy is a compound API loss and should not be stamped directly.");

    const BinaryCrossEntropy raw =
        BinaryCrossEntropy::Builder().network(network).predictions(x).labels(y).reportsPerExampleLoss().rawLossAddedToNetwork().build();
    ASSERT_EQ(network.getLayers().size(), 5u);
    EXPECT_EQ(network.getLayers()[4]->getId(), raw.getId());
    EXPECT_EQ(raw.getLoss(), raw.getRawLoss());

    // A saved network holds the one layer, which reads back as itself; a support-layer loss's own
    // document always describes the one-layer form.
    const nlohmann::json saved = network.getLayers()[4]->architectureJson();
    EXPECT_EQ(saved.at("loss_shape"), "raw");
    EXPECT_EQ(batch.architectureJson().at("loss_shape"), "raw");
    Network loaded;
    std::shared_ptr<vexa_file::TarReader> noArchive;
    for (size_t i = 0; i < 2; ++i)
        Layer::deserialize(noArchive, network.getLayers()[i]->architectureJson(), &loaded);
    Loss::deserialize(saved, &loaded);
    ASSERT_EQ(loaded.getLayers().size(), 3u);
    EXPECT_TRUE(std::dynamic_pointer_cast<BinaryCrossEntropy>(loaded.getLayers()[2])->isRawLossAddedToNetwork());
    nlohmann::json shaped = saved;
    shaped["loss_shape"] = "batch";
    EXPECT_EQ(thrownText([&] { BinaryCrossEntropy::deserialize(shaped, &loaded); }),
              "Saved BinaryCrossEntropy loss document field 'loss_shape' must be \"raw\", got \"batch\".");
    shaped = saved;
    shaped["layer_type"] = "binary_focal_loss";
    EXPECT_EQ(thrownText([&] { BinaryCrossEntropy::deserialize(shaped, &loaded); }),
              "Layer type mismatch in BinaryCrossEntropy::deserialize: binary_focal_loss");
}

TEST(BinaryCrossEntropyFrame, Refusals) {
    Network network;
    const Tensor x = input(network, "x", {3}), y = input(network, "y", {3});
    const size_t before = network.getLayers().size();
    auto builder = [&] { return BinaryCrossEntropy::Builder().network(network).predictions(x).labels(y); };
    // The one-layer loss applies no weight, so it refuses one instead of saving it unused.
    EXPECT_EQ(thrownText([&] { builder().reportsPerExampleLoss().rawLossAddedToNetwork().lossWeight(2.0f).build(); }),
              "BinaryCrossEntropy with rawLossAddedToNetwork() takes no loss weight: its one-layer loss applies none.");
    EXPECT_TRUE(isFailedCheck(thrownText([&] { builder().rawLossAddedToNetwork().build(); }),
                              "binaryCrossEntropy.lossShape == LossShape::PER_EXAMPLE"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { BinaryCrossEntropy::Builder().network(network).predictions(x).build(); }),
                              "hasDensePredictions == hasDenseLabels"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { BinaryCrossEntropy::Builder().lossDataType(DataType::BF16); }),
                              "_lossDataType == DataType::FP32 || _lossDataType == DataType::FP16"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { BinaryCrossEntropy::Builder().reportsBatchLoss().reportsRawLoss(); }), "!_lossShape.has_value()"));
    EXPECT_EQ(thrownText([&] { BinaryCrossEntropy::Builder().lossWeight(NAN); }), "Loss weight must be finite.");
    const RaggedTensor p(fp32, {2}, 3, 12, DataType::UINT32);
    const RaggedTensor other(fp32, {2}, 3, 12, DataType::UINT32);
    EXPECT_EQ(thrownText([&] { BinaryCrossEntropy::Builder().network(network).predictions(p).labels(other).build(); }),
              "BinaryCrossEntropy ragged predictions and labels must use the exact same row partition.");
    EXPECT_EQ(thrownText([&] {
                  BinaryCrossEntropy::Builder().network(network).predictions(p).labels(p.withValues(Tensor(fp32, {12, 2}))).reportsPerOutputLoss().build();
              }),
              "BinaryCrossEntropy LossShape::PER_OUTPUT is undefined for ragged sequences.");
    EXPECT_EQ(network.getLayers().size(), before);
}

TEST(BinaryCrossEntropyOnGpu, OneLayerLossMatchesTheHostLoss) {
    constexpr uint32_t kBatch = 2;
    PlacementTest::Graph graph;
    const Tensor x = graph.input("x", {2});
    const Tensor y = graph.input("y", {2});
    const BinaryCrossEntropy loss =
        BinaryCrossEntropy::Builder().network(graph.network).predictions(x).labels(y).reportsPerExampleLoss().rawLossAddedToNetwork().build();
    graph.output("loss", loss.getLoss());
    ApiLossesTest::StampedRun run(graph.network, kBatch, false);
    const std::vector<float> logits = {0.0f, 3.0f, -2.0f, 0.5f}, labels = {1.0f, 0.0f, 0.0f, 1.0f};
    run.send({{"x", ApiLossesTest::hostFloats({kBatch, 2}, logits)}, {"y", ApiLossesTest::hostFloats({kBatch, 2}, labels)}});
    const std::vector<float> values = run.output("loss");
    ASSERT_EQ(values.size(), 4u);
    for (size_t i = 0; i < values.size(); ++i) {
        const double z = logits[i];
        EXPECT_NEAR(values[i], std::max(z, 0.0) - z * labels[i] + std::log1p(std::exp(-std::fabs(z))), 1e-5) << i;
    }
}

// Ragged: a ragged custom loss and the ragged reporting of the shape; the document rebuilds them.
TEST(BinaryCrossEntropyFrame, RaggedSupportLayersAndTheirDocument) {
    Network network("ragged");
    const RaggedTensor x = RaggedNetworkInput::Builder()
                               .network(network)
                               .name("x")
                               .valuesDataType(fp32)
                               .offsetsDataType(DataType::UINT32)
                               .trailingDimensions({2})
                               .maxTotalValues(12)
                               .batchSize(3)
                               .build();
    const RaggedTensor y = x.withValues(input(network, "y", {12, 2}));
    const size_t inputs = network.getLayers().size();
    const BinaryCrossEntropy loss = BinaryCrossEntropy::Builder().network(network).predictions(x).labels(y).lossWeight(2.0f).build();
    ASSERT_EQ(network.getLayers().size(), inputs + 2);
    EXPECT_EQ(network.getLayers()[inputs]->getLayerType(), "RaggedCustomLoss");
    EXPECT_EQ(std::dynamic_pointer_cast<Loss>(network.getLayers()[inputs])->getLossWeight(), 2.0f);
    EXPECT_EQ(network.getLayers()[inputs + 1]->getLayerType(), "RaggedLossShaper");
    ASSERT_TRUE(loss.getRaggedRawLoss().has_value());
    const nlohmann::json j = loss.architectureJson();
    EXPECT_EQ(j.at("loss_shape"), "batch");

    Network loaded("loaded");
    std::shared_ptr<vexa_file::TarReader> noArchive;
    for (size_t i = 0; i < inputs; ++i)
        Layer::deserialize(noArchive, network.getLayers()[i]->architectureJson(), &loaded);
    Loss::deserialize(j, &loaded);
    ASSERT_EQ(loaded.getLayers().size(), inputs + 2);
    EXPECT_EQ(loaded.getLayers()[inputs + 1]->getLayerType(), "RaggedLossShaper");
    nlohmann::json perOutput = j;
    perOutput["loss_shape"] = "per_output";
    EXPECT_EQ(thrownText([&] { BinaryCrossEntropy::deserialize(perOutput, &loaded); }),
              "Serialized ragged BinaryCrossEntropy cannot use LossShape::PER_OUTPUT.");
}

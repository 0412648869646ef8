// The one-layer interface losses over boxes and sequences: the box IoU family and CTC. Which layers
// each shape adds, the refusals, the JSON a saved network holds and reads back, and the box losses
// on the emulated GPU against host overlaps.
#include "DeepLearning/Api/Layers/Loss/BoxIouLoss.h"
#include "DeepLearning/Api/Layers/Loss/CtcLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossShaper.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/Stub.h"

#include "ApiLosses/StampedRun.h"
#include "Placement/PlacementTestLayers.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;
using LossShape = Loss::LossShape;

namespace {

// Type of an input when a test names none; tests that want mixed or refused types pass theirs
// explicitly.
constexpr DataType fp32StructuredLoss = DataType::FP32;

// Adds one NetworkInput layer to the network per call and returns its output tensor. The
// dimensions leave out the batch. Because the layer stays in the network even if the loss built on
// it is then refused, tests that count layers must take their starting count after such calls.
Tensor inputStructuredLoss(Network &network, const std::string &name, std::vector<uint64_t> dims,
                           DataType type = fp32StructuredLoss) {
    return NetworkInput::Builder().network(network).name(name).dimensions(dims).dataType(type).build().getFeatureOutput().value();
}

// Lists layer types in the order the layers were added, so comparing two lists checks number, kind
// and order at once.
std::vector<std::string> typesOf(const Network &network) {
    std::vector<std::string> types;
    for (const auto &layer : network.getLayers())
        types.push_back(layer->getLayerType());
    return types;
}

/// One box kind, type-erased for the tables.
struct BoxKind {
    // Compared with getLayerType(), while `serialized` is compared with "layer_type" in the saved
    // JSON; the two names are kept apart because they differ in spelling.
    std::string layerType;
    std::string serialized;
    std::function<std::shared_ptr<BoxIouLoss>(Network &, Tensor, Tensor, LossShape)> build;
    std::function<void(const nlohmann::json &, Network *)> deserialize;
};

// Makes the table entry for one overlap trait. The lambda fixes the concrete builder type here, so
// the test loop can treat the box losses alike through BoxIouLoss pointers.
template <typename Trait>
BoxKind boxKind() {
    return {Trait::kLayerType, Trait::kSerializedLayerType,
            [](Network &network, Tensor p, Tensor y, LossShape shape) {
                typename BoxIouLossOf<Trait>::Builder builder;
                builder.network(network).predictions(p).labels(y);
                // A conditional chain used as a statement: exactly one reports call runs. A shape
                // not named in the chain falls through to the per-output loss, so a new LossShape
                // value needs its own branch.
                shape == LossShape::RAW           ? builder.reportsRawLoss()
                : shape == LossShape::NONE        ? builder.reportsNoLoss()
                : shape == LossShape::BATCH       ? builder.reportsBatchLoss()
                : shape == LossShape::PER_EXAMPLE ? builder.reportsPerExampleLoss()
                                                  : builder.reportsPerOutputLoss();
                // Holds a copy of the built loss. The copy has to keep the layer id, since the
                // test compares that id with the one of the layer inside the network.
                return std::make_shared<BoxIouLossOf<Trait>>(builder.build());
            },
            BoxIouLossOf<Trait>::deserialize};
}

std::vector<BoxKind> boxKinds() {
    return {boxKind<IoULossTrait>(), boxKind<GIoULossTrait>(), boxKind<DIoULossTrait>(), boxKind<CIoULossTrait>()};
}

}  // namespace

// Note [Box losses are one layer or two]: the raw loss is the layer itself; any other shape adds a
// raw copy and its reporting layer; a saved network holds the raw copy, which reads back as itself.
TEST(BoxIouLossFrame, LayersByShapeAndTheirJson) {
    // Four kinds times five shapes give 20 runs. A fresh network for each keeps the indices fixed:
    // inputs at 0 and 1, the raw layer at 2, and a reporting layer, if any, at 3.
    for (const BoxKind &kind : boxKinds())
        for (const LossShape shape : {LossShape::RAW, LossShape::NONE, LossShape::BATCH, LossShape::PER_EXAMPLE, LossShape::PER_OUTPUT}) {
            SCOPED_TRACE(kind.layerType + " shape " + std::to_string(static_cast<int>(shape)));
            Network network("boxes");
            // FP32 predictions with FP16 labels: the two inputs must agree in dimensions but not
            // in type.
            const Tensor p = inputStructuredLoss(network, "p", {5, 4}),
                         y = inputStructuredLoss(network, "y", {5, 4}, DataType::FP16);
            const std::shared_ptr<BoxIouLoss> loss = kind.build(network, p, y, shape);
            const auto &layers = network.getLayers();
            ASSERT_EQ(layers.size(), shape == LossShape::RAW ? 3u : 4u);
            EXPECT_EQ(layers[2]->getLayerType(), kind.layerType);
            // For RAW the returned loss is the very layer in the network. For the other shapes the
            // network holds a separate raw layer with another id, and the returned object only
            // describes the pair.
            EXPECT_EQ(layers[2]->getId() == loss->getId(), shape == LossShape::RAW);
            // Five boxes of four coordinates give five raw values: the coordinate dimension is
            // reduced away, whatever shape is reported.
            EXPECT_EQ(loss->getRawLoss().getDimensions(), (std::vector<uint64_t>{5}));
            if (shape == LossShape::NONE)
                EXPECT_NE(std::dynamic_pointer_cast<Stub>(layers.back()), nullptr);
            else if (shape != LossShape::RAW)
                EXPECT_NE(std::dynamic_pointer_cast<LossShaper>(layers.back()), nullptr);
            EXPECT_EQ(loss->getConnectionType(p), Loss::kPredictionsConnectionType);
            EXPECT_EQ(loss->getConnectionType(y), Loss::kLabelsConnectionType);

            // Index 2 is the raw layer for each shape, so the document says "raw" even when the
            // caller asked for a batch loss; the reporting layer is saved as a layer of its own.
            const nlohmann::json saved = layers[2]->architectureJson();
            EXPECT_EQ(saved.at("layer_type"), kind.serialized);
            EXPECT_EQ(saved.at("loss_shape"), "raw");
            EXPECT_EQ(saved.at("box_format"), "xyxy");
            // The builder was given no eps, so this pins the default. It is read back as a float
            // because JSON numbers are held in double precision.
            EXPECT_FLOAT_EQ(saved.at("eps").get<float>(), 1e-7f);
            EXPECT_FALSE(saved.contains("loss_weight"));
            Network loaded("loaded");
            std::shared_ptr<vexa_file::TarReader> noArchive;
            // Layers are read in the order they were added, so the inputs exist before the loss
            // that uses them, and the raw loss before its reporting layer. The archive pointer is
            // null: the JSON alone has to be enough.
            for (const auto &layer : layers)
                Layer::deserialize(noArchive, layer->architectureJson(), &loaded);
            // If reading back the raw layer also added a reporting layer, this list would be
            // longer than the original one.
            EXPECT_EQ(typesOf(loaded), typesOf(network));
        }
}

TEST(BoxIouLossFrame, Refusals) {
    Network network;
    const Tensor p = inputStructuredLoss(network, "p", {7, 4}), y = inputStructuredLoss(network, "y", {7, 4});
    // A single box without a box dimension still gives one raw value, so [4] maps to [1] and not
    // to an empty shape.
    EXPECT_EQ(IoULoss::rawLossDimensionsForBoxes({4}), (std::vector<uint64_t>{1}));
    // Here 4 is the number of boxes and 7 the coordinates. The labels do not match these
    // predictions either, so the message also shows that the predictions' own shape is checked
    // first.
    EXPECT_EQ(thrownText([&] {
                  IoULoss::Builder()
                      .network(network)
                      .predictions(inputStructuredLoss(network, "a", {4, 7}))
                      .labels(y)
                      .build();
              }),
              "BoxIouLoss predictions must have API dimensions [4] or [boxes, 4].");
    // Ends in 4 but has one dimension too many; a grid of boxes has to be flattened to [boxes, 4]
    // first.
    EXPECT_EQ(thrownText([&] {
                  IoULoss::Builder()
                      .network(network)
                      .predictions(inputStructuredLoss(network, "b", {2, 3, 4}))
                      .labels(y)
                      .build();
              }),
              "BoxIouLoss predictions must have API dimensions [4] or [boxes, 4].");
    // Both shapes are valid alone, 7 boxes against 5, so what fails is the comparison between
    // them.
    EXPECT_EQ(thrownText([&] {
                  GIoULoss::Builder()
                      .network(network)
                      .predictions(p)
                      .labels(inputStructuredLoss(network, "c", {5, 4}))
                      .build();
              }),
              "BoxIouLoss labels dimensions must match predictions dimensions.");
    // The dimensions match, which lets the build get as far as the label type.
    EXPECT_EQ(thrownText([&] {
                  DIoULoss::Builder()
                      .network(network)
                      .predictions(p)
                      .labels(inputStructuredLoss(network, "d", {7, 4}, DataType::INT32))
                      .build();
              }),
              "Unsupported BoxIouLoss labels dtype: int32");
    // The setter itself checks eps, so no network, inputs or build() are needed to see the
    // failure. The bound is strict: zero is refused.
    EXPECT_TRUE(isFailedCheck(thrownText([] { CIoULoss::Builder().eps(0.0f); }), "_eps > 0.0f"));
    // NaN compares false with everything, so a check written as "greater than zero" turns it away
    // too; written as "not less than or equal to zero" it would pass.
    EXPECT_TRUE(isFailedCheck(thrownText([] { CIoULoss::Builder().eps(NAN); }), "_eps > 0.0f"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { IoULoss::Builder().network(network).predictions(p).labels(p).build(); }), "predictions != labels"));
    // Counted after the refused builds above, because their lambdas have added the input layers
    // "a" to "d".
    const size_t before = network.getLayers().size();

    // The second lossWeight() call is accepted because a weight of 1 counts as not set; the 0.5 is
    // what gets saved.
    const IoULoss weighted = IoULoss::Builder().network(network).predictions(p).labels(y).lossWeight(1.0f).lossWeight(0.5f).reportsRawLoss().build();
    nlohmann::json j = weighted.architectureJson();
    EXPECT_EQ(j.at("loss_weight"), 0.5);
    // The document is sound but belongs to another box kind. The message quotes the serialized
    // type name, not the class name.
    EXPECT_EQ(thrownText([&] { GIoULoss::deserialize(j, &network); }), "Layer type mismatch in BoxIouLoss::deserialize: iou_loss");
    j["box_format"] = "cxcywh";
    EXPECT_EQ(thrownText([&] { IoULoss::deserialize(j, &network); }), "Unsupported BoxIouLoss box_format: cxcywh");
    // The format is put back before the version is changed, so that one wrong field at a time
    // explains the message.
    j["box_format"] = "xyxy";
    j["version"] = "1.1.0";
    EXPECT_EQ(thrownText([&] { IoULoss::deserialize(j, &network); }), "Unsupported version in BoxIouLoss::deserialize: 1.1.0");
    // One more layer than before: the weighted raw loss. The refused deserializations left nothing
    // behind in the network.
    EXPECT_EQ(network.getLayers().size(), before + 1);
}

// The raw IoU and GIoU losses on the emulated GPU: 1 - IoU and 1 - GIoU of the host boxes.
TEST(BoxIouLossOnGpu, RawLossesMatchHostOverlaps) {
    // The batch takes the place of the box dimension: inputs are [4] per example, so two examples
    // hold two boxes and each raw loss has two values.
    constexpr uint32_t kBatch = 2;
    PlacementTest::Graph graph;
    const Tensor p = graph.input("p", {4});
    const Tensor y = graph.input("y", {4});
    const IoULoss iou = IoULoss::Builder().network(graph.network).predictions(p).labels(y).reportsRawLoss().build();
    const GIoULoss giou = GIoULoss::Builder().network(graph.network).predictions(p).labels(y).reportsRawLoss().build();
    graph.output("iou", iou.getLoss());
    graph.output("giou", giou.getLoss());
    ApiLossesTest::StampedRun run(graph.network, kBatch, false);
    // Boxes [0, 0, 2, 2] against [1, 1, 3, 3] (IoU 1/7, enclosing area 9) and a box against itself.
    run.send({{"p", ApiLossesTest::hostFloats({kBatch, 4}, {0, 0, 2, 2, 1, 1, 4, 3})},
              {"y", ApiLossesTest::hostFloats({kBatch, 4}, {1, 1, 3, 3, 1, 1, 4, 3})}});
    const std::vector<float> iouLoss = run.output("iou"), giouLoss = run.output("giou");
    ASSERT_EQ(iouLoss.size(), 2u);
    // The overlap is the unit square from (1, 1) to (2, 2), so the union is 4 + 4 - 1 = 7 and the
    // loss is 6/7, about 0.857. The tolerance also absorbs the small eps.
    EXPECT_NEAR(iouLoss[0], 1.0 - 1.0 / 7.0, 1e-5);
    EXPECT_NEAR(iouLoss[1], 0.0, 1e-5);
    // The enclosing box [0, 0, 3, 3] has area 9, of which 9 - 7 = 2 lie outside the union. GIoU is
    // 1/7 - 2/9, about -0.079, so the loss is about 1.079: unlike the IoU loss it can exceed 1.
    EXPECT_NEAR(giouLoss[0], 1.0 - (1.0 / 7.0 - 2.0 / 9.0), 1e-5);
}

namespace {

// Inputs shared by the CTC tests. Members are initialized in declaration order and the later ones
// use `network`, so it must stay first and `numInputs` last.
struct CtcInputs {
    Network network{"ctc"};
    // Two is the smallest second dimension the loss takes; Refusals below shows that 1 fails.
    Tensor scores = inputStructuredLoss(network, "scores", {50, 2});
    // Labels are ragged: up to 12 values in total, spread over 3 rows by the offsets. They reach
    // the loss as two tensors, the values and the row partition token.
    RaggedTensor labels = RaggedNetworkInput::Builder()
                              .network(network)
                              .name("labels")
                              .valuesDataType(DataType::INT32)
                              .offsetsDataType(DataType::UINT32)
                              .maxTotalValues(12)
                              .batchSize(3)
                              .build();
    Tensor lengths = inputStructuredLoss(network, "lengths", {1}, DataType::INT32);
    // Counted instead of written as a number, so the tests need not know how many layers the
    // ragged input adds. Loss layers are then found at this index and after.
    size_t numInputs = network.getLayers().size();
};

}  // namespace

TEST(CtcLossFrame, LayersByShapeConnectionsAndJson) {
    CtcInputs in;
    // No shape is chosen, so this checks the default: a raw CtcLoss layer followed by a
    // LossShaper.
    const CtcLoss batch = CtcLoss::Builder().network(in.network).predictions(in.scores).labels(in.labels).inputLengths(in.lengths).build();
    const size_t n = in.numInputs;
    ASSERT_EQ(in.network.getLayers().size(), n + 2);
    EXPECT_EQ(in.network.getLayers()[n]->getLayerType(), "CtcLoss");
    EXPECT_EQ(in.network.getLayers()[n + 1]->getLayerType(), "LossShaper");
    // The returned loss is not the layer that computes; that one is the raw copy at index n, with
    // an id of its own.
    EXPECT_NE(in.network.getLayers()[n]->getId(), batch.getId());
    EXPECT_EQ(batch.getConnectionType(in.scores), Loss::kPredictionsConnectionType);
    EXPECT_EQ(batch.getConnectionType(in.labels.getValues()), Loss::kLabelsConnectionType);
    // The partition token has a connection type of its own, apart from the label values, so the
    // loss can tell its two label tensors apart.
    EXPECT_EQ(batch.getConnectionType(in.labels.getRowPartitionToken()), CtcLoss::kLabelOffsetsConnectionType);
    EXPECT_EQ(batch.getConnectionType(in.lengths), CtcLoss::kInputLengthsConnectionType);
    EXPECT_EQ(batch.getInputPortName(in.labels.getRowPartitionToken()), std::optional<std::string>("labels.offsets"));
    EXPECT_EQ(batch.getRaggedPartitionRequirementForInput(in.labels.getRowPartitionToken()),
              VexaImplementation::RaggedPartitionRequirement::DEVICE_OFFSETS);
    // Type and shape resemble a real input, but the tensor was not given to this loss. The lookup
    // goes by tensor and throws instead of returning a default.
    EXPECT_EQ(thrownText([&] { batch.getConnectionType(Tensor(fp32StructuredLoss, {1})); }),
              "Tensor is not connected to this CtcLoss.");

    // The raw loss without rawLossAddedToNetwork() still adds a raw support loss; with it the loss is
    // the layer itself.
    const CtcLoss raw = CtcLoss::Builder().network(in.network).predictions(in.scores).labels(in.labels).inputLengths(in.lengths).reportsRawLoss().build();
    // One layer more than before, not two: a raw loss needs no reporting layer.
    EXPECT_EQ(in.network.getLayers().size(), n + 3);
    EXPECT_EQ(raw.getLoss(), raw.getRawLoss());
    const CtcLoss own = CtcLoss::Builder()
                            .network(in.network)
                            .predictions(in.scores)
                            .labels(in.labels)
                            .inputLengths(in.lengths)
                            .reportsRawLoss()
                            .rawLossAddedToNetwork()
                            .skipOutOfBoundsGradients()
                            .lossWeight(3.0f)
                            .build();
    ASSERT_EQ(in.network.getLayers().size(), n + 4);
    // With rawLossAddedToNetwork() the ids agree, so this object can be saved directly as the
    // network's layer.
    EXPECT_EQ(in.network.getLayers()[n + 3]->getId(), own.getId());

    nlohmann::json j = own.architectureJson();
    EXPECT_EQ(j.at("version"), "2.0.0");
    EXPECT_EQ(j.at("loss_shape"), "raw");
    EXPECT_EQ(j.at("oob_gradient_mode"), "skip");
    EXPECT_EQ(j.at("loss_weight"), 3.0);
    Network loaded("loaded");
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // Reads back the inputs alone. The loss layers from index n on are left out, so the loaded
    // network receives its one loss from the call that follows.
    for (size_t i = 0; i < n; ++i)
        Layer::deserialize(noArchive, in.network.getLayers()[i]->architectureJson(), &loaded);
    Loss::deserialize(j, &loaded);
    // The raw document adds a single layer. Were it read back as a reported loss, a second layer
    // would appear here.
    ASSERT_EQ(loaded.getLayers().size(), n + 1);
    const auto back = std::dynamic_pointer_cast<CtcLoss>(loaded.getLayers()[n]);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getOobGradientMode(), CtcLoss::OobGradientMode::Skip);
    EXPECT_EQ(back->getLossWeight(), 3.0f);
    // The batch size of 3 belongs to the ragged labels and has to survive the round trip with
    // them.
    EXPECT_EQ(back->getLabelsRagged().getBatchSize(), 3u);

    // Each bad document starts as a new copy of the good one, so it differs in a single field.
    nlohmann::json bad = j;
    bad["oob_gradient_mode"] = "clip";
    EXPECT_EQ(thrownText([&] { CtcLoss::deserialize(bad, &loaded); }), "Unsupported CtcLoss oob_gradient_mode: clip");
    bad = j;
    bad["loss_shape"] = "batch";
    EXPECT_EQ(thrownText([&] { CtcLoss::deserialize(bad, &loaded); }),
              "Saved CtcLoss loss document field 'loss_shape' must be \"raw\", got \"batch\".");
    bad = j;
    bad["labels_ragged_tensor"]["ragged_rank"] = 2;
    EXPECT_EQ(thrownText([&] { CtcLoss::deserialize(bad, &loaded); }), "CtcLoss requires ragged_rank 1 labels.");
    bad = j;
    bad["version"] = "1.0.0";
    EXPECT_EQ(thrownText([&] { CtcLoss::deserialize(bad, &loaded); }), "Unsupported version in CtcLoss::deserialize: 1.0.0");
}

TEST(CtcLossFrame, Refusals) {
    CtcInputs in;
    // Checks up to the end of this test fire in the setters: no case calls build(), and most do
    // not even name a network.
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                  CtcLoss::Builder().predictions(inputStructuredLoss(in.network, "one", {50, 1}));
                              }),
                              "dims[1] > 1"));
    EXPECT_TRUE(isFailedCheck(
        thrownText([&] {
            // Same shape as valid scores, so the type is what gets refused.
            CtcLoss::Builder().predictions(inputStructuredLoss(in.network, "half", {50, 2}, DataType::FP16));
        }),
        "predictions.getDataType() == DataType::FP32"));
    // The trailing dimension {2} would mean two numbers per label position; a label has to be a
    // single value. The ragged tensor is made without a network, as the setter looks at nothing
    // but its description.
    EXPECT_TRUE(isFailedCheck(thrownText([] { CtcLoss::Builder().labels(RaggedTensor(DataType::INT32, {2}, 3, 12, DataType::UINT64)); }),
                              "labels.getTrailingDimensions().empty()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                  CtcLoss::Builder().inputLengths(
                                      inputStructuredLoss(in.network, "long", {1}, DataType::INT64));
                              }),
                              "inputLengths.getDataType() == DataType::INT32"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                  CtcLoss::Builder().inputLengths(
                                      inputStructuredLoss(in.network, "two", {2}, DataType::INT32));
                              }),
                              "inputLengths.getDimensions() == std::vector<uint64_t>{1}"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { CtcLoss::Builder().reportsRawLoss().reportsBatchLoss(); }), "!_lossShape.has_value()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { CtcLoss::Builder().lossDataType(DataType::FP16); }), "lossDataType == DataType::FP32"));
    // Valid as lengths in type and shape, so the failure below can come only from setting the
    // lengths twice.
    const Tensor scoresAsLengths = inputStructuredLoss(in.network, "int_scores", {1}, DataType::INT32);
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                  CtcLoss::Builder().network(in.network).predictions(in.scores).labels(in.labels).inputLengths(scoresAsLengths).inputLengths(in.lengths);
                              }),
                              "!this->_inputLengths.has_value()"));
    // The lambdas have added input layers, so a plain count would not do; the test looks for the
    // loss type instead.
    for (const std::string &type : typesOf(in.network))
        EXPECT_NE(type, "CtcLoss");
}

// The loss base's reporting (which layer each shape adds, what it reports), its common JSON, the
// loss registry, and the loss shaper's builder, shapes, stamp choice, memory and JSON.
#include "DeepLearning/Api/Layers/Loss/ListwiseLossCommon.h"
#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Layers/Loss/LossShaper.h"
#include "DeepLearning/Api/Layers/Loss/LossWeightJson.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/Stub.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Loss/LossShaper.h"
#include "DeepLearning/Implementation/Layers/Utility/MetadataOnlyReshape.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;
using LossShape = Loss::LossShape;

namespace {

/// A loss whose raw loss is a fresh [3, 4] tensor, reported through the base's finalizeLossReporting.
class ReportingLoss : public Loss {
   public:
    // Fills the base's fields directly, as a finished builder would, but leaves lossShaperInput
    // unset so that a test can call finalize too early. The loss type is fp16 while predictions
    // and labels are fp32, so an fp16 reported tensor can only have taken its type from the raw
    // loss.
    ReportingLoss(Network *network, LossShape shape, std::optional<float> weight = std::nullopt, bool withWeights = false) {
        predictionsTensor = Tensor(DataType::FP32, {3, 4});
        labelsTensor = Tensor(DataType::FP32, {3, 4});
        if (withWeights)
            exampleWeights = Tensor(DataType::FP32, {1});
        lossDataType = DataType::FP16;
        lossWeight = weight;
        lossShape = shape;
        this->network = network;
        initialized = true;
    }
    // Kept apart from finalize because finalizeLossReporting requires this tensor to exist. Its
    // type is lossDataType, so it holds 12 fp16 values per example, 24 bytes.
    void makeRawLoss() { lossShaperInput = Tensor(lossDataType, {3, 4}); }
    void finalize() { finalizeLossReporting(); }
    std::shared_ptr<Layer> clone() const override { return std::make_shared<ReportingLoss>(*this); }
    std::string getLayerType() const override { return "ReportingLoss"; }
    // The tests here only build, report, serialize and size this loss. None of them stamps it, so
    // there is no physical layer to return.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement,
                                                     std::shared_ptr<VexaImplementation::Layer>, std::shared_ptr<Layer>,
                                                     Tensor, bool) const override {
        return nullptr;
    }
};

// Adds an input layer to the network and returns the tensor it produces. A test that reloads a
// layer from JSON needs this rather than a free-standing Tensor, because loading has to find the
// input among the network's own tensors.
Tensor networkInput(Network &network, const std::vector<uint64_t> &dims, DataType type = DataType::FP32) {
    return NetworkInput::Builder().network(network).name("raw").dimensions(dims).dataType(type).build().getFeatureOutput().value();
}

}  // namespace

TEST(LossReporting, EachShapeAddsItsReportingLayerAndReportsItsTensor) {
    struct Case {
        LossShape shape;
        size_t layersAdded;
        std::vector<uint64_t> reportedDimensions;
    };
    // Dimensions leave out the batch, so BATCH and PER_EXAMPLE both report [1] although one holds
    // a single value and the other one value per example. The dimensions given for NONE are not
    // compared, since that case leaves the loop before the tensor is read.
    for (const Case &c : {Case{LossShape::RAW, 0, {3, 4}}, Case{LossShape::NONE, 1, {3, 4}}, Case{LossShape::BATCH, 1, {1}},
                          Case{LossShape::PER_EXAMPLE, 1, {1}}, Case{LossShape::PER_OUTPUT, 1, {3, 4}}}) {
        SCOPED_TRACE(static_cast<int>(c.shape));
        Network network;
        ReportingLoss loss(&network, c.shape);
        // Finalizing without a raw loss must fail before it touches the network. The layer count
        // below covers this too: a layer left behind by the refused call would make the count one
        // too high.
        EXPECT_TRUE(isFailedCheck(thrownText([&] { loss.finalize(); }), "lossShaperInput.isInitialized()"));
        loss.makeRawLoss();
        loss.finalize();
        ASSERT_EQ(network.getLayers().size(), c.layersAdded);
        // NONE still adds a layer: a Stub consumes the raw loss, so that tensor does not end
        // without a reader. The case must stop here, because getLoss throws for this shape.
        if (c.shape == LossShape::NONE) {
            const auto stub = std::dynamic_pointer_cast<Stub>(network.getLayers()[0]);
            ASSERT_NE(stub, nullptr);
            EXPECT_EQ(stub->getFeatureInput().value(), loss.getRawLoss());
            EXPECT_EQ(thrownText([&] { loss.getLoss(); }),
                      "ReportingLoss was configured with LossShape::NONE and does not expose a reported loss tensor.");
            continue;
        }
        const Tensor reported = loss.getLoss();
        EXPECT_EQ(reported.getDimensions(), c.reportedDimensions);
        EXPECT_EQ(reported.getDataType(), DataType::FP16);
        // RAW hands out the raw tensor itself, with no layer between. The remaining shapes hand
        // out the output of a LossShaper whose input is that raw tensor, so both ends of the link
        // are compared.
        if (c.shape == LossShape::RAW) {
            EXPECT_EQ(reported, loss.getRawLoss());
        } else {
            const auto shaper = std::dynamic_pointer_cast<LossShaper>(network.getLayers()[0]);
            ASSERT_NE(shaper, nullptr);
            EXPECT_EQ(shaper->getLossInput(), loss.getRawLoss());
            EXPECT_EQ(shaper->getLossOutput(), reported);
        }
    }
    // RAW adds no layer, yet a null network is still refused. The raw loss is made first so that
    // its absence cannot be what fails.
    ReportingLoss orphan(nullptr, LossShape::RAW);
    orphan.makeRawLoss();
    EXPECT_TRUE(isFailedCheck(thrownText([&] { orphan.finalize(); }), "network != nullptr"));
}

TEST(LossReporting, CommonJsonWritesRawShapeAndOnlyMeaningfulWeights) {
    Network network;
    struct Case {
        std::optional<float> weight;
        bool withWeights;
    };
    // A weight of 1 changes nothing and is left out just like an unset one, so of these three
    // cases only 0.5 writes loss_weight. Example weights vary separately: they appear in the
    // second case, whose loss weight is omitted.
    for (const Case &c : {Case{std::nullopt, false}, Case{1.0f, true}, Case{0.5f, false}}) {
        ReportingLoss loss(&network, LossShape::BATCH, c.weight, c.withWeights);
        loss.makeRawLoss();
        loss.finalize();
        const nlohmann::json j = loss.architectureJson();
        EXPECT_EQ(j.at("factory"), "loss");
        EXPECT_EQ(j.at("version"), "1.0.0");
        // The layer type is written in snake case, so getLayerType's ReportingLoss becomes
        // reporting_loss. This is the form in which the registry looks up a loss type when it
        // loads.
        EXPECT_EQ(j.at("layer_type"), "reporting_loss");
        EXPECT_EQ(j.at("layer_name"), "layer" + std::to_string(loss.getId()));
        // The loss was configured as BATCH but is written as raw. The reduction belongs to the
        // separate LossShaper layer, which writes its own loss_shape, so recording it here as well
        // would describe the same reduction twice.
        EXPECT_EQ(j.at("loss_shape"), "raw");
        EXPECT_EQ(j.at("loss_data_type"), "fp16");
        EXPECT_EQ(j.contains("loss_weight"), c.weight == 0.5f);
        if (c.weight == 0.5f)
            EXPECT_EQ(j.at("loss_weight"), 0.5);
        EXPECT_EQ(j.contains("example_weights_tensor"), c.withWeights);
        // With the BATCH shape these are two different tensors: the first is the raw loss going
        // into the shaper, the second the [1] tensor coming out of it.
        EXPECT_EQ(j.at("loss_shaper_input_tensor").at("id"), loss.getRawLoss().getId());
        EXPECT_EQ(j.at("loss_tensor").at("id"), loss.getLoss().getId());
    }
    // An infinite weight passes construction and finalizing and is refused only when written. JSON
    // has no infinity and nlohmann dumps it as null, which lossWeightFromJson reads as no weight,
    // so without the check the weight would silently vanish on reload.
    ReportingLoss infinite(&network, LossShape::RAW, std::numeric_limits<float>::infinity());
    infinite.makeRawLoss();
    infinite.finalize();
    EXPECT_EQ(thrownText([&] { infinite.architectureJson(); }), "Loss weight must be finite.");

    // Reading mirrors writing: an explicit 1 and a null both come back as no weight, so a loaded
    // loss compares equal to one that never had a weight set. Other values, such as 2.5, are kept.
    nlohmann::json weights = {{"loss_weight", 1.0}};
    EXPECT_FALSE(VexaImplementation::lossWeightFromJson(weights).has_value());
    EXPECT_FALSE(VexaImplementation::lossWeightFromJson({{"loss_weight", nullptr}}).has_value());
    EXPECT_EQ(VexaImplementation::lossWeightFromJson({{"loss_weight", 2.5}}), 2.5f);
}

TEST(LossReporting, LossShapeJsonAcceptsExactlyItsFiveNames) {
    // Checks both directions for each pair, because a name that is written but not read back would
    // make saved networks unloadable.
    for (const auto &[shape, name] : std::vector<std::pair<LossShape, std::string>>{
             {LossShape::NONE, "none"}, {LossShape::BATCH, "batch"}, {LossShape::PER_EXAMPLE, "per_example"},
             {LossShape::PER_OUTPUT, "per_output"}, {LossShape::RAW, "raw"}}) {
        EXPECT_EQ(nlohmann::json(shape), name);
        EXPECT_EQ(nlohmann::json(name).get<LossShape>(), shape);
    }
    // The value 5 belongs to none of the five shapes, so writing must throw instead of storing
    // some default name. Reading is just as strict: names are case-sensitive, and Batch is not
    // accepted for batch.
    EXPECT_EQ(thrownText([] { nlohmann::json(static_cast<LossShape>(5)); }), "Unsupported LossShape enum value.");
    EXPECT_EQ(thrownText([] { nlohmann::json("Batch").get<LossShape>(); }),
              "Saved loss document field 'loss_shape' holds an unsupported loss shape 'Batch'. Expected none, batch, "
              "per_example, per_output, or raw.");
}

TEST(LossRegistry, KeepsTheFirstRegistrationAndDispatchesOnLayerType) {
    int calls = 0;
    // The two handlers add different amounts so that the total tells which one ran: 1 for the
    // first, 100 for the second, 101 for both. Registering a name again does not throw; the later
    // handler is simply ignored.
    Loss::register_layer("registry_probe_loss", [&](const nlohmann::json &, Network *) { calls += 1; });
    Loss::register_layer("registry_probe_loss", [&](const nlohmann::json &, Network *) { calls += 100; });
    Network network;
    Loss::deserialize({{"factory", "loss"}, {"layer_type", "registry_probe_loss"}}, &network);
    EXPECT_EQ(calls, 1);
    // This document has no layer_type at all, so the factory must be checked before the type is
    // looked up for the message to name the factory condition.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Loss::deserialize({{"factory", "layer"}}, &network); }),
                              "j.at(\"factory\").get<std::string>() == Layer::Factory::Loss.value()"));
    EXPECT_TRUE(VexaTest::contains(
        thrownText([&] { Loss::deserialize({{"factory", "loss"}, {"layer_type", "no_such_loss"}}, &network); }),
        "no_such_loss"));
    // These names are expected in the registry although this test never registers them. If one
    // were missing, saved networks containing that loss could not be loaded.
    for (const char *name : {"loss_shaper", "categorical_cross_entropy", "sparse_categorical_cross_entropy"})
        EXPECT_EQ(Loss::get_registry().count(name), 1u) << name;
}

TEST(LossShaperLayer, BuilderShapesPortsAndChecks) {
    struct Case {
        std::vector<uint64_t> input;
        LossShaper::OutputLossType type;
        std::vector<uint64_t> output;
    };
    using Type = LossShaper::OutputLossType;
    // The last case has a raw loss without dimensions, one scalar per example. Its per-output loss
    // is reported as [1], not as an empty shape.
    for (const Case &c : {Case{{3, 4}, Type::BATCH, {1}}, Case{{3, 4}, Type::PER_EXAMPLE, {1}},
                          Case{{3, 4}, Type::PER_OUTPUT, {3, 4}}, Case{{}, Type::PER_OUTPUT, {1}}}) {
        const Tensor raw(DataType::FP16, c.input);
        LossShaper::Builder builder;
        builder.lossInput(raw);
        if (c.type == Type::BATCH)
            builder.reportsBatchLoss();
        else if (c.type == Type::PER_EXAMPLE)
            builder.reportsPerExampleLoss();
        else
            builder.reportsPerOutputLoss();
        // construct makes the layer without a network and registers it nowhere, which is why no
        // network is set here. build, used further down, requires one.
        const LossShaper shaper = builder.construct();
        EXPECT_EQ(shaper.getLossOutput().getDimensions(), c.output);
        EXPECT_EQ(shaper.getLossOutput().getDataType(), DataType::FP16);
        EXPECT_EQ(shaper.getLossInput(), raw);
        // Port names are looked up by tensor and by direction: the raw loss has only an input name
        // and the shaped loss only an output name. Asking for the wrong direction gives an empty
        // optional rather than an exception.
        EXPECT_EQ(shaper.getInputPortName(raw), "raw_loss");
        EXPECT_FALSE(shaper.getInputPortName(shaper.getLossOutput()).has_value());
        EXPECT_FALSE(shaper.getOutputPortName(raw).has_value());
        EXPECT_EQ(shaper.getOutputPortName(shaper.getLossOutput()),
                  std::string(c.type == Type::BATCH ? "batch_loss" : c.type == Type::PER_EXAMPLE ? "per_example_loss" : "per_output_loss"));
        EXPECT_EQ(shaper.getLayerType(), "LossShaper");
        // A clone stands for the same layer and keeps its id, unlike a layer loaded from JSON,
        // which gets a new one.
        EXPECT_EQ(shaper.clone()->getId(), shaper.getId());
    }
    Network network;
    const Tensor raw(DataType::FP32, {2});
    // A second output type is refused at the call itself, even though the two differ and no input
    // or network is set yet. The checks after it each leave out one required setting, or set the
    // network twice.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { LossShaper::Builder().reportsPerOutputLoss().reportsBatchLoss(); }),
                              "!_outputLossType.has_value()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { LossShaper::Builder().lossInput(raw).reportsBatchLoss().build(); }),
                              "_network.has_value()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { LossShaper::Builder().reportsBatchLoss().construct(); }), "_lossInput.has_value()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { LossShaper::Builder().lossInput(raw).construct(); }), "_outputLossType.has_value()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { LossShaper::Builder().network(network).network(network); }),
                              "!this->_network.has_value()"));
    EXPECT_TRUE(network.getLayers().empty()) << "a refused build adds nothing";
}

TEST(LossShaperLayer, StampsAReshapeExactlyWhereNoReductionIsNeeded) {
    using Type = LossShaper::OutputLossType;
    // A scalar raw loss already has one value per example, so PER_EXAMPLE only changes its shape.
    // BATCH and PER_OUTPUT still have to combine the examples, and PER_EXAMPLE over [3, 4] has to
    // combine 12 values into one, so these need the real shaper.
    for (const auto &[dims, type, reshape] : std::vector<std::tuple<std::vector<uint64_t>, Type, bool>>{
             {{}, Type::PER_EXAMPLE, true}, {{}, Type::BATCH, false}, {{}, Type::PER_OUTPUT, false},
             {{3, 4}, Type::PER_EXAMPLE, false}}) {
        LossShaper::Builder builder;
        builder.lossInput(Tensor(DataType::FP32, dims));
        type == Type::BATCH ? builder.reportsBatchLoss() : type == Type::PER_EXAMPLE ? builder.reportsPerExampleLoss()
                                                                                     : builder.reportsPerOutputLoss();
        const LossShaper shaper = builder.construct();
        const auto physical = shaper.stamp({}, nullptr, nullptr, shaper.getLossInput(), false);
        // The two casts are complementary, so exactly one of them succeeds and a null result would
        // fail one of the checks in either case.
        EXPECT_EQ(std::dynamic_pointer_cast<VexaImplementation::Reshape>(physical) != nullptr, reshape);
        EXPECT_EQ(std::dynamic_pointer_cast<VexaImplementation::LossShaper>(physical) != nullptr, !reshape);
        // This tensor has the same type and the same [1] shape as the shaper's output in all four
        // cases, yet it is refused: connections are matched by tensor identity, not by shape.
        EXPECT_TRUE(isFailedCheck(thrownText([&] { shaper.stamp({}, nullptr, nullptr, Tensor(DataType::FP32, {1}), false); }),
                                  "connectingApiTensor == lossInput || connectingApiTensor == lossOutput"));
    }
}

TEST(LossShaperLayer, MemoryIsZeroExactlyWhenTheShapeIsKept) {
    using Type = LossShaper::OutputLossType;
    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    struct Case {
        std::vector<uint64_t> dims;
        Type type;
        uint32_t batch;
        bool zero;
    };
    // With the batch counted, memory is zero when input and output have equally many values. One
    // value over 8 examples stays 8 values for PER_EXAMPLE, but BATCH turns 8 into 1. [3, 4]
    // PER_OUTPUT keeps its 12 values at batch 1 and turns 96 into 12 at batch 8.
    for (const Case &c : {Case{{1}, Type::BATCH, 1, true}, Case{{1}, Type::PER_EXAMPLE, 1, true},
                          Case{{3, 4}, Type::PER_OUTPUT, 1, true}, Case{{3, 4}, Type::BATCH, 1, false},
                          Case{{1}, Type::PER_EXAMPLE, 8, true}, Case{{1}, Type::BATCH, 8, false},
                          Case{{3, 4}, Type::PER_OUTPUT, 8, false}}) {
        LossShaper::Builder builder;
        builder.lossInput(Tensor(DataType::FP32, c.dims));
        c.type == Type::BATCH ? builder.reportsBatchLoss() : c.type == Type::PER_EXAMPLE ? builder.reportsPerExampleLoss()
                                                                                         : builder.reportsPerOutputLoss();
        const uint64_t bytes = builder.getFirstInstanceMemRequirementInBytes(c.batch, gpu);
        if (c.zero) {
            EXPECT_EQ(bytes, 0u);
        } else {
            // The non-zero cases are all BATCH or PER_OUTPUT, whose results have no batch factor,
            // so the size per example is the whole output: 4 bytes for [1] and 48 for [3, 4]. It
            // is only a lower bound, leaving the estimate free to count more than the output.
            const uint64_t outputBytes = builder.construct().getLossOutput().getTotalSizeInBytes();
            EXPECT_GE(bytes, outputBytes) << "at least the shaped output";
        }
    }
    LossShaper::Builder builder;
    builder.lossInput(Tensor(DataType::FP32, {2})).reportsBatchLoss();
    EXPECT_TRUE(isFailedCheck(thrownText([&] { builder.getFirstInstanceMemRequirementInBytes(0, gpu); }), "batchSize > 0"));
}

TEST(LossShaperLayer, JsonRoundTripKeepsTheTypeAndTheLinkToItsInput) {
    Network network;
    const Tensor raw = networkInput(network, {3, 4});
    const LossShaper shaper = LossShaper::Builder().network(network).lossInput(raw).reportsPerOutputLoss().build();
    const nlohmann::json j = shaper.architectureJson();
    EXPECT_EQ(j.at("factory"), "loss");
    EXPECT_EQ(j.at("layer_type"), "loss_shaper");
    EXPECT_EQ(j.at("loss_shape"), "per_output");
    EXPECT_EQ(j.at("layer_name"), "layer" + std::to_string(shaper.getId()));

    const size_t layersBefore = network.getLayers().size();
    // Loading into the same network lets the saved input id resolve to the existing raw tensor.
    // The loaded layer and its output get new ids, and the output keeps the saved one as its
    // original id, through which later layers in a file can find it.
    Loss::deserialize(j, &network);
    ASSERT_EQ(network.getLayers().size(), layersBefore + 1);
    const auto loaded = std::dynamic_pointer_cast<LossShaper>(network.getLayers().back());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getOutputLossType(), LossShaper::OutputLossType::PER_OUTPUT);
    EXPECT_EQ(loaded->getLossInput(), raw);
    EXPECT_EQ(loaded->getLossOutput().getOriginalId(), shaper.getLossOutput().getId());
    EXPECT_NE(loaded->getId(), shaper.getId());

    // Each copy differs from the valid document in one field. They go straight to
    // LossShaper::deserialize, because Loss::deserialize would dispatch custom_loss by its type
    // and never reach this check. The name raw is a valid LossShape, but not something a shaper
    // can produce.
    nlohmann::json badVersion = j, badType = j, badShape = j;
    badVersion["version"] = "2.0.0";
    badType["layer_type"] = "custom_loss";
    badShape["loss_shape"] = "raw";
    EXPECT_EQ(thrownText([&] { LossShaper::deserialize(badVersion, &network); }),
              "Unsupported version in LossShaper::deserialize: 2.0.0");
    EXPECT_EQ(thrownText([&] { LossShaper::deserialize(badType, &network); }),
              "Layer type mismatch in LossShaper::deserialize: custom_loss");
    EXPECT_EQ(thrownText([&] { LossShaper::deserialize(badShape, &network); }),
              "Unsupported output loss type 'raw'. Expected batch, per_example, or per_output.");
    // Still one more than before: the three refused documents must not leave a partly loaded layer
    // in the network.
    EXPECT_EQ(network.getLayers().size(), layersBefore + 1);
}

TEST(ListwiseLossChecks, ElementTypesAndTemperatures) {
    using Vexa::ListwiseLossCommon;
    EXPECT_EQ(thrownText([] { ListwiseLossCommon::validateLabelsDType("ListNetLoss", DataType::UINT8); }),
              "Unsupported ListNetLoss label dtype: uint8");
    EXPECT_EQ(thrownText([] { ListwiseLossCommon::validateLossDataType("listwise loss", DataType::FP64); }),
              "Unsupported listwise loss loss dtype: fp64");
    EXPECT_EQ(thrownText([] { ListwiseLossCommon::validatePredictionsDType("ListNetLoss", DataType::FP16); }), "<no exception>");
    // NaN compares false with everything and infinity is greater than zero, so a plain test for
    // values at or below zero would let both through. They must be refused with the same message.
    for (const float bad : {0.0f, -1.0f, NAN, INFINITY})
        EXPECT_EQ(thrownText([&] { ListwiseLossCommon::validatePositiveTemperature("ListNetLoss", "scoreTemperature", bad); }),
                  "ListNetLoss requires scoreTemperature to be greater than zero.")
            << bad;
    // The smallest positive float is accepted, so the limit is zero itself and not some small
    // tolerance above it.
    EXPECT_EQ(thrownText([] {
                  ListwiseLossCommon::validatePositiveTemperature("ListNetLoss", "labelTemperature", std::numeric_limits<float>::denorm_min());
              }),
              "<no exception>");
}

TEST(LossMemory, OverflowingEstimatesAreRefused) {
    ReportingLoss loss(nullptr, LossShape::RAW);
    loss.makeRawLoss();
    // Per example this counts 12 fp32 labels at 48 bytes, the predictions twice at 96, and 12 fp16
    // raw loss values at 24. That is 168, so two examples and the constant 4 bytes give 340. No
    // network or finalizing is needed.
    EXPECT_EQ(loss.getFirstInstanceMemRequirementInBytes(2, {}), 2u * (48 + 96 + 24) + 4);
    // 2^61 fp32 predictions: twice their bytes pass 64 bits.
    class Huge : public ReportingLoss {
       public:
        Huge() : ReportingLoss(nullptr, LossShape::RAW) {
            // 2^61 values of 4 bytes are 2^63 bytes, which still fits in 64 bits; counting them
            // twice gives 2^64, which does not. The batch size of 1 used below keeps the batch
            // factor from being the cause.
            predictionsTensor = Tensor(DataType::FP32, {uint64_t(1) << 61});
            makeRawLoss();
        }
    };
    EXPECT_EQ(thrownText([] { Huge().getFirstInstanceMemRequirementInBytes(1, {}); }),
              "Loss first-instance memory estimate overflows uint64_t.");
}

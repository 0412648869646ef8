// Parameter definitions, parameter sets and references, bound parameters and the interface
// trainable layer.
#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Initializers/UniformRandom.h"
#include "DeepLearning/Api/Layers/Learning/TrainableLayer.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Parameter/Parameterizable.h"
#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Parameter/Parameterizable.h"
#include "Utilities/TarFile/TarReader.h"
#include "Utilities/TarFile/TarWriter.h"

#include "TarFile/TarFileTestSupport.h"
#include "Support/ConstantUpdateOptimizer.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using VexaImplementation::DataType;
using VexaImplementation::PhysicalParameter;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;
using namespace Vexa;

namespace {

// An optimizer known only by its settings: enough to follow clones and JSON.
class RateOptimizer : public Optimizer {
   public:
    explicit RateOptimizer(float rate) : rate(rate) {}
    // No test needs a stamped form of this optimizer, so null is enough; a test that needs one
    // sets it on the physical parameter by hand.
    std::shared_ptr<VexaImplementation::Optimizer> stamp(std::shared_ptr<VexaImplementation::TrainableLayer>) override {
        return nullptr;
    }
    // optimizer_type must equal the name registered below, or a saved override could not be loaded
    // again.
    nlohmann::json architectureJson() const override { return {{"optimizer_type", "rate"}, {"rate", rate}}; }
    std::string getType() const override { return "Rate"; }
    std::shared_ptr<Optimizer> clone() const override { return std::make_shared<RateOptimizer>(*this); }
    // Public so that tests can change the original after it was handed over and read the value
    // held by a clone.
    float rate;
};
// Registration has to happen before any test loads a "rate" document, so it runs as the
// initialiser of a constant. The comma expression discards the call and yields true.
const bool rateRegistered = (Optimizer::registerLayer("rate",
                                                      [](std::shared_ptr<vexa_file::TarReader> &, const nlohmann::json &j,
                                                         Network *) -> std::shared_ptr<Optimizer> {
                                                          // at() throws when the rate is missing, so an
                                                          // incomplete document is not loaded with an invented
                                                          // value.
                                                          return std::make_shared<RateOptimizer>(j.at("rate").get<float>());
                                                      }),
                             true);

std::shared_ptr<Initializer> glorot() { return std::make_shared<Glorot>(); }

// Returns an unbuilt builder, so a test can add settings or provoke a refusal by repeating one.
// Name, shape, dtype, initializer and trainable are already taken. The shape holds 4 * 3 = 12
// values.
ParameterSpecification::Builder weights() {
    ParameterSpecification::Builder builder;
    builder.name("weights").shape({4, 3}).dtype(DataType::FP32).initializer(glorot()).trainable(true);
    return builder;
}

// A stamped layer that only holds physical parameters.
class ParameterHolder : public VexaImplementation::Layer, public VexaImplementation::Parameterizable {
   protected:
    // Both overrides are empty because the holder is used to look up parameters, not to compute.
    void infer(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor>,
               VexaImplementation::Stream) override {}
    void backProp(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor>,
                  std::optional<VexaImplementation::Tensor>, VexaImplementation::Stream) override {}
};

// The smallest concrete trainable layer: construction, saving and parameter handling come from the
// base class, and stamping is replaced by hand-built layers in the tests.
class Dense : public TrainableLayer {
   public:
    using TrainableLayer::TrainableLayer;
    // A copy, so it keeps the layer's id.
    std::shared_ptr<Layer> clone() const override { return std::make_shared<Dense>(*this); }
    std::string getLayerType() const override { return "Dense"; }
    // Forwards to the base version, so the document under test is the base class's own.
    nlohmann::json architectureJson() const override { return TrainableLayer::architectureJson(); }
    // Never used to produce a layer here; the tests pair a Dense with their own stamped layers.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement,
                                                     std::shared_ptr<VexaImplementation::Layer>, std::shared_ptr<Layer>,
                                                     Tensor, bool) const override {
        return nullptr;
    }
};

}  // namespace

// Mistakes are caught at three points: in a setter, in build() for missing or conflicting
// settings, and in the constructor for definitions made without a builder.
TEST(ParameterSpecificationBuilder, Refusals) {
    struct Case {
        std::function<void()> build;
        // The complete text is compared, so changing the wording of an error means changing this
        // table.
        std::string message;
    };
    // Repeated settings fail through weights(), which has already used them. For shape {4, 0, 3}
    // the message counts dimensions from zero and names dimension 1. The builder and the
    // constructor both refuse a "__" prefix, in different words. Shape and dtype become required
    // in build() when no storage factory is bound.
    const std::vector<Case> cases = {
        {[] { weights().shape({2}); }, "ParameterSpecification::Builder shape may only be specified once."},
        {[] { ParameterSpecification::Builder().shape({}); }, "ParameterSpecification::Builder shape may not be empty."},
        {[] { ParameterSpecification::Builder().shape({4, 0, 3}); },
         "ParameterSpecification::Builder shape may not have dimensions of size zero. Dimension 1 is 0."},
        {[] { weights().dtype(DataType::FP16); }, "ParameterSpecification::Builder dtype may only be specified once."},
        {[] { weights().trainingInitiallyEnabled(true).trainingInitiallyEnabled(false); },
         "ParameterSpecification::Builder trainingInitiallyEnabled may only be specified once."},
        {[] { weights().constraint(nullptr); }, "ParameterSpecification::Builder constraint may not be nullptr."},
        {[] { ParameterSpecification::Builder().name("__w"); },
         "Parameter names cannot start with __ that is reserved. Parameter name __w is illegal."},
        {[] {
             ParameterSpecification::Builder().name("w").initializer(glorot()).trainable(true).shape({2}).build();
         },
         "ParameterSpecification::Builder when createStorage(StorageContextStorageFactory) is not bound, then a dtype "
         "is required, but no dtype was specified."},
        {[] { ParameterSpecification::Builder().name("w").initializer(glorot()).trainable(true).dtype(DataType::FP32).build(); },
         "ParameterSpecification::Builder when createStorage(StorageContextStorageFactory) is not bound, then a shape "
         "is required, but no shape was specified."},
        {[] {
             ParameterSpecification::Builder()
                 .name("w")
                 .shape({1})
                 .dtype(DataType::FP32)
                 .initializer(glorot())
                 .trainable(false)
                 .trainingInitiallyEnabled(true)
                 .build();
         },
         "trainingInitiallyEnabled set to true for parameter named w but the parameter has trainable == false"},
        {[] {
             ParameterSpecification::Builder().createStorage([](const auto &) { return VexaImplementation::Tensor(); })
                 .createStorage([](const auto &) { return VexaImplementation::Tensor(); });
         },
         "ParameterSpecification::Builder storage factory may only be bound once."},
        {[] { ParameterSpecification("", {1}, DataType::FP32, glorot(), true); }, "Parameter name cannot be empty."},
        {[] { ParameterSpecification("__w", {1}, DataType::FP32, glorot(), true); },
         "Parameter names cannot start with __; that prefix is reserved. Parameter name __w is illegal."},
        {[] { ParameterSpecification("w", {1}, DataType::FP32, nullptr, true); },
         "All parameters require an initializer, initializer is nullptr."},
        {[] { ParameterSpecification("w", {1}, DataType::FP32, glorot(), false, std::make_shared<RateOptimizer>(1)); },
         "Only trainable parameters may have optimizer overrides."},
        {[] { ParameterSpecification::validateShape({2, 0}); }, "Parameter shape dimensions must be > 0."},
        {[] { ParameterSpecification::validateShape({}); }, "Parameter shape cannot be empty."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrownText(c.build), c.message);
    // These two are failed checks that quote their condition, so they are matched differently from
    // the plain messages above.
    EXPECT_TRUE(isFailedCheck(thrownText([] { weights().name("again"); }), "this->_name.empty()"));
    EXPECT_TRUE(isFailedCheck(thrownText([] { ParameterSpecification::Builder().name("w").trainable(true).build(); }),
                              "_initializer != nullptr"));
    // Just the double underscore is reserved; a single one is a valid name.
    EXPECT_NO_THROW(ParameterSpecification::Builder().name("_").shape({1}).dtype(DataType::FP32).initializer(glorot()).trainable(false).build());
}

// Saves a definition with every optional part filled in, loads it again, then edits the document
// to cover older keys, missing keys and malformed ones.
TEST(ParameterSpecificationJson, RoundTripsAndLegacyKeys) {
    std::shared_ptr<Optimizer> override = std::make_shared<RateOptimizer>(0.5f);
    // The training flag is set against its default, so losing it in the round trip would be
    // noticed.
    const ParameterSpecification saved = weights()
                                             .optimizer(override)
                                             .trainingInitiallyEnabled(false)
                                             .constraint(std::make_shared<MinMaxParameterConstraint>(-1.0, 1.0))
                                             .build();
    static_cast<RateOptimizer &>(*override).rate = 9;  // the parameter definition holds a clone
    const nlohmann::json j = saved.architectureJson(true);
    EXPECT_EQ(j.at("dtype"), "fp32");
    // Still 0.5 although the original optimizer was changed to 9 after building.
    EXPECT_EQ(j.at("optimizer_override").at("rate"), 0.5f);
    std::shared_ptr<vexa_file::TarReader> noArchive;
    const std::shared_ptr<ParameterSpecification> loaded = ParameterSpecification::deserialize(nlohmann::json::parse(j.dump()), noArchive);
    // Equal documents show that shape, dtype, override, constraint and flag came back together.
    EXPECT_EQ(loaded->architectureJson(true), j);
    EXPECT_FALSE(loaded->isTrainingInitiallyEnabled());

    nlohmann::json legacy = j;
    // The older key is filled before the current one is erased, since the value is copied from
    // there.
    legacy["optimizer"] = legacy["optimizer_override"];
    legacy.erase("optimizer_override");
    legacy.erase("training_enabled");
    // The older name of storage_file. Loading records it without needing an archive, as the null
    // reader shows.
    legacy["parameter_storage"] = "old.tensor";
    const std::shared_ptr<ParameterSpecification> old = ParameterSpecification::deserialize(legacy, noArchive);
    EXPECT_EQ(old->getStorageFile(), "old.tensor");
    EXPECT_TRUE(old->hasOptimizer());
    // The saved flag was false and its key is gone, so true comes from the default for trainable
    // parameters.
    EXPECT_TRUE(old->isTrainingInitiallyEnabled());

    // weights() also sets a shape and dtype, but once a storage factory is bound the definition
    // still cannot be saved before its storage is resolved.
    const ParameterSpecification factoryOnly =
        weights().createStorage([](const PhysicalParameter::StorageContext &context) { return context.getFeatureInput(); }).build();
    EXPECT_EQ(thrownText([&] { factoryOnly.architectureJson(false); }),
              "Parameter 'weights' is not serializable because its storage is determined by a runtime StorageContext "
              "factory and no resolved storage or static shape/dtype definition is available.");
    // Not trainable, so the initial training flag defaults to false, and its key is left out of
    // the document.
    const ParameterSpecification frozen =
        ParameterSpecification::Builder().name("b").shape({3}).dtype(DataType::BF16).initializer(glorot()).trainable(false).build();
    EXPECT_FALSE(frozen.isTrainingInitiallyEnabled());
    EXPECT_FALSE(frozen.architectureJson(false).contains("training_enabled"));

    // Keys are removed step by step from one document, so the later error appears while the
    // earlier defect is still present.
    nlohmann::json broken = frozen.architectureJson(false);
    broken.erase("initializer");
    EXPECT_EQ(thrownText([&] { ParameterSpecification::deserialize(broken, noArchive); }),
              "All parameters require an initializer, initializer is nullptr.");
    // The initializer is still missing here, but missing metadata is reported instead, so shape
    // and dtype are looked at first.
    broken.erase("shape");
    EXPECT_EQ(thrownText([&] { ParameterSpecification::deserialize(broken, noArchive); }),
              "ParameterSpecification::deserialize requires either a serialized storage tensor or both shape and dtype "
              "metadata.");
    EXPECT_EQ(thrownText([&] {
                  // Works on a fresh document, because broken has already lost keys and would fail
                  // for another reason.
                  nlohmann::json bad = frozen.architectureJson(false);
                  bad["constraints"] = 1;
                  ParameterSpecification::deserialize(bad, noArchive);
              }),
              "ParameterSpecification constraints must be an array.");
    EXPECT_FALSE(saved.getOptimizer() == nullptr);
    // Uses a copy so that saved stays as it was. The copy already has an override, and with false
    // as second argument the call reports that it was not replaced.
    EXPECT_FALSE(ParameterSpecification(saved).setOptimizer(std::make_shared<RateOptimizer>(2), false));
}

// A definition with a storage file gets its first values from the archive instead of its own
// initializer. The fill is a queued read that the archive reader carries out later, and it can be
// requested once.
TEST(ParameterSpecificationStamp, PhysicalParameterAndTheArchiveFillHappensOnce) {
    VexaTest::ScratchDirectory folder;
    // Twelve distinct values, one per element of the 4 by 3 shape, so misplaced data would be
    // seen.
    const std::vector<float> savedValues{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    {
        // The inner block ends the writer's life before the reader opens the same archive.
        vexa_file::TarWriter writer("net", 1 << 20, 1 << 20);
        const VexaImplementation::Tensor values = VexaTest::deviceTensor<float>(DataType::FP32, {4, 3}, savedValues);
        // This entry name must equal the storage_file set in the document below; that string is
        // the one link between them.
        writer.addArchiveFile("layer12_weights_parameter_weights.tensor", values);
        writer.createArchive(folder.path, false);
    }
    std::shared_ptr<vexa_file::TarReader> reader = std::make_shared<vexa_file::TarReader>("net", folder.path);
    nlohmann::json j = weights().trainingInitiallyEnabled(false).build().architectureJson(false);
    // The freshly built definition has no stored values, so the test adds the key a saved network
    // would contain.
    j["storage_file"] = "layer12_weights_parameter_weights.tensor";
    // The reader is handed over here and used much later, when the stamped parameter is
    // initialized.
    const std::shared_ptr<ParameterSpecification> parameterDefinition = ParameterSpecification::deserialize(j, reader);

    const std::shared_ptr<PhysicalParameter> physical = parameterDefinition->stamp();
    // The definition's initial training flag is carried over to the stamped parameter.
    EXPECT_FALSE(physical->isTrainingStateEnabled());
    // A batch of 2 with 4 features, filled with zeros; the contents do not enter into the result.
    const VexaImplementation::Tensor featureInput = VexaTest::deviceTensor<float>(DataType::FP32, {2, 4}, std::vector<float>(8));
    // Storage has to exist before the initializer is compiled for it, and both must be done before
    // initialize().
    physical->compileStorage(featureInput);
    physical->compileInitializer();
    VexaImplementation::Stream stream(0);
    // This queues a read request and does not yet fill the storage; the pending count of 1 shows
    // it.
    physical->initialize(stream);
    EXPECT_EQ(reader->getNumPendingReadRequests(), 1u);
    // The values arrive here, when the reader works through its requests.
    reader->executeReadRequests();
    EXPECT_EQ(VexaTest::readTensor<float>(*physical->getStorage()), savedValues);
    EXPECT_EQ(thrownText([&] { physical->initialize(stream); }),
              "ArchiveTensorInitializer cannot initialize after its archive reader has been consumed.");
    // The refused second attempt must leave no request behind.
    EXPECT_EQ(reader->getNumPendingReadRequests(), 0u);

    // Without a storage file the parameter definition's own initializer and constraints are stamped.
    const std::shared_ptr<PhysicalParameter> fresh =
        weights().constraint(std::make_shared<NonNegativeParameterConstraint>()).build().stamp();
    // Nothing was set for this one, so a trainable parameter starts with training on.
    EXPECT_TRUE(fresh->isTrainingStateEnabled());
    // The cast succeeds just for the implementation's Glorot, which shows that the archive
    // initializer was not chosen.
    EXPECT_TRUE(std::dynamic_pointer_cast<VexaImplementation::Glorot>(fresh->getInitializer()) != nullptr);
    ASSERT_EQ(fresh->getConstraints().size(), 1u);
    EXPECT_EQ(fresh->getConstraints()[0]->getConstraintType(), "non_negative");
}

// Checks that a set keeps the order of addition, how freezing narrows its references, and how
// references sort and serialize.
TEST(ParameterSetAndReferences, OrderFreezingAndReferences) {
    // The id 12 is the set's own and reappears in each reference it hands out.
    Parameterizable set(12);
    EXPECT_EQ(set.listParametersString(), "<none>");
    EXPECT_EQ(set.getParametersArchitectureJson(false), (nlohmann::json{{"parameters", nlohmann::json::object()}}));
    // A set with nothing in it does not count as frozen.
    EXPECT_FALSE(set.isTrainingFrozen());
    set.addParameter(std::make_shared<ParameterSpecification>(weights().build()));
    set.addParameter(std::make_shared<ParameterSpecification>(
        ParameterSpecification::Builder().name("biases").shape({3}).dtype(DataType::FP32).initializer(glorot()).trainable(false).build()));
    // Order of addition, not alphabetical order, which would put biases first.
    EXPECT_EQ(set.listParametersString(), "weights, biases");
    // Names are unique within a set; the message lists what is already there, in order.
    EXPECT_EQ(thrownText([&] { set.addParameter(std::make_shared<ParameterSpecification>(weights().build())); }),
              "Trying to add parameter named weights but that parameter is already present. Existing parameters: weights, biases");
    EXPECT_EQ(thrownText([&] { set.addParameter(nullptr); }), "Trying to add a null parameter definition.");
    EXPECT_EQ(thrownText([&] { set.getParameterSpecification("gamma"); }),
              "Parameter 'gamma' is not present on this parameterizable API layer.");
    EXPECT_EQ(set.getParameterReferences(false, false).size(), 2u);
    // The second argument asks for parameters with training enabled. biases is not trainable, so
    // one of the two remains.
    EXPECT_EQ(set.getParameterReferences(false, true), std::vector<ParameterReference>{ParameterReference(12, "weights")});
    // Freezing switches training off without removing parameters, so the filtered list becomes
    // empty and unfreezing restores the state.
    set.freezeTraining();
    EXPECT_TRUE(set.isTrainingFrozen());
    EXPECT_TRUE(set.getParameterReferences(false, true).empty());
    set.unfreezeTraining();
    EXPECT_FALSE(set.isTrainingFrozen());
    // Refused at once, not at the first use of the bound parameter.
    EXPECT_EQ(thrownText([&] { set.getBoundParameter(nullptr, "weights"); }), "Cannot create a BoundParameter without a placed network.");

    // The id is compared before the name: (3, "w") sorts before (3, "wa"), and (4, "a") comes last
    // although "a" is the smallest name. An uninitialized reference sorts before the others here.
    const ParameterReference a(3, "w"), b(3, "wa"), c(4, "a"), none;
    EXPECT_TRUE(none < a && a < b && b < c);
    EXPECT_EQ(a, ParameterReference(3, "w"));
    EXPECT_EQ(ParameterReference::deserialize(c.architectureJson()), c);
    EXPECT_EQ(thrownText([&] { none.architectureJson(); }), "Cannot serialize an uninitialized ParameterReference.");
    // Zero and the empty name are refused, so a reference built from an id and a name always
    // identifies something.
    EXPECT_EQ(thrownText([] { ParameterReference(0, "w"); }), "ParameterReference requires a non-zero parameterizable id.");
    EXPECT_EQ(thrownText([] { ParameterReference(1, ""); }), "ParameterReference requires a non-empty parameter name.");
    nlohmann::json j = a.architectureJson();
    // Versions must match exactly; a longer version with the same beginning is not accepted.
    j["version"] = "1.0.0.1";
    EXPECT_EQ(thrownText([&] { ParameterReference::deserialize(j); }), "Unsupported ParameterReference version: 1.0.0.1");
}

// One interface parameter stands for a physical parameter in each stamp. Reading its training
// state requires the stamps to agree, and changing it must succeed on every stamp or touch none.
TEST(BoundParameterOnStamps, TrainingStateIsAllOrNothingAcrossStamps) {
    PlacedNetwork placed;
    Parameterizable set(40);
    set.addParameter(std::make_shared<ParameterSpecification>(weights().build()));
    // Bound while there are no stamps. The same object is queried again after they are added, so
    // it looks them up through the placed network on each call.
    const BoundParameter bound = set.getBoundParameter(&placed, "weights");
    EXPECT_TRUE(bound.isTrainingEnabled());  // no stamps: the initial flag

    std::vector<std::shared_ptr<PhysicalParameter>> physical;
    for (int stamp = 0; stamp < 2; ++stamp) {
        auto holder = std::make_shared<ParameterHolder>();
        // Each stamp gets a physical parameter of its own from the same definition, which is why
        // their states can drift apart.
        physical.push_back(set.getParameterSpecification("weights")->stamp());
        holder->addParameter(physical.back());
        VexaImplementation::StampedNetwork stamped;
        // The key must be the set's id, 40; the lookup goes from there to the holder and then to
        // the parameter by name.
        stamped.apiLayerToPhysicalLayerShared[40] = holder;
        placed.addStampedNetwork(stamped);
    }
    // Stamp 1's storage is placed and not expression-based: its state cannot change any more.
    physical[1]->compileStorage(VexaTest::deviceTensor<float>(DataType::FP32, {2, 4}, std::vector<float>(8)));
    // bound stays const for the reads; this copy refers to the same stamps.
    BoundParameter changing = bound;
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { changing.setTrainingEnabled(false); }),
                                     "Cannot change the training-enabled state of placed legacy parameter 'weights'."));
    // Stamp 0 could have been changed, but it comes before the blocked stamp 1. Its unchanged
    // state shows that every stamp is examined before the first one is modified.
    EXPECT_TRUE(physical[0]->isTrainingStateEnabled());
    EXPECT_TRUE(bound.isTrainingEnabled());

    // Bypasses the bound parameter to make the stamps disagree: stamp 0 is off, stamp 1 still on.
    physical[0]->setTrainingEnabled(false);
    // A disagreement is an error; no stamp is picked to speak for the others.
    EXPECT_EQ(thrownText([&] { bound.isTrainingEnabled(); }),
              "BoundParameter found inconsistent training-enabled states across stamps for parameter 'weights'.");
    // Has a parameter of the right name, but no stamp maps its id 41, so the lookup fails at the
    // layer and not at the parameter.
    Parameterizable stranger(41);
    stranger.addParameter(std::make_shared<ParameterSpecification>(weights().build()));
    EXPECT_EQ(thrownText([&] { stranger.getBoundParameter(&placed, "weights").isTrainingEnabled(); }),
              "BoundParameter could not find the physical layer for api layer id 41.");
    // rfind() with position 0 tests whether the text starts this way. Two stamps were added, so
    // index 2 is the first one out of range.
    EXPECT_EQ(thrownText([&] { placed.getStampedNetwork(2); }).rfind("Vexa check failed: i < stampedNetworks.size()", 0), 0u);
}

// Walks a trainable layer through its life: empty, with parameters, given default optimizers,
// loaded from JSON, and saved together with stamped values.
TEST(InterfaceTrainableLayer, ParametersOptimizersMemoryAndSaving) {
    Dense empty;
    EXPECT_FALSE(empty.architectureJson().contains("parameters"));
    // With no parameters there is nothing that lacks an optimizer, so the answer is true.
    EXPECT_TRUE(empty.hasOptimizer());
    EXPECT_FALSE(empty.isTrainingFrozen());

    // The two differ on purpose: weights is FP32 with training switched off at the start, biases
    // is FP16 and training.
    std::vector<std::shared_ptr<ParameterSpecification>> parameters{
        std::make_shared<ParameterSpecification>(weights().trainingInitiallyEnabled(false).build()),
        std::make_shared<ParameterSpecification>(
            ParameterSpecification::Builder().name("biases").shape({3}).dtype(DataType::FP16).initializer(glorot()).trainable(true).build())};
    Dense dense(parameters);
    EXPECT_EQ(dense.getParameterizableId(), dense.getId());
    // biases is to be trained and has no optimizer yet, which is enough to make this false.
    EXPECT_FALSE(dense.hasOptimizer());
    dense.attachDefaultOptimizer(std::make_shared<RateOptimizer>(1));
    // A second default must not replace the first, so the rate read below is 1 and not 2.
    dense.attachDefaultOptimizer(std::make_shared<RateOptimizer>(2));
    // Training is off for weights, so it receives no default, and the layer still counts as having
    // its optimizer.
    EXPECT_FALSE(parameters[0]->hasOptimizer());
    EXPECT_EQ(std::static_pointer_cast<RateOptimizer>(parameters[1]->getOptimizer())->rate, 1.0f);
    EXPECT_TRUE(dense.hasOptimizer());
    // 12 FP32 values of 4 bytes plus 3 FP16 values of 2 bytes: 48 + 6 = 54 bytes.
    EXPECT_EQ(dense.getParameterBytes(), 4u * 12 + 2u * 3);
    // The first instance accounts for the parameters; further instances add nothing for them,
    // whatever the batch size.
    EXPECT_EQ(dense.getFirstInstanceMemRequirementInBytes(8, {}), dense.getParameterBytes());
    EXPECT_EQ(dense.getNonFirstInstanceMemRequirementInBytes(8, {}), 0u);

    // Saved parameters come back in key order.
    Dense loaded;
    std::shared_ptr<vexa_file::TarReader> noArchive;
    loaded.deserializeParameterArchitectureJson(nlohmann::json::parse(dense.architectureJson().dump()), noArchive);
    // They were added as weights, biases. The JSON object sorts its keys, so code must not depend
    // on parameter positions surviving a reload.
    EXPECT_EQ(loaded.listParameters(), (std::vector<std::string>{"biases", "weights"}));
    // An object is needed because the keys carry the parameter names.
    EXPECT_EQ(thrownText([&] { loaded.deserializeParameters({{"parameters", 3}}, noArchive); }),
              "TrainableLayer parameters must be an object keyed by parameter name.");
    // Dense is never registered, so the learning factory does not know its snake-case name.
    EXPECT_EQ(thrownText([&] { Layer::deserialize(noArchive, {{"factory", "learning"}, {"layer_type", "dense"}}, nullptr); }),
              "Unknown trainable layer type: dense");

    // Saving names each storage file from the layer id and writes the stamped values.
    auto holder = std::make_shared<ParameterHolder>();
    VexaImplementation::StampedNetwork stamped;
    // serialize() finds the stamped layer by the interface layer's id, then the values by
    // parameter name.
    stamped.apiLayerToPhysicalLayerShared[dense.getId()] = holder;
    const VexaImplementation::Tensor featureInput = VexaTest::deviceTensor<float>(DataType::FP32, {2, 4}, std::vector<float>(8));
    for (const std::shared_ptr<ParameterSpecification> &parameter : dense.getParameters()) {
        holder->addParameter(parameter->stamp());
        // Storage must be placed before saving, because that is where the values are read from.
        holder->getParameter(parameter->getName())->compileStorage(featureInput);
    }
    vexa_file::TarWriter writer("saved", 1 << 20, 1 << 20);
    const nlohmann::json savedJson = dense.serialize(writer, VexaImplementation::Stream(0), false, stamped);
    const std::string prefix = "layer" + std::to_string(dense.getId());
    // The name is made of the layer id, the parameter name, the word parameter and the name again,
    // so files of different layers cannot collide. For a layer with id 12 it is
    // layer12_weights_parameter_weights.tensor, the form used in the archive test above.
    EXPECT_EQ(savedJson.at("parameters").at("weights").at("storage_file"), prefix + "_weights_parameter_weights.tensor");
    EXPECT_EQ(savedJson.at("parameters").at("biases").at("storage_file"), prefix + "_biases_parameter_biases.tensor");
    // The current training state is saved, here the false that weights started with.
    EXPECT_EQ(savedJson.at("parameters").at("weights").at("training_enabled"), false);
    // The attached default is written like an explicit override, so it comes back on loading.
    EXPECT_EQ(savedJson.at("parameters").at("biases").at("optimizer_override").at("rate"), 1.0f);
}

namespace {

// A stamped trainable layer whose compile only places its parameters' storage.
class PlacedParameters : public VexaImplementation::TrainableLayer {
   public:
    // The parameters are handed in ready-made, so the test keeps its own pointers and can look at
    // their storage afterwards.
    PlacedParameters(const std::vector<std::shared_ptr<PhysicalParameter>> &physical, bool inferenceOnly)
        : TrainableLayer(VexaTest::gpu0(), inferenceOnly, 7) {
        for (const std::shared_ptr<PhysicalParameter> &parameter : physical)
            addParameter(parameter);
    }
    std::string getLayerType() override { return "PlacedParameters"; }
    uint64_t flopCountForward() override { return 0; }
    uint64_t flopCountBackward() override { return 0; }

   protected:
    // The base class's compile() is expected to lead here. For each parameter, storage is placed
    // before its initializer is compiled, since the initializer needs a target.
    void compileImpl() override {
        // A batch of 1 with 4 features, needed just as the feature input that compileStorage()
        // asks for.
        const VexaImplementation::Tensor input = VexaTest::deviceTensor<float>(DataType::FP32, {1, 4}, std::vector<float>(4));
        for (const std::string &name : listParameters()) {
            getParameter(name)->compileStorage(input);
            getParameter(name)->compileInitializer(4, 4);
        }
    }
    // Nothing is computed, because the test stops after initialization.
    void computeFeatureOut(uint32_t) override {}
};

// Records how the stamped layer's initialization reaches the parameter's optimizer.
class RecordingOptimizer : public RateOptimizer {
   public:
    RecordingOptimizer() : RateOptimizer(1) {}
    // The copy shares the calls pointer, so what a clone records can be seen through any other
    // copy. This matters because a definition stores a clone of the optimizer it is given.
    std::shared_ptr<Optimizer> clone() const override { return std::make_shared<RecordingOptimizer>(*this); }
    // Notes which arguments were present, not their values. It returns no events, so the events
    // counted in the test come from the parameter fills.
    std::vector<VexaImplementation::Event> initialize(std::shared_ptr<VexaImplementation::Optimizer> optimizer, bool first,
                                                      std::shared_ptr<VexaImplementation::Optimizer> sister,
                                                      std::optional<VexaImplementation::Event> sisterEvent) override {
        calls->push_back({optimizer != nullptr, first, sister != nullptr, sisterEvent.has_value()});
        return {};
    }
    struct Call {
        bool optimizer, first, sister, sisterEvent;
    };
    // Shared between copies on purpose; a plain vector would leave each clone with its own list.
    std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
};

}  // namespace

// The interface layer's initialize() fills each stamped parameter and then passes the stamped
// optimizer to the interface optimizer, unless the stamp is for inference.
TEST(InterfaceTrainableLayer, InitializeFillsParametersAndInitializesTheirOptimizers) {
    auto recording = std::make_shared<RecordingOptimizer>();
    std::shared_ptr<Optimizer> override = recording;
    Dense dense({std::make_shared<ParameterSpecification>(weights().optimizer(override).build()),
                 std::make_shared<ParameterSpecification>(ParameterSpecification::Builder()
                                                              .name("offset")
                                                              .shape({4})
                                                              .dtype(DataType::FP32)
                                                              .initializer(std::make_shared<UniformRandom>(2.0f, 2.0f))
                                                              .trainable(false)
                                                              .build())});
    // Reached through the optimizer that the layer's definition holds, the one that will be
    // called.
    const auto calls = std::static_pointer_cast<RecordingOptimizer>(dense.getParameterSpecification("weights")->getOptimizer())->calls;
    for (const bool inferenceOnly : {false, true}) {
        SCOPED_TRACE(inferenceOnly);
        // The list outlives each round, so the training round's call has to be removed before the
        // inference round is counted.
        calls->clear();
        std::vector<std::shared_ptr<PhysicalParameter>> physical;
        for (const std::shared_ptr<ParameterSpecification> &parameter : dense.getParameters())
            physical.push_back(parameter->stamp());
        // Index 0 is weights, as definitions come in the order they were given. RecordingOptimizer
        // inherits a stamp() that returns null, so a real stamped optimizer is put in by hand.
        physical[0]->setOptimizer(std::make_shared<VexaTest::ConstantUpdateOptimizer>());
        auto stamped = std::make_shared<PlacedParameters>(physical, inferenceOnly);
        // Places storage and compiles the initializers; the fills below need both.
        stamped->compile();
        // No sister optimizer is passed, but an event is, so the recorder can tell the two apart.
        const std::vector<VexaImplementation::Event> events = dense.initialize(stamped, true, nullptr, VexaImplementation::Event());
        EXPECT_EQ(events.size(), 2u);  // one fill each
        // offset draws between 2 and 2, so each of its four values is exactly 2; it is filled
        // although it is not trainable.
        EXPECT_EQ(VexaTest::readTensor<float>(*physical[1]->getStorage()), std::vector<float>(4, 2.0f));
        // An inference-only stamp fills the values but initializes no optimizer.
        ASSERT_EQ(calls->size(), inferenceOnly ? 0u : 1u);
        if (!inferenceOnly) {
            // The first flag and the event reach the optimizer as given, and the absent sister
            // stays absent.
            EXPECT_TRUE((*calls)[0].optimizer && (*calls)[0].first && !(*calls)[0].sister && (*calls)[0].sisterEvent);
        }
    }
    // A missing stamped layer is refused up front.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { dense.initialize(nullptr, true, nullptr, std::nullopt); }), "layer != nullptr"));
}

// The type converter: builder rules, its cast on the GPU, the batch contract across stamps, sizes,
// and its JSON, which is held to the builder's rules on load.
#include "DeepLearning/Api/Layers/Utility/TypeConverter.h"

#include "Support/ThrownText.h"
#include "TensorOperationsTestSupport.h"

#include <limits>

using namespace TensorOperationsTest;
using Vexa::TypeConverter;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

TEST(TypeConverter, BuilderMisuseIsRefused) {
    Vexa::Network network;
    const Tensor x = networkInput(network, "x", {4});
    // Pairs each misuse with the condition text its failed check must report. The lambdas capture
    // the network and x by reference and run only in the loop below, so both must stay alive until
    // then.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { TypeConverter::Builder().network(network).network(network); }, "!this->_network.has_value()"},
        {[&] { TypeConverter::Builder().featureInput(x).featureInput(x); }, "!this->_featureInput.has_value()"},
        {[&] { TypeConverter::Builder().newDataType(DataType::FP16).newDataType(DataType::FP16); },
         "!this->_newDataType.has_value()"},
        {[&] { TypeConverter::Builder().newDataType(static_cast<DataType>(99)); }, "Tensor::dataTypeValid(_newDataType.value())"},
        {[&] { TypeConverter::Builder().network(network).featureInput(x).build(); }, "_newDataType.has_value()"},
        {[&] { TypeConverter::Builder().network(network).newDataType(DataType::FP16).build(); }, "_featureInput.has_value()"},
        {[&] { TypeConverter::Builder().featureInput(x).newDataType(DataType::FP16).build(); }, "_network.has_value()"},
        {[&] { TypeConverter::Builder().network(network).featureInput(Tensor()).newDataType(DataType::FP16).build(); },
         "input.isInitialized()"},
    };
    // The streamed message runs the misuse a second time, but only when the expectation has
    // failed.
    for (const auto &[misuse, condition] : cases)
        EXPECT_TRUE(isFailedCheck(thrownText(misuse), condition)) << condition << ": " << thrownText(misuse);
    // The one layer is the input made for x, so a refused build must leave the network as it was.
    EXPECT_EQ(network.getLayers().size(), 1u) << "nothing was added";
}

TEST(TypeConverter, CastsOnTheGpuAndKeepsTheShape) {
    Vexa::Network network;
    const Tensor x = networkInput(network, "x", {2, 3});
    const TypeConverter toInt = TypeConverter::Builder().network(network).featureInput(x).newDataType(DataType::INT32).build();
    const Tensor converted = toInt.getFeatureOutput().value();
    EXPECT_EQ(converted.getDataType(), DataType::INT32);
    EXPECT_EQ(converted.getDimensions(), (std::vector<uint64_t>{2, 3}));
    // Converting FP32 to FP32 is accepted and yields an output of its own, which can be named and
    // read back like the other.
    const Tensor same = TypeConverter::Builder().network(network).featureInput(x).newDataType(DataType::FP32).build()
                            .getFeatureOutput().value();
    networkOutput(network, "i", converted);
    networkOutput(network, "f", same);
    const VexaImplementation::Tensor batch = hostBatch({2, 2, 3});
    const Vexa::PlacedNetwork::TensorMap outputs = inferOnce(network, 2, {{"x", batch}});
    const VexaImplementation::Tensor &ints = outputs.at("i");
    // Two examples of 2 x 3 values make 12. The assertion guards the raw pointer reads below
    // against a shorter buffer.
    ASSERT_EQ(ints.getTotalNumElements(), 12u);
    // The host's static_cast drops the fraction toward zero, so the GPU must do the same: 2.7 has
    // to become 2, not 3.
    for (uint64_t k = 0; k < 12; ++k)
        EXPECT_EQ(ints.getMemPtr<int32_t>()[k], static_cast<int32_t>(batch.getMemPtr<float>()[k])) << k;
    EXPECT_EQ(hostValues(outputs.at("f")), hostValues(batch)) << "the same type converts too";
}

namespace {

/// A driver whose output dimensions do (or do not) count the batch.
class Driver : public Vexa::Layer {
   public:
    // Sets the inherited initialized flag directly, as Driver has no builder or other setup step.
    explicit Driver(bool includesBatch) : includesBatch(includesBatch) { initialized = true; }
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<Driver>(*this); }
    std::string getLayerType() const override { return "Driver"; }
    // Gives the same answer whichever tensor is asked about. The converter takes its batch
    // contract from this answer when it is stamped with a Driver.
    bool outputTensorDimensionsIncludeBatch(const Tensor &) const override { return includesBatch; }
    int getConnectionType(Tensor) const override { return 0; }
    // Yields no implementation layer, so a Driver can only be passed as the driving layer of
    // another layer's stamp. Stamping the Driver itself gives null.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement, std::shared_ptr<VexaImplementation::Layer>,
                                                     std::shared_ptr<Vexa::Layer>, Tensor, bool) const override {
        return nullptr;
    }

   private:
    bool includesBatch;
};

}  // namespace

TEST(TypeConverter, TheBatchContractIsFixedByTheFirstStampAndSizesAreChecked) {
    Vexa::Network network;
    // Built here directly because the test needs the input layer itself, to stamp it as the
    // converter's predecessor, and not just its tensor.
    const Vexa::NetworkInput perExample =
        Vexa::NetworkInput::Builder().network(network).name("a").dimensions({3}).dataType(DataType::FP32).build();
    const Tensor x = perExample.getFeatureOutput().value();
    const TypeConverter converter = TypeConverter::Builder().network(network).featureInput(x).newDataType(DataType::FP16).build();
    // Takes the layer held by the network rather than the object build() returned, so the stamps
    // and queries below all act on the same instance and its stored contract.
    const auto layer = std::dynamic_pointer_cast<TypeConverter>(network.getLayers().back());
    ASSERT_NE(layer, nullptr);
    const Tensor output = layer->getFeatureOutput().value();
    EXPECT_FALSE(layer->outputTensorDimensionsIncludeBatch(output)) << "false before the first stamp";

    const VexaImplementation::TensorPlacement gpu(VexaImplementation::TensorPlacement::MemDevices::GPU, 0);
    // The first stamp, with batch size 4 and a driver that answers false, fixes the contract to
    // dimensions that leave out the batch.
    ASSERT_NE(layer->stamp(gpu, perExample.stamp(gpu, 4), std::make_shared<Driver>(false), x, false), nullptr);
    // Everything matches the first stamp except the driver, which now answers true, so the changed
    // contract is the only cause for refusal.
    EXPECT_EQ(thrownText([&] { layer->stamp(gpu, perExample.stamp(gpu, 4), std::make_shared<Driver>(true), x, false); }),
              "TypeConverter input batch-dimension contract changed across stamps.");
    layer->resetGraphTraversalState();
    EXPECT_FALSE(layer->outputTensorDimensionsIncludeBatch(output)) << "the contract survives traversal resets";
    // The converter's own output is not one of its inputs. That check has to come before the two
    // null layers are used, or the failure would be a different one.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { layer->stamp(gpu, nullptr, nullptr, output, false); }), "knownInput"));
    // Matching type or shape does not matter here: a newly made tensor is neither this layer's
    // input nor its output.
    EXPECT_EQ(thrownText([&] { layer->getConnectionType(Tensor(DataType::FP32, {1})); }),
              "Tensor is not connected to this TypeConverter layer.");

    // fp32 [3] in, fp16 [3] out: 12 + 6 bytes per example.
    EXPECT_EQ(layer->getOutputTensorBytes(10), 60u);
    // Memory counts input and output, 10 x (12 + 6) = 180 bytes, while the output alone above was
    // 10 x 6 = 60. A batch of zero needs nothing.
    EXPECT_EQ(layer->getFirstInstanceMemRequirementInBytes(10, gpu), 180u);
    EXPECT_EQ(layer->getFirstInstanceMemRequirementInBytes(0, gpu), 0u);
    // 2^62 elements of 4 bytes are 2^64 bytes, one more than uint64_t can hold, so even a single
    // example overflows. Building the layer still works, and the error appears only when the size
    // is asked for.
    const Tensor huge = networkInput(network, "huge", {1ULL << 62});
    const TypeConverter big = TypeConverter::Builder().network(network).featureInput(huge).newDataType(DataType::FP32).build();
    EXPECT_EQ(thrownText([&] { big.getOutputTensorBytes(1); }), "TypeConverter output size overflows uint64_t.");
}

TEST(TypeConverter, JsonRoundTripsAndEditedFieldsAreRefused) {
    Vexa::Network network;
    const Tensor x = networkInput(network, "x", {2, 3});
    const TypeConverter converter = TypeConverter::Builder().network(network).featureInput(x).newDataType(DataType::BF16).build();
    const nlohmann::json j = converter.architectureJson();
    EXPECT_EQ(j.at("layer_type"), "type_converter");
    EXPECT_FALSE(j.contains("use_ragged"));
    EXPECT_FALSE(j.contains("new_data_type")) << "the output's data type carries it";

    Vexa::Network loaded;
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // Layers load in network order: the converter's document refers to the input's tensor, so the
    // input has to exist first.
    Vexa::Layer::deserialize(noArchive, network.getLayers()[0]->architectureJson(), &loaded);
    Vexa::Layer::deserialize(noArchive, j, &loaded);
    ASSERT_EQ(loaded.getLayers().size(), 2u);
    const nlohmann::json reloaded = loaded.getLayers()[1]->architectureJson();
    EXPECT_EQ(reloaded.at("feature_output").at("data_type"), "bf16");
    EXPECT_EQ(reloaded.at("feature_output").at("dimensions"), j.at("feature_output").at("dimensions"));
    // The id is compared with the loaded network's own input, not with the one in j, which proves
    // that the converter was wired to the reloaded tensor.
    EXPECT_EQ(reloaded.at("feature_input").at("id"), loaded.getLayers()[0]->getFeatureOutput()->getId());

    // Each edit works on a fresh copy of the valid document, so edits never add up and j stays
    // unchanged.
    const auto edited = [&](const std::function<void(nlohmann::json &)> &edit) {
        nlohmann::json copy = j;
        edit(copy);
        return copy;
    };
    // Each document differs from a valid one in a single field. The swapped shape {3, 2} still has
    // 6 elements like {2, 3}, so comparing element counts would not catch it.
    const std::vector<std::pair<nlohmann::json, std::string>> refusals = {
        {edited([](nlohmann::json &e) { e["version"] = "2.0.0"; }), "Unsupported version in TypeConverter::deserialize: 2.0.0"},
        {edited([](nlohmann::json &e) { e["layer_type"] = "reshape"; }),
         "Layer type mismatch in TypeConverter::deserialize: reshape"},
        {edited([](nlohmann::json &e) { e["feature_output"]["dimensions"] = {3, 2}; }),
         "TypeConverter serialized feature_output dimensions do not match its feature_input."},
    };
    for (const auto &[document, message] : refusals) {
        // A new network with a valid input for each document leaves the edit as the only reason to
        // refuse.
        Vexa::Network again;
        Vexa::Layer::deserialize(noArchive, network.getLayers()[0]->architectureJson(), &again);
        // Calls the converter's own deserialize instead of the general Layer one, so the document
        // labelled "reshape" reaches this type's check.
        EXPECT_EQ(thrownText([&] { TypeConverter::deserialize(document, &again); }), message);
    }
}

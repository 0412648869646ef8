/*
 * Checks how dataset fields are matched to the inputs of a network and what is refused on the way.
 * The fixture writes an empty dataset, opens it and builds a network with one dense and one ragged
 * input. The tests then either bind fields by hand and compile, or let matching names do it, and
 * read back the bindings and the requirements kept per field id. Compiling takes the batch size,
 * against which the declared input shapes are checked.
 */
#include "DeepLearning/Api/Data/DatasetInputBindings.h"
#include "DeepLearning/Api/Data/FileDataset.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include "DataTestFolder.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using VexaImplementation::DataType;
using VexaImplementation::RaggedTensorDescriptor;
using VexaImplementation::RowPartitionDescriptor;
using VexaImplementation::TensorDescriptor;
using VexaTest::startsWith;
using VexaTest::thrownText;
using namespace Vexa;

namespace {

// The flat values have room for 64 elements shared by all rows, and the partition describes how
// they divide into rows. It has to agree with the ragged input built in SetUp for the comparison
// in the first test to hold.
RaggedTensorDescriptor tokensDescriptor(uint64_t rows) {
    return RaggedTensorDescriptor(TensorDescriptor(DataType::UINT16, {64}), RowPartitionDescriptor(rows, 64, 0, DataType::UINT32));
}

// A dataset with a dense "image" (fp32 [3, 2, 2]) and a ragged "tokens" (uint16), no rows; and a
// network whose external inputs are "image" (with the batch dimension), the ragged "tokens" and
// its physical values port "tokens.values".
class Bindings : public ::testing::Test {
   protected:
    void SetUp() override {
        const DatasetLayout layout = DatasetLayout::fromTensorShapes({{"image", {3, 2, 2}, DataType::FP32}},
                                                                     {{"tokens", {}, DataType::UINT16}});
        // Closing the writer without writing an example still leaves a dataset that can be opened;
        // binding needs its fields, not its rows.
        DatasetWriter(folder.path() / "d", layout, 4, std::nullopt, false).close();
        dataset = FileDataset::open(folder.path() / "d");
        // The leading 4 is the batch dimension, so this input fits a batch size of 4 only. The
        // dataset's own shape for the field is the remaining [3, 2, 2].
        image = std::make_shared<NetworkInput>(NetworkInput::Builder()
                                                   .network(network)
                                                   .name("image")
                                                   .dimensions({4, 3, 2, 2})
                                                   .dataType(DataType::FP32)
                                                   .dimensionsIncludeBatch(true)
                                                   .build());
        // A ragged input is a values input and a hidden row-partition input, registered under one name.
        const NetworkInput values =
            NetworkInput::Builder().network(network).name("tokens.values").dimensions({64}).dataType(DataType::UINT16).build();
        // Four rows need five offsets, one more than the row count. The input is marked as not
        // external, which keeps it out of the inputs that need a binding.
        const NetworkInput offsets = NetworkInput::Builder()
                                         .network(network)
                                         .name("__vexa_row_partition.tokens")
                                         .dimensions({5})
                                         .dataType(DataType::UINT32)
                                         .external(false)
                                         .build();
        tokens = RaggedTensor(values.getFeatureOutput().value(), offsets.getFeatureOutput().value());
        // Registration ties the two physical inputs to the logical name "tokens", and that is the
        // name a binding must use.
        network.registerRaggedNetworkInput("tokens", tokens, "tokens.values");
    }
    VexaTest::TemporaryFolder folder;
    std::shared_ptr<FileDataset> dataset;
    Network network;
    std::shared_ptr<NetworkInput> image;
    RaggedTensor tokens{DataType::UINT16, {}, 4, 64, DataType::UINT32};  // replaced by the network's own
};

}  // namespace

TEST_F(Bindings, ByExactNameCompilesBindingsAndRequirements) {
    const CompiledDatasetInputBindings compiled = DatasetInputBindings::byExactName(network, *dataset).compile(network, *dataset, 4);
    ASSERT_EQ(compiled.trainingBindings.size(), 2u);
    EXPECT_EQ(compiled.trainingBindings[0].getNetworkInputName(), "image");
    EXPECT_EQ(compiled.trainingBindings[1].getBatchInputName(), "tokens");
    const uint64_t tokensId = dataset->getField("tokens").id;
    ASSERT_EQ(compiled.fieldRequirements.size(), 2u);
    EXPECT_FALSE(compiled.fieldRequirements.at(dataset->getField("image").id).raggedDescriptor.has_value());
    // The ragged field's requirement carries the descriptor the batch must be produced with, here
    // for 4 rows, while the dense field has none.
    EXPECT_TRUE(compiled.fieldRequirements.at(tokensId).raggedDescriptor == tokensDescriptor(4));
    const CompiledDatasetInputBindings byName = DatasetInputBindings::compileByName(network, *dataset, 4, {});
    EXPECT_EQ(byName.trainingBindings.size(), 2u);
    EXPECT_EQ(byName.fieldRequirements.size(), 2u);
}

TEST_F(Bindings, RefusalsAtBindAndCompile) {
    DatasetInputBindings bindings;
    bindings.bind(*image, dataset->getField("image"));
    // Uniqueness is enforced per dataset field at the time of binding. The refused call adds
    // nothing: "tokens" is still reported as unbound below and can be bound afterwards.
    EXPECT_EQ(thrownText([&] { bindings.bind(network, tokens, dataset->getField("image")); }),
              "DatasetInputBindings contains a duplicate binding for dataset field 'image'. Use graph fanout when one "
              "field must feed multiple consumers.");
    EXPECT_EQ(thrownText([&] { bindings.compile(network, *dataset, 0); }), "DatasetInputBindings batch size must be >= 1.");
    // With a batch size of 2 the expected input shape would be [2, 3, 2, 2]. The mismatch is
    // reported ahead of the unbound "tokens", which shows up once the batch size is 4.
    EXPECT_EQ(thrownText([&] { bindings.compile(network, *dataset, 2); }),
              "DatasetInputBindings shape mismatch: dataset field 'image' has per-example shape [3, 2, 2] but "
              "NetworkInput 'image' declares [4, 3, 2, 2].");
    EXPECT_EQ(thrownText([&] { bindings.compile(network, *dataset, 4); }),
              "DatasetInputBindings is missing required logical RaggedNetworkInput 'tokens'.");
    bindings.bind(network, tokens, dataset->getField("tokens"));
    // A same-named input of another network is another layer: the binding does not follow it.
    Network rebuilt;
    // Building is enough to add the input to the network. This one also has another element type,
    // yet the refusal is about ownership, so that is checked first.
    NetworkInput::Builder().network(rebuilt).name("image").dimensions({4, 3, 2, 2}).dataType(DataType::FP16).build();
    EXPECT_TRUE(startsWith(thrownText([&] { bindings.compile(rebuilt, *dataset, 4); }),
                           "DatasetInputBindings binding for NetworkInput 'image' does not belong to the Network being "
                           "compiled."));
    EXPECT_EQ(thrownText([&] {
                  DatasetInputBindings::compileByName(network, *dataset, 4, {TrainingInputBinding("tokens.values", "tokens")});
              }),
              "Dataset input binding references unknown logical external network input 'tokens.values'. Physical "
              ".values/.offsets names of a RaggedNetworkInput are not bindable.");
    // Explicit bindings are combined with matching by name. The field "image" already goes to the
    // input of the same name, so sending it to "tokens" as well uses it twice.
    EXPECT_EQ(thrownText([&] {
                  DatasetInputBindings::compileByName(network, *dataset, 4, {TrainingInputBinding("tokens", "image")});
              }),
              "Dataset field 'image' is bound to more than one logical external network input. Use graph fanout from "
              "one input instead.");
    Network empty;
    // A network without inputs has nothing to require, so an empty set of bindings compiles to an
    // empty result.
    EXPECT_TRUE(DatasetInputBindings().compile(empty, *dataset, 4).trainingBindings.empty());
    // A field of another element type: the refusal names both types.
    Network half;
    NetworkInput::Builder().network(half).name("image").dimensions({4, 3, 2, 2}).dataType(DataType::FP16).dimensionsIncludeBatch(true).build();
    EXPECT_EQ(thrownText([&] { DatasetInputBindings::compileByName(half, *dataset, 4, {}); }),
              "DatasetInputBindings dtype mismatch: dataset field 'image' cannot bind NetworkInput 'image' (the field is "
              "fp32, the input is fp16). Add an explicit graph TypeConversion after a matching NetworkInput.");
}

// The ragged network boundary: the values and offsets inputs a ragged input makes, inputs sharing
// one row partition, and the values output of a ragged output.
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using Vexa::RaggedNetworkInput;
using Vexa::RaggedTensor;
using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

RaggedNetworkInput::Builder tokens(Vexa::Network &network) {
    RaggedNetworkInput::Builder builder;
    builder.network(network).name("tokens").valuesDataType(DataType::FP32).trailingDimensions({8}).maxTotalValues(64).batchSize(4);
    return builder;
}

bool hasInput(const Vexa::Network &network, const std::string &name) {
    for (const auto &input : network.getExternalNetworkInputs())
        if (input->getName() == name)
            return true;
    return false;
}

}  // namespace

TEST(RaggedNetworkInput, OwnOffsetsOrASharedPartition) {
    Vexa::Network network("ragged");
    const RaggedTensor ragged = tokens(network).maxValuesPerRow(64).build();
    EXPECT_EQ(ragged.getValuesDimensions(), (std::vector<uint64_t>{64, 8}));
    EXPECT_EQ(ragged.getRowPartitionToken().getDimensions(), std::vector<uint64_t>{5});
    EXPECT_EQ(ragged.getOffsetsDataType(), DataType::UINT32);
    EXPECT_EQ(ragged.getMaxValuesPerRow(), 64u) << "a bound equal to the capacity is accepted";
    EXPECT_TRUE(hasInput(network, "tokens.values"));
    EXPECT_FALSE(hasInput(network, "__vexa_row_partition.tokens")) << "the offsets input is internal";

    const RaggedTensor tags = RaggedNetworkInput::Builder()
                                  .network(network)
                                  .name("tags")
                                  .valuesDataType(DataType::UINT32)
                                  .partition(ragged)
                                  .build();
    EXPECT_TRUE(tags.sharesPartitionWith(ragged));
    EXPECT_EQ(tags.getRowPartitionToken(), ragged.getRowPartitionToken()) << "both name one offsets input";
    EXPECT_EQ(tags.getValuesDimensions(), std::vector<uint64_t>{64});
    const RaggedTensor more = RaggedNetworkInput::Builder().network(network).name("more").valuesDataType(DataType::FP16).partition(tags).build();
    std::map<std::string, std::optional<std::string>> sources;
    for (const Vexa::RaggedNetworkInputReference &reference : network.getExternalRaggedNetworkInputs())
        sources[reference.name] = reference.partitionInputName;
    EXPECT_EQ(sources.at("tags"), "tokens");
    EXPECT_EQ(sources.at("more"), "tokens") << "a partition shared through another input names its owner";

    Vexa::Network empty("empty");
    const RaggedTensor zeroRows = RaggedNetworkInput::Builder().network(empty).name("z").valuesDataType(DataType::FP32).offsetsDataType(DataType::UINT64).maxTotalValues(1).batchSize(0).build();
    EXPECT_EQ(zeroRows.getRowPartitionToken().getDimensions(), std::vector<uint64_t>{1});
    EXPECT_EQ(zeroRows.getOffsetsDataType(), DataType::UINT64);
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                  RaggedNetworkInput::Builder().network(empty).name("foreign").valuesDataType(DataType::FP32).partition(ragged).build();
                              }),
                              "partitionSource.has_value()"));
}

TEST(RaggedNetworkInput, MisuseIsAFailedCheck) {
    Vexa::Network network("ragged");
    const RaggedTensor ragged = tokens(network).build();
    struct Case {
        std::function<void()> misuse;
        const char *condition;
    };
    const std::vector<Case> cases = {
        {[&] { RaggedNetworkInput::Builder().partition(ragged).batchSize(3); }, "!partition_.has_value()"},
        {[&] { RaggedNetworkInput::Builder().batchSize(3).partition(ragged); }, "!batchSize_.has_value()"},
        {[] { RaggedNetworkInput::Builder().trailingDimensions({4, 0}); }, "dim > 0"},
        {[] { RaggedNetworkInput::Builder().offsetsDataType(DataType::INT32); },
         "VexaImplementation::RowPartitionDescriptor::isValidOffsetsDataType(dataType)"},
        {[] { RaggedNetworkInput::Builder().name(""); }, "!name.empty()"},
        {[&] { tokens(network).name("again"); }, "!name_.has_value()"},
        {[&] { RaggedNetworkInput::Builder().network(network).name("x").valuesDataType(DataType::FP32).batchSize(2).build(); },
         "maxTotalValues_.has_value()"},
        {[&] {
             RaggedNetworkInput::Builder().network(network).name("x").valuesDataType(DataType::FP32).maxTotalValues(4).maxValuesPerRow(5).batchSize(2).build();
         },
         "maxValuesPerRow_.value() <= maxTotalValues_.value()"},
        {[&] { RaggedNetworkInput::Builder().network(network).name("x").maxTotalValues(4).batchSize(2).build(); },
         "valuesDataType_.has_value()"},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(isFailedCheck(thrownText(c.misuse), c.condition)) << c.condition << ": " << thrownText(c.misuse);
    EXPECT_EQ(network.getExternalRaggedNetworkInputs().size(), 1u) << "nothing is registered by a refused build";
}

TEST(RaggedNetworkOutput, ValuesLeaveThroughAnInternalOutput) {
    Vexa::Network network("ragged");
    const RaggedTensor ragged = tokens(network).build();
    const Vexa::NetworkOutput output = Vexa::RaggedNetworkOutput::Builder().network(network).name("out").input(ragged).build();
    EXPECT_EQ(output.getName(), "__vexa_ragged_output.out.values");
    EXPECT_TRUE(network.hasRaggedNetworkOutput("out"));
    const auto names = network.getExternalNetworkOutputNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "__vexa_ragged_output.out.values"), 0);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Vexa::RaggedNetworkOutput::Builder().network(network).name("out").input(ragged).build(); }),
                              "!network_.value()->hasRaggedNetworkOutput(name_.value())"));
}

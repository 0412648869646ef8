// The network boundary: logical names of external and ragged inputs, the ragged input registry,
// training-only inputs, loss roots and the training graph's validation pass.
#include "GraphTestLayers.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

namespace {

using namespace GraphTest;
using Status = Vexa::Network::StatusCode;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

/// Two ragged inputs, "tokens" and "tags", over one row partition, each part ended by a stub.
struct RaggedPair : Graph {
    // Leaves the external setting at the builder's default, unlike the row partition below, which
    // switches it off. Returning the layer leaves it to the caller to take the output tensor.
    Vexa::NetworkInput valuesInput(const std::string &name) {
        return Vexa::NetworkInput::Builder().network(network).name(name).dimensions({64}).dataType(DataType::FP32).build();
    }
    // The order matters. The inputs exist before the ragged tensors built from them, and "tokens"
    // is registered before "tags", which names it as the source of its partition.
    RaggedPair() {
        const Tensor tokenValues = valuesInput("tokens.values").getFeatureOutput().value();
        // Five offsets delimit four rows, because row i lies between offsets i and i + 1.
        const Tensor offsets = Vexa::NetworkInput::Builder()
                                   .network(network)
                                   .name("__vexa_row_partition.tokens")
                                   .dimensions({5})
                                   .dataType(DataType::UINT32)
                                   .external(false)
                                   .build()
                                   .getFeatureOutput()
                                   .value();
        const Tensor tagValues = valuesInput("tags.values").getFeatureOutput().value();
        tokens = Vexa::RaggedTensor(tokenValues, offsets);
        // Only the values differ; the offsets tensor stays the same, which is what makes the two
        // inputs share one partition.
        tags = tokens.withValues(tagValues);
        for (const Tensor &t : {tokenValues, offsets, tagValues})
            stub(t);
        network.registerRaggedNetworkInput("tokens", tokens, "tokens.values");
        network.registerRaggedNetworkInput("tags", tags, "tags.values", std::string("tokens"));
    }
    // Starting values that the constructor body overwrites. The type and the numbers match the
    // inputs built there: four rows, up to 64 values and UINT32 offsets.
    Vexa::RaggedTensor tokens{DataType::FP32, {}, 4, 64, DataType::UINT32};
    Vexa::RaggedTensor tags = tokens;
};

TEST(NetworkRaggedInputs, SharedPartitionsReportOneLogicalNamePerInput) {
    RaggedPair g;
    // The internal partition name is never shown to the user: it resolves to one of the ragged
    // inputs that use it, here the one registered last.
    EXPECT_EQ(g.network.logicalExternalInputName("__vexa_row_partition.tokens"), "tags");
    EXPECT_EQ(g.network.logicalExternalInputName("tokens.values"), "tokens");
    // A name that belongs to no ragged input comes back unchanged.
    EXPECT_EQ(g.network.logicalExternalInputName("other"), "other");
    EXPECT_TRUE(g.network.isRaggedPartitionTokenInputName("__vexa_row_partition.tokens"));
    // Three physical inputs appear as two names, in the order in which their values inputs were
    // added. The reference list further down has "tags" first instead, so neither order may be
    // taken for the other.
    EXPECT_EQ(g.network.getExternalNetworkInputNames(), (std::vector<std::string>{"tokens", "tags"}));
    EXPECT_EQ(g.network.getInferenceNetworkInputNames(), (std::vector<std::string>{"tokens", "tags"}));
    const std::vector<Vexa::RaggedNetworkInputReference> references = g.network.getExternalRaggedNetworkInputs();
    ASSERT_EQ(references.size(), 2u);
    EXPECT_EQ(references[0].name, "tags");
    // An input that borrows a partition names its source, while "tokens", which owns the
    // partition, leaves the field empty.
    EXPECT_EQ(references[0].partitionInputName, std::optional<std::string>("tokens"));
    EXPECT_EQ(references[1].valuesInputName, "tokens.values");
    EXPECT_FALSE(references[1].partitionInputName.has_value());
}

TEST(NetworkBoundary, EveryNameListOfAGraphWithRaggedAndDenseParts) {
    RaggedPair g;
    const Tensor labels = g.input("labels");
    // The prediction reads the values of "tokens" and nothing from "tags", which decides the
    // required inputs checked at the end.
    const Tensor prediction = g.dense(g.tokens.getValues());
    g.output(prediction, "out");
    const TestLoss loss(prediction, labels);
    const TestMetric metric(prediction, labels);
    // Copies are registered, so the local loss and metric can still give the raw loss and metric
    // tensors that the stubs consume.
    g.add(TestLoss(loss));
    g.add(TestMetric(metric));
    g.stub(loss.getRawLoss());
    g.stub(metric.getMetric());
    const std::vector<std::string> all{"tokens", "tags", "labels"};
    EXPECT_EQ(g.network.getExternalNetworkInputNames(), all);
    // The inference list still contains "labels"; that it serves training alone is reported by the
    // separate query below.
    EXPECT_EQ(g.network.getInferenceNetworkInputNames(), all);
    EXPECT_EQ(g.network.getExternalNetworkOutputNames(), std::vector<std::string>{"out"});
    // Walking back from "out" reaches the values of "tokens" and reports the logical name, not
    // "tokens.values".
    EXPECT_EQ(g.network.getRequiredNetworkInputNamesForOutputs({"out"}, true), std::vector<std::string>{"tokens"});
    // "tags" is not needed for "out" either, yet it is not training-only, because its reader is a
    // stub and not a loss or metric.
    EXPECT_EQ(g.network.getTrainingOnlyNetworkInputNames(), std::vector<std::string>{"labels"});
}

// Each case breaks one registration rule and expects the text of the condition that failed. A new
// ragged input over the same partition is the common starting point.
TEST(NetworkRaggedInputs, RegistrationRefusals) {
    RaggedPair g;
    const Tensor moreValues = g.valuesInput("more.values").getFeatureOutput().value();
    g.stub(moreValues);
    const Vexa::RaggedTensor more = g.tokens.withValues(moreValues);
    // In order: the named source itself borrows its partition; the partition is already in use but
    // no source is named; the values name is the partition's name; the values belong to "tags";
    // the ragged name is taken; the source does not exist; and the offsets tensor was never added
    // to the network.
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[&] { g.network.registerRaggedNetworkInput("more", more, "more.values", std::string("tags")); },
         "!sourceIt->second.partitionInputName.has_value()"},
        {[&] { g.network.registerRaggedNetworkInput("more", more, "more.values"); },
         "existing.partitionTokenInputName != partitionTokenInputName"},
        {[&] { g.network.registerRaggedNetworkInput("more", more, "__vexa_row_partition.tokens", std::string("tokens")); },
         "partitionTokenInputName != valuesInputName"},
        {[&] { g.network.registerRaggedNetworkInput("more", more, "tags.values", std::string("tokens")); },
         "existing.valuesInputName != valuesInputName"},
        {[&] { g.network.registerRaggedNetworkInput("tags", more, "more.values", std::string("tokens")); },
         "raggedNetworkInputs.count(name) == 0"},
        {[&] { g.network.registerRaggedNetworkInput("more", more, "more.values", std::string("nothing")); },
         "sourceIt != raggedNetworkInputs.end()"},
        {[&] {
             // A separately built ragged tensor has offsets that no network input produces, so the
             // lookup of its partition input finds nothing.
             g.network.registerRaggedNetworkInput("more", Vexa::RaggedTensor(DataType::FP32, {}, 4, 64, DataType::UINT32),
                                                  "more.values");
         },
         "partitionTokenInput != nullptr"},
    };
    // The call after the stream operator runs just when the expectation fails, so a passing case
    // is tried once.
    for (const auto &[call, condition] : cases)
        EXPECT_TRUE(isFailedCheck(thrownText(call), condition)) << condition << ": " << thrownText(call);
    // Refused registrations must leave no entry behind, so the original two are all that remain.
    EXPECT_EQ(g.network.getExternalRaggedNetworkInputs().size(), 2u);
}

// "labels" feeds a loss and a metric, and "weights" feeds a loss as example weights, so both count
// as training-only. "both" is also the labels of a loss, but a dense layer reads it too, which
// keeps it off the list.
TEST(NetworkBoundary, InputsReadOnlyByLabelsAreTrainingOnly) {
    Graph g;
    const Tensor x = g.input("x"), labels = g.input("labels"), weights = g.input("weights"), both = g.input("both");
    const Tensor y = g.dense(x);
    g.stub(y);
    g.add(TestLoss(y, labels, weights));
    g.add(TestMetric(y, labels));
    g.add(TestLoss(y, both));
    g.stub(g.dense(both));
    EXPECT_EQ(g.network.getTrainingOnlyNetworkInputNames(), (std::vector<std::string>{"labels", "weights"}));
    // With no outputs requested there is nothing to walk back from, so no input is required.
    EXPECT_TRUE(g.network.getRequiredNetworkInputNamesForOutputs({}, true).empty());
}

TEST(NetworkLossRoots, RootsResolveToTheRawLossesBehindThem) {
    Graph g;
    const Tensor x = g.input("x"), labels = g.input("labels");
    // The second loss reads a dense layer's output instead of x, and each loss has its own raw
    // loss tensor.
    const TestLoss first(x, labels), second(g.dense(x), labels);
    g.add(TestLoss(first));
    g.add(TestLoss(second));
    const std::vector<Tensor> summed = g.junction({first.getRawLoss(), second.getRawLoss()}, 1, false);
    const Tensor shaped = g.dense(second.getRawLoss());
    EXPECT_EQ(g.network.getLossRootTensors(), (std::vector<Tensor>{first.getRawLoss(), second.getRawLoss()}));
    // The junction leads back to both raw losses, the dense layer to the second again, and the
    // last root is the first raw loss itself. Four hits shrink to two entries without duplicates.
    EXPECT_EQ(g.network.getRawLossTensorsForTrainingRoots({summed[0], shaped, first.getRawLoss()}),
              (std::vector<Tensor>{first.getRawLoss(), second.getRawLoss()}));
    // x lies upstream of the losses, and the search goes from a root back towards its producers,
    // so it finds no loss and throws.
    EXPECT_EQ(thrownText([&] { g.network.getRawLossTensorsForTrainingRoots({x}); }),
              "Active loss root tensor with original id " + std::to_string(x.getOriginalId()) +
                  " does not resolve to any physical loss layer in network 'net'.");
}

TEST(NetworkTrainingValidation, AFailingGraphPrintsOnlyTheStartingLine) {
    Graph g;
    // The input has no producer and the output has no reader, yet the error names the floating
    // input, so that check comes first.
    g.dense(tensor());
    testing::internal::CaptureStderr();
    const std::string thrown = thrownText([&] { g.network.validateTrainingGraphAndCollectReports(); });
    // The comparison is exact, which proves that no completion line is printed once validation has
    // thrown.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "INFO Vexa training graph/report validation starting: network=net layers=1\n");
    EXPECT_TRUE(VexaTest::startsWith(thrown, "Unable to evaluate training graph while collecting report metadata:\n"
                                             "Vexa graph validation failed: FLOATING INPUT\n"));

    Graph valid;
    valid.stub(valid.input("x"));
    testing::internal::CaptureStderr();
    const Vexa::TrainingGraphReports reports = valid.network.validateTrainingGraphAndCollectReports();
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reports.losses.empty());
    EXPECT_TRUE(reports.metrics.empty());
    // Elapsed times vary between runs, so the match stops before the digits.
    EXPECT_TRUE(VexaTest::contains(printed, "\nINFO Vexa reportable loss discovery completed: network=net losses=0 "));
    EXPECT_TRUE(VexaTest::contains(printed, "\nINFO Vexa training graph/report validation completed: network=net "
                                            "losses=0 metrics=0 elapsed_ms="));
}

}  // namespace

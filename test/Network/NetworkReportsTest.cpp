// Reportable loss and metric discovery over one graph, the boundary name lists of a graph with
// ragged and dense parts, and ragged outputs.
#include "GraphTestLayers.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

namespace {

using namespace GraphTest;
using Status = Vexa::Network::StatusCode;
using Vexa::NetworkLossReference;
using Vexa::NetworkMetricReference;
using VexaTest::thrownText;

// x -> proj -> pred, exported as "a" and "b"; loss1(pred, labels, weights w) -> shaper -> "loss1";
// loss2(pred, labels2, weight 0.5) and loss3(x, labels) summed into "total"; a label-free metric of
// pred ("m1") and a metric of x against labels ("m2").
struct ReportGraph : Graph {
    // One prediction has two output names and "total" depends on two losses, so the reports have
    // to handle both kinds of fan-out.
    ReportGraph() {
        const Tensor x = input("x"), labels = input("labels"), w = input("w"), labels2 = input("labels2");
        const Tensor pred = dense(x, "proj");
        output(pred, "a");
        output(pred, "b");
        const TestLoss loss1(pred, labels, w), loss2(pred, labels2, std::nullopt, 0.5f), loss3(x, labels);
        // The network is given copies, which leaves loss1, loss2 and loss3 usable below, where
        // their raw loss tensors are wired to outputs.
        for (const TestLoss &loss : {loss1, loss2, loss3})
            add(TestLoss(loss));
        output(dense(loss1.getRawLoss()), "loss1");
        output(junction({loss2.getRawLoss(), loss3.getRawLoss()}, 1, false)[0], "total");
        const TestMetric labelFree(pred, std::nullopt), fromInput(x, labels, Vexa::MetricAggregation::SUM);
        add(TestMetric(labelFree));
        add(TestMetric(fromInput));
        output(labelFree.getMetric(), "m1");
        output(fromInput.getMetric(), "m2");
        // The same metric tensor gets a second, non-external output. It must not add a metric row
        // or appear among the external names.
        output(fromInput.getMetric(), "hidden", false);
    }
};

TEST(NetworkReports, LossesAndMetricsAreFoundDownstreamOfTheirLayers) {
    ReportGraph g;
    // There is one row for each pairing of a loss output with an output of that loss's
    // predictions. loss1 reads pred, exported as "a" and "b", and so gives two rows. loss3 reads
    // x, which no output exports, and gives one row with an empty prediction name. The input lists
    // belong to the whole loss output, so both losses under "total" show labels, labels2 and x.
    const std::vector<NetworkLossReference> expectedLosses{
        {"loss1", "a", "labels", "w", {"labels", "w", "x"}, "TestLoss", 1.0, std::nullopt},
        {"loss1", "b", "labels", "w", {"labels", "w", "x"}, "TestLoss", 1.0, std::nullopt},
        {"total", "", "labels", std::nullopt, {"labels", "labels2", "x"}, "TestLoss", 1.0, std::nullopt},
        {"total", "a", "labels2", std::nullopt, {"labels", "labels2", "x"}, "TestLoss", 0.5, std::nullopt},
        {"total", "b", "labels2", std::nullopt, {"labels", "labels2", "x"}, "TestLoss", 0.5, std::nullopt},
    };
    EXPECT_EQ(g.network.getReportableLosses(), expectedLosses);
    // Unlike losses, a metric gets a single row that gathers its prediction outputs, here "a" and
    // "b" for "m1". "m2" reads x directly, so its output list is empty and the input name is given
    // instead.
    const std::vector<NetworkMetricReference> expectedMetrics{
        {"m1", {"a", "b"}, "", std::nullopt, std::nullopt, {"x"}, "TestMetric", Vexa::MetricAggregation::MEAN_BY_EXAMPLE},
        {"m2", {}, "", "labels", "x", {"labels", "x"}, "TestMetric", Vexa::MetricAggregation::SUM},
    };
    EXPECT_EQ(g.network.getReportableMetrics(), expectedMetrics);
    // One cache serves both discoveries, and a second pass answers the same.
    testing::internal::CaptureStderr();
    const Vexa::TrainingGraphReports reports = g.network.validateTrainingGraphAndCollectReports();
    // The text is compared only up to the elapsed time, which varies between runs. The counts 5
    // and 2 are the sizes of the two expected lists above.
    EXPECT_TRUE(VexaTest::contains(testing::internal::GetCapturedStderr(), "losses=5 metrics=2 elapsed_ms="));
    EXPECT_EQ(reports.losses, expectedLosses);
    EXPECT_EQ(reports.metrics, expectedMetrics);
}

TEST(NetworkReports, RequiredInputsFollowTheOutputsUpstream) {
    ReportGraph g;
    EXPECT_EQ(g.network.getExternalNetworkOutputNames(),
              (std::vector<std::string>{"a", "b", "loss1", "total", "m1", "m2"}));
    // "w" is left out because only loss1 uses it and "loss1" was not requested; "labels" comes in
    // through loss3 and "labels2" through loss2, both under "total".
    EXPECT_EQ(g.network.getRequiredNetworkInputNamesForOutputs({"total", "a"}, false),
              (std::vector<std::string>{"x", "labels", "labels2"}));
    // x is missing here because the predictions "a" and "b" need it too. The label and weight
    // inputs feed nothing but losses and metrics.
    EXPECT_EQ(g.network.getTrainingOnlyNetworkInputNames(), (std::vector<std::string>{"labels", "labels2", "w"}));
    EXPECT_EQ(thrownText([&] { g.network.getRequiredNetworkInputNamesForOutputs({"nothing"}, true); }),
              "Unable to find NetworkOutput 'nothing' while collecting required input names for network 'net'.");
    // No layer produces the tensor this dense layer reads. Discovery has to stop at graph
    // validation and name itself in the error rather than return an empty list.
    Graph broken;
    broken.dense(tensor());
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { broken.network.getReportableLosses(); }),
                                     "Unable to evaluate training graph while collecting reportable losses:\n"
                                     "Vexa graph validation failed: FLOATING INPUT\n"));
}

/// Ragged values computed from "v" over row offsets computed from "o".
Vexa::RaggedTensor raggedOf(Graph &g) {
    const Tensor offsets(DataType::UINT32, {3});
    // Offsets and values come from separate inputs, so a list of required inputs shows which of
    // the two branches was followed.
    g.add(Dense(g.input("o"), offsets));
    return Vexa::RaggedTensor(g.dense(g.input("v")), offsets);
}

TEST(NetworkRaggedOutputs, AValuesOutputStandsForTheRaggedOutput) {
    Graph g;
    const Vexa::RaggedTensor ragged = raggedOf(g);
    // The values output is not external, which is why the list of external names is empty below;
    // callers see the ragged name "r" instead.
    g.output(ragged.getValues(), "__vexa_ragged_output.r.values", false);
    g.network.registerRaggedNetworkOutput("r", ragged, "__vexa_ragged_output.r.values");
    // The row-partition token is read through the ragged output, not by a layer: not dangling.
    EXPECT_EQ(g.network.evaluateGraph(true), Status::SUCCESS);
    // The name "r" resolves to its values output, so the walk upstream reaches "v" and does not
    // list "o", the source of the offsets.
    EXPECT_EQ(g.network.getRequiredNetworkInputNamesForOutputs({"r"}, true), (std::vector<std::string>{"v"}));
    EXPECT_TRUE(g.network.getExternalNetworkOutputNames().empty());
    ASSERT_EQ(g.network.getExternalRaggedNetworkOutputs().size(), 1u);
    EXPECT_EQ(g.network.getExternalRaggedNetworkOutputs()[0].valuesOutputName, "__vexa_ragged_output.r.values");

    // A plain output now takes the name already held by the ragged output. Both kinds share one
    // set of names, and evaluateGraph() reports the clash as a status instead of throwing.
    g.output(ragged.getValues(), "r");
    EXPECT_EQ(g.network.evaluateGraph(true), Status::DUPLICATE_NAMED_NETWORK_OUTPUT);
    Graph legacy;
    const Vexa::RaggedTensor other = raggedOf(legacy);
    legacy.output(other.getValues(), "values");
    // Two outputs export the same row-partition token. A ragged record has room for one legacy
    // offsets name, so the second match trips the check during registration.
    legacy.output(other.getRowPartitionToken(), "offsets1");
    legacy.output(other.getRowPartitionToken(), "offsets2");
    EXPECT_TRUE(VexaTest::isFailedCheck(
        thrownText([&] { legacy.network.registerRaggedNetworkOutput("r", other, "values"); }),
        "!record.legacyOffsetsOutputName.has_value()"));
    // The failed registration must not leave a partly filled record behind.
    EXPECT_TRUE(legacy.network.getExternalRaggedNetworkOutputs().empty());
}

}  // namespace

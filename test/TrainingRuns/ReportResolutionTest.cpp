/*
 * Checks how requested report names are matched to a network's graph losses and metrics, and the
 * exact text of the errors when they cannot be. Small builders make loss and metric references
 * that are alike except for the fields a test changes, so each outcome can be put down to one
 * difference. The references go straight into the resolution functions, with no network or
 * training behind them. Expected messages are partly assembled with the library's own description
 * functions, whose metric format the last test pins down literally.
 */
#include "DeepLearning/Api/Training/TrainingRunsCompatibility.h"
#include "DeepLearning/Api/Training/TrainingRunsReportResolution.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace Vexa;
using VexaTest::thrownText;

namespace {

// The prediction output name is derived from the loss name, so two calls with the same name differ
// in weight alone, while different names also mean different wiring.
NetworkLossReference loss(const std::string &name, double weight = 1.0) {
    return {name, name + "_prediction", "labels", std::nullopt, {"labels", "x"}, "CrossEntropy", weight, std::nullopt};
}

// Aggregation is left at its default, which the description test below expects to print as
// MEAN_BY_EXAMPLE.
NetworkMetricReference metric(const std::string &name, std::vector<std::string> predictions = {"prediction"}) {
    NetworkMetricReference reference;
    reference.metricName = name;
    reference.predictionOutputNames = std::move(predictions);
    reference.targetInputName = "labels";
    reference.requiredInputNames = {"labels"};
    reference.metricLayerType = "Accuracy";
    return reference;
}

// The order of the resolved losses is kept, since the tests compare order as well as content.
std::vector<std::string> lossNames(const std::vector<ResolvedEnsembleLoss> &losses) {
    std::vector<std::string> names;
    for (const ResolvedEnsembleLoss &resolved : losses)
        names.push_back(resolved.lossName);
    return names;
}

// Callers pass this context text in, and the expected messages begin with it.
const std::string C = "TrainingRuns reports for ensemble_group 'g'";

}  // namespace

TEST(ReportResolution, SameNamedLossesMergeWithinToleranceAndOtherwiseAreAmbiguous) {
    // The weights differ by 0.0000005, which counts as equal, so the two losses collapse into one
    // entry. The gap of 0.01 in the next check is too large and makes the name ambiguous.
    EXPECT_EQ(trainingRunsReportableLossesByName({loss("a", 1.0), loss("a", 1.0000005)}, C).size(), 1u);
    EXPECT_EQ(thrownText([] { trainingRunsReportableLossesByName({loss("a", 1.0), loss("a", 1.01)}, C); }),
              C + " found ambiguous graph loss name 'a'. Multiple source losses with that report name have different "
                  "wiring/configuration: " +
                  trainingRunsReportableLossDescription(loss("a", 1.0)) + "; " +
                  trainingRunsReportableLossDescription(loss("a", 1.01)) +
                  ". Give graph losses unique NetworkOutput names before ensemble evaluation.");
    // Name and weight match here and only one loss has a quantile, so the weight tolerance alone
    // must not be enough to merge them.
    NetworkLossReference quantile = loss("a");
    quantile.quantile = 0.5;
    EXPECT_NE(thrownText([&] { trainingRunsReportableLossesByName({loss("a"), quantile}, C); }), "<no exception>");
}

TEST(ReportResolution, RequestsResolveInRequestOrderAndEverythingInNameOrder) {
    // The source order is "b", "a", the reverse of name order, so the sorted result for an empty
    // request cannot come from simply keeping the input order.
    const std::vector<NetworkLossReference> losses = {loss("b"), loss("a")};
    EXPECT_EQ(lossNames(resolveTrainingRunsReportedLosses(losses, {}, C)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(lossNames(resolveTrainingRunsReportedLosses(losses, {"b", "a"}, C)), (std::vector<std::string>{"b", "a"}));
    // Having no losses is an error only when some loss was asked for; without a request the answer
    // is just empty.
    EXPECT_TRUE(resolveTrainingRunsReportedLosses({}, {}, C).empty());
    EXPECT_TRUE(resolveTrainingRunsSelectedLossReports({}, std::vector<std::string>{}, C).empty());

    struct Case {
        std::vector<std::string> requested;
        std::string thrown;
    };
    // The list of available losses in the last message is sorted by name, although the losses were
    // given as "b", "a".
    const std::vector<Case> cases = {
        {{""}, C + " contains an empty loss report name."},
        {{"a", "a"}, C + " contains duplicate loss report name 'a'."},
        {{"c"}, C + " requested loss report 'c', but no graph loss with that name exists. Available losses: a(" +
                    trainingRunsReportableLossDescription(loss("a")) + ") b(" +
                    trainingRunsReportableLossDescription(loss("b")) + ")"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrownText([&] { resolveTrainingRunsReportedLosses(losses, c.requested, C); }), c.thrown);
    // With no losses to choose from, the message says so instead of calling "a" unknown.
    EXPECT_EQ(thrownText([] { resolveTrainingRunsReportedLosses({}, {"a"}, C); }),
              C + " did not find any reportable graph losses.");
}

TEST(ReportResolution, SplittingSortsNamesByKindAndRejectsAmbiguousOrUnknownNames) {
    const std::vector<NetworkLossReference> losses = {loss("l")};
    const std::vector<NetworkMetricReference> metrics = {metric("m")};
    // An empty request leaves both selections unset, which is different from a selection that is
    // present but empty.
    const TrainingRunsReportNameSelections none = splitTrainingRunsRequestedReportsByKind(losses, metrics, {}, C);
    EXPECT_FALSE(none.lossReportNames.has_value() || none.metricReportNames.has_value());
    const TrainingRunsReportNameSelections split = splitTrainingRunsRequestedReportsByKind(losses, metrics, {"m"}, C);
    // Once a name is requested, the kind without a match gets an empty list: asking only for "m"
    // selects no losses, whereas an unset list would not restrict them.
    EXPECT_EQ(split.lossReportNames, std::vector<std::string>{});
    EXPECT_EQ(split.metricReportNames, std::vector<std::string>{"m"});

    // Loss and metric share the name "l", so the request cannot be assigned to one kind and is
    // rejected rather than decided by precedence.
    EXPECT_EQ(thrownText([&] { splitTrainingRunsRequestedReportsByKind(losses, {metric("l")}, {"l"}, C); }),
              C + " requested report 'l', but that name is ambiguous because both a graph loss and a graph metric use "
                  "it. Give the NetworkOutput reports unique names.");
    EXPECT_EQ(thrownText([&] { splitTrainingRunsRequestedReportsByKind(losses, metrics, {"x"}, C); }),
              C + " requested report 'x', but no reportable graph loss or metric with that name exists. Available "
                  "reports: l(loss: " +
                  trainingRunsReportableLossDescription(loss("l")) + ") m(metric: " +
                  trainingRunsReportableMetricDescription(metric("m")) + ")");
    // This filter does not throw: it drops the unknown "x" and keeps both the request order and
    // the repeated "m". Duplicates are therefore still in its result.
    EXPECT_EQ(filterRequestedReportNamesToAvailable(losses, metrics, {"m", "x", "l", "m"}),
              (std::vector<std::string>{"m", "l", "m"}));
}

TEST(ReportResolution, MetricDescriptionsNameOneOrSeveralPredictionOutputs) {
    EXPECT_EQ(trainingRunsReportableMetricDescription(metric("acc")),
              "metric_name='acc', prediction_output_name='prediction', target_input_name='labels', "
              "required_input_names=['labels'], metric_layer_type='Accuracy', aggregation='MEAN_BY_EXAMPLE'");
    // A second prediction output switches the description to the plural key with a list. The
    // target part disappears once its name is reset, and the input source part appears once it is
    // set.
    NetworkMetricReference two = metric("acc", {"p", "q"});
    two.aggregation = MetricAggregation::RATIO;
    two.targetInputName.reset();
    two.inputSourceName = "x";
    EXPECT_EQ(trainingRunsReportableMetricDescription(two),
              "metric_name='acc', prediction_output_names=['p','q'], input_source_name='x', "
              "required_input_names=['labels'], metric_layer_type='Accuracy', aggregation='RATIO'");
}

/*
 * Checks the rules that decide whether losses and metrics from different training runs may be
 * reported together, and the texts used to describe them. Loss variants are made by changing one
 * field of a base reference, so a mismatch points to that field. The second test covers policy
 * names, input name lists and the cleaning of network names for saved ensembles.
 */
#include "DeepLearning/Api/Training/TrainingRunsCompatibility.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Vexa;

TEST(TrainingRunsCompatibility, LossesMatchWithinToleranceAndInOrder) {
    const NetworkLossReference base{"loss", "prediction", "labels", "w", {"labels", "w", "x"}, "CrossEntropy", 1.0, std::nullopt};
    const auto changed = [&](auto change) {
        NetworkLossReference copy = base;
        change(copy);
        return copy;
    };
    struct Case {
        NetworkLossReference other;
        bool compatible;
    };
    // A weight that differs by 5e-7 still matches and one that differs by 2e-6 does not. Input
    // names must agree in order as well as in content, and an optional field set on one side alone
    // is a mismatch.
    const std::vector<Case> cases = {
        {base, true},
        {changed([](auto &l) { l.lossWeight += 5e-7; }), true},
        {changed([](auto &l) { l.lossWeight += 2e-6; }), false},
        {changed([](auto &l) { l.lossWeight = std::nan(""); }), true},
        {changed([](auto &l) { l.requiredInputNames = {"x", "w", "labels"}; }), false},
        {changed([](auto &l) { l.weightInputName.reset(); }), false},
        {changed([](auto &l) { l.quantile = 0.5; }), false},
        {changed([](auto &l) { l.lossLayerType = "Mse"; }), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(trainingRunsReportableLossesCompatible(base, c.other), c.compatible) << trainingRunsReportableLossDescription(c.other);

    NetworkLossReference quantile = changed([](auto &l) { l.quantile = 0.25; });
    // Quantiles have a tolerance too: these differ by 5e-7.
    EXPECT_TRUE(trainingRunsReportableLossesCompatible(quantile, changed([](auto &l) { l.quantile = 0.2500005; })));
    EXPECT_EQ(trainingRunsReportableLossDescription(quantile),
              "loss_name='loss', prediction_output_name='prediction', target_input_name='labels', "
              "weight_input_name='w', quantile=0.25, required_input_names=['labels','w','x'], "
              "loss_layer_type='CrossEntropy', loss_weight=1");

    const NetworkMetricReference metric{"acc", {"p"}, "p", "labels", std::nullopt, {"labels"}, "Accuracy",
                                        MetricAggregation::MEAN_BY_EXAMPLE};
    NetworkMetricReference other = metric;
    EXPECT_TRUE(trainingRunsReportableMetricsCompatible(metric, other));
    // A changed input source alone is enough to make two metrics incompatible.
    other.inputSourceName = "x";
    EXPECT_FALSE(trainingRunsReportableMetricsCompatible(metric, other));
}

TEST(TrainingRunsCompatibility, NamesAndTexts) {
    EXPECT_STREQ(trainingRunsFailurePolicyName(TrainingRunsFailurePolicy::CONTINUE), "continue");
    EXPECT_STREQ(trainingRunsFailurePolicyName(TrainingRunsFailurePolicy::CANCEL_SIBLINGS), "cancel_siblings");
    // A value outside the enumeration gets a fallback name instead of an error.
    EXPECT_STREQ(trainingRunsFailurePolicyName(static_cast<TrainingRunsFailurePolicy>(7)), "unknown");
    EXPECT_EQ(inputNameBoundaryDescription({"a", "b"}), "['a','b']");
    EXPECT_EQ(inputNameBoundaryDescription({}), "[]");
    EXPECT_EQ(safeNetworkNameForSavedEnsemble("run/1 x"), "ensemble_run_1_x");
    // Letters, digits, dots, hyphens and underscores stay. The last character is two bytes long in
    // UTF-8 and is replaced byte by byte, hence two underscores.
    EXPECT_EQ(safeNetworkNameForSavedEnsemble("a-b.c_d\xc3\xa9"), "ensemble_a-b.c_d__");
    // An empty name gets a fixed fallback without the underscore after the prefix.
    EXPECT_EQ(safeNetworkNameForSavedEnsemble(""), "ensemblemodel");
}

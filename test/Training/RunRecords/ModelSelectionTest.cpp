/*
 * Checks how per-batch statistics become epoch losses and how an epoch becomes a model-selection
 * score. Batches go through update() into per-phase totals, which snapshot() and
 * modelSelectionContext() then read as averages. The second test fills a context by hand, so
 * scoring is checked without the accumulator.
 */
#include "DeepLearning/Api/Training/Executors/EpochLossAccumulator.h"

#include <gtest/gtest.h>

using namespace Vexa;

namespace {

TrainingStatsSnapshot batch(TrainingEventPhase phase, uint64_t examples, std::optional<double> loss,
                            std::string population = "") {
    TrainingStatsSnapshot snapshot;
    snapshot.phase = phase;
    snapshot.validExamplesInBatch = examples;
    snapshot.loss = loss;
    snapshot.populationName = std::move(population);
    return snapshot;
}

}  // namespace

TEST(EpochLossAccumulator, ExampleWeightedLossesPerPhaseAndPopulation) {
    EpochLossAccumulator accumulator;
    accumulator.update(batch(TrainingEventPhase::TRAIN, 10, 2.0));
    TrainingStatsSnapshot named = batch(TrainingEventPhase::TRAIN, 30, 4.0);
    // Only this batch carries "ce" and "top1". Their averages stay 1.0 and 0.5 because the 10
    // examples of the earlier batch do not enter the divisor; otherwise "ce" would be 30 / 40 =
    // 0.75.
    named.losses["ce"] = 1.0;
    named.scalars["top1"] = 0.5;
    accumulator.update(named);
    accumulator.update(batch(TrainingEventPhase::VALIDATE, 5, 1.0));
    accumulator.update(batch(TrainingEventPhase::VALIDATE, 5, 3.0, "validate"));
    accumulator.update(batch(TrainingEventPhase::VALIDATE, 2, 7.0, "holdout"));
    accumulator.update(batch(TrainingEventPhase::TEST, 1, std::nullopt));

    const TrainingModelSelectionPhaseStats training = accumulator.train.snapshot();
    // Weighted by examples: (10 * 2.0 + 30 * 4.0) / 40 = 3.5, where a plain mean of the batches
    // would give 3.0.
    EXPECT_DOUBLE_EQ(training.loss.value(), 3.5);
    EXPECT_EQ(training.losses, (std::unordered_map<std::string, double>{{"ce", 1.0}}));
    EXPECT_EQ(training.metrics, (std::unordered_map<std::string, double>{{"top1", 0.5}}));
    EXPECT_FALSE(accumulator.test.snapshot().loss.has_value());

    const TrainingModelSelectionContext context = accumulator.modelSelectionContext(4, "holdout");
    EXPECT_EQ(context.epoch, 4u);
    EXPECT_EQ(context.selectionPopulation, "holdout");
    EXPECT_EQ(context.validation.loss, 7.0);
    ASSERT_EQ(context.validationPopulations.size(), 2u);
    // The batch built without a population argument counts towards "validate": (5 * 1.0 + 5 * 3.0)
    // / 10 = 2.0.
    EXPECT_EQ(context.validationPopulations.at("validate").loss, 2.0);

    // An unknown population yields an empty loss, not an exception, while a batch with a loss but
    // zero examples is refused.
    EXPECT_FALSE(accumulator.modelSelectionContext(4, "missing").validation.loss.has_value());
    EXPECT_THROW(accumulator.update(batch(TrainingEventPhase::TRAIN, 0, 1.0)), std::logic_error);
}

TEST(TrainingModelSelectionScore, DefaultScorePrefersValidationThenTrainingLoss) {
    TrainingModelSelectionContext context;
    const TrainingModelSelectionScore byLoss;
    EXPECT_FALSE(byLoss.evaluate(context).has_value());
    context.training.loss = 2.0;
    EXPECT_EQ(byLoss.evaluate(context), 2.0);
    context.validation.loss = 1.0;
    EXPECT_EQ(byLoss.evaluate(context), 1.0);

    TrainingModelSelectionScore custom;
    custom.scoreFunction = [](const TrainingModelSelectionContext &c) -> std::optional<double> { return -double(c.epoch); };
    context.epoch = 3;
    EXPECT_EQ(custom.evaluate(context), -3.0);
}

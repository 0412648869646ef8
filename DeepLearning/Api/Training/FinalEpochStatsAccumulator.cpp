/*
 * Turns each batch snapshot into one that describes the epoch so far. Losses are summed here,
 * weighted by valid examples, while scalars go through the metric accumulators; both start again
 * when the epoch changes.
 */
#include "DeepLearning/Api/Training/FinalEpochStatsAccumulator.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cmath>

namespace Vexa {

TrainingStatsSnapshot FinalEpochStatsAccumulator::update(const TrainingStatsSnapshot &stats) {
    // Starting from a copy means that a non-finite loss stays visible as this batch's value while
    // the sums skip it.
    TrainingStatsSnapshot result = stats;
    const uint64_t examples = stats.validExamplesInBatch;
    VEXA_CHECK(stats.validExamplesInBatch > 0);
    if (stats.epoch != epoch) {
        epoch = stats.epoch;
        loss = WeightedSum();
        losses.clear();
        metrics = MetricEpochAccumulatorMap();
    }
    // Batches of 32 and 8 examples with losses 1.0 and 2.0 give 48 / 40 = 1.2, not the plain mean
    // of 1.5.
    const auto add = [examples](WeightedSum &into, double value) {
        into.sum += static_cast<double>(examples) * value;
        into.examples += examples;
        return into.sum / static_cast<double>(into.examples);
    };
    if (stats.loss.has_value() && std::isfinite(*stats.loss))
        result.loss = add(loss, *stats.loss);
    for (const auto &[name, value] : stats.losses)
        if (std::isfinite(value))
            result.losses[name] = add(losses[name], value);
    for (const auto &[name, value] : stats.scalars) {
        if (!std::isfinite(value))
            continue;
        const MetricBatchStat statistic = resolveMetricBatchStat(stats, name, value);
        metrics.add(name, statistic);
        if (!statistic.hasContribution && !metrics.value(name).has_value())
            result.scalars.erase(name);
    }
    for (const auto &[name, value] : metrics.values())
        result.scalars[name] = value;
    result.metricBatchStats = metrics.statistics();
    return result;
}

}  // namespace Vexa

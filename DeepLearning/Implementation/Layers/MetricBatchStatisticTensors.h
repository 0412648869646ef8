// What a metric hands a statistic-slot reader for one batch.
#pragma once

#include "DeepLearning/Api/Training/MetricBatchStat.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Event.h"

#include <optional>

namespace VexaImplementation {

/// The host statistic tensors of one slot, readable once `readyEvent` has completed.
struct MetricBatchStatisticTensors {
    Vexa::MetricAggregation aggregation = Vexa::MetricAggregation::MEAN_BY_EXAMPLE;
    std::optional<Tensor> numerator;
    std::optional<Tensor> denominator;
    Event readyEvent;
    /// MIN and MAX only: the host fp32 count of active scalars behind the batch's value.
    std::optional<Tensor> contributionCount;
    /// RATIO only: a zero denominator marks a batch without contribution.
    bool zeroDenominatorMeansNoContribution = false;
};

}  // namespace VexaImplementation

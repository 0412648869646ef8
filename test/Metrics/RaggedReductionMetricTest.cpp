// The ragged reduction metrics over the valid rows of a packed ragged tensor, against a host
// reference; the active-scalar count slots of minimum and maximum; the port checks.
#include "DeepLearning/Implementation/Layers/Metrics/RaggedReductionMetric.h"
#include "MetricGraph.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

using namespace VexaImplementation;
using namespace MetricTest;
using VexaTest::thrownText;
using RaggedReductionMetricKind = RaggedReductionMetric::Kind;

namespace {

// Values have shape {8, 2} and offsets have 5 entries. Offsets count packed values along the first
// axis, so each one covers kWidth scalars.
constexpr uint64_t kBatch = 4, kMaxValues = 8, kWidth = 2;

// Bundles a metric with the runtime state it shares with its expression. The state must stay
// declared before the metric: members are initialised in declaration order, and the metric's
// initialiser passes the state on twice.
struct RaggedMetric {
    std::shared_ptr<ReductionMetricDetail::RaggedReductionRuntimeState> state =
        std::make_shared<ReductionMetricDetail::RaggedReductionRuntimeState>();
    RaggedReductionMetric metric;
    explicit RaggedMetric(RaggedReductionMetricKind kind)
        : metric(ReductionMetricDetail::makeRaggedReductionExpression(RaggedReductionMetric::opOf(kind), kBatch,
                                                                      kMaxValues, state),
                 kind, kBatch, kMaxValues, state) {}
};

std::vector<float> packedValues() {
    std::vector<float> values(kMaxValues * kWidth);
    // Gives the whole numbers -3, 2, 0, -2, 3, 1, -1 and then repeats. Small integers are exact in
    // FP32, so the host reference has no rounding of its own.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i * 5) % 7) - 3.0f;
    return values;
}

TEST(RaggedReductionMetric, ReducesTheValuesOfTheValidRows) {
    const std::vector<float> values = packedValues();
    // Rows: [0, 3), [3, 3), [3, 6), [6, 8); with 3 valid rows the last row's values are left out.
    const std::vector<uint32_t> offsets = {0, 3, 3, 6, 8};
    // The third row ends at offset 6, so 6 packed values of width 2 make 12 active scalars.
    const std::vector<float> active(values.begin(), values.begin() + 6 * kWidth);
    // These 12 scalars add up to 0. The last row holds 1, -1, -3 and 2, so wrongly including it
    // would give -1.
    const double sum = std::accumulate(active.begin(), active.end(), 0.0);
    const std::vector<std::pair<RaggedReductionMetricKind, double>> cases = {
        {RaggedReductionMetricKind::Sum, sum},
        {RaggedReductionMetricKind::Mean, sum / active.size()},
        {RaggedReductionMetricKind::Min, *std::min_element(active.begin(), active.end())},
        {RaggedReductionMetricKind::Max, *std::max_element(active.begin(), active.end())},
    };
    for (const auto &[kind, expected] : cases) {
        SCOPED_TRACE(RaggedReductionMetric::displayNameOf(kind));
        RaggedMetric ragged(kind);
        // The graph's labels side carries the offsets here, which is why the connection type is
        // overridden and why the offsets are uploaded to labelsTensor below.
        MetricGraph graph(ragged.metric, gpuTensor(DataType::FP32, {kMaxValues, kWidth}),
                          gpuTensor(DataType::UINT32, {kBatch + 1}), RaggedReductionMetric::offsetsConnectionType);
        if (ragged.metric.isExtrema()) ragged.metric.preallocateMetricStatisticSlots(2);
        upload(graph.predictionsTensor, values);
        upload(graph.labelsTensor, offsets);
        EXPECT_NEAR(graph.run(3)[0], expected, 1e-5);
        // Only minimum and maximum are checked for a contribution count. Slot 0 is read without
        // selecting one, so it is the slot in use by default.
        if (ragged.metric.isExtrema()) {
            const auto statistics = ragged.metric.getMetricBatchStatisticTensorsForSlot(0);
            Event ready = statistics->readyEvent;
            ready.synchronize();
            // The count is in scalars, so 12 is expected, not the 6 packed values or the 3 valid
            // rows. The event above must complete before this host read.
            EXPECT_FLOAT_EQ(*statistics->contributionCount->getMemPtr<float>(), static_cast<float>(active.size()));
        }
    }
}

// With no active value a mean would be 0 / 0 and an extremum would have no element to pick; the
// metric must return a plain zero instead.
TEST(RaggedReductionMetric, NothingActiveGivesZero) {
    for (const RaggedReductionMetricKind kind :
         {RaggedReductionMetricKind::Mean, RaggedReductionMetricKind::Min, RaggedReductionMetricKind::Max}) {
        SCOPED_TRACE(RaggedReductionMetric::displayNameOf(kind));
        RaggedMetric ragged(kind);
        MetricGraph graph(ragged.metric, gpuTensor(DataType::FP32, {kMaxValues, kWidth}),
                          gpuTensor(DataType::UINT32, {kBatch + 1}), RaggedReductionMetric::offsetsConnectionType);
        upload(graph.predictionsTensor, packedValues());
        // Both valid rows are [0, 0), so nothing is active although rows 2 and 3 hold all 8
        // values. Ignoring the valid-row count would reduce those.
        upload(graph.labelsTensor, std::vector<uint32_t>{0, 0, 0, 3, 8});
        // Exact comparison also rejects NaN, which is equal to nothing.
        EXPECT_EQ(graph.run(2)[0], 0.0f);
    }
}

// The port errors appear while connecting, before anything is compiled or run.
TEST(RaggedReductionMetric, PortsAreChecked) {
    RaggedMetric ragged(RaggedReductionMetricKind::Sum);
    VexaTest::CallLog log;
    VexaTest::ProbeLayer values("values", log), offsets("offsets", log);
    // The shape is {4}, one short of the batch_size + 1 = 5 offsets needed to close the last row.
    offsets.makeSource(gpuTensor(DataType::UINT32, {kBatch}), Stream(0));
    EXPECT_EQ(thrownText([&] { offsets.connectToNextLayer(&ragged.metric, 0, RaggedReductionMetric::offsetsConnectionType); }),
              "Ragged reduction metric offsets must have canonical shape [batch_size + 1].");
    values.makeSource(gpuTensor(DataType::FP32, {kMaxValues - 1, kWidth}), Stream(0));
    EXPECT_EQ(thrownText([&] { values.connectToNextLayer(&ragged.metric, 0, Metric::predictionsConnectionType); }),
              "Ragged reduction metric values must use max_total_values as the packed leading dimension.");
    // The tensor has the right shape for values, so only the connection type can be refused:
    // offsets have their own type, and the ordinary labels type is not accepted.
    EXPECT_EQ(thrownText([&] {
                  ragged.metric.connectToPreviousLayer(&values, gpuTensor(DataType::FP32, {kMaxValues, kWidth}), Stream(0),
                                                       false, Metric::labelsConnectionType);
              }),
              "Ragged reduction metric received an unsupported connection type.");
    // ADD is not one of the four reductions. The state is null here, yet the reported error is the
    // one about the operation.
    EXPECT_EQ(thrownText([] {
                  ReductionMetricDetail::makeRaggedReductionExpression(ExprOp::ADD, kBatch, kMaxValues, nullptr);
              }),
              "Ragged reduction metric supports only sum, mean, min, and max.");
}

}  // namespace

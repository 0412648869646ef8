/*
 * Checks that the member networks of an ensemble are joined into one evaluator network which
 * averages their predictions by weight, and that bad members, weights and statistics are refused
 * with exact messages. Several tests look just at the composed graph or at the numbers a helper
 * returns. Others go the whole way: a network is built, placed for a fixed batch size, fed with
 * host tensors and its output compared with values worked out by hand. One test runs a complete
 * fit whose ensemble evaluation fails, to show that the results of the runs survive it.
 */
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedToPaddedDense.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"
#include "DeepLearning/Api/Training/TrainingRunsComposedArtifacts.h"
#include "Support/ThrownText.h"
#include "TrainingRuns/TrainingRunsTestSupport.h"

#include <cuda_fp16.h>

#include <limits>

using namespace Vexa;
using namespace TrainingRunsTest;
using VexaImplementation::DataType;
using VexaImplementation::TensorPlacement;
using VexaTest::thrownText;

namespace {

// NaN compares false with every number, so a check written as weight <= 0 would let it through;
// the refusal cases below use it for that reason.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Returns a set, so the comparisons do not depend on the order in which the signature lists the
// inputs.
std::set<std::string> inputLayerNames(const std::shared_ptr<Network> &network) {
    std::set<std::string> names;
    for (const TrainingRunInputSignature &input : collectNetworkInputSignature(network))
        names.insert(input.name);
    return names;
}

// Copies the values in row-major order into a CPU tensor. std::copy checks no bounds, so the list
// must not be longer than the product of the dimensions, such as 8 values for {4, 2}.
VexaImplementation::Tensor hostTensor(std::vector<uint64_t> dimensions, const std::vector<float> &values) {
    VexaImplementation::Tensor tensor(TensorPlacement(TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(DataType::FP32, dimensions));
    std::copy(values.begin(), values.end(), tensor.getMemPtr<float>());
    return tensor;
}

}  // namespace

// Three separate networks use the same layer names, so each is cloned under a member_N scope;
// without it their names would collide in the one composed network.
TEST(ComposedEvaluator, MembersAreClonedUnderTheirScopeOverSharedInputs) {
    const std::vector<std::shared_ptr<Network>> members = {tinyNetwork(), tinyNetwork(), tinyNetwork()};
    const TrainingRunsComposedEnsembleEvaluator evaluator = buildTrainingRunsComposedEnsembleEvaluatorThroughAccumulator(
        members, {1.0, 1.0, 1.0}, {"predictions"}, true, "composed", std::vector<std::string>{"examples"});
    EXPECT_EQ(evaluator.sharedInputNames, std::vector<std::string>{"examples"});
    // The signature lists the shared input beside the scoped input of each member, so four names
    // are expected for three members.
    EXPECT_EQ(inputLayerNames(evaluator.network),
              (std::set<std::string>{"examples", "member_0/examples", "member_1/examples", "member_2/examples"}));
    ASSERT_EQ(evaluator.memberOutputTensors.size(), 3u);
    ASSERT_EQ(evaluator.composedOutputTensors.count("predictions"), 1u);
    EXPECT_EQ(evaluator.composedOutputTensors.at("predictions").getDimensions(), std::vector<uint64_t>{3});
    // The averaged output keeps the plain name that the members use, without a scope, and it is
    // the single output exported.
    EXPECT_EQ(outputSignatureToString(collectNetworkOutputSignature(evaluator.network)), "{predictions:[3]:fp32}");
}

// Both networks a and b are valid, so each row has one flaw and its text shows which check refused
// it. The whole message is compared.
TEST(ComposedEvaluator, BadMembersWeightsAndOutputsAreRefusedBeforeBuilding) {
    const auto a = tinyNetwork(), b = tinyNetwork();
    const std::string E = "TrainingRuns composed ensemble evaluator";
    struct Case {
        std::vector<std::shared_ptr<Network>> members;
        std::vector<double> weights;
        // An optional list of input names, passed on as the last argument of the builder. Naming
        // an input twice is an error and is not silently merged.
        std::optional<std::vector<std::string>> shared;
        std::string thrown;
    };
    const std::vector<std::string> examples = {"examples"};
    // The weight rows cover zero, a negative number and NaN, at the first or the second place, so
    // checking one weight is not enough. The null member is reported by its zero-based index.
    // tinyNetwork(4, 5) is refused for its output and tinyNetwork(5) for its input, since members
    // can be averaged just when both agree.
    const std::vector<Case> cases = {
        {{}, {}, examples, E + " requires at least one member network."},
        {{a, b}, {1.0}, examples, E + " requires one ensemble weight per member network."},
        {{a, b}, {1.0, 0.0}, examples, E + " weights must be finite and positive."},
        {{a, b}, {-1.0, 1.0}, examples, E + " weights must be finite and positive."},
        {{a, b}, {NaN, 1.0}, examples, E + " weights must be finite and positive."},
        {{a, nullptr}, {1.0, 1.0}, examples, E + " received a null member network at index 1."},
        {{a, b}, {1.0, 1.0}, std::vector<std::string>{"examples", "examples"},
         E + " found duplicate shared input name 'examples'."},
        {{a, tinyNetwork(4, 5)}, {1.0, 1.0}, examples, E + " members have incompatible descriptors for output 'predictions'."},
        {{a, tinyNetwork(5)}, {1.0, 1.0}, examples, E + " member 1 has incompatible descriptor for input 'examples'."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrownText([&] {
                      buildTrainingRunsComposedEnsembleEvaluatorThroughAccumulator(c.members, c.weights, {"predictions"},
                                                                                  false, "composed", c.shared);
                  }),
                  c.thrown);
    // The expression pairs names and weights by position, so two names with one weight have to be
    // refused.
    EXPECT_EQ(thrownText([] { makeWeightedMeanExpression({"a", "b"}, {1.0}, "y", DataType::FP32); }),
              "TrainingRuns ensemble accumulator requires one input name per member weight.");
}

TEST(ComposedEvaluator, BatchMeansCountOnlyTheValidRowsOfAPartialTail) {
    // Rows 0 and 1 hold 1 and 3; rows 2 and 3 hold 100, so that a padding row leaking into the
    // mean is easy to see.
    const VexaImplementation::Tensor rows = hostTensor({4, 2}, {1, 1, 3, 3, 100, 100, 100, 100});
    // The pair says that 2 of 4 rows are valid: (1 + 1 + 3 + 3) / 4 = 2.
    EXPECT_EQ(tensorMeanAsDouble(rows, "x", std::make_pair(2, 4)), 2.0);
    // Without the pair all eight values count: (8 + 400) / 8 = 51.
    EXPECT_EQ(tensorMeanAsDouble(rows, "x"), 51.0);
    // A batch-reduced value has no rows to leave out.
    EXPECT_EQ(tensorMeanAsDouble(hostTensor({1, 1}, {5}), "x", std::make_pair(2, 4)), 5.0);
    // A single NaN among the values makes the mean non-finite, which throws instead of being
    // returned; the label passed in opens the message.
    EXPECT_EQ(thrownText([] { tensorMeanAsDouble(hostTensor({2}, {1, std::nanf("")}), "L"); }),
              "L produced a non-finite loss value.");
}

TEST(ComposedEvaluator, AMetricWithoutStatisticTensorsIsAnExampleWeightedMeanUnlessItIsARatio) {
    ResolvedEnsembleMetric metric;
    metric.metricName = "acc";
    // The statistics map is empty, so the batch value itself is taken and weighted by its 8 valid
    // examples, which lets later batches of another size be combined correctly.
    const MetricBatchStat mean = composedMetricBatchStat(metric, 0.75, 8, {});
    EXPECT_TRUE(mean.hasContribution);
    EXPECT_EQ(mean.value, 0.75);
    EXPECT_EQ(mean.validExamples, 8u);
    // A ratio cannot be combined from batch values: 1/2 and 9/10 pool to 10/12, about 0.83, while
    // their plain mean is 0.7. Without the numerator and denominator the helper therefore has to
    // throw.
    metric.aggregation = MetricAggregation::RATIO;
    EXPECT_EQ(thrownText([&] { composedMetricBatchStat(metric, 0.75, 8, {}); }),
              "TrainingRuns composed ensemble evaluator ratio metric 'acc' did not expose internal numerator and "
              "denominator statistics.");
    // Here statistics are present, but they declare another aggregation than the metric expects.
    // The mismatch must be reported, because folding them by the wrong rule would give a plausible
    // but false number.
    VexaImplementation::MetricBatchStatisticTensors statistics;
    statistics.aggregation = MetricAggregation::MEAN_BY_EXAMPLE;
    EXPECT_EQ(thrownText([&] { composedMetricBatchStat(metric, 0.75, 8, {{"acc", statistics}}); }),
              "TrainingRuns composed ensemble evaluator metric 'acc' produced aggregation metadata 'mean_by_example', "
              "expected 'ratio'.");
}

// Evaluating the ensemble happens after its runs, and an error there is recorded on the ensemble
// instead of being thrown out of fit.
TEST(ComposedEvaluator, AFailingEnsembleRecordsItsErrorAndTheFitStillReturnsEveryResult) {
    QuietStderr quiet;
    // Has to be paired with GetCapturedStdout, which is called before the first check so that
    // messages of failing checks reach the real output.
    testing::internal::CaptureStdout();
    const auto network = tinyNetwork();
    // The runs complete without writing a model, so the evaluator cannot load its members.
    TrainingRuns runs({spec("a", trainer(network, std::make_shared<FunctionExecutor>(), "/nonexistent/vexa/a"),
                            std::string("g")),
                       spec("b", trainer(network, std::make_shared<FunctionExecutor>(), "/nonexistent/vexa/b"),
                            std::string("g"))},
                      TrainingRunsFailurePolicy::CONTINUE, 0.0);
    const TrainingRunsResult result = runs.fit(1);
    const std::string printed = testing::internal::GetCapturedStdout();
    // The members completed, and a failed evaluation of their ensemble does not change that.
    EXPECT_TRUE(result.allCompleted());
    const TrainingEnsembleResult &ensemble = result.ensemble("g");
    // Asserted on the ensemble itself: one error is stored and the loss stays empty, so a caller
    // can tell a missing value from a computed one.
    ASSERT_EQ(ensemble.evaluationErrors.size(), 1u);
    EXPECT_FALSE(ensemble.ensembleTrainingLoss.has_value());
    // The closing report is still printed after the failure.
    EXPECT_NE(printed.find("INFO runs final:"), std::string::npos);
}

TEST(ComposedEvaluator, HalfPrecisionPredictionsAreAveragedInSinglePrecision) {
    // 40000 + 40000 overflows half precision; the mean does not.
    Network network("mean");
    // Declares a two-element half-precision input under the given name and returns its tensor for
    // the layer below.
    const auto input = [&](const std::string &name) {
        return NetworkInput::Builder().network(network).name(name).dimensions({2}).dataType(DataType::FP16).build()
            .getFeatureOutput().value();
    };
    const Tensor a = input("a"), b = input("b");
    // The names "a" and "b" tie the parts together: they must agree between the expression, the
    // list of input names and the interface that maps them to tensors.
    const CustomLayer layer = CustomLayer::Builder()
                                  .network(network)
                                  .expression(makeWeightedMeanExpression({"a", "b"}, {1.0, 1.0}, "y", DataType::FP16))
                                  .inputNames({"a", "b"})
                                  .outputNames({"y"})
                                  .inputInterface(CustomLayer::Interface{{"a", a}, {"b", b}})
                                  .build();
    NetworkOutput::Builder().network(network).name("y").inputTensor(layer.getOutput("y")).dataType(DataType::FP16).build();
    // Placed for a batch of one, which matches the leading dimension of 1 in the tensors built
    // below.
    const auto placed = placeInferenceNetworkWithSerializedStartup(network, 1);
    // Converts each float to half precision while copying it into a tensor of one row.
    const auto half = [](std::vector<float> values) {
        VexaImplementation::Tensor tensor(TensorPlacement(TensorPlacement::MemDevices::CPU),
                                          VexaImplementation::TensorDescriptor(DataType::FP16, {1, values.size()}));
        for (size_t i = 0; i < values.size(); ++i)
            tensor.getMemPtr<__half>()[i] = __float2half(values[i]);
        return tensor;
    };
    auto outputs = placed->infer({{"a", half({40000.0f, 1.0f})}, {"b", half({40000.0f, 3.0f})}});
    VexaImplementation::Tensor y = outputs.at("y");
    // Asserted before the memory is read as __half; with another element type the pointer would
    // interpret the bytes wrongly.
    ASSERT_EQ(y.getDescriptor().getDataType(), DataType::FP16);
    // The sum 80000 lies above 65504, the largest finite half value, so adding in half precision
    // would give infinity. The mean 40000 is a multiple of 32, the spacing of half values in that
    // range, and is thus stored exactly.
    EXPECT_EQ(__half2float(y.getMemPtr<__half>()[0]), 40000.0f);
    // (1 + 3) / 2 = 2, an ordinary value beside the one that would overflow.
    EXPECT_EQ(__half2float(y.getMemPtr<__half>()[1]), 2.0f);
}

// One third has no exact binary form, so the test fixes how the weight is rounded and applied in
// single precision.
TEST(ComposedEvaluator, EqualWeightsOfThreeMembersScaleTheirSumByOneThirdInSinglePrecision) {
    Network network("mean");
    CustomLayer::Interface interface;
    // Fills the interface under the same names that the expression uses, one input for each
    // member.
    for (const std::string name : {"a", "b", "c"})
        interface.emplace(name, NetworkInput::Builder().network(network).name(name).dimensions({2}).dataType(DataType::FP32)
                                    .build().getFeatureOutput().value());
    const CustomLayer layer = CustomLayer::Builder()
                                  .network(network)
                                  .expression(makeWeightedMeanExpression({"a", "b", "c"}, {1.0, 1.0, 1.0}, "y", DataType::FP32))
                                  .inputNames({"a", "b", "c"})
                                  .outputNames({"y"})
                                  .inputInterface(interface)
                                  .build();
    NetworkOutput::Builder().network(network).name("y").inputTensor(layer.getOutput("y")).dataType(DataType::FP32).build();
    const auto placed = placeInferenceNetworkWithSerializedStartup(network, 1);
    const auto single = [](std::vector<float> values) {
        VexaImplementation::Tensor tensor(TensorPlacement(TensorPlacement::MemDevices::CPU),
                                          VexaImplementation::TensorDescriptor(DataType::FP32, {1, values.size()}));
        std::copy(values.begin(), values.end(), tensor.getMemPtr<float>());
        return tensor;
    };
    auto outputs = placed->infer({{"a", single({1.0f, 3.0f})}, {"b", single({0.0f, 3.0f})}, {"c", single({0.0f, 3.0f})}});
    const float *y = outputs.at("y").getMemPtr<float>();
    // Compared exactly: the sum is 1, so the result is the weight itself, the float nearest to one
    // third.
    EXPECT_EQ(y[0], 0.33333334f);
    // The sum 9 times the rounded third is slightly above 3 and rounds back to exactly 3.
    EXPECT_EQ(y[1], 3.0f);
}

namespace {

// The capacity is 4 rows times 3 values, enough for every row to be full at once. WIDTH is the
// number of channels in each value.
constexpr uint64_t RAGGED_ROWS = 4, RAGGED_CAPACITY = 12, PER_ROW = 3, WIDTH = 2;

/// A ragged input "a" padded to [rows, 3, 2] and scaled by `scale`, exported as "predictions".
std::shared_ptr<Network> scaledPaddedNetwork(double scale) {
    auto network = std::make_shared<Network>("scaled");
    const RaggedTensor a = RaggedNetworkInput::Builder()
                               .network(*network)
                               .name("a")
                               .valuesDataType(DataType::FP32)
                               .trailingDimensions({WIDTH})
                               .maxTotalValues(RAGGED_CAPACITY)
                               .maxValuesPerRow(PER_ROW)
                               .batchSize(RAGGED_ROWS)
                               .build();
    // Turns the packed values into a dense block in which each row has PER_ROW places, so that the
    // layer and the averaging work on a fixed shape.
    const Tensor padded =
        RaggedToPaddedDense::Builder().network(*network).featureInput(a).build().getFeatureOutput().value();
    using VexaImplementation::Expression;
    // The expression is y = x * scale. Different scales make the members distinguishable in the
    // average, although they read the same input.
    const auto expression = VexaImplementation::DynamicExpression::fromExpressionDefinition(
        VexaImplementation::ExpressionDefinition::fromOutputs(Expression::outputs(
            {{"y", Expression::input("x", DataType::FP32, DataType::FP32) * Expression::constantScalar(scale)}})));
    const CustomLayer layer = CustomLayer::Builder()
                                  .network(*network)
                                  .expression(expression)
                                  .inputNames({"x"})
                                  .outputNames({"y"})
                                  .inputInterface(CustomLayer::Interface{{"x", padded}})
                                  .build();
    // Exported under the name that the test asks the composed evaluator to average.
    NetworkOutput::Builder().network(*network).name("predictions").inputTensor(layer.getOutput("y")).dataType(DataType::FP32).build();
    return network;
}

}  // namespace

// The members scale by 2 and 4 and weigh 1 and 3, so swapping the weights would give 2.5 instead
// of 3.5. The list of shared inputs is left out, and "a" must be shared all the same.
TEST(ComposedEvaluator, RaggedMembersShareOneRaggedInputAndAverageTheirPredictions) {
    const TrainingRunsComposedEnsembleEvaluator evaluator = buildTrainingRunsComposedEnsembleEvaluatorThroughAccumulator(
        {scaledPaddedNetwork(2.0), scaledPaddedNetwork(4.0)}, {1.0, 3.0}, {"predictions"}, true, "composed", std::nullopt);
    // A shared ragged input is kept in a map of its own, so the one for dense inputs has to stay
    // empty.
    ASSERT_EQ(evaluator.sharedRaggedInputTensors.count("a"), 1u);
    EXPECT_TRUE(evaluator.sharedInputTensors.empty());
    // Both members declare a ragged "a", yet the caller has to feed just one.
    EXPECT_EQ(evaluator.network->getExternalRaggedNetworkInputs().size(), 1u);

    const auto placed = placeInferenceNetworkWithSerializedStartup(*evaluator.network, RAGGED_ROWS);
    // Row i owns the values from offsets[i] up to but not including offsets[i + 1], so the rows
    // hold 2, 0, 3 and 1 values. This covers an empty row, a full one and partly filled ones.
    const std::vector<uint32_t> offsets = {0, 2, 2, 5, 6};
    // The tensor has the full capacity of 12 values although the last offset ends at 6.
    VexaImplementation::Tensor values(TensorPlacement(TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(DataType::FP32, {RAGGED_CAPACITY, WIDTH}));
    // The six values beyond the last offset are filled with nonzero numbers as well, so reading
    // them by mistake would show in the output.
    for (uint64_t i = 0; i < RAGGED_CAPACITY * WIDTH; ++i)
        values.getMemPtr<float>()[i] = 0.5f * static_cast<float>(i) - 1.0f;
    VexaImplementation::Tensor rowOffsets(TensorPlacement(TensorPlacement::MemDevices::CPU),
                                          VexaImplementation::TensorDescriptor(DataType::UINT32, {offsets.size()}));
    std::copy(offsets.begin(), offsets.end(), rowOffsets.getMemPtr<uint32_t>());
    ::Batch batch;
    batch.insert("a", VexaImplementation::RaggedTensor(values, rowOffsets));
    auto outputs = placed->inferLogical(batch);
    VexaImplementation::Tensor predictions = outputs.at("predictions").values;
    // The flat indexing below relies on this shape, so a mismatch ends the test here.
    ASSERT_EQ(predictions.getDimensions(), (std::vector<uint64_t>{RAGGED_ROWS, PER_ROW, WIDTH}));
    // (2 x + 3 * 4 x) / 4 on every valid value, 0 in the padding.
    for (uint64_t row = 0; row < RAGGED_ROWS; ++row)
        for (uint64_t position = 0; position < PER_ROW; ++position)
            for (uint64_t channel = 0; channel < WIDTH; ++channel) {
                // Index of the packed value for this place. In the empty row 1 it starts at 2,
                // which is already the end of the row, so all its places count as padding.
                const uint64_t value = offsets[row] + position;
                // The factor is (1 * 2 + 3 * 4) / 4 = 3.5. For row 2, position 1, channel 0 the
                // packed value is 3, its entry is 0.5 * 6 - 1 = 2, and 7 is expected.
                const float expected = value < offsets[row + 1] ? 3.5f * values.getMemPtr<float>()[value * WIDTH + channel] : 0.0f;
                // The dense index counts full rows of PER_ROW places: row 2, position 1, channel 0
                // is (2 * 3 + 1) * 2 = 14, while the packed index of the same number is 6.
                EXPECT_FLOAT_EQ(predictions.getMemPtr<float>()[(row * PER_ROW + position) * WIDTH + channel], expected)
                    << row << " " << position << " " << channel;
            }
}

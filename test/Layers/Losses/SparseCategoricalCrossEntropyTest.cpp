/*
 * Checks a softmax cross-entropy loss with integer class labels against values computed on the
 * host, for dense batches and for ragged ones whose active row count lives on the device. A small
 * graph wires logits, labels and, where given, a mask and a count into the loss, compiles
 * everything and then sends a batch through the heads. The tests read the raw loss from the loss
 * layer and the gradient from the logits head. The rest covers byte accounting, accepted label
 * shapes and the checks that fail while a graph is being built.
 */
#include "DeepLearning/Implementation/Layers/Loss/SparseCategoricalCrossEntropyWithLogits.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "LossTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace VexaImplementation;
using namespace VexaTest;
using SparseLoss = SparseCategoricalCrossEntropyWithLogits;

namespace {

// Every dense case shares these sizes. The label and mask lists below hold one entry per row, so
// they have to grow along with `kRows`.
constexpr uint32_t kRows = 5, kClasses = 4;

// A sine gives varied logits between -2 and 2, with no ties to rely on and exponentials below 7.4,
// which half precision also represents.
std::vector<float> logitValues() {
    std::vector<float> values;
    for (uint32_t i = 0; i < kRows * kClasses; ++i)
        values.push_back(2.0f * std::sin(0.7f * i + 0.3f));
    return values;
}

/// Up to four heads, each on its own stream, feeding one loss whose raw loss goes to a reader.
struct SparseGraph {
    CallLog log;
    Stream logitsStream{0}, labelsStream{0}, maskStream{0}, countStream{0};
    ProbeLayer logits{"logits", log}, labels{"labels", log}, mask{"mask", log}, count{"count", log}, reader{"reader", log};
    std::vector<Layer *> heads;

    // Wires, compiles and initialises in one go, so a check that fails in any of these steps
    // throws out of the constructor. The refusal tests depend on that.
    SparseGraph(SparseLoss &loss, Tensor logitsTensor, Tensor labelsTensor, std::optional<Tensor> maskTensor = std::nullopt,
                std::optional<Tensor> countTensor = std::nullopt) {
        logits.makeSource(logitsTensor, logitsStream);
        // Only the logits ask for a gradient; it is later read back through this head's error
        // input.
        logits.wantsGradient = true;
        logits.connectToNextLayer(&loss, 0, Loss::predictionsConnectionType);
        labels.makeSource(labelsTensor, labelsStream);
        labels.connectToNextLayer(&loss, 0, Loss::labelsConnectionType);
        heads = {&logits, &labels};
        // The optional heads are connected and listed only when a tensor is given, so `send` never
        // fires an unconnected head.
        if (maskTensor.has_value()) {
            mask.makeSource(maskTensor.value(), maskStream);
            mask.connectToNextLayer(&loss, 0, SparseLoss::maskConnectionType);
            heads.push_back(&mask);
        }
        if (countTensor.has_value()) {
            count.makeSource(countTensor.value(), countStream);
            count.connectToNextLayer(&loss, 0, SparseLoss::activeCountConnectionType);
            heads.push_back(&count);
        }
        loss.connectToNextLayer(&reader);
        // The heads are compiled and initialised before the loss, and the loss before its reader.
        for (Layer *layer : heads) {
            layer->compile();
            layer->initialize();
        }
        for (Layer *layer : {(Layer *)&loss, (Layer *)&reader}) {
            layer->compile();
            layer->initialize();
        }
    }
    // Every head must fire once per batch with the same count. For a dense loss the count means
    // rows, for a ragged one it means examples, and 0 selects the full batch.
    void send(uint32_t validExamples) {
        for (Layer *head : heads)
            head->forward(std::nullopt, false, validExamples);
    }
};

// One dense configuration. An empty optional leaves that feature out: no weight, no ignored label,
// no mask head.
struct SparseCase {
    DataType logits, loss, labels;
    std::optional<float> weight;
    std::optional<uint32_t> ignoreIndex;
    std::optional<DataType> mask;
    uint32_t validRows;
};

}  // namespace

// Per row: log-sum-exp minus the label's logit, times the weight; gradient (softmax - one-hot) times
// the weight. Rows switched off (ignore index, mask 0, a label past the classes) give 0 and a zero
// gradient; in a partial batch the raw loss and the gradient past the valid rows are zeroed.
TEST(SparseCategoricalCrossEntropyWithLogits, MatchesTheHostReference) {
    // The label 9 lies past the four classes, so the last row is switched off in every case,
    // whatever the other settings are.
    const std::vector<float> labelValues = {1, 3, 0, 2, 9};
    // The zero switches off row 2, in the cases that use a mask.
    const std::vector<float> maskValues = {1, 1, 0, 1, 1};
    std::vector<SparseCase> cases;
    for (DataType logits : {DataType::FP16, DataType::FP32})
        for (DataType loss : {DataType::FP16, DataType::FP32})
            cases.push_back({logits, loss, DataType::UINT8, std::nullopt, std::nullopt, std::nullopt, kRows});
    // Label 3 is ignored, which drops row 1, so rows 0, 2 and 3 are left and carry the weight 2.
    cases.push_back({DataType::FP32, DataType::FP32, DataType::UINT32, 2.0f, 3u, std::nullopt, kRows});
    // Four valid rows with row 2 masked leave rows 0, 1 and 3.
    cases.push_back({DataType::FP32, DataType::FP32, DataType::UINT8, 0.5f, std::nullopt, DataType::BOOLEAN, 4});
    // Two valid rows leave rows 0 and 1. Row 2 is excluded three times over here: by the ignored
    // label 0, by the mask and by the valid count.
    cases.push_back({DataType::FP32, DataType::FP16, DataType::UINT8, std::nullopt, 0u, DataType::FP32, 2});

    const std::vector<float> x = logitValues();
    for (const SparseCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << "logits " << (int)c.logits << " loss " << (int)c.loss << " labels "
                                          << (int)c.labels << " mask " << (c.mask ? (int)*c.mask : -1) << " valid " << c.validRows);
        // The reference starts from the logits after rounding to the tensor's type, since those
        // are the numbers the device works on; the unrounded ones would add an error of their own.
        const std::vector<float> xSeen = roundedTo(c.logits, x);
        SparseLoss loss(c.loss, c.weight, c.ignoreIndex, std::nullopt);
        std::optional<Tensor> mask;
        if (c.mask.has_value())
            mask = uploadAs(c.mask.value(), {kRows, 1}, maskValues);
        SparseGraph graph(loss, uploadAs(c.logits, {kRows, kClasses}, x), uploadAs(c.labels, {kRows}, labelValues), mask);
        graph.send(c.validRows);
        // The effective row count follows the tensor shape and stays at 5 even when fewer rows are
        // valid.
        EXPECT_EQ(loss.getEffectiveRows(), kRows);

        const float w = c.weight.value_or(1.0f);
        // Starting from zeros makes the skipped rows expect exact zeros in both the loss and the
        // gradient.
        std::vector<float> expectedLoss(kRows, 0.0f), expectedGradient(kRows * kClasses, 0.0f);
        for (uint32_t r = 0; r < kRows; ++r) {
            const uint32_t label = static_cast<uint32_t>(labelValues[r]);
            // The range test also protects the reference itself: for row 4 and label 9 the logit
            // index would be 16 + 9 = 25 in a vector of 20.
            const bool off = label >= kClasses || (c.ignoreIndex && label == *c.ignoreIndex) || (c.mask && maskValues[r] == 0);
            if (off || r >= c.validRows)
                continue;
            double sum = 0;
            for (uint32_t k = 0; k < kClasses; ++k)
                sum += std::exp(xSeen[r * kClasses + k]);
            // With four equal logits and weight 1 this would give ln 4, about 1.386, and a
            // gradient of -0.75 at the label and 0.25 elsewhere. The gradient of a row sums to
            // zero.
            expectedLoss[r] = static_cast<float>((std::log(sum) - xSeen[r * kClasses + label]) * w);
            for (uint32_t k = 0; k < kClasses; ++k)
                expectedGradient[r * kClasses + k] =
                    static_cast<float>((std::exp(xSeen[r * kClasses + k]) / sum - (k == label ? 1.0 : 0.0)) * w);
        }
        // Half precision in either the logits or the loss sets the error, so one FP16 type is
        // enough for the wider tolerance.
        const double tolerance = c.logits == DataType::FP16 || c.loss == DataType::FP16 ? 4e-3 : 1e-5;
        expectNear(downloadAsFloat(loss.getLossOutput().value()), expectedLoss, tolerance, "raw loss");
        expectNear(downloadAsFloat(graph.logits.getErrorInput().value()), expectedGradient, tolerance, "gradient");
    }
}

// The device-side count bounds the rows computed; a valid example count counts ragged examples.
TEST(SparseCategoricalCrossEntropyWithLogits, RaggedRowsPastTheActiveCountAreLeftAlone) {
    // Two ragged examples share a capacity of five rows; the count tensor below makes three of the
    // rows active.
    SparseLoss loss(DataType::FP32, std::nullopt, std::nullopt, 2u);
    const std::vector<float> x = logitValues();
    SparseGraph graph(loss, uploadAs(DataType::FP32, {kRows, kClasses}, x), uploadAs(DataType::UINT8, {kRows, 1}, {0, 1, 2, 3, 0}),
                      std::nullopt, uploadAs(DataType::UINT32, {1}, {3}));
    Stream stream(0);
    // A negative marker can't be mistaken for a result, as cross-entropy isn't negative. The fill
    // runs on its own stream and must be finished before the batch is sent, or it could overwrite
    // fresh losses.
    loss.getLossOutput()->fill(-7.0, stream);
    stream.synchronize();
    graph.send(0);
    const std::vector<float> rawLoss = downloadAsFloat(loss.getLossOutput().value());
    for (uint32_t r = 0; r < 3; ++r)
        EXPECT_GT(rawLoss[r], 0.0f) << r;
    // Rows past the active count keep the marker, unlike a dense partial batch, where the rows
    // past the valid count are zeroed.
    EXPECT_EQ(rawLoss[3], -7.0f);
    EXPECT_EQ(rawLoss[4], -7.0f);
    EXPECT_EQ(std::count(graph.log.entries.begin(), graph.log.entries.end(), "logits.backProp"), 1);
    // Three is the active row count but exceeds the two ragged examples, which is what the valid
    // count is measured against.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { graph.send(3); }), "resolved <= raggedBatchSize.value()"));
}

// A ragged batch reads only its active rows, which the host knows once the partition behind the
// active count is published: per row 16 bytes of logits, 1 of label, 4 of mask, 4 of raw loss and 16
// of gradient. Two examples hold rows 0 and 1-2.
TEST(SparseCategoricalCrossEntropyWithLogits, RaggedLogicalByteCountsCountTheActiveRows) {
    for (const bool withMask : {false, true}) {
        SCOPED_TRACE(withMask ? "mask" : "no mask");
        SparseLoss loss(DataType::FP32, std::nullopt, std::nullopt, 2u);
        std::optional<Tensor> mask;
        if (withMask)
            mask = uploadAs(DataType::FP32, {kRows, 1}, {1, 1, 1, 1, 1});
        SparseGraph graph(loss, uploadAs(DataType::FP32, {kRows, kClasses}, logitValues()),
                          uploadAs(DataType::UINT8, {kRows, 1}, {0, 1, 2, 3, 0}), mask, uploadAs(DataType::UINT32, {1}, {3}));
        EXPECT_EQ(loss.logicalByteCountForward(0), 0u) << "nothing published yet";
        // The offsets {0, 1, 3} give one row to the first example and two to the second.
        // Publishing them for the count tensor lets the host turn a number of examples into a
        // number of rows.
        RowPartitionRuntime::publishValidatedHostState(graph.count.getFeatureOutput().value(),
                                                       RowPartitionDescriptor(2, kRows, 0, DataType::UINT32), 41, {0, 1, 3});
        const uint64_t maskBytes = withMask ? 4 : 0;
        // Without a mask this is 21 bytes forward and 33 backward per row, with one 25 and 37.
        // Three active rows without a mask therefore count 63 and 99.
        const uint64_t forwardPerRow = 16 + 1 + maskBytes + 4, backwardPerRow = 16 + 1 + maskBytes + 16;
        struct Count {
            uint64_t validExamples, forward, backward;
        };
        // Zero and two both mean both examples, so three rows; one example means row 0 alone.
        // Three examples are more than the batch holds and count as 0 bytes here, where sending
        // such a batch throws.
        for (const Count &c : std::vector<Count>{{0, 3 * forwardPerRow, 3 * backwardPerRow},
                                                 {2, 3 * forwardPerRow, 3 * backwardPerRow},
                                                 {1, forwardPerRow, backwardPerRow},
                                                 {3, 0, 0}}) {
            EXPECT_EQ(loss.logicalByteCountForward(c.validExamples), c.forward) << c.validExamples;
            EXPECT_EQ(loss.logicalByteCountBackward(c.validExamples), c.backward) << c.validExamples;
        }
        loss.setTrainingBackpropPathActive(false);
        EXPECT_EQ(loss.logicalByteCountBackward(0), 0u) << "no gradient is computed for an inactive loss";
        EXPECT_EQ(loss.logicalByteCountForward(0), 3 * forwardPerRow);
    }
}

TEST(SparseCategoricalCrossEntropyWithLogits, ShapesAndRefusals) {
    // The class dimension is dropped; logits of a single example without a batch dimension still
    // give one loss value.
    EXPECT_EQ(SparseLoss::rawLossDimensionsForFeatureInput({8, 3, 5}), (std::vector<uint64_t>{8, 3}));
    EXPECT_EQ(SparseLoss::rawLossDimensionsForFeatureInput({5}), (std::vector<uint64_t>{1}));
    struct Accepts {
        std::vector<uint64_t> labels, logits;
        bool accepted;
    };
    // Labels may match the leading dimensions exactly or add a trailing 1. {1, 4} has the right
    // number of elements for four rows but the wrong layout, and a single example needs {1}, not
    // an empty shape.
    for (const Accepts &c : std::vector<Accepts>{{{4}, {4, 3}, true},
                                                 {{4, 1}, {4, 3}, true},
                                                 {{1, 4}, {4, 3}, false},
                                                 {{4, 2}, {4, 3}, false},
                                                 {{2, 3, 1}, {2, 3, 5}, true},
                                                 {{1}, {5}, true},
                                                 {{}, {5}, false}})
        EXPECT_EQ(SparseLoss::sparseLabelOrMaskDimensionsMatchFeaturePrefix(c.labels, c.logits), c.accepted);

    EXPECT_EQ(thrownText([] { SparseLoss(DataType::FP32, std::nanf(""), std::nullopt, std::nullopt); }),
              "Loss weight must be finite.");
    EXPECT_TRUE(isFailedCheck(thrownText([] { SparseLoss(DataType::FP32, std::nullopt, std::nullopt, 0u); }),
                              "raggedBatchSize.value() > 0"));
    // A weight of exactly 1 changes nothing and is reported as no weight at all.
    EXPECT_FALSE(SparseLoss(DataType::FP32, 1.0f, std::nullopt, std::nullopt).getLossWeight().has_value());

    // `failedCheck` is the text of the condition expected to fail, so rewording a condition in the
    // loss means updating it here.
    struct Refusal {
        std::vector<uint64_t> logits;
        DataType labelType;
        std::optional<DataType> maskType;
        bool ragged;
        std::string failedCheck;
    };
    // In order: a single class, float labels, an unsupported mask type, and a ragged loss that was
    // given no active count.
    for (const Refusal &c : std::vector<Refusal>{
             {{4, 1}, DataType::UINT8, std::nullopt, false, "featureInputDimensions.back() > 1"},
             {{4, 3}, DataType::FP32, std::nullopt, false,
              "labelsDataType == DataType::UINT8 || labelsDataType == DataType::UINT16 || labelsDataType == DataType::UINT32"},
             {{4, 3}, DataType::UINT8, DataType::INT32, false,
              "isSupportedMaskType(maskInput.value().getDescriptor().getDataType())"},
             {{4, 3}, DataType::UINT8, std::nullopt, true, "activeCountInput.has_value()"}}) {
        SCOPED_TRACE(c.failedCheck);
        SparseLoss loss(DataType::FP32, std::nullopt, std::nullopt, c.ragged ? std::optional<uint32_t>(4) : std::nullopt);
        std::optional<Tensor> mask;
        if (c.maskType.has_value())
            mask = gpuTensor(c.maskType.value(), {c.logits[0]});
        // No batch is sent, so the tensors need only a shape and a type. The graph is built inside
        // the lambda because its constructor is what throws.
        EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                      SparseGraph graph(loss, gpuTensor(DataType::FP32, c.logits),
                                                        gpuTensor(c.labelType, {c.logits[0]}), mask);
                                  }),
                                  c.failedCheck));
    }
    // The mirror image of the last case above: a count input connected to a loss that was not set
    // up as ragged.
    SparseLoss dense(DataType::FP32, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                  SparseGraph graph(dense, gpuTensor(DataType::FP32, {4, 3}), gpuTensor(DataType::UINT8, {4}),
                                                    std::nullopt, gpuTensor(DataType::UINT32, {1}));
                              }),
                              "usesRaggedActiveCount()"));
}

// A fully connected layer runs batches whose every row is valid without its batch-validity masks:
// any order of full and partial batches, training and validation, gives the bits of plans that
// always mask, and garbage in the padded rows of a partial batch never reaches the weights.
#include "DeepLearning/Api/Layers/Learning/FullyConnectedExpression.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/FullyConnected.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Adam.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Sgd.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"

#include "../Framework/LayerTestDoubles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

// Named, not anonymous: the test programs are unity builds.
namespace FullBatchTest {

using namespace VexaImplementation;
using namespace VexaTest;

// Two copies of a fully connected layer get the same starting weights and the same batches, one
// free to use its full-batch plans and one with those plans removed, and their results are
// compared bit for bit after each batch. A batch is written into the input, sent forward from the
// head probe and, in training, followed by a gradient and a backward pass; the streams are
// synchronised before results are read. Parameters carry over between batches, so an early
// difference can surface later. Equal bits would not show which plan ran, so the recorded variant
// is checked as well.
constexpr uint32_t kBatch = 4;
constexpr uint64_t kIn = 3, kOut = 2;

// One configuration for both graphs. A dropout above zero also gives validation batches their own
// variants, which changes the variant numbers expected below.
struct Setup {
    const char *label;
    bool adam;
    float dropout;
};

DynamicExpression fullyConnectedExpression(const Setup &setup) {
    Vexa::FullyConnectedExpressionOptions options;
    options.layerId = 7;
    options.hasBias = true;
    options.placement = gpu0();
    options.activation = [](const Expression &y) { return y.relu(); };
    options.dropoutProbability = setup.dropout;
    // Comparing bits under dropout works only if both graphs drop the same elements, so the seed
    // is fixed here instead of being chosen per graph.
    options.dropoutSeed = 11;
    return Vexa::buildFullyConnectedExpression(options);
}

/// The same expression with its full-batch forms withdrawn: every batch runs the masking plans.
DynamicExpression alwaysMasked(DynamicExpression inner) {
    // The input and output names must match those of the wrapped expression, because the tensor
    // maps are handed to its build unchanged.
    return DynamicExpression({"feature_input", "__vexa_batch_validity_mask", "weights", "biases"}, {"feature_output"},
                             [inner](const std::unordered_map<std::string, Tensor> &inputs,
                                     const std::unordered_map<std::string, Tensor> &outputs, Stream &stream) {
                                 DynamicExpressionBuild build = inner.build(inputs, outputs, stream);
                                 // If the layer stopped offering full-batch variants, clearing
                                 // them would change nothing and the test would compare two
                                 // identical layers; this check makes that visible.
                                 EXPECT_FALSE(build.fullBatchVariants.empty());
                                 build.fullBatchVariants.clear();
                                 return build;
                             });
}

void write(Tensor tensor, const std::vector<float> &values) {
    // The size is compared before the copy so that a wrong vector length cannot run past either
    // buffer; for x it is 4 * 3 floats, 48 bytes. ASSERT macros need a void function and return
    // only from this one, not from the caller.
    ASSERT_EQ(values.size() * sizeof(float), tensor.getArraySizeInBytes());
    ASSERT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), values.data(), tensor.getArraySizeInBytes(), cudaMemcpyHostToDevice),
              cudaSuccess);
}

/// `rowWidth` values per row by a fixed pattern, NaN in the rows from `valid` on.
std::vector<float> paddedRows(uint32_t valid, uint64_t rowWidth, int salt) {
    std::vector<float> values(kBatch * rowWidth);
    // Dividing the index by the row width gives the row. With 2 valid rows of width 3, elements 0
    // to 5 get sine values and 6 to 11 get NaN. The salt shifts the phase, so batches differ while
    // both graphs see the same numbers.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = i / rowWidth < valid ? static_cast<float>(std::sin(0.9 * static_cast<double>(i) + salt))
                                         : std::numeric_limits<float>::quiet_NaN();
    return values;
}

/// head -> FullyConnected -> tail; the test writes the tail's gradient and drives backward.
struct Graph {
    // Members are initialised in the order of declaration, so the log has to stand before the
    // probes that are constructed with it.
    CallLog log;
    ProbeLayer head{"head", log}, tail{"tail", log};
    Tensor x = gpuTensor(DataType::FP32, {kBatch, kIn});
    std::shared_ptr<PhysicalParameter> weights, biases;
    std::unique_ptr<FullyConnected> layer;

    Graph(const Setup &setup, DynamicExpression expression) {
        weights = std::make_shared<PhysicalParameter>("weights", true, std::vector<uint64_t>{kIn, kOut}, DataType::FP32);
        biases = std::make_shared<PhysicalParameter>("biases", true, std::vector<uint64_t>{kOut}, DataType::FP32);
        // The optimizer is created inside the loop, so weights and biases each have their own
        // object. The explicit base pointer type in one branch gives the conditional expression a
        // common type.
        for (const auto &parameter : {weights, biases})
            parameter->setOptimizer(setup.adam ? std::shared_ptr<Optimizer>(std::make_shared<Adam>(1, 0.01f, 0.9f, 0.999f, 1e-7f, false))
                                               : std::make_shared<Sgd>(1, 0.1f, 0.0f, 0.0f, false, 0));
        layer = std::make_unique<FullyConnected>(std::move(expression), std::vector<std::string>{"feature_input"}, gpu0(),
                                                 std::vector{weights, biases}, false, 7, false, setup.dropout > 0.0f);
        head.makeSource(x, Stream(0));
        // observed() reads the layer's gradient with respect to its input, so the source has to
        // ask for one.
        head.wantsGradient = true;
        head.connectToNextLayer(layer.get(), 0, 0);
        layer->connectToNextLayer(&tail, 0, 0);
        for (ProbeLayer *probe : {&head, &tail}) {
            probe->compile();
            probe->initialize();
        }
        layer->compile();
        layer->initialize();
        // Written after initialize(), so that both graphs start from these values whatever the
        // initialisation left in the storage.
        write(weights->getStorage().value(), {0.4f, -0.3f, 0.2f, 0.6f, -0.5f, 0.1f});
        write(biases->getStorage().value(), {0.05f, -0.1f});
    }

    /// One batch of `valid` rows; a training batch also runs backward and the update.
    void run(uint32_t valid, bool training, int salt) {
        write(x, paddedRows(valid, kIn, salt));
        head.forward(std::nullopt, !training, valid);
        if (training) {
            // The gradient goes into the layer's own error input, and the same tensor is then
            // passed to backward. Its padded rows are NaN as well, so both directions are tested
            // for leaks.
            const Tensor gradient = layer->getErrorInputs()[0].value();
            write(gradient, paddedRows(valid, kOut, salt + 5));
            layer->backward(gradient, valid);
        }
        // GPU work is asynchronous; without this wait the comparison could read tensors that are
        // still being written.
        for (Stream &stream : layer->getProcessingStreams())
            stream.synchronize();
    }

    // The fixed order lets expectSameBits pair the entries of two graphs by index. It also picks
    // out the parameters by the names "weights" and "biases", so renaming one here would drop its
    // finiteness check.
    std::vector<std::pair<std::string, Tensor>> observed() const {
        return {{"output", layer->getFeatureOutputs()[0].value()},
                {"input gradient", layer->getErrorOutputs()[0].value()},
                {"weights", weights->getStorage().value()},
                {"biases", biases->getStorage().value()}};
    }
};

void expectSameBits(const Graph &actual, const Graph &reference, const std::string &when) {
    const auto references = reference.observed();
    for (size_t i = 0; i < references.size(); ++i) {
        const std::vector<float> got = readTensor<float>(actual.observed()[i].second);
        const std::vector<float> want = readTensor<float>(references[i].second);
        ASSERT_EQ(got.size(), want.size());
        // Bytes are compared because NaN is unequal to itself and -0 equals +0 as floats; padded
        // rows may hold NaN, and a changed sign of zero should count as a difference.
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << references[i].first << " " << when;
        // Matching bits are not enough for the parameters: a NaN that reached the update in both
        // graphs could still match.
        if (references[i].first == "weights" || references[i].first == "biases")
            for (float value : got)
                EXPECT_TRUE(std::isfinite(value)) << references[i].first << " " << when << ": padding reached the update";
    }
}

void expectFullBatchesToGiveTheMaskedPlansBits() {
    const Setup setups[] = {{"SGD", false, 0.0f}, {"Adam with output dropout", true, 0.5f}};
    struct Batch {
        uint32_t valid;
        bool training;
    };
    // Partial after full and full after partial, in training and in validation, with a repeated count.
    const Batch batches[] = {{kBatch, true}, {kBatch, true}, {2, true}, {kBatch, true}, {1, false},
                             {kBatch, false}, {3, true}, {3, true}, {kBatch, true}};
    for (const Setup &setup : setups) {
        SCOPED_TRACE(setup.label);
        Graph actual(setup, fullyConnectedExpression(setup));
        Graph reference(setup, alwaysMasked(fullyConnectedExpression(setup)));
        const bool dropout = setup.dropout > 0.0f;
        for (size_t b = 0; b < std::size(batches); ++b) {
            const Batch &batch = batches[b];
            const std::string when = "after batch " + std::to_string(b);
            // The batch index serves as the salt, so both graphs get equal data within a batch and
            // new data in the next.
            actual.run(batch.valid, batch.training, static_cast<int>(b));
            reference.run(batch.valid, batch.training, static_cast<int>(b));
            // With dropout, batch 4 (one row, validation) expects FC_EVALUATION_VARIANT and batch
            // 5 (full, validation) FC_FULL_BATCH_EVALUATION_VARIANT. Without dropout the same two
            // expect 0 and FC_FULL_BATCH_VARIANT, as in training.
            const uint32_t masked = !batch.training && dropout ? Vexa::FC_EVALUATION_VARIANT : 0;
            const uint32_t full = !batch.training && dropout ? Vexa::FC_FULL_BATCH_EVALUATION_VARIANT : Vexa::FC_FULL_BATCH_VARIANT;
            const auto ran = [&](const Graph &graph) {
                const CustomLayer::ApplicationState &state = graph.layer->application(0);
                return batch.training ? state.passForwardVariant : state.lastCompletedForwardVariant;
            };
            // The full form is expected only when all four rows are valid; three of four must
            // still mask.
            EXPECT_EQ(ran(actual), batch.valid == kBatch ? full : masked) << when;
            EXPECT_EQ(ran(reference), masked) << when;
            expectSameBits(actual, reference, when);
        }
    }
}

}  // namespace FullBatchTest

TEST(FullyConnectedFullBatch, FullBatchesRunUnmaskedPlansWithTheMaskedPlansBits) {
    FullBatchTest::expectFullBatchesToGiveTheMaskedPlansBits();
}

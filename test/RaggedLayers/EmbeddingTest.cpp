/*
 * Runs an Embedding layer between probe layers and checks its lookups, its SGD updates, its byte
 * counts and the text of its refusals. The table is filled so that a value names its own row and
 * column, which lets an expected result be read straight off the indices. Layers are connected,
 * then compiled, then the table is written, then they are initialized; after that a forward on the
 * source drives the lookup and the consumer. The ragged form adds a second input port for the
 * active count and holds the lookup back until both inputs have arrived.
 */
#include "DeepLearning/Implementation/Layers/NeuralNetwork/Embedding.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Sgd.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "Layers/Framework/LayerTestDoubles.h"
#include "RaggedLayers/RaggedLayersTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <memory>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

constexpr uint64_t kVocabulary = 5;
constexpr uint64_t kDim = 3;

// The name matters, because the layer demands exactly one parameter called 'weights'. Without an
// argument no optimizer is set: construction and inference accept that, while compile() of a
// trainable embedding throws.
std::shared_ptr<PhysicalParameter> weightsParameter(std::shared_ptr<Optimizer> optimizer = nullptr) {
    auto parameter = std::make_shared<PhysicalParameter>("weights", true, std::vector<uint64_t>{kVocabulary, kDim},
                                                         DataType::FP32);
    if (optimizer != nullptr)
        parameter->setOptimizer(optimizer);
    return parameter;
}

/// Row r of the table holds 10 r + column.
std::vector<float> tableValues() {
    std::vector<float> values(kVocabulary * kDim);
    // Row 2, column 1 holds 21. With three columns the steps of 10 never overlap, so a wrong row
    // or column in a result shows up as a wrong number.
    for (uint64_t r = 0; r < kVocabulary; ++r)
        for (uint64_t c = 0; c < kDim; ++c)
            values[r * kDim + c] = float(10 * r + c);
    return values;
}

/// indices -> embedding -> consumer, compiled, the table filled, running.
struct EmbeddingGraph {
    // Members are built in declaration order: log has to precede the probes that receive it, and
    // sgd the embedding whose initializer hands it to the weights.
    CallLog log;
    ProbeLayer source{"indices", log};
    ProbeLayer consumer{"consumer", log};
    std::shared_ptr<Sgd> sgd = std::make_shared<Sgd>(1, 0.5f, 0.0f, 0.0f, false, 0);
    Embedding embedding;

    EmbeddingGraph(const std::vector<uint32_t> &indices, std::optional<uint64_t> paddingIndex, bool inferenceOnly)
        : embedding(gpu0(), {weightsParameter(sgd)}, kVocabulary, kDim, DataType::FP32, paddingIndex, true,
                    inferenceOnly, 7) {
        source.makeSource(deviceTensor<uint32_t>(DataType::UINT32, {indices.size()}, indices), Stream(0));
        source.connectToNextLayer(&embedding);
        embedding.connectToNextLayer(&consumer);
        // The casts give the braced list one element type; three different pointer types could not
        // be deduced into a list.
        for (Layer *layer : {(Layer *)&source, (Layer *)&embedding, (Layer *)&consumer})
            layer->compile();
        // The local Tensor is a handle on the layer's own weights, so copying into it fills the
        // table that the lookups read. This has to happen before the first lookup().
        Tensor table = embedding.weights();
        copyNow(table, deviceTensor<float>(DataType::FP32, {kVocabulary, kDim}, tableValues()));
        for (Layer *layer : {(Layer *)&source, (Layer *)&embedding, (Layer *)&consumer})
            layer->initialize();
    }
    std::vector<float> lookup() {
        // A forward on the source is enough, since the chain carries on into the embedding. The
        // result is the output flattened row by row, kDim values per index.
        source.forward(std::nullopt, false, 0);
        return readTensor<float>(*embedding.getFeatureOutputs()[0]);
    }
};

}  // namespace

TEST(Embedding, LooksUpRowsWithZeroRowsForPaddingAndOutOfRangeIndices) {
    // Index 7 lies outside the table (a dataset can hold anything): a zero row, never a read past it.
    EmbeddingGraph graph({0, 2, 7, 4}, 0, true);
    // Index 0 is the padding index here, so it yields zeros although table row 0 holds 0, 1, 2.
    // Rows 2 and 4 come back as stored.
    EXPECT_EQ(graph.lookup(), (std::vector<float>{0, 0, 0, 20, 21, 22, 0, 0, 0, 40, 41, 42}));
    // Without a padding index, row 0 is an ordinary row and returns 0, 1, 2, so the zeros above
    // came from the padding rule. Index 7 still gives zeros, which shows that the range rule does
    // not depend on padding.
    EmbeddingGraph unpadded({0, 7}, std::nullopt, true);
    EXPECT_EQ(unpadded.lookup(), (std::vector<float>{0, 1, 2, 0, 0, 0}));
    // 4 uint32 indices, 4 selected fp32 rows of 3, the [4, 3] output.
    EXPECT_EQ(graph.embedding.logicalByteCountForward(0), 16u + 48u + 48u);
}

TEST(Embedding, RefusesBadConfigurations) {
    // The construction is wrapped in a callable so that it throws inside thrownText and not while
    // the array of cases is being built.
    struct Case {
        std::function<void()> build;
        const char *message;
    };
    auto build = [](uint64_t vocabulary, DataType type, std::optional<uint64_t> padding, bool sparse,
                    std::vector<std::shared_ptr<PhysicalParameter>> parameters,
                    std::optional<RaggedEmbeddingConfig> ragged = std::nullopt) {
        // Captures by value, because the returned closure outlives this call and its arguments.
        // The Embedding is a temporary, as only the constructor's checks are of interest.
        return [=] { Embedding(gpu0(), parameters, vocabulary, kDim, type, padding, sparse, false, 1, ragged); };
    };
    // Each case has one argument out of line, so a message can be tied to one check. The padding
    // case uses 5, the first index past a table of five rows.
    const Case cases[] = {
        {build(0, DataType::FP32, std::nullopt, true, {weightsParameter()}), "Embedding vocabulary_size must be non-zero."},
        {build(5, DataType::INT32, std::nullopt, true, {weightsParameter()}),
         "Embedding weights dtype must be fp16, bf16, or fp32. Got int32."},
        {build(5, DataType::FP32, 5, true, {weightsParameter()}), "Embedding padding_index must be less than vocabulary_size."},
        {build(5, DataType::FP32, std::nullopt, false, {weightsParameter()}),
         "Embedding only supports sparse_gradients=true; dense gradients are intentionally not implemented."},
        {build(5, DataType::FP32, std::nullopt, true, {weightsParameter(), weightsParameter()}),
         "Embedding implementation requires exactly one parameter named 'weights'."},
        {build(5, DataType::FP32, std::nullopt, true, {weightsParameter()}, RaggedEmbeddingConfig{2, 8, 1, DataType::UINT16}),
         "Ragged Embedding offsets dtype must be uint32 or uint64."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrownText(c.build), c.message);
    // The accepted edge: 4 is the last row of five. The trailing parentheses run the returned
    // closure; without them nothing would be constructed.
    EXPECT_NO_THROW(build(5, DataType::BF16, 4, true, {weightsParameter()})());
}

TEST(Embedding, SgdStepsUpdateOnlyTheLookedUpRowsFromOneGraphLaunchEach) {
    // Index 3 appears twice: its gradient rows are summed.
    const std::vector<uint32_t> indices{3, 1, 3, 0};
    EmbeddingGraph graph(indices, 0, false);
    // The expected table is carried over from step to step and never reset, so the second pass
    // also checks that the first update has persisted.
    std::vector<float> expected = tableValues();
    for (const float learningRate : {0.5f, 0.25f}) {
        // The rate changes before each step, so the second pass fails if the update keeps using
        // the rate of the first.
        graph.sgd->restoreHyperParameters({{"currentLearningRate", learningRate}});
        // The forward pass comes first in each step: backward() is handed only the gradient and an
        // example count, while the indices reach the layer through the source.
        graph.lookup();
        std::vector<float> gradient(indices.size() * kDim);
        for (size_t i = 0; i < gradient.size(); ++i)
            gradient[i] = float(i + 1);
        Tensor errorInput = *graph.embedding.getErrorInputs()[0];
        copyNow(errorInput, deviceTensor<float>(DataType::FP32, {indices.size(), kDim}, gradient));
        // 0 examples means the whole batch of 4, not a division by zero.
        graph.embedding.backward(errorInput, 0);
        // Row 3 is hit at positions 0 and 2, so its column 0 collects 1 + 7 = 8. The first step
        // subtracts 0.5 / 4 * 8 = 1 and turns 30 into 29; the second subtracts 0.5 and leaves
        // 28.5.
        for (size_t t = 0; t < indices.size(); ++t)
            if (indices[t] != 0)  // the padding row gets no gradient
                for (uint64_t c = 0; c < kDim; ++c)
                    expected[indices[t] * kDim + c] -= learningRate / 4.0f * gradient[t * kDim + c];
        // The steps are multiples of 1/8 and 1/16, which fp32 holds exactly, so exact equality
        // works. Comparing the whole table also catches a change to rows 2 and 4, which no index
        // names.
        EXPECT_EQ(readTensor<float>(graph.embedding.weights()), expected) << "learning rate " << learningRate;
    }
}

TEST(Embedding, RaggedApplicationsFireOnceBothInputsArrive) {
    const RaggedEmbeddingConfig config{2, 4, 1, DataType::UINT64};
    Embedding embedding(gpu0(), {weightsParameter()}, kVocabulary, kDim, DataType::FP32, std::nullopt, true, true, 3,
                        config);
    CallLog log;
    ProbeLayer values("values", log), active("active", log), consumer("consumer", log);
    // Two rows over a capacity of 4: the first owns value 0, the second values 1 and 2, and slot 3
    // is unused. The last offset, 3, is the active count.
    const Tensor offsets = deviceTensor<uint64_t>(DataType::UINT64, {3}, {0, 1, 3});
    RowPartitionRuntime(offsets, RowPartitionDescriptor(2, 4, 0, DataType::UINT64)).setHostOffsets({0, 1, 3});
    values.makeSource(deviceTensor<uint32_t>(DataType::UINT32, {4}, {4, 1, 2, 3}), Stream(0));
    // The view starts at element 2 of the offsets, so the second port receives a [1] tensor that
    // shares their storage and holds the active count, 3.
    active.makeSource(offsets.aliasView({1}, {1}, 2), Stream(0));
    // The same connection succeeds further down, once both inputs are in place, so the refused
    // attempt leaves the layer usable.
    EXPECT_EQ(thrownText([&] { embedding.connectToNextLayer(&consumer, 0); }),
              "Ragged Embedding output cannot be connected until both values and offsets inputs are connected.");
    values.connectToNextLayer(&embedding, 0, 0);
    active.connectToNextLayer(&embedding, 0, 1);
    ProbeLayer again("again", log);
    again.makeSource(deviceTensor<uint64_t>(DataType::UINT64, {1}, {0}), Stream(0));
    EXPECT_EQ(thrownText([&] { again.connectToNextLayer(&embedding, 0, 1); }),
              "Ragged Embedding input port was connected more than once.");
    embedding.connectToNextLayer(&consumer, 0);
    for (Layer *layer : {(Layer *)&values, (Layer *)&active, (Layer *)&embedding, (Layer *)&consumer})
        layer->compile();
    Tensor table = embedding.weights();
    copyNow(table, deviceTensor<float>(DataType::FP32, {kVocabulary, kDim}, tableValues()));
    for (Layer *layer : {(Layer *)&values, (Layer *)&active, (Layer *)&embedding, (Layer *)&consumer})
        layer->initialize();
    Tensor output = *embedding.getFeatureOutputs()[0];
    {
        // No table row holds -1, so a slot the lookup leaves alone can be told from one it writes.
        // The fill runs on a stream of its own and is waited for, so that it cannot land after the
        // lookup.
        Stream fillStream(0);
        output.fill(-1.0, fillStream);
        fillStream.synchronize();
    }

    // The count arrives alone, and the last log entry is still the probe's own: the consumer has
    // not run.
    active.forward(std::nullopt, false, 0);
    EXPECT_EQ(log.entries.back(), "active.infer");
    values.forward(std::nullopt, false, 0);
    EXPECT_EQ(log.entries.back(), "consumer.infer");
    // Only the 3 active values are looked up; the output carries the indices' host partition.
    EXPECT_EQ(readTensor<float>(output), (std::vector<float>{40, 41, 42, 10, 11, 12, 20, 21, 22, -1, -1, -1}));
    EXPECT_EQ(RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(output), 3u);
    // 3 active values: 4-byte indices, 12-byte selected rows, 12-byte output values.
    EXPECT_EQ(embedding.logicalByteCountForward(0), 3u * (4 + 12 + 12));
    // Three examples are more than the two rows of the partition, and the answer is 0 bytes rather
    // than an exception.
    EXPECT_EQ(embedding.logicalByteCountForward(3), 0u);
}

TEST(Embedding, TrainingNeedsASparseRowOptimizer) {
    CallLog log;
    ProbeLayer source("indices", log), consumer("consumer", log);
    // The constructor and both connections accept a trainable embedding without an optimizer; the
    // refusal comes from compile(). The ragged test gets by with the same kind of parameter
    // because its layer is inference only.
    Embedding embedding(gpu0(), {weightsParameter()}, kVocabulary, kDim, DataType::FP32, std::nullopt, true, false, 2);
    source.makeSource(deviceTensor<uint32_t>(DataType::UINT32, {2}, {1, 2}), Stream(0));
    source.connectToNextLayer(&embedding);
    embedding.connectToNextLayer(&consumer);
    source.compile();
    EXPECT_EQ(thrownText([&] { embedding.compile(); }), "Embedding trainable weights require an optimizer.");
}

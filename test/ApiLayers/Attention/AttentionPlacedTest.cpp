// The multi-head attention layer placed on emulated GPU 0: the forward against a double host
// reference of projections, grouped-head causal attention and the output projection, and one SGD
// step whose query and output weights move by the host gradient.
#include "DeepLearning/Api/Layers/Learning/Attention.h"
#include "DeepLearning/Api/Layers/Learning/AttentionExpression.h"
#include "DeepLearning/Api/Data/Batch.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkOutput.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/Attention.h"

#include "PlacedAttentionSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using namespace PlacedAttentionTest;
using AttentionStageTest::View;
using Vexa::Attention;
using Vexa::Tensor;
using VexaImplementation::DataType;

namespace {

constexpr uint32_t kBatch = 2;
// The lengths and feature counts all differ, so a swapped dimension in the layer or the reference
// changes the result instead of passing unnoticed.
constexpr uint64_t kSeq = 5, kKvSeq = 6, kQueryFeatures = 12, kKvFeatures = 10;
// Two query heads share one key/value head. Queries project from 12 to 4 * 8 = 32 features, keys
// and values from 10 to 2 * 8 = 16, and the output from 32 to 7.
constexpr uint32_t kHeads = 4, kKvHeads = 2, kHeadDim = 8, kValueDim = 8, kOutput = 7;

/// a [rows, inner] times b [inner, columns] (transposed b: [columns, inner]).
std::vector<double> product(const std::vector<double> &a, const std::vector<double> &b, uint64_t inner,
                            uint64_t columns, bool transposeB = false) {
    // The row count comes from the size, so batch and sequence merge into one dimension: xq has 2
    // * 5 * 12 = 120 values, which gives 10 rows of 12. The size must be a multiple of inner.
    const uint64_t rows = a.size() / inner;
    std::vector<double> c(rows * columns, 0.0);
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t j = 0; j < columns; ++j)
            for (uint64_t i = 0; i < inner; ++i)
                c[r * columns + j] += a[r * inner + i] * (transposeB ? b[j * inner + i] : b[i * columns + j]);
    return c;
}

/// aᵀ b for a [rows, m] and b [rows, n].
std::vector<double> transposedProduct(const std::vector<double> &a, const std::vector<double> &b, uint64_t m, uint64_t n) {
    const uint64_t rows = a.size() / m;
    // Sums over all rows, that is over batch and sequence together. For a projection y = a W this
    // is the weight gradient aᵀ dy, not yet divided by the batch size.
    std::vector<double> c(m * n, 0.0);
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t i = 0; i < m; ++i)
            for (uint64_t j = 0; j < n; ++j)
                c[i * n + j] += a[r * m + i] * b[r * n + j];
    return c;
}

/// The grouped head geometry; the inputs are the caller's.
Attention::Builder headGeometry(PlacementTest::Graph &graph) {
    // Leaves out the key and value inputs so that the test with ragged keys can supply its own.
    Attention::Builder builder;
    builder.network(graph.network)
        .numHeads(kHeads)
        .numKeyValueHeads(kKvHeads)
        .headDim(kHeadDim)
        .valueDim(kValueDim)
        .outputFeatures(kOutput);
    return builder;
}

/// Grouped heads over dense key and value inputs "xk" and "xv" [Skv, Fkv]; the query is the caller's.
Attention::Builder groupedHeads(PlacementTest::Graph &graph) {
    Attention::Builder builder = headGeometry(graph);
    builder.keyInput(fp16Input(graph, "xk", {kKvSeq, kKvFeatures})).valueInput(fp16Input(graph, "xv", {kKvSeq, kKvFeatures}));
    return builder;
}

// Places the graph for inference and waits for the placement events, so the weights and plans are
// ready before a test reads or runs them.
std::shared_ptr<Vexa::PlacedNetwork> placedForInference(PlacementTest::Graph &graph, uint32_t batch) {
    std::vector<VexaImplementation::Event> events;
    std::shared_ptr<Vexa::PlacedNetwork> placed = graph.network.place(batch, events, true);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    return placed;
}

/// The stamped values of the layer's parameter `name`.
std::vector<double> parameterOf(Vexa::PlacedNetwork &placed, uint64_t layerId, const std::string &name) {
    // Goes from the API layer id to the physical layer stamped for index 0. The lookup throws when
    // the id is unknown.
    const auto physical = std::dynamic_pointer_cast<VexaImplementation::TrainableLayer>(
        placed.getStampedNetwork(0).apiLayerToPhysicalLayerShared.at(layerId));
    return AttentionStageTest::hostValues(physical->getParameter(name)->getStorage().value());
}

/// xq [S, Fq], xk and xv [Skv, Fkv] -> causal grouped-head Attention -> y; the loss gradient is y.
struct PlacedAttention {
    PlacementTest::Graph graph;
    uint64_t layerId = 0;
    std::shared_ptr<Vexa::PlacedNetwork> placed;

    // Builds the graph, places it and waits until it is ready. The rate matters only when training
    // is true, since no optimizer is built otherwise.
    explicit PlacedAttention(bool training, float rate = 0.0f,
                             const std::function<void(Attention::Builder &)> &configure = {}) {
        Attention::Builder builder = groupedHeads(graph);
        builder.queryInput(fp16Input(graph, "xq", {kSeq, kQueryFeatures})).causal(true);
        // Runs after the defaults and before build, so a test can add settings such as RoPE or
        // dropout to the same graph.
        if (configure)
            configure(builder);
        const Attention layer = builder.build();
        layerId = layer.getId();
        const Tensor y = layer.getOutput("feature_output");
        graph.output("y", y);
        // The labels, loss and optimizer must join the graph before it is placed. The labels take
        // their dimensions from y, so they follow the output size.
        if (training) {
            graph.output("loss", graph.loss(y, fp16Input(graph, "labels", y.getDimensions())));
            Vexa::Sgd::Builder().network(graph.network).initialLearningRate(rate).build();
        }
        std::vector<VexaImplementation::Event> events;
        // The last argument selects inference, hence the negated training flag.
        placed = graph.network.place(kBatch, events, !training);
        for (VexaImplementation::Event &event : events)
            event.synchronize();
    }

    // The cast yields null if the physical layer has another type, which the training test asserts
    // against before it goes on.
    std::shared_ptr<VexaImplementation::Attention> physical() const {
        return std::dynamic_pointer_cast<VexaImplementation::Attention>(
            placed->getStampedNetwork(0).apiLayerToPhysicalLayerShared.at(layerId));
    }
    // Reads the weights as they are at the time of the call, so the same name gives different
    // values before and after a training step.
    std::vector<double> parameter(const std::string &name) const {
        return AttentionStageTest::hostValues(physical()->getParameter(name)->getStorage().value());
    }
    Vexa::PlacedNetwork::TensorMap run(std::map<std::string, VexaImplementation::Tensor> inputs, bool inference) {
        return runBatch(*placed, std::move(inputs), inference);
    }
};

/// Rotary embedding of token-major heads [B, S, H, D] in place, the two halves of each head
/// rotated by position s + offset at frequencies base^(-2i/D).
void rotate(std::vector<double> &x, uint64_t sequence, uint64_t heads, uint64_t dim, int64_t offset) {
    // Element i is paired with element i + half, not with its neighbour; for a head of 8 the pairs
    // are (0, 4), (1, 5), (2, 6) and (3, 7).
    const uint64_t half = dim / 2;
    for (uint64_t row = 0; row < x.size() / (heads * dim); ++row)
        for (uint64_t h = 0; h < heads; ++h)
            for (uint64_t i = 0; i < half; ++i) {
                // The rows run through all batches, so the remainder restarts the position for
                // each batch row. With D = 8, i = 2 and offset 3, token 1 sits at position 4 with
                // frequency 10000^(-0.5) = 0.01, an angle of 0.04.
                const double angle = static_cast<double>(row % sequence + offset) * std::pow(10000.0, -2.0 * i / dim);
                double &a = x[(row * heads + h) * dim + i];
                double &b = x[(row * heads + h) * dim + i + half];
                // The new first half is held back because the second half still needs the old
                // value of a on the next line.
                const double first = a * std::cos(angle) - b * std::sin(angle);
                b = b * std::cos(angle) + a * std::sin(angle);
                a = first;
            }
    // Rounding comes after both halves are done, to follow the half-precision values that the
    // layer works with.
    x = fp16(x);
}

// A host model of the layer. The caller fills xq, xk and xv first, then run copies the weights and
// computes the intermediate results. Those stay in the members, because the gradient checks need
// merged and dq as well as y.
struct HostAttention {
    // Left empty, no rotation is applied. When set, the same offset is used for queries and keys;
    // values are not rotated.
    std::optional<int64_t> ropeOffset;
    std::vector<double> xq, xk, xv, wq, wk, wv, wo, q, k, v, merged, y;
    AttentionStageTest::Reference attention;

    /// The forward with the layer's current weights.
    void run(const PlacedAttention &net) {
        // Copies the weights into the host model, where they stay fixed. Calling this after a
        // training step would replace them with the updated ones.
        wq = net.parameter("query_weights");
        wk = net.parameter("key_weights");
        wv = net.parameter("value_weights");
        wo = net.parameter("output_weights");
        // An empty gradient asks for the forward alone.
        runWithWeights({});
    }
    /// The forward; with `dY`, the attention gradients of dMerged = dY Woᵀ.
    void runWithWeights(const std::vector<double> &dY) {
        // Intermediate results are rounded to half precision at each stage, so the reference
        // carries rounding similar to the layer's and the tolerance can stay small.
        q = fp16(product(xq, wq, kQueryFeatures, kHeads * kHeadDim));
        k = fp16(product(xk, wk, kKvFeatures, kKvHeads * kHeadDim));
        v = fp16(product(xv, wv, kKvFeatures, kKvHeads * kValueDim));
        // Rotation must follow the projection and come before the views are used, since it changes
        // q and k in place.
        if (ropeOffset.has_value()) {
            rotate(q, kSeq, kHeads, kHeadDim, *ropeOffset);
            rotate(k, kKvSeq, kKvHeads, kHeadDim, *ropeOffset);
        }
        // The views point at the member vectors and do not copy them. Their dimensions are batch,
        // heads, tokens and head width, and the closing true marks the token-major order that the
        // projections produce.
        const View qv{&q, kBatch, kHeads, kSeq, kHeadDim, true}, kv{&k, kBatch, kKvHeads, kKvSeq, kHeadDim, true},
            vv{&v, kBatch, kKvHeads, kKvSeq, kValueDim, true};
        // Takes the output gradient back through the output projection: [10, 7] times the
        // transpose of wo [32, 7] gives [10, 32], the shape of merged.
        const std::vector<double> dMerged = dY.empty() ? dY : fp16(product(dY, wo, kOutput, kHeads * kValueDim, true));
        // The scale is one over the square root of the head width, about 0.354 for 8. The closing
        // true applies the causal mask, matching the builder in PlacedAttention.
        attention = AttentionStageTest::referenceAttention(qv, kv, vv, dMerged, 1.0 / std::sqrt(double(kHeadDim)), true);
        merged = fp16(attention.o);
        y = product(merged, wo, kHeads * kValueDim, kOutput);
    }
};

}  // namespace

// The basic forward check with no RoPE or dropout, so a failure here points at projections, head
// grouping or the causal mask.
TEST(AttentionPlaced, ForwardMatchesProjectedGroupedCausalAttention) {
    PlacedAttention net(false);
    std::mt19937 random(3);
    HostAttention host;
    // hostInput also stores the values it draws in the host model, so layer and reference see the
    // same input. The order of these calls fixes which random numbers each one gets.
    const auto xq = hostInput({kBatch, kSeq, kQueryFeatures}, random, host.xq);
    const auto xk = hostInput({kBatch, kKvSeq, kKvFeatures}, random, host.xk);
    const auto xv = hostInput({kBatch, kKvSeq, kKvFeatures}, random, host.xv);
    const auto outputs = net.run({{"xq", xq}, {"xk", xk}, {"xv", xv}}, true);
    // The weights can be read after the run because inference does not change them.
    host.run(net);
    EXPECT_LT(AttentionStageTest::worstError(hostDoubles(outputs.at("y")), host.y), 1e-2);
    EXPECT_EQ(net.physical()->getType(), "Attention");
}

TEST(AttentionPlaced, RopeRotatesQueriesAndKeysFromTheirOffsetPositions) {
    // With an offset of 3 the first query and key tokens sit at position 3 instead of 0. The host
    // model must be given the same offset below.
    PlacedAttention net(false, 0.0f, [](Attention::Builder &b) { b.ropePositionOffset(3); });
    std::mt19937 random(12);
    HostAttention host;
    host.ropeOffset = 3;
    const auto xq = hostInput({kBatch, kSeq, kQueryFeatures}, random, host.xq);
    const auto xk = hostInput({kBatch, kKvSeq, kKvFeatures}, random, host.xk);
    const auto xv = hostInput({kBatch, kKvSeq, kKvFeatures}, random, host.xv);
    const auto outputs = net.run({{"xq", xq}, {"xk", xk}, {"xv", xv}}, true);
    host.run(net);
    EXPECT_LT(AttentionStageTest::worstError(hostDoubles(outputs.at("y")), host.y), 1e-2);
}

TEST(AttentionPlaced, TrainingStepMovesQueryAndOutputWeightsByTheHostGradient) {
    // A large rate makes the step stand out from half-precision rounding. After division by the
    // batch of 2, each weight moves by 4 times its summed gradient.
    constexpr float rate = 8.0f;
    PlacedAttention net(true, rate);
    ASSERT_NE(net.physical(), nullptr);
    std::mt19937 random(8);
    HostAttention host;
    std::vector<double> labels;
    const auto xq = hostInput({kBatch, kSeq, kQueryFeatures}, random, host.xq);
    const auto xk = hostInput({kBatch, kKvSeq, kKvFeatures}, random, host.xk);
    const auto xv = hostInput({kBatch, kKvSeq, kKvFeatures}, random, host.xv);
    const auto l = hostInput({kBatch, kSeq, kOutput}, random, labels);
    // Must come before the training run, which changes the weights. It captures both the starting
    // weights and the forward they give.
    host.run(net);
    const std::vector<double> wq0 = host.wq, wo0 = host.wo;
    const auto outputs = net.run({{"xq", xq}, {"xk", xk}, {"xv", xv}, {"labels", l}}, false);
    const std::vector<double> y = hostDoubles(outputs.at("y"));
    // The output of a training run comes from the forward, before the update, so it is compared
    // with the reference made from the starting weights.
    EXPECT_LT(AttentionStageTest::worstError(y, host.y), 1e-2);

    // The loss hands back its predictions as their gradient: dL/dy = y; SGD divides by the batch.
    HostAttention gradients = host;
    // Uses the copied starting weights, not the layer's present ones, which have already moved.
    // The gradient fed in is the layer's own output, so small forward differences do not add to
    // the gradient error.
    gradients.runWithWeights(fp16(y));
    // Gives the weights expected after one plain SGD step, without changing the saved starting
    // values.
    const auto stepped = [&](const std::vector<double> &w0, const std::vector<double> &gradient) {
        std::vector<double> w1 = w0;
        for (size_t i = 0; i < w1.size(); ++i)
            w1[i] -= rate / kBatch * gradient[i];
        return w1;
    };
    // The gradient of the output weights needs the projection's input, the merged heads, and has
    // the shape of wo, [32, 7].
    const std::vector<double> dWo = transposedProduct(host.merged, fp16(y), kHeads * kValueDim, kOutput);
    // The gradient of the query weights pairs the query features with dq, the attention gradient
    // at the projected queries, giving [12, 32].
    const std::vector<double> dWq = transposedProduct(host.xq, gradients.attention.dq, kQueryFeatures, kHeads * kHeadDim);
    EXPECT_LT(AttentionStageTest::worstError(net.parameter("output_weights"), stepped(wo0, dWo)), 2e-2);
    EXPECT_LT(AttentionStageTest::worstError(net.parameter("query_weights"), stepped(wq0, dWq)), 2e-2);
    // Guards the check above: if the expected move were below its 2e-2 tolerance, weights that had
    // not moved at all would pass too.
    EXPECT_GT(AttentionStageTest::worstError(wq0, stepped(wq0, dWq)), 0.05) << "the step must show against fp16 rounding";

    // The step ran the layer's native shared backward, which reads the very state its forward kept;
    // the weights were updated by their own optimizers after it.
    const auto &plans = net.physical()->plans(0, 0);
    // Training must have kept the forward state, since the shared backward is refused without it.
    ASSERT_TRUE(plans.retained.has_value());
    const auto &variant = net.physical()->application(0).stampedVariants.at(0);
    ASSERT_NE(plans.nativeSharedBackwardPlan, nullptr);
    // The layer's plan record and the application's stamped variant must hold the same plan
    // object, not two equal ones.
    EXPECT_EQ(plans.nativeSharedBackwardPlan, variant.nativeSharedBackwardPlan);
    // The native backward takes the place of the generic one, so there is no generic clear plan,
    // and no parameter update is fused into it.
    EXPECT_EQ(variant.genericSharedBackwardClear, nullptr);
    EXPECT_TRUE(variant.fusedParameterNames.empty());
}

TEST(AttentionPlaced, DropoutDrawsAFreshMaskEachRunAndTheSwitchSelectsTheEvaluationVariant) {
    // The tiny rate keeps the weights almost still, so later differences between runs come from
    // the dropout mask and not from training.
    PlacedAttention plain(true, 1e-6f);
    plain.placed->setTrainingDropoutEnabled(false);
    EXPECT_EQ(plain.physical()->getActiveTrainingExecutionVariant(), 0u) << "no dropout: no other variant";

    // The arguments are the probability, the seed and the starting offset. At 0.5 two masks differ
    // in many places, which makes the difference easy to see.
    PlacedAttention dropped(true, 1e-6f, [](Attention::Builder &b) { b.sdpaDropout(0.5f, 11, 0); });
    std::mt19937 random(2);
    std::vector<double> ignored;
    // All four runs below use this one set of inputs, so they differ just in mask and in the small
    // weight updates.
    std::map<std::string, VexaImplementation::Tensor> inputs{
        {"xq", hostInput({kBatch, kSeq, kQueryFeatures}, random, ignored)},
        {"xk", hostInput({kBatch, kKvSeq, kKvFeatures}, random, ignored)},
        {"xv", hostInput({kBatch, kKvSeq, kKvFeatures}, random, ignored)},
        {"labels", hostInput({kBatch, kSeq, kOutput}, random, ignored)}};
    // Every run writes its own offset before it runs, so two runs never share one mask.
    const std::vector<double> first = hostDoubles(dropped.run(inputs, false).at("y"));
    const std::vector<double> second = hostDoubles(dropped.run(inputs, false).at("y"));
    EXPECT_GT(AttentionStageTest::worstError(first, second), 1e-3);

    EXPECT_EQ(dropped.physical()->getActiveTrainingExecutionVariant(), 0u);
    dropped.placed->setTrainingDropoutEnabled(false);
    // With dropout configured, the switch picks the separate evaluation variant, in contrast to
    // the plain layer above, which stays on variant 0.
    EXPECT_EQ(dropped.physical()->getActiveTrainingExecutionVariant(), Vexa::kAttentionEvaluationVariant);
    EXPECT_FALSE(dropped.physical()->isTrainingDropoutEnabled());
    // These are still training runs, so the optimizer keeps stepping; that is why the outputs are
    // compared within a tolerance and not for equality.
    const std::vector<double> off1 = hostDoubles(dropped.run(inputs, false).at("y"));
    const std::vector<double> off2 = hostDoubles(dropped.run(inputs, false).at("y"));
    EXPECT_LT(AttentionStageTest::worstError(off1, off2), 1e-2) << "without dropout only the tiny SGD steps separate two runs";
}

// A ragged query (rows of 3, 0 and 2 tokens) against dense key and value: each token is projected,
// attends over the projected keys of its own batch row and is projected back.
TEST(AttentionPlaced, RaggedQueryTokensAttendOverTheirBatchRow) {
    // Capacity exceeds the 5 tokens in use, so one slot at the end of the values holds data that
    // belongs to no row.
    constexpr uint64_t rows = 3, capacity = 6;
    PlacementTest::Graph graph;
    const Vexa::RaggedTensor xq = Vexa::RaggedNetworkInput::Builder()
                                      .network(graph.network)
                                      .name("xq")
                                      .valuesDataType(DataType::FP16)
                                      .trailingDimensions({kQueryFeatures})
                                      .maxTotalValues(capacity)
                                      .batchSize(rows)
                                      .build();
    // Causal masking is not requested, so a query token may attend to all six keys of its row.
    const Attention layer = groupedHeads(graph).queryInput(xq).build();
    Vexa::RaggedNetworkOutput::Builder().network(graph.network).name("y").input(*layer.getRaggedOutput()).build();
    const auto placed = placedForInference(graph, rows);
    const auto weights = [&](const std::string &name) { return parameterOf(*placed, layer.getId(), name); };

    std::mt19937 random(6);
    std::vector<double> qs, ks, vs;
    // Neighbouring offsets bound a row, so 3 followed by 3 is the empty row, and the last row
    // covers tokens 3 and 4.
    const std::vector<uint32_t> offsets = {0, 3, 3, 5};
    Batch batch;
    batch.insert("xq", VexaImplementation::RaggedTensor(hostInput({capacity, kQueryFeatures}, random, qs), hostOffsets(offsets)));
    batch.insert("xk", hostInput({rows, kKvSeq, kKvFeatures}, random, ks));
    batch.insert("xv", hostInput({rows, kKvSeq, kKvFeatures}, random, vs));
    const auto outputs = placed->inferLogical(batch);
    // The output must carry the partition of the query, including its empty row.
    EXPECT_EQ(outputs.at("y").rowOffsets, (std::vector<uint64_t>{0, 3, 3, 5}));
    const std::vector<double> y = hostDoubles(outputs.at("y").values);

    const std::vector<double> wq = weights("query_weights"), wo = weights("output_weights");
    const std::vector<double> k = fp16(product(ks, weights("key_weights"), kKvFeatures, kKvHeads * kHeadDim));
    const std::vector<double> v = fp16(product(vs, weights("value_weights"), kKvFeatures, kKvHeads * kValueDim));
    // One row holds 6 * 2 * 8 = 96 values. The same stride serves keys and values because the head
    // and value widths are both 8.
    const uint64_t kvRow = kKvSeq * kKvHeads * kHeadDim;
    for (uint64_t r = 0; r < rows; ++r)
        for (uint32_t t = offsets[r]; t < offsets[r + 1]; ++t) {
            // t counts packed tokens across all rows, so it indexes the query and output values
            // directly, while r picks the dense keys. Token 3, for example, reads the keys of row
            // 2.
            const std::vector<double> token(qs.begin() + t * kQueryFeatures, qs.begin() + (t + 1) * kQueryFeatures);
            const std::vector<double> q = fp16(product(token, wq, kQueryFeatures, kHeads * kHeadDim));
            const std::vector<double> rowK(k.begin() + r * kvRow, k.begin() + (r + 1) * kvRow);
            const std::vector<double> rowV(v.begin() + r * kvRow, v.begin() + (r + 1) * kvRow);
            // The reference runs for a single batch row and a single query token, which avoids the
            // need for ragged support in the host code.
            const View qv{&q, 1, kHeads, 1, kHeadDim, true}, kv{&rowK, 1, kKvHeads, kKvSeq, kHeadDim, true},
                vv{&rowV, 1, kKvHeads, kKvSeq, kValueDim, true};
            // The empty gradient asks for the forward alone, and the closing false matches the
            // layer built without a causal mask.
            const auto attention = AttentionStageTest::referenceAttention(qv, kv, vv, {}, 1.0 / std::sqrt(double(kHeadDim)), false);
            const std::vector<double> expected = product(fp16(attention.o), wo, kHeads * kValueDim, kOutput);
            const std::vector<double> actual(y.begin() + t * kOutput, y.begin() + (t + 1) * kOutput);
            EXPECT_LT(AttentionStageTest::worstError(actual, expected), 1e-2) << "token " << t;
        }
}

// Dense queries against ragged keys and values (rows of 4, 1 and 0 tokens sharing one partition):
// the dense side reads a uniform partition, and a row without keys gives the bias-free output 0.
TEST(AttentionPlaced, DenseQueriesAttendOverTheirRaggedKeyRow) {
    constexpr uint64_t rows = 3, capacity = 6;
    PlacementTest::Graph graph;
    const Vexa::RaggedTensor xk = Vexa::RaggedNetworkInput::Builder()
                                      .network(graph.network)
                                      .name("xk")
                                      .valuesDataType(DataType::FP16)
                                      .trailingDimensions({kKvFeatures})
                                      .maxTotalValues(capacity)
                                      .batchSize(rows)
                                      .build();
    // The values take their partition from xk instead of declaring one, so capacity and batch size
    // are not repeated here.
    const Vexa::RaggedTensor xv =
        Vexa::RaggedNetworkInput::Builder()
            .network(graph.network)
            .name("xv")
            .valuesDataType(DataType::FP16)
            .trailingDimensions({kKvFeatures})
            .partition(xk)
            .build();
    // Starts from the bare head geometry because groupedHeads would also create dense inputs named
    // "xk" and "xv".
    const Attention layer =
        headGeometry(graph).queryInput(fp16Input(graph, "xq", {kSeq, kQueryFeatures})).keyInput(xk).valueInput(xv).build();
    graph.output("y", layer.getOutput("feature_output"));
    const auto placed = placedForInference(graph, rows);
    const auto weights = [&](const std::string &name) { return parameterOf(*placed, layer.getId(), name); };

    std::mt19937 random(14);
    std::vector<double> qs, ks, vs;
    // Row 0 has keys 0 to 3, row 1 has key 4 alone, and row 2 is empty. The sixth slot lies
    // outside all rows.
    const std::vector<uint32_t> offsets = {0, 4, 5, 5};
    Batch batch;
    batch.insert("xq", hostInput({rows, kSeq, kQueryFeatures}, random, qs));
    // Keys and values are given the same offsets, as their shared partition requires.
    batch.insert("xk", VexaImplementation::RaggedTensor(hostInput({capacity, kKvFeatures}, random, ks), hostOffsets(offsets)));
    batch.insert("xv", VexaImplementation::RaggedTensor(hostInput({capacity, kKvFeatures}, random, vs), hostOffsets(offsets)));
    const std::vector<double> y = hostDoubles(placed->inferLogical(batch).at("y").values);

    const std::vector<double> q = fp16(product(qs, weights("query_weights"), kQueryFeatures, kHeads * kHeadDim));
    const std::vector<double> k = fp16(product(ks, weights("key_weights"), kKvFeatures, kKvHeads * kHeadDim));
    const std::vector<double> v = fp16(product(vs, weights("value_weights"), kKvFeatures, kKvHeads * kValueDim));
    const std::vector<double> wo = weights("output_weights");
    for (uint64_t r = 0; r < rows; ++r) {
        const uint64_t keys = offsets[r + 1] - offsets[r];
        const std::vector<double> rowQ(q.begin() + r * kSeq * kHeads * kHeadDim, q.begin() + (r + 1) * kSeq * kHeads * kHeadDim);
        // Starts as zeros, which is already the expected result for a row without keys: an empty
        // weighted sum stays zero through an output projection that has no bias.
        std::vector<double> expected(kSeq * kOutput, 0.0);
        // The reference is skipped for an empty row, where there is no key to normalize the
        // attention weights over.
        if (keys != 0) {
            // Token offsets are scaled by the 16 projected values per token, so row 1 with offsets
            // 4 and 5 reads values 64 up to 80.
            const std::vector<double> rowK(k.begin() + offsets[r] * kKvHeads * kHeadDim, k.begin() + offsets[r + 1] * kKvHeads * kHeadDim);
            const std::vector<double> rowV(v.begin() + offsets[r] * kKvHeads * kValueDim, v.begin() + offsets[r + 1] * kKvHeads * kValueDim);
            const View qv{&rowQ, 1, kHeads, kSeq, kHeadDim, true}, kv{&rowK, 1, kKvHeads, keys, kHeadDim, true},
                vv{&rowV, 1, kKvHeads, keys, kValueDim, true};
            const auto attention = AttentionStageTest::referenceAttention(qv, kv, vv, {}, 1.0 / std::sqrt(double(kHeadDim)), false);
            expected = product(fp16(attention.o), wo, kHeads * kValueDim, kOutput);
        }
        // The output is dense, so its stride is fixed at 5 * 7 = 35 values per row, whatever the
        // number of keys.
        const std::vector<double> actual(y.begin() + r * kSeq * kOutput, y.begin() + (r + 1) * kSeq * kOutput);
        EXPECT_LT(AttentionStageTest::worstError(actual, expected), 1e-2) << "row " << r;
    }
}

// Scaled-dot-product attention placed on emulated GPU 0: the forward pass against a double host
// reference, and one training step whose gradient reaches a projection before the attention.
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Layers/Learning/ScaledDotProductAttention.h"
#include "DeepLearning/Api/Data/Batch.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/Reshape.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Optimizers/Sgd.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"

#include "PlacedAttentionSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace PlacedAttentionTest;
using AttentionStageTest::View;
using Vexa::ScaledDotProductAttention;
using Vexa::Tensor;
using VexaImplementation::DataType;

namespace {

// Checks attention inside placed networks against a reference computed in double on the host.
// Random host inputs are drawn and kept as doubles, the network runs on them, and the reference is
// fed the same numbers. In the shared graph the query comes out of a projection, so the host
// rebuilds it from weights read back from the network, and a training step is judged by how those
// weights move. The ragged test builds its own graph and compares its output one token at a time.
constexpr uint32_t kBatch = 2;
// Graph inputs are declared without the batch, which place() receives separately; host tensors put
// it first, so k is [2, 5, 8] in the graph and [2, 2, 5, 8] on the host.
constexpr uint64_t kHeads = 2, kSeq = 5, kFeatures = 6, kDim = 8;

/// x [B, F] -> FullyConnected(H S D) -> reshaped q [B, H, S, D]; attention(q, k, v) -> y; the loss
/// gradient is y itself; SGD at `rate`.
struct PlacedAttention {
    PlacementTest::Graph graph;
    // weights() needs this id after placement to find the physical layer that belongs to the
    // projection.
    uint64_t projectionId = 0;
    std::shared_ptr<Vexa::PlacedNetwork> placed;

    // A training net also gets a labels input, a loss and an optimizer, so its batches carry
    // "labels" too; `rate` is read only in that case.
    PlacedAttention(bool causal, bool training, float rate, float dropout = 0.0f) {
        const Tensor x = fp16Input(graph, "x", {kFeatures});
        const Tensor k = fp16Input(graph, "k", {kHeads, kSeq, kDim});
        const Tensor v = fp16Input(graph, "v", {kHeads, kSeq, kDim});
        // Without bias and activation the output is a bare matrix product, which projected() can
        // repeat on the host.
        const Vexa::FullyConnected projection = Vexa::FullyConnected::Builder()
                                                    .network(graph.network)
                                                    .featureInput(x)
                                                    .numOutputFeatures(kHeads * kSeq * kDim)
                                                    .hasBias(false)
                                                    .noActivation()
                                                    .computeDataType(DataType::FP32)
                                                    .build();
        projectionId = projection.getId();
        // The 80 flat features of a batch row become 2 heads of 5 positions with 8 values, the
        // shape of k and v.
        const Tensor query = Vexa::Reshape::Builder()
                                 .network(graph.network)
                                 .featureInput(projection.getFeatureOutputs().at(0))
                                 .newDimensions({kHeads, kSeq, kDim})
                                 .build()
                                 .getFeatureOutput()
                                 .value();
        const ScaledDotProductAttention attention = ScaledDotProductAttention::Builder()
                                                        .network(graph.network)
                                                        .queryInput(query)
                                                        .keyInput(k)
                                                        .valueInput(v)
                                                        .causal(causal)
                                                        .dropout(dropout, 3, 0)
                                                        .build();
        const Tensor y = attention.getOutput("output");
        graph.output("y", y);
        if (training) {
            graph.output("loss", graph.loss(y, fp16Input(graph, "labels", y.getDimensions())));
            Vexa::Sgd::Builder().network(graph.network).initialLearningRate(rate).build();
        }
        std::vector<VexaImplementation::Event> events;
        // Placement returns events; waiting for them all here lets the tests read weights or
        // submit a batch straight after construction.
        placed = graph.network.place(kBatch, events, !training);
        for (VexaImplementation::Event &event : events)
            event.synchronize();
    }

    // Reads the weights as they are now, laid out [feature, output], so a call before run() gives
    // the starting weights and one after a training run gives the updated ones.
    std::vector<double> weights() const {
        const auto physical = std::dynamic_pointer_cast<VexaImplementation::TrainableLayer>(
            placed->getStampedNetwork(0).apiLayerToPhysicalLayerShared.at(projectionId));
        return AttentionStageTest::hostValues(physical->getParameter("weights")->getStorage().value());
    }
    Vexa::PlacedNetwork::TensorMap run(std::map<std::string, VexaImplementation::Tensor> inputs, bool inference) {
        return runBatch(*placed, std::move(inputs), inference);
    }
};

// 2 * 5 * 8 = 80 query values per batch row, so the weights hold 6 * 80 = 480 values and a batch
// of queries 160.
constexpr uint64_t kProjected = kHeads * kSeq * kDim;

/// q = fp16(x W) for every batch row.
std::vector<double> projected(const std::vector<double> &x, const std::vector<double> &w) {
    std::vector<double> q(kBatch * kProjected, 0.0);
    // For b = 1, f = 2, j = 3 this adds x[8] * w[163] to q[83].
    for (uint64_t b = 0; b < kBatch; ++b)
        for (uint64_t j = 0; j < kProjected; ++j)
            for (uint64_t f = 0; f < kFeatures; ++f)
                q[b * kProjected + j] += x[b * kFeatures + f] * w[f * kProjected + j];
    // The sum is kept in double and rounded once at the end, because the attention receives its
    // query as fp16.
    return fp16(q);
}

}  // namespace

TEST(ScaledDotProductAttentionPlaced, ForwardMatchesTheHostSoftmaxOfScaledScores) {
    // An inference pass never drops scores, whatever dropout the layer trains with.
    for (const auto &[causal, dropout] : {std::pair{false, 0.0f}, std::pair{true, 0.0f}, std::pair{true, 0.5f}}) {
        SCOPED_TRACE(std::string(causal ? "causal" : "no mask") + (dropout > 0.0f ? " with training dropout" : ""));
        // The rate of 0 has no effect, as an inference net has no optimizer.
        PlacedAttention net(causal, false, 0.0f, dropout);
        // The generator is seeded anew for each case, so all three start from the same seed and
        // differ by mask and dropout alone.
        std::mt19937 random(11);
        std::vector<double> xs, ks, vs;
        const auto x = hostInput({kBatch, kFeatures}, random, xs);
        const auto k = hostInput({kBatch, kHeads, kSeq, kDim}, random, ks);
        const auto v = hostInput({kBatch, kHeads, kSeq, kDim}, random, vs);
        const auto outputs = net.run({{"x", x}, {"k", k}, {"v", v}}, true);

        // The weights may be read after the run because inference leaves them as they were.
        const std::vector<double> qs = projected(xs, net.weights());
        const View qv{&qs, kBatch, kHeads, kSeq, kDim, false}, kv{&ks, kBatch, kHeads, kSeq, kDim, false},
            vv{&vs, kBatch, kHeads, kSeq, kDim, false};
        // The empty fourth argument is the place of the output gradient, which a forward
        // comparison does not need. The scale is 1 / sqrt(8), about 0.354.
        const auto reference = AttentionStageTest::referenceAttention(qv, kv, vv, {}, 1.0 / std::sqrt(double(kDim)), causal);
        EXPECT_LT(AttentionStageTest::worstError(hostDoubles(outputs.at("y")), reference.o), 6e-3);
    }
}

TEST(ScaledDotProductAttentionPlaced, TrainingStepMovesTheProjectionByTheAttentionGradient) {
    // Divided by the batch of 2, this rate moves each weight by twice its summed gradient, which
    // helps the step clear the size check below.
    constexpr float rate = 4.0f;
    PlacedAttention net(true, true, rate);
    std::mt19937 random(5);
    std::vector<double> xs, ks, vs, labels;
    const auto x = hostInput({kBatch, kFeatures}, random, xs);
    const auto k = hostInput({kBatch, kHeads, kSeq, kDim}, random, ks);
    const auto v = hostInput({kBatch, kHeads, kSeq, kDim}, random, vs);
    // The graph has a labels input, so values must be supplied, but they do not enter the
    // reference: its output gradient is y alone.
    const auto l = hostInput({kBatch, kHeads, kSeq, kDim}, random, labels);
    // This copy has to be taken before the run, which overwrites the weights with the updated
    // ones.
    const std::vector<double> w0 = net.weights();
    const auto outputs = net.run({{"x", x}, {"k", k}, {"v", v}, {"labels", l}}, false);

    // The forward pass ran before the update, so the query follows from the old weights and not
    // from the current ones.
    const std::vector<double> qs = projected(xs, w0);
    const View qv{&qs, kBatch, kHeads, kSeq, kDim, false}, kv{&ks, kBatch, kHeads, kSeq, kDim, false},
        vv{&vs, kBatch, kHeads, kSeq, kDim, false};
    const std::vector<double> y = hostDoubles(outputs.at("y"));
    // The loss hands back its predictions as their gradient: dL/dy = y.
    const auto reference = AttentionStageTest::referenceAttention(qv, kv, vv, fp16(y),
                                                                  1.0 / std::sqrt(double(kDim)), true);
    // Checking the forward result as well helps tell a wrong output from a wrong gradient when the
    // weight comparison fails.
    EXPECT_LT(AttentionStageTest::worstError(y, reference.o), 6e-3);

    // dW = xᵀ dQ over the batch; SGD divides by the batch size.
    std::vector<double> expected = w0;
    double largestStep = 0.0;
    for (uint64_t f = 0; f < kFeatures; ++f)
        for (uint64_t j = 0; j < kProjected; ++j) {
            // dq is laid out like q, so for f = 1, j = 2 the sum is xs[1] * dq[2] + xs[7] *
            // dq[82].
            double gradient = 0.0;
            for (uint64_t b = 0; b < kBatch; ++b)
                gradient += xs[b * kFeatures + f] * reference.dq[b * kProjected + j];
            // `rate` is a float, so 4 / 2 is not an integer division.
            const double step = rate / kBatch * gradient;
            expected[f * kProjected + j] -= step;
            largestStep = std::max(largestStep, std::fabs(step));
        }
    // If the expected movement were tiny, weights that were never updated could still pass the
    // comparison below, so the test stops here.
    ASSERT_GT(largestStep, 0.05) << "the step must be large against fp16 rounding to show the gradient";
    // runBatch() synchronizes the network before it returns, so this read sees the weights after
    // the update.
    EXPECT_LT(AttentionStageTest::worstError(net.weights(), expected), 1e-2);
}

// A ragged query (rows of 2, 0 and 3 tokens, packed [T, H, D]) against dense key and value [S, H, D]:
// each query row attends over its own batch row of the keys through the uniform partition.
TEST(ScaledDotProductAttentionPlaced, RaggedQueryAttendsOverItsDenseBatchRow) {
    // Capacity is one token more than the 5 the offsets use, so the value buffer is not completely
    // filled with real rows.
    constexpr uint64_t rows = 3, capacity = 6, heads = 2, dim = 8, keys = 4;
    PlacementTest::Graph graph;
    const Vexa::RaggedTensor q = Vexa::RaggedNetworkInput::Builder()
                                     .network(graph.network)
                                     .name("q")
                                     .valuesDataType(DataType::FP16)
                                     .trailingDimensions({heads, dim})
                                     .maxTotalValues(capacity)
                                     .batchSize(rows)
                                     .build();
    // Key and value put the position before the head, in the same order as the packed query
    // values.
    const Tensor k = fp16Input(graph, "k", {keys, heads, dim});
    const Tensor v = fp16Input(graph, "v", {keys, heads, dim});
    const ScaledDotProductAttention attention =
        ScaledDotProductAttention::Builder().network(graph.network).queryInput(q).keyInput(k).valueInput(v).build();
    // The attention output carries values only; withValues() joins them to the query's row
    // partition, so the network output can report row offsets.
    Vexa::RaggedNetworkOutput::Builder()
        .network(graph.network)
        .name("y")
        .input(attention.settings().raggedQuery->withValues(attention.getOutput("output")))
        .build();
    std::vector<VexaImplementation::Event> events;
    auto placed = graph.network.place(rows, events, true);
    for (VexaImplementation::Event &event : events)
        event.synchronize();

    std::mt19937 random(9);
    std::vector<double> qs, ks, vs;
    // Three rows need four offsets. Row r covers offsets[r] up to but not including offsets[r +
    // 1], so the equal entries 2, 2 make row 1 empty.
    const std::vector<uint32_t> offsets = {0, 2, 2, 5};
    Batch batch;
    // Random values fill all 6 token slots, but the last offset is 5, so the sixth token belongs
    // to no row and is not compared.
    batch.insert("q", VexaImplementation::RaggedTensor(hostInput({capacity, heads, dim}, random, qs), hostOffsets(offsets)));
    batch.insert("k", hostInput({rows, keys, heads, dim}, random, ks));
    batch.insert("v", hostInput({rows, keys, heads, dim}, random, vs));
    const auto outputs = placed->inferLogical(batch);
    // The empty row must survive as a repeated offset; dropping it would shift row 2 onto the
    // wrong keys.
    EXPECT_EQ(outputs.at("y").rowOffsets, (std::vector<uint64_t>{0, 2, 2, 5}));

    // Token t of row r is a one-token query of batch row r.
    const std::vector<double> y = hostDoubles(outputs.at("y").values);
    // Tokens 0 and 1 are checked against row 0 and tokens 2 to 4 against row 2; row 1 adds no
    // iterations.
    for (uint64_t r = 0; r < rows; ++r)
        for (uint32_t t = offsets[r]; t < offsets[r + 1]; ++t) {
            // A token spans 2 * 8 = 16 values, so token 3 is the range from 48 up to 64.
            std::vector<double> token(qs.begin() + t * heads * dim, qs.begin() + (t + 1) * heads * dim);
            // One batch row of keys holds 4 * 2 * 8 = 64 values, so row 2 starts at 128.
            std::vector<double> rowKeys(ks.begin() + r * keys * heads * dim, ks.begin() + (r + 1) * keys * heads * dim);
            std::vector<double> rowValues(vs.begin() + r * keys * heads * dim, vs.begin() + (r + 1) * keys * heads * dim);
            // The last field is true because these values are stored position before head; the
            // other tests store the head first and pass false.
            const View qv{&token, 1, heads, 1, dim, true}, kv{&rowKeys, 1, heads, keys, dim, true},
                vv{&rowValues, 1, heads, keys, dim, true};
            const auto reference = AttentionStageTest::referenceAttention(qv, kv, vv, {}, 1.0 / std::sqrt(double(dim)), false);
            const std::vector<double> actual(y.begin() + t * heads * dim, y.begin() + (t + 1) * heads * dim);
            EXPECT_LT(AttentionStageTest::worstError(actual, reference.o), 6e-3) << "token " << t;
        }
}

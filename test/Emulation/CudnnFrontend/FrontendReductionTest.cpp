// Reduction nodes and ragged tensors of the emulated graphs: sums and maxima over any set of axes match
// host loops; a ragged input reads zeros past each entry's tokens and a ragged output writes only
// the tokens; malformed reductions and ragged offsets are refused at validation.
#include "FrontendTestSupport.h"

#include <cmath>
#include <limits>

namespace {

using namespace FrontendTest;

/// The fold of dense [2, 3, 4] `x` into `outDims` (1 on the folded axes).
std::vector<double> hostReduction(const std::vector<double> &x, const std::vector<int64_t> &outDims, bool sum) {
    const int64_t dims[3] = {2, 3, 4};
    // Each slot starts at the identity of its fold, 0 for a sum and minus infinity for a maximum,
    // so the first element folded in always replaces it. A maximum started at 0 would be wrong for
    // a slot whose inputs are all negative.
    std::vector<double> out(static_cast<size_t>(outDims[0] * outDims[1] * outDims[2]),
                            sum ? 0.0 : -std::numeric_limits<double>::infinity());
    for (int64_t a = 0; a < dims[0]; ++a)
        for (int64_t b = 0; b < dims[1]; ++b)
            for (int64_t c = 0; c < dims[2]; ++c) {
                // Row-major output index in which a folded axis contributes 0, so all elements
                // along it land in the same slot. With outDims {2, 1, 4}, element (1, 2, 3) goes
                // to (1 * 1 + 0) * 4 + 3 = 7; with {1, 3, 1} the index is just b, and 8 values
                // meet in each of the 3 slots.
                const int64_t o = ((outDims[0] == 1 ? 0 : a) * outDims[1] + (outDims[1] == 1 ? 0 : b)) * outDims[2] +
                                  (outDims[2] == 1 ? 0 : c);
                const double v = x[static_cast<size_t>((a * dims[1] + b) * dims[2] + c)];
                out[static_cast<size_t>(o)] = sum ? out[static_cast<size_t>(o)] + v : std::max(out[static_cast<size_t>(o)], v);
            }
    return out;
}

// The reduction node is given a mode but no axis list: the dims set on its output decide which
// axes fold. The host fold reads the same dims, so both sides work from one description.
TEST_F(HandleFixture, ReductionsFoldTheAxesOfExtentOne) {
    struct Case {
        fe::ReductionMode_t mode;
        std::vector<int64_t> outDims;
    };
    // The cases fold the last axis, the two outer axes, the middle axis and finally all three, so
    // both contiguous and strided folds are covered.
    const Case cases[] = {{fe::ReductionMode_t::MAX, {2, 3, 1}},
                          {fe::ReductionMode_t::ADD, {1, 3, 1}},
                          {fe::ReductionMode_t::ADD, {2, 1, 4}},
                          {fe::ReductionMode_t::MAX, {1, 1, 1}}};
    std::mt19937 random(7);
    const std::vector<double> x = randomValues(random, 24, fe::DataType_t::FLOAT, -3, 3);
    DeviceBuffer dX(fe::DataType_t::FLOAT, 24);
    dX.upload(x);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.outDims));
        fe::graph::Graph graph;
        graph.set_io_data_type(fe::DataType_t::FLOAT).set_compute_data_type(fe::DataType_t::FLOAT);
        // No strides are set, so the comparison relies on X being packed row-major, the order in
        // which hostReduction indexes the same 24 values.
        auto X = graph.tensor(fe::graph::Tensor_attributes().set_name("X").set_uid(1).set_dim({2, 3, 4}));
        auto Y = graph.reduction(X, fe::graph::Reduction_attributes().set_name("fold").set_mode(c.mode));
        Y->set_output(true).set_uid(2).set_dim(c.outDims);
        // An ASSERT inside prepare() returns only from prepare() itself; this wrapper stops the
        // test as well, so a graph that failed to build is not executed.
        ASSERT_NO_FATAL_FAILURE(prepare(graph));
        const std::vector<double> expected = hostReduction(x, c.outDims, c.mode == fe::ReductionMode_t::ADD);
        DeviceBuffer dY(fe::DataType_t::FLOAT, static_cast<int64_t>(expected.size()));
        // The workspace size is in bytes while the buffer counts 4-byte floats. Dividing and
        // adding 1 covers any remainder and keeps the allocation from being empty when the graph
        // needs no workspace.
        DeviceBuffer workspace(fe::DataType_t::FLOAT, graph.get_workspace_size() / 4 + 1);
        // The map binds device pointers to tensors by the uids set above: 1 is X and 2 is Y.
        ASSERT_TRUE(graph.execute(handle, {{1, dX.get()}, {2, dY.get()}}, workspace.get()).is_good());
        // The graph runs on the fixture's own stream, which download() does not wait for, so the
        // results must be finished before they are read.
        synchronize();
        const std::vector<double> y = dY.download();
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(y[i], expected[i], 1e-5) << i;
    }
}

// Two batch entries of up to 3 rows of 2 stored back to back: entry 0 holds 2 rows, entry 1 one.
TEST_F(HandleFixture, RaggedTensorsReadZerosPastTheirTokensAndWriteOnlyTheTokens) {
    fe::graph::Graph graph;
    graph.set_io_data_type(fe::DataType_t::FLOAT).set_intermediate_data_type(fe::DataType_t::FLOAT);
    // Two batch entries need three offsets: one start for each entry and one end.
    auto offsets = graph.tensor(fe::graph::Tensor_attributes().set_name("offsets").set_uid(9).set_dim({3, 1, 1, 1}).set_data_type(
        fe::DataType_t::INT32));
    // The strides describe the padded shape of 3 rows of 2 per entry, which would put entry 1 at
    // element 6. The ragged offsets override that start and put it at 4; the row stride of 2 still
    // applies inside an entry.
    auto X = graph.tensor(
        fe::graph::Tensor_attributes().set_name("X").set_uid(1).set_dim({2, 1, 3, 2}).set_stride({6, 6, 2, 1}).set_ragged_offset(offsets));
    auto negated = graph.pointwise(X, fe::graph::Pointwise_attributes().set_mode(fe::PointwiseMode_t::NEG));
    negated->set_output(true).set_uid(2).set_dim({2, 1, 3, 2}).set_stride({6, 6, 2, 1}).set_ragged_offset(offsets);
    // The sums get no ragged offset, so this output is dense and all 2 * 3 = 6 row sums are
    // written, including those of absent rows.
    auto sums = graph.reduction(X, fe::graph::Reduction_attributes().set_mode(fe::ReductionMode_t::ADD));
    sums->set_output(true).set_uid(3).set_dim({2, 1, 3, 1});
    ASSERT_NO_FATAL_FAILURE(prepare(graph));
    // Elements 0 to 3 are the two rows of entry 0 and 4 to 5 the single row of entry 1. The 50 and
    // 60 lie past the last offset; reading them as the second row of entry 1 would turn its sum
    // from 0 into 110.
    const std::vector<double> x{1, 2, 3, 4, 5, 6, 50, 60};
    DeviceBuffer dX(fe::DataType_t::FLOAT, 8), dNegated(fe::DataType_t::FLOAT, 8), dSums(fe::DataType_t::FLOAT, 6);
    dX.upload(x);
    // The 99s mark elements the graph must not touch; an output padded with zeros would overwrite
    // them.
    dNegated.upload(std::vector<double>(8, 99));
    // Offsets count elements, not rows: 2 rows of 2 end at 4, and one more row of 2 ends at 6.
    const int32_t starts[3] = {0, 4, 6};
    void *dOffsets = nullptr;
    ASSERT_EQ(cudaMalloc(&dOffsets, sizeof(starts)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(dOffsets, starts, sizeof(starts), cudaMemcpyHostToDevice), cudaSuccess);
    DeviceBuffer workspace(fe::DataType_t::FLOAT, graph.get_workspace_size() / 4 + 1);
    ASSERT_TRUE(graph.execute(handle, {{1, dX.get()}, {2, dNegated.get()}, {3, dSums.get()}, {9, dOffsets}}, workspace.get())
                    .is_good());
    synchronize();
    // The graph reads the offsets on the device, so they may be freed only once the stream has
    // drained.
    cudaFree(dOffsets);
    EXPECT_EQ(dNegated.download(), (std::vector<double>{-1, -2, -3, -4, -5, -6, 99, 99}));
    // Entry 0 gives 1 + 2, 3 + 4 and 0 for its missing third row; entry 1 gives 5 + 6 and two
    // zeros.
    EXPECT_EQ(dSums.download(), (std::vector<double>{3, 7, 0, 11, 0, 0}));
}

TEST_F(HandleFixture, MalformedReductionsAndRaggedOffsetsAreRefused) {
    // An offsetCount of 0 leaves X dense and an empty outDims leaves the output dims unset. The
    // fragment is the part of the error message that identifies the expected refusal.
    struct Case {
        const char *name;
        bool setMode;
        std::vector<int64_t> outDims;
        int64_t offsetCount;
        const char *fragment;
    };
    // Each case breaks one rule and keeps the rest valid. For example {1, 2} may fold axis 0, but
    // axis 1 has extent 3 and can only stay 3 or become 1; two offsets are one short for a batch
    // of 2.
    const Case cases[] = {
        {"no mode", false, {2, 1}, 0, "the reduction mode is not set."},
        {"no output dims", true, {}, 0, "the dims of the reduction output must be set."},
        {"kept axis resized", true, {1, 2}, 0, "output dims [1, 2] do not reduce input dims [2, 3]"},
        {"rank changed", true, {2}, 0, "do not reduce input dims"},
        {"offsets of another batch", true, {2, 1}, 2, "ragged offsets are int32, one per batch entry and one for the end."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fe::graph::Graph graph;
        graph.set_io_data_type(fe::DataType_t::FLOAT);
        fe::graph::Tensor_attributes xAttributes = fe::graph::Tensor_attributes().set_name("X").set_dim({2, 3});
        if (c.offsetCount > 0)
            xAttributes.set_ragged_offset(graph.tensor(
                fe::graph::Tensor_attributes().set_name("offsets").set_dim({c.offsetCount}).set_data_type(fe::DataType_t::INT32)));
        auto X = graph.tensor(xAttributes);
        fe::graph::Reduction_attributes attributes;
        if (c.setMode) attributes.set_mode(fe::ReductionMode_t::MAX);
        auto Y = graph.reduction(X, attributes);
        Y->set_output(true);
        if (!c.outDims.empty()) Y->set_dim(c.outDims);
        const auto status = graph.validate();
        EXPECT_TRUE(status.is_bad());
        // Matching the message as well as the failure makes sure the graph was refused for the
        // intended reason and not for some other mistake in its setup.
        EXPECT_NE(status.get_message().find(c.fragment), std::string::npos) << status.get_message();
    }
}

}  // namespace

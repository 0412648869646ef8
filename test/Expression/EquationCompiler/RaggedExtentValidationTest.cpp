// Consumers of values carrying a ragged run-time extent.
#include "CompiledEquationTestSupport.h"

#include "Utilities/Expression/EquationCompiler/RaggedExtentValidation.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using VexaTest::StageBuilder;
using VexaTest::thrownText;

// Values x (slot 0) with a ragged extent whose offsets are input `offsetsName`.
struct RaggedGraph {
    StageBuilder builder;

    // Adds the two inputs and the node that ties them together, and returns that node. Consumers
    // must use the returned id: the plain values input carries no partition. The default capacity
    // of 16 is what the tests repeat in their packed consumers.
    uint32_t extent(const std::string &valuesName, const std::string &offsetsName, uint64_t maxActive = 16) {
        ExprNode node;
        node.op = ExprOp::RAGGED_VALUEWISE_EXTENT;
        node.lhs = builder.input(valuesName);
        node.rhs = builder.input(offsetsName, DataType::UINT32);
        node.ragged_runtime_batch_size = 4;
        node.ragged_runtime_max_active_values = maxActive;
        return builder.add(node);
    }
    uint32_t add(ExprNode node) { return builder.add(node); }
    // Gives kNoExprNode when no input has this name.
    uint32_t slotOf(const std::string &name) {
        for (const NamedInput &input : builder.stage.expr.inputs)
            if (input.name == name)
                return input.slot;
        return kNoExprNode;
    }
    // An empty string means the expression was accepted. Each call validates the whole expression
    // again, so a test can edit a node in place and ask once more.
    std::string failure() {
        return thrownText([this] { validateRaggedRuntimeExtentConsumers(builder.stage.expr); });
    }
};

// Leaves the right operand at kNoExprNode for operations with one operand; the other fields keep
// their defaults, and tests set them afterwards where needed.
ExprNode withOperand(ExprOp op, uint32_t lhs, uint32_t rhs = kNoExprNode) {
    ExprNode node;
    node.op = op;
    node.lhs = lhs;
    node.rhs = rhs;
    return node;
}

TEST(RaggedExtentValidation, PackedNormConsumesItsDirectExtent) {
    RaggedGraph graph;
    ExprNode norm = withOperand(ExprOp::RMSNORM, graph.extent("x", "offsets"), graph.builder.input("scale"));
    // The capacity has to equal the one stored in the extent node, 16 by default. Lowering it to 8
    // further down breaks that match and nothing else.
    norm.rms_norm_packed_row_capacity = 16;
    const uint32_t normalized = graph.add(norm);
    // Consumed: an ordinary operation after the norm is fine.
    graph.add(withOperand(ExprOp::TRANSPOSE, normalized));
    EXPECT_EQ(graph.failure(), "");
    graph.builder.stage.expr.nodes[normalized].rms_norm_packed_row_capacity = 8;
    EXPECT_EQ(graph.failure(), "packed RMSNorm row-partition metadata does not match its packed row capacity.");
}

TEST(RaggedExtentValidation, DifferentPartitionsMakeAValueAmbiguous) {
    RaggedGraph graph;
    const uint32_t a = graph.extent("a", "offsetsA");
    const uint32_t b = graph.extent("b", "offsetsB");
    // Both extents have the same batch size and capacity and differ just in their offsets. The sum
    // therefore has no single partition to pass on, and the norm refuses it although its own
    // capacity of 16 fits.
    const uint32_t sum = graph.add(withOperand(ExprOp::ADD, a, b));
    ExprNode norm = withOperand(ExprOp::RMSNORM, sum, graph.builder.input("scale"));
    norm.rms_norm_packed_row_capacity = 16;
    graph.add(norm);
    EXPECT_EQ(graph.failure(),
              "packed RMSNorm must receive its row partition through a direct RAGGED_VALUEWISE_EXTENT feature operand.");
}

TEST(RaggedExtentValidation, SegmentedScanPassesTheExtentOnToARefusingConsumer) {
    RaggedGraph graph;
    const uint32_t x = graph.extent("x", "offsets");
    // Unused until the last check, where it stands in as offsets of the same type but from a
    // different input.
    const uint32_t other = graph.builder.input("other", DataType::UINT32);
    // The scan repeats the offsets, batch size and capacity of the extent it reads. It keeps one
    // result per value, so its output is still ragged when it reaches the broadcast.
    ExprNode scan = withOperand(ExprOp::SEGMENTED_SCAN, x, graph.builder.input("offsets", DataType::UINT32));
    scan.ragged_runtime_batch_size = 4;
    scan.ragged_runtime_max_active_values = 16;
    const uint32_t scanned = graph.add(scan);
    const uint32_t broadcast = graph.add(withOperand(ExprOp::BROADCAST_TO, scanned));
    EXPECT_EQ(graph.failure(), "BROADCAST_TO may not consume a value carrying ragged runtime extent; use "
                               "SEGMENTED_BROADCAST for ragged row-wise expansion.");
    // A segmented reduction consumes instead.
    graph.builder.stage.expr.nodes[scanned].op = ExprOp::SEGMENTED_REDUCE_SUM;
    // A reduction leaves one result per row, so its output no longer carries the extent, and the
    // same broadcast node that was refused above is now accepted.
    EXPECT_EQ(graph.failure(), "");
    // Offsets of another partition.
    graph.builder.stage.expr.nodes[scanned].rhs = other;
    (void)broadcast;
    // The values are still divided by "offsets" while the operation now names "other", so the two
    // partitions disagree even though type, batch size and capacity match.
    EXPECT_EQ(graph.failure(),
              "a ragged segmented operation received values carrying a different or non-canonical row partition.");
}

TEST(RaggedExtentValidation, ConsumersThatCannotHonourAPartitionRefuseIt) {
    struct Case {
        ExprOp op;
        const char *message;
    };
    // An empty message marks an operation that is accepted and lets the extent pass.
    const std::vector<Case> cases = {
        {ExprOp::MATMUL, "an expression carrying ragged runtime extent reached a non-packed MATMUL/GEMM stage."},
        {ExprOp::TRANSPOSE, "an expression carrying ragged runtime extent reached an unsupported operation; use an "
                            "explicit ragged operation or adapter."},
        {ExprOp::CONV2D, "an expression carrying ragged runtime extent reached an unsupported operation; use an "
                         "explicit ragged operation or adapter."},
        {ExprOp::MUL, ""},
        {ExprOp::SQZ, ""},
    };
    // Each case builds its own graph, since a refused node left behind would make the later cases
    // fail as well.
    for (const Case &c : cases) {
        RaggedGraph graph;
        const uint32_t x = graph.extent("x", "offsets");
        // The EXP in between shows that an elementwise operation hands the extent on, so the
        // tested node is judged without reading the extent node directly. C++ does not fix the
        // order in which these arguments are evaluated, so the node numbers should not be relied
        // on.
        graph.add(withOperand(c.op, graph.add(withOperand(ExprOp::EXP, x)), graph.builder.input("w")));
        EXPECT_EQ(graph.failure(), c.message) << opName(c.op);
    }
}

TEST(RaggedExtentValidation, PackedMatmulAndSoftmaxNeedTheirDirectPartition) {
    RaggedGraph graph;
    const uint32_t x = graph.extent("x", "offsets");
    ExprNode product = withOperand(ExprOp::MATMUL, x, graph.builder.input("w"));
    // The extent is the left operand, so the packed rows must be those of A. Binding them to B
    // below points at "w", which has no extent.
    product.matmul_packed_row_binding = MatmulPackedRowBinding::RowsOfA;
    product.matmul_packed_row_capacity = 16;
    const uint32_t m = graph.add(product);
    EXPECT_EQ(graph.failure(), "");
    graph.builder.stage.expr.nodes[m].matmul_packed_row_binding = MatmulPackedRowBinding::RowsOfB;
    EXPECT_EQ(graph.failure(),
              "packed MATMUL must receive its row partition through a direct RAGGED_VALUEWISE_EXTENT operand.");

    RaggedGraph softmax;
    const uint32_t y = softmax.extent("y", "offsets");
    const uint32_t s = softmax.add(withOperand(ExprOp::SOFTMAX, y));
    EXPECT_EQ(softmax.failure(), "");
    // The default mode was accepted just above, so the mode is the one thing that turns this
    // softmax into a refused one.
    softmax.builder.stage.expr.nodes[s].softmax_mode = 0;
    EXPECT_EQ(softmax.failure(), "ordinary ragged Softmax must normalize the final trailing dimension in CHANNEL mode.");
}

TEST(RaggedExtentValidation, BackwardFilterNeedsExtentsOnBothOperands) {
    RaggedGraph graph;
    const uint32_t offsets = graph.builder.input("offsets", DataType::UINT32);
    ExprNode filter;
    filter.op = ExprOp::RAGGED_CONV1D_CAUSAL_BWD_FILTER;
    // Both operands are plain inputs here. Naming the offsets in aux is not enough, as the
    // partition must arrive with the values themselves.
    filter.lhs = graph.builder.input("x");
    filter.rhs = graph.builder.input("dy");
    filter.aux = offsets;
    const uint32_t node = graph.add(filter);
    EXPECT_EQ(graph.failure(), "ragged Conv1D backward-filter requires retained ragged extents on both X and dY.");
    (void)node;
    RaggedGraph ordered;
    // The copy keeps the operation, but its operand ids belong to the first graph, so all three
    // are replaced with ids from the new one.
    ExprNode good = filter;
    good.lhs = ordered.extent("x", "offsets");
    good.rhs = ordered.extent("dy", "offsets");
    good.aux = ordered.builder.input("offsets", DataType::UINT32);
    ordered.add(good);
    EXPECT_EQ(ordered.failure(), "");
}

}  // namespace

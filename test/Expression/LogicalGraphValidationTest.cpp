/*
 * Runs whole-graph validation on small hand-built graphs: first some that must pass, then tables
 * of refusals with the exact message expected for each. The helpers build nodes through
 * LogicalExpressionNode::create, which applies its own checks, so a bad node here has to be well
 * formed enough to be created and fail only in validation. What validation compares is the op and
 * its enable flags against the side-input edges present, and kernel inputs and outputs against the
 * kernel's ABI.
 */
#include "Utilities/Expression/Logical/LogicalGraphValidation.h"

#include "ExpressionTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace VexaImplementation;
using ExpressionTest::messageOf;
using Kind = LogicalDependencyKind;

namespace {

LogicalNodePtr leaf(double value = 1.0) { return makeLogicalScalar(value, std::nullopt, std::nullopt); }

// The dtype goes into the last factory argument, the output dtype; the tensor and compute dtypes
// stay unset. The kernel test uses it to provoke a dtype mismatch.
LogicalNodePtr input(const std::string &name, NamedInput::Kind kind = NamedInput::Kind::TENSOR,
                     std::optional<DataType> dtype = std::nullopt) {
    return makeLogicalInput(name, kind, std::nullopt, std::nullopt, dtype);
}

// Passes no input binding and no kernel application, so it suits operator nodes only: create would
// refuse an IN, RIN or CUDA_KERNEL payload built this way.
LogicalNodePtr node(ExprNode payload, std::vector<LogicalDependency> dependencies) {
    return LogicalExpressionNode::create(std::move(payload), std::move(dependencies), std::nullopt, std::nullopt, nullptr);
}

ExprNode payloadOf(ExprOp op) {
    ExprNode payload;
    payload.op = op;
    return payload;
}

// Wraps the root in one output with a valid name, so that only the graph itself can be at fault.
void validate(const LogicalNodePtr &root) { validateLogicalGraph({{"y", root, {}}}); }

// One node may fill all three roles; only a repeated role on the same node is refused, not a
// repeated target.
std::vector<LogicalDependency> qkv(const LogicalNodePtr &x) {
    return {{Kind::Lhs, 0, x}, {Kind::Rhs, 0, x}, {Kind::Aux, 0, x}};
}

}  // namespace

TEST(LogicalGraphValidation, DiamondsAndSharedOutputsPass) {
    const LogicalNodePtr x = input("x");
    // x is both operands of this node, and the node itself is reached along two paths from diamond
    // and once more as output b. Such repeated visits must not be mistaken for a cycle.
    const LogicalNodePtr twice = makeLogicalBinary(ExprOp::ADD, x, x, {});
    const LogicalNodePtr diamond = makeLogicalBinary(ExprOp::MUL, makeLogicalUnary(ExprOp::NEG, twice, {}),
                                                     makeLogicalUnary(ExprOp::EXP, twice, {}), {});
    EXPECT_NO_THROW(validateLogicalGraph({{"a", diamond, {}}, {"b", twice, {}}}));

    ExprNode matmul = payloadOf(ExprOp::MATMUL);
    // DRelu makes the MatmulEpilogueAux edge obligatory. The refusals below cover each half of the
    // pair without the other.
    matmul.matmul_backward_epilogue = MatmulBackwardEpilogue::DRelu;
    EXPECT_NO_THROW(validate(node(matmul, {{Kind::Lhs, 0, x}, {Kind::Rhs, 0, x}, {Kind::MatmulEpilogueAux, 0, x}})));

    ExprNode attention = payloadOf(ExprOp::ATTENTION);
    // The bias flag is matched by a single Alpha edge, whereas the padding mask flag needs two
    // edges, the q and the kv lengths.
    attention.attention_use_bias = true;
    attention.attention_use_padding_mask = true;
    std::vector<LogicalDependency> edges = qkv(x);
    edges.push_back({Kind::Alpha, 0, x});
    edges.push_back({Kind::AttentionSeqLenQ, 0, x});
    edges.push_back({Kind::AttentionSeqLenKv, 0, x});
    EXPECT_NO_THROW(validate(node(attention, edges)));
}

TEST(LogicalGraphValidation, Refusals) {
    const LogicalNodePtr x = input("x");
    struct Case {
        const char *what;
        std::function<void()> run;
        std::string message;
    };
    // Starts from q, k and v edges and lets each case edit payload and edges before the node is
    // created. Backward ops also begin with an Alpha edge, their upstream gradient, so that a case
    // about another rule is not refused for lacking it. Backward bias therefore travels on Beta.
    auto attention = [&](std::function<void(ExprNode &, std::vector<LogicalDependency> &)> edit,
                         ExprOp op = ExprOp::ATTENTION) {
        ExprNode payload = payloadOf(op);
        std::vector<LogicalDependency> edges = qkv(x);
        if (op != ExprOp::ATTENTION)
            edges.push_back({Kind::Alpha, 0, x});
        edit(payload, edges);
        return node(payload, edges);
    };
    // Nodes are built inside the lambdas, so an exception from creation would also be caught and
    // compared with the expected text. A case thus proves that creation let the node through and
    // validation refused it.
    const Case cases[] = {
        {"no outputs", [] { validateLogicalGraph({}); }, "Logical graph validation requires at least one output."},
        {"null root", [] { validate(nullptr); }, "Logical graph contains a null node."},
        {"duplicate names after the first graph",
         [&] { validateLogicalGraph({{"y", x, {}}, {"y", x, {}}}); },
         "Logical graph outputs must have non-empty unique names."},
        {"alpha on add", [&] { validate(node(payloadOf(ExprOp::ADD), {{Kind::Lhs, 0, x}, {Kind::Rhs, 0, x}, {Kind::Alpha, 0, x}})); },
         "Logical dependency 'alpha' is not valid for this ExprOp."},
        {"kind 25", [&] { validate(node(payloadOf(ExprOp::NEG), {{Kind::Lhs, 0, x}, {static_cast<Kind>(25), 0, x}})); },
         "Logical dependency 'unknown' is not valid for this ExprOp."},
        {"rope side input on neg",
         [&] { validate(node(payloadOf(ExprOp::NEG), {{Kind::Lhs, 0, x}, {Kind::RopePositionIds, 0, x}})); },
         "Logical dependency 'rope_position_ids' is not valid for this ExprOp."},
        {"gemm with an attention kind",
         [&] { validate(node(payloadOf(ExprOp::GEMM), {{Kind::Lhs, 0, x}, {Kind::Rhs, 0, x}, {Kind::Aux, 0, x}, {Kind::AttentionSeqLenQ, 0, x}})); },
         "Logical dependency 'attention_seq_len_q' is not valid for this ExprOp."},
        {"FP8 kind on backward",
         [&] { validate(attention([&](ExprNode &, auto &e) { e.push_back({Kind::AttentionAmaxO, 0, x}); }, ExprOp::ATTN_BW_Q)); },
         "Logical dependency 'attention_amax_o' is not valid for this ExprOp."},
        {"drelu without epilogue aux",
         [&] {
             ExprNode matmul = payloadOf(ExprOp::MATMUL);
             // Lhs and rhs are both present, so the missing auxiliary edge is the only fault.
             matmul.matmul_backward_epilogue = MatmulBackwardEpilogue::DRelu;
             validate(node(matmul, {{Kind::Lhs, 0, x}, {Kind::Rhs, 0, x}}));
         },
         "Logical matmul backward epilogue auxiliary dependency does not match epilogue semantics."},
        {"epilogue aux without backward epilogue",
         [&] { validate(node(payloadOf(ExprOp::MATMUL), {{Kind::Lhs, 0, x}, {Kind::Rhs, 0, x}, {Kind::MatmulEpilogueAux, 0, x}})); },
         "Logical matmul backward epilogue auxiliary dependency does not match epilogue semantics."},
        {"padding mask with only q length",
         [&] {
             validate(attention([&](ExprNode &p, auto &e) {
                 p.attention_use_padding_mask = true;
                 // Adds one of the two length edges; half a pair must be refused even though the
                 // flag is set.
                 e.push_back({Kind::AttentionSeqLenQ, 0, x});
             }));
         },
         "Logical attention padding-mask dependency presence does not match its semantic enable flag."},
        {"dropout edges without probability",
         [&] {
             validate(attention([&](ExprNode &, auto &e) {
                 // Both dropout edges are there but the payload keeps its default probability, so
                 // the edges alone do not turn dropout on.
                 e.push_back({Kind::AttentionDropoutSeed, 0, x});
                 e.push_back({Kind::AttentionDropoutOffset, 0, x});
             }));
         },
         "Logical attention dropout dependency presence does not match its semantic enable flag."},
        {"bias edge without flag",
         [&] { validate(attention([&](ExprNode &, auto &e) { e.push_back({Kind::Alpha, 0, x}); })); },
         "Logical attention bias dependency does not match attention_use_bias."},
        {"fp8 flag without edges",
         [&] { validate(attention([&](ExprNode &p, auto &) { p.attention_use_fp8_forward_scaling = true; })); },
         "Logical attention FP8 dependency presence does not match attention_use_fp8_forward_scaling."},
        {"backward without upstream gradient",
         [&] {
             // Bypasses the attention helper, which would have added the very Alpha edge that this
             // case leaves out.
             validate(node(payloadOf(ExprOp::ATTN_BW_K), qkv(x)));
         },
         "Logical attention backward node is missing the upstream-gradient dependency."},
        {"backward bias without flag",
         [&] { validate(attention([&](ExprNode &, auto &e) { e.push_back({Kind::Beta, 0, x}); }, ExprOp::ATTN_BW_V)); },
         "Logical attention backward bias dependency does not match attention_use_bias."},
        {"a violation near the root is reported before a deeper one",
         [&] {
             // This inner NEG has a Beta edge it may not have, and the EXP above it has an Alpha
             // edge it may not have. Expecting 'alpha' in the message fixes the order: the root is
             // checked before the nodes below it.
             const LogicalNodePtr deep = node(payloadOf(ExprOp::NEG), {{Kind::Lhs, 0, x}, {Kind::Beta, 0, x}});
             validate(node(payloadOf(ExprOp::EXP), {{Kind::Lhs, 0, deep}, {Kind::Alpha, 0, x}}));
         },
         "Logical dependency 'alpha' is not valid for this ExprOp."},
    };
    for (const Case &c : cases) {
        // A case that does not throw keeps this text and fails the comparison below, so the
        // remaining cases still run. The exception type is left open in this table.
        std::string message = "<no exception>";
        try {
            c.run();
        } catch (const std::exception &error) {
            message = error.what();
        }
        EXPECT_EQ(message, c.message) << c.what;
    }
}

TEST(LogicalGraphValidation, KernelApplicationsMatchTheirAbi) {
    using Spec = ExpressionTest::Spec;
    // One tensor, one tensor runtime scalar and one host runtime scalar, with a single output, so
    // 0 is the only valid output index.
    const auto kernel = ExpressionTest::makeKernel(
        {{"t", DataType::FP32, Spec::TENSOR}, {"ts", DataType::FP32, Spec::TENSOR_RUNTIME_SCALAR},
         {"hs", DataType::FP32, Spec::HOST_RUNTIME_SCALAR}},
        1);
    const LogicalNodePtr t = input("t");
    const LogicalNodePtr ts = input("ts", NamedInput::Kind::TENSOR_RUNTIME_SCALAR);
    const LogicalNodePtr hs = input("hs", NamedInput::Kind::RUNTIME_SCALAR);
    // The defaults describe a valid output, which lets each case below change just one thing.
    auto outputOf = [&](std::vector<LogicalNodePtr> inputs, uint32_t index = 0,
                        std::optional<DataType> dtype = DataType::FP32) {
        return ExpressionTest::makeKernelOutput(LogicalCudaKernelApplication::create(kernel, std::move(inputs)), index,
                                                dtype);
    };
    EXPECT_NO_THROW(validate(outputOf({t, ts, hs})));

    struct Case {
        const char *what;
        std::function<LogicalNodePtr()> root;
        std::string message;
    };
    // The wiring cases keep three inputs, since any other count would already be refused when the
    // application is created. Each has one wrong position: {t, t, hs} puts a plain tensor where
    // the kernel declares ts, and {hs, ts, hs} puts a runtime scalar where it declares the tensor.
    const Case cases[] = {
        {"output index past the kernel", [&] { return outputOf({t, ts, hs}, 1); },
         "Logical CUDA output index is outside the kernel specification."},
        {"no output dtype", [&] { return outputOf({t, ts, hs}, 0, std::nullopt); },
         "Logical CUDA output dtype does not match the kernel output specification."},
        {"other output dtype", [&] { return outputOf({t, ts, hs}, 0, DataType::FP16); },
         "Logical CUDA output dtype does not match the kernel output specification."},
        {"tensor runtime scalar given a tensor", [&] { return outputOf({t, t, hs}); },
         "Logical CUDA tensor-runtime-scalar ABI input has the wrong logical node kind."},
        {"host scalar given a tensor runtime scalar", [&] { return outputOf({t, ts, ts}); },
         "Logical CUDA host-runtime-scalar ABI input has the wrong logical node kind."},
        {"tensor given a runtime scalar", [&] { return outputOf({hs, ts, hs}); },
         "Logical CUDA tensor ABI input is wired to a runtime scalar node."},
        {"input of another dtype", [&] { return outputOf({input("t", NamedInput::Kind::TENSOR, DataType::BF16), ts, hs}); },
         "Logical CUDA ABI input dtype does not match the kernel specification."},
    };
    for (const Case &c : cases) {
        // Built outside the checked call, so the expected runtime_error can only come from
        // validate. It also shows that creation accepts these mismatches and leaves them to
        // validation.
        const LogicalNodePtr root = c.root();
        EXPECT_EQ(messageOf<std::runtime_error>([&] { validate(root); }), c.message) << c.what;
    }
}

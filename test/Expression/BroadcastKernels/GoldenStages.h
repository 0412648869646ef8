// The stages and broadcast groups whose specialised-broadcast kernels are pinned in
// test/RealNvrtc/BroadcastKernelSources.h (the installed NVRTC compiles those texts).
#pragma once

#include "Expression/EquationCompiler/CompiledEquationTestSupport.h"

#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelGroup.h"

#include <string>
#include <vector>

namespace VexaTest {

struct GoldenBroadcastStage {
    std::string label;
    VexaImplementation::PhysicalExecutionStage stage;
    std::vector<VexaImplementation::SpecializedBroadcastGroup> groups;
};

inline uint32_t goldenNode(StageBuilder &builder, VexaImplementation::ExprOp op, uint32_t lhs, uint32_t rhs,
                           VexaImplementation::DataType dtype) {
    VexaImplementation::ExprNode n;
    n.op = op;
    n.lhs = lhs;
    n.rhs = rhs;
    n.output_dtype = dtype;
    n.compute_dtype = dtype;
    return builder.add(n);
}

/// y = a * c + s in fp16 pairs: a [4, 6] read as pairs, c [4, 1] lane by lane, s a runtime scalar.
inline GoldenBroadcastStage vector2GoldenBroadcast() {
    using namespace VexaImplementation;
    StageBuilder builder;
    const uint32_t a = builder.input("a", DataType::FP16), c = builder.input("c", DataType::FP16);
    const uint32_t s = builder.input("s", DataType::FP32, NamedInput::Kind::RUNTIME_SCALAR);
    builder.output("y", goldenNode(builder, ExprOp::ADD, goldenNode(builder, ExprOp::MUL, a, c, DataType::FP16), s,
                                   DataType::FP16));
    SpecializedBroadcastGroup group;
    group.numel = 24;
    group.outputDims = {4, 6};
    group.outputIndices = {0};
    group.usedInputs = {0, 1, 2};
    group.inputUsesBroadcastOffset = {true, true, true};
    group.inputDims = {{4, 6}, {4, 1}, {1}};
    group.inputStrides = {{6, 1}, {1, 1}, {}};
    group.inputLoadKinds = {SpecializedInputLoadKind::Vector2, SpecializedInputLoadKind::Scalar,
                            SpecializedInputLoadKind::Scalar};
    group.axes = {{4, 6, {6, 1, 0}}, {6, 1, {1, 0, 0}}};
    group.nodeDims.assign(builder.stage.expr.nodes.size(), {4, 6});
    return {"vector2_specialized_broadcast", builder.stage, {group}};
}

/// y = extent(v) * w * s1 + s2 in fp16 over the live rows of v [10, 8] (offsets of 2 rows, slot 1),
/// w a broadcast [8] row, s1 and s2 runtime scalars.
inline GoldenBroadcastStage raggedWideGoldenBroadcast() {
    using namespace VexaImplementation;
    const DataType h = DataType::FP16;
    StageBuilder builder;
    const uint32_t v = builder.input("v", h), offsets = builder.input("o", DataType::UINT32), w = builder.input("w", h);
    ExprNode extent;
    extent.op = ExprOp::RAGGED_VALUEWISE_EXTENT;
    extent.lhs = v;
    extent.rhs = offsets;
    extent.ragged_runtime_extent_source = RaggedRuntimeExtentSource::DEVICE_OFFSETS;
    extent.ragged_runtime_batch_size = 2;
    extent.ragged_runtime_max_active_values = 10;
    extent.ragged_runtime_elements_per_value = 8;
    extent.output_dtype = h;
    extent.compute_dtype = h;
    const uint32_t product = goldenNode(builder, ExprOp::MUL, builder.add(extent), w, h);
    const uint32_t s1 = builder.input("s1", DataType::FP32, NamedInput::Kind::RUNTIME_SCALAR);
    const uint32_t s2 = builder.input("s2", DataType::FP32, NamedInput::Kind::RUNTIME_SCALAR);
    builder.output("y", goldenNode(builder, ExprOp::ADD, goldenNode(builder, ExprOp::MUL, product, s1, h), s2, h));
    SpecializedBroadcastGroup group;
    group.numel = 80;
    group.outputDims = {10, 8};
    group.outputIndices = {0};
    group.usedInputs = {0, 2, 3, 4};
    group.inputUsesBroadcastOffset = {true, true, true, true};
    group.inputDims = {{10, 8}, {8}, {1}, {1}};
    group.inputStrides = {{8, 1}, {1}, {}, {}};
    group.inputLoadKinds = {SpecializedInputLoadKind::Vector2, SpecializedInputLoadKind::Vector2,
                            SpecializedInputLoadKind::Scalar, SpecializedInputLoadKind::Scalar};
    group.axes = {{10, 8, {8, 0, 0, 0}}, {8, 1, {1, 1, 0, 0}}};
    group.nodeDims.assign(builder.stage.expr.nodes.size(), {10, 8});
    return {"ragged_wide_specialized_broadcast", builder.stage, {group}};
}

/// y = x * 2 + w in fp16 over the logical [5, 37] (w a broadcast [37] row), stored as [37, 5].
inline GoldenBroadcastStage transposedGoldenBroadcast() {
    using namespace VexaImplementation;
    const DataType h = DataType::FP16;
    StageBuilder builder;
    const uint32_t x = builder.input("x", h), w = builder.input("w", h);
    const uint32_t doubled = goldenNode(builder, ExprOp::MUL, x, builder.scalar(2.0), h);
    builder.output("y", goldenNode(builder, ExprOp::ADD, doubled, w, h), 1);
    SpecializedBroadcastGroup group;
    group.numel = 185;
    group.outputDims = {5, 37};
    group.outputIndices = {0};
    group.usedInputs = {0, 1};
    group.inputUsesBroadcastOffset = {true, true};
    group.inputDims = {{5, 37}, {37}};
    group.inputStrides = {{37, 1}, {1}};
    group.inputLoadKinds = {SpecializedInputLoadKind::Scalar, SpecializedInputLoadKind::Scalar};
    group.axes = {{5, 37, {37, 0}}, {37, 1, {1, 1}}};
    group.nodeDims.assign(builder.stage.expr.nodes.size(), {5, 37});
    return {"transposed_specialized_broadcast", builder.stage, {group}};
}

// The group of a [5, 37] logical output with a full [5, 37] input and a broadcast [37] row.
inline VexaImplementation::SpecializedBroadcastGroup rowBroadcastGroup5x37(size_t nodeCount) {
    using namespace VexaImplementation;
    SpecializedBroadcastGroup group;
    group.numel = 185;
    group.outputDims = {5, 37};
    group.outputIndices = {0};
    group.usedInputs = {0, 1};
    group.inputUsesBroadcastOffset = {true, true};
    group.inputDims = {{5, 37}, {37}};
    group.inputStrides = {{37, 1}, {1}};
    group.inputLoadKinds = {SpecializedInputLoadKind::Scalar, SpecializedInputLoadKind::Scalar};
    group.axes = {{5, 37, {37, 0}}, {37, 1, {1, 1}}};
    group.nodeDims.assign(nodeCount, {5, 37});
    return group;
}

/// y = x * w + x in fp8 e4m3 computed in fp16 pairs (two per tile word) over the logical [5, 37]
/// (w a broadcast [37] row), stored as [37, 5].
inline GoldenBroadcastStage transposedFp8PairGoldenBroadcast() {
    using namespace VexaImplementation;
    const DataType e4m3 = DataType::FP8_E4M3;
    StageBuilder builder;
    const uint32_t x = builder.input("x", e4m3), w = builder.input("w", e4m3);
    const auto node = [&](ExprOp op, uint32_t lhs, uint32_t rhs) {
        const uint32_t id = goldenNode(builder, op, lhs, rhs, e4m3);
        builder.stage.expr.nodes[id].compute_dtype = DataType::FP16;
        return id;
    };
    builder.output("y", node(ExprOp::ADD, node(ExprOp::MUL, x, w), x), 1);
    return {"transposed_fp8_pair_specialized_broadcast", builder.stage,
            {rowBroadcastGroup5x37(builder.stage.expr.nodes.size())}};
}

/// y = x + w of fp16 tensors into an fp8 e4m3 output over the logical [5, 37] (w a broadcast [37]
/// row), stored as [37, 5]: read two scalars at a time, written four at a time.
inline GoldenBroadcastStage transposedLineGoldenBroadcast() {
    using namespace VexaImplementation;
    StageBuilder builder;
    const uint32_t x = builder.input("x", DataType::FP16), w = builder.input("w", DataType::FP16);
    const uint32_t sum = goldenNode(builder, ExprOp::ADD, x, w, DataType::FP8_E4M3);
    builder.stage.expr.nodes[sum].compute_dtype = DataType::FP32;
    builder.output("y", sum, 1);
    return {"transposed_line_specialized_broadcast", builder.stage,
            {rowBroadcastGroup5x37(builder.stage.expr.nodes.size())}};
}

/// y = transpose(x) + w in fp32 (or fp16, two scalars per tile word) over [4, 6]: x [6, 4], w a
/// broadcast [6] row.
inline GoldenBroadcastStage transposeConsumerGoldenBroadcast(bool fp16 = false) {
    using namespace VexaImplementation;
    StageBuilder builder;
    const DataType D = fp16 ? DataType::FP16 : DataType::FP32;
    const uint32_t x = builder.input("x", D), w = builder.input("w", D);
    const uint32_t t = goldenNode(builder, ExprOp::TRANSPOSE, x, kNoExprNode, D);
    builder.output("y", goldenNode(builder, ExprOp::ADD, t, w, D));
    SpecializedBroadcastGroup group;
    group.numel = 24;
    group.outputDims = {4, 6};
    group.outputIndices = {0};
    group.usedInputs = {0, 1};
    group.inputUsesBroadcastOffset = {true, true};
    group.inputDims = {{6, 4}, {6}};
    group.inputStrides = {{4, 1}, {1}};
    group.inputLoadKinds = {SpecializedInputLoadKind::Scalar, SpecializedInputLoadKind::Vector2};
    group.axes = {{4, 6, {0, 0}}, {6, 1, {0, 1}}};
    group.nodeDims = {{6, 4}, {6}, {4, 6}, {4, 6}};
    return {fp16 ? "transpose_consumer_packed_specialized_broadcast" : "transpose_consumer_specialized_broadcast",
            builder.stage, {group}};
}

/// y = transpose(x) * 0.5 - 1 in two-lane bf16 over [4, 6]: x [6, 4].
inline GoldenBroadcastStage transposeConsumerPairGoldenBroadcast() {
    using namespace VexaImplementation;
    const DataType D = DataType::BF16;
    StageBuilder builder;
    const uint32_t x = builder.input("x", D);
    const uint32_t t = goldenNode(builder, ExprOp::TRANSPOSE, x, kNoExprNode, D);
    const uint32_t scaled = goldenNode(builder, ExprOp::MUL, t, builder.scalar(0.5), D);
    builder.output("y", goldenNode(builder, ExprOp::SUB, scaled, builder.scalar(1.0), D));
    SpecializedBroadcastGroup group;
    group.numel = 24;
    group.outputDims = {4, 6};
    group.outputIndices = {0};
    group.usedInputs = {0};
    group.inputUsesBroadcastOffset = {true};
    group.inputDims = {{6, 4}};
    group.inputStrides = {{4, 1}};
    group.inputLoadKinds = {SpecializedInputLoadKind::Scalar};
    group.axes = {{4, 6, {0}}, {6, 1, {0}}};
    group.nodeDims.assign(builder.stage.expr.nodes.size(), {4, 6});
    group.nodeDims[x] = {6, 4};
    return {"transpose_consumer_pair_specialized_broadcast", builder.stage, {group}};
}

}  // namespace VexaTest

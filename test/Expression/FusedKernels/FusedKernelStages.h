// The fused stages the whole-kernel tests run; the golden-source test pins the kernels emitted for
// some of them, which the installed NVRTC compiles (test/RealNvrtc/FusedKernelSources.h).
#pragma once

#include "Expression/EquationCompiler/CompiledEquationTestSupport.h"

#include <cstdint>

namespace VexaTest {

using namespace VexaImplementation;

inline constexpr uint64_t kBatch = 2, kMaxActive = 10, kPerValue = 3, kCapacity = kMaxActive * kPerValue;

// y = v * v + 1 over the live values of v, whose row offsets (uint32, batch 2) are slot 1.
inline PhysicalExecutionStage raggedSquareStage(DataType dtype) {
    StageBuilder builder;
    const uint32_t v = builder.input("v", dtype);
    const uint32_t offsets = builder.input("o", DataType::UINT32);
    ExprNode extent;
    extent.op = ExprOp::RAGGED_VALUEWISE_EXTENT;
    extent.lhs = v;
    extent.rhs = offsets;
    extent.ragged_runtime_extent_source = RaggedRuntimeExtentSource::DEVICE_OFFSETS;
    extent.ragged_runtime_batch_size = kBatch;
    extent.ragged_runtime_max_active_values = kMaxActive;
    extent.ragged_runtime_elements_per_value = kPerValue;
    extent.output_dtype = dtype;
    extent.compute_dtype = dtype;
    const uint32_t e = builder.add(extent);
    const auto op = [&](ExprOp code, uint32_t lhs, uint32_t rhs) {
        ExprNode n;
        n.op = code;
        n.lhs = lhs;
        n.rhs = rhs;
        n.output_dtype = dtype;
        n.compute_dtype = dtype;
        return builder.add(n);
    };
    builder.output("y", op(ExprOp::ADD, op(ExprOp::MUL, e, e), builder.scalar(1.0)));
    return builder.stage;
}

/// y = x * 2 + w over [B, R, C], stored transposed.
inline PhysicalExecutionStage transposedStage(DataType input, DataType output, DataType compute) {
    StageBuilder builder;
    const uint32_t x = builder.input("x", input), w = builder.input("w", input);
    const auto op = [&](ExprOp code, uint32_t lhs, uint32_t rhs) {
        ExprNode n;
        n.op = code;
        n.lhs = lhs;
        n.rhs = rhs;
        n.output_dtype = output;
        n.compute_dtype = compute;
        return builder.add(n);
    };
    builder.output("y", op(ExprOp::ADD, op(ExprOp::MUL, x, builder.scalar(2.0)), w), 1);
    return builder.stage;
}

// y = x * c + s + g: x per element, c per channel, s a runtime scalar, g one value.
inline PhysicalExecutionStage paddedStage() {
    StageBuilder builder;
    const uint32_t x = builder.input("x"), c = builder.input("c");
    const uint32_t s = builder.input("s", DataType::FP32, NamedInput::Kind::RUNTIME_SCALAR);
    const uint32_t g = builder.input("g");
    builder.output("y", builder.op(ExprOp::ADD, builder.op(ExprOp::ADD, builder.op(ExprOp::MUL, x, c), s), g));
    return builder.stage;
}

/// y = x * a + w, x and w tensors of `dtype` in slots 0 and 2, a a runtime scalar in slot 1.
inline PhysicalExecutionStage multiplyAddStage(DataType dtype = DataType::FP32) {
    StageBuilder builder;
    const uint32_t x = builder.input("x", dtype);
    const uint32_t a = builder.input("a", DataType::FP32, NamedInput::Kind::RUNTIME_SCALAR);
    const uint32_t w = builder.input("w", dtype);
    const auto op = [&](ExprOp code, uint32_t lhs, uint32_t rhs) {
        ExprNode n;
        n.op = code;
        n.lhs = lhs;
        n.rhs = rhs;
        n.output_dtype = dtype;
        n.compute_dtype = dtype;
        return builder.add(n);
    };
    builder.output("y", op(ExprOp::ADD, op(ExprOp::MUL, x, a), w));
    return builder.stage;
}

/// y = x * w + x stored in fp8 e4m3, computed in fp16 pairs.
inline PhysicalExecutionStage fp8PairStage() {
    StageBuilder builder;
    const uint32_t x = builder.input("x", DataType::FP8_E4M3), w = builder.input("w", DataType::FP8_E4M3);
    const auto op = [&](ExprOp code, uint32_t lhs, uint32_t rhs) {
        ExprNode n;
        n.op = code;
        n.lhs = lhs;
        n.rhs = rhs;
        n.output_dtype = DataType::FP8_E4M3;
        n.compute_dtype = DataType::FP16;
        return builder.add(n);
    };
    builder.output("y", op(ExprOp::ADD, op(ExprOp::MUL, x, w), x));
    return builder.stage;
}

}  // namespace VexaTest

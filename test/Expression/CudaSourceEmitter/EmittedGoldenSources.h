// The emitter stages and kernels whose exact source text is pinned in test/RealNvrtc/RtcTestSources.h,
// where the installed NVRTC compiles the same text for sm_89.
#pragma once

#include "Expression/EquationCompiler/CompiledEquationTestSupport.h"

#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/VectorNodeDefinitions.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

namespace VexaTest {

/// x (fp16), n and m (int32): out0..2 = x * inf, x + -inf, x + NaN in fp32; out3 = n / m in int32;
/// out4 = (tanh(x) < 0.25) in fp16 compute; out5 = x stored as fp8 e4m3.
inline VexaImplementation::PhysicalExecutionStage scalarGoldenStage() {
    using namespace VexaImplementation;
    StageBuilder builder;
    const uint32_t x = builder.input("x", DataType::FP16);
    const uint32_t n = builder.input("n", DataType::INT32), m = builder.input("m", DataType::INT32);
    const auto node = [&](ExprOp op, uint32_t lhs, uint32_t rhs, DataType out, DataType compute) {
        ExprNode e;
        e.op = op;
        e.lhs = lhs;
        e.rhs = rhs;
        e.output_dtype = out;
        e.compute_dtype = compute;
        return builder.add(e);
    };
    const double inf = std::numeric_limits<double>::infinity();
    builder.output("a", node(ExprOp::MUL, x, builder.scalar(inf), DataType::FP32, DataType::FP32));
    builder.output("b", node(ExprOp::ADD, x, builder.scalar(-inf), DataType::FP32, DataType::FP32));
    builder.output("c", node(ExprOp::ADD, x, builder.scalar(std::nan("")), DataType::FP32, DataType::FP32));
    builder.output("d", node(ExprOp::DIV, n, m, DataType::INT32, DataType::INT32));
    const uint32_t tanh = node(ExprOp::TANH, x, kNoExprNode, DataType::FP16, DataType::FP16);
    builder.output("e", node(ExprOp::LT, tanh, builder.scalar(0.25), DataType::FP16, DataType::FP16));
    builder.output("f", node(ExprOp::CAST, x, kNoExprNode, DataType::FP8_E4M3, DataType::FP32));
    return builder.stage;
}

/// y = max(tanh(x) * s + ceil(w), 0.5), z = pow(x, w) and the max gradient mask of x and w, in
/// two-lane form for `compute` (fp16 or bf16) over inputs stored in the same type; s a runtime scalar.
inline VexaImplementation::PhysicalExecutionStage vector2GoldenStage(VexaImplementation::DataType compute) {
    using namespace VexaImplementation;
    StageBuilder builder;
    const uint32_t x = builder.input("x", compute);
    const uint32_t s = builder.input("s", DataType::FP32, NamedInput::Kind::RUNTIME_SCALAR);
    const uint32_t w = builder.input("w", compute);
    const auto node = [&](ExprOp op, uint32_t lhs, uint32_t rhs = kNoExprNode) {
        ExprNode e;
        e.op = op;
        e.lhs = lhs;
        e.rhs = rhs;
        e.output_dtype = compute;
        e.compute_dtype = compute;
        return builder.add(e);
    };
    const uint32_t scaled = node(ExprOp::MUL, node(ExprOp::TANH, x), s);
    builder.output("y", node(ExprOp::MAX, node(ExprOp::ADD, scaled, node(ExprOp::CEIL, w)), builder.scalar(0.5)));
    builder.output("z", node(ExprOp::POW, x, w));
    builder.output("g", node(ExprOp::MAX_GL, x, w));
    return builder.stage;
}

/// A kernel over pairs: every node of `stage` in two-lane form, output o stored to out<o>[idx].
inline std::string vector2Kernel(const VexaImplementation::PhysicalExecutionStage &stage,
                                 VexaImplementation::DataType compute, const std::string &kernelName) {
    using namespace VexaImplementation;
    const std::string pair = logicalTransposeVectorComputeType(compute);
    std::ostringstream out;
    out << (compute == DataType::FP16 ? "#include <cuda_fp16.h>\n" : "#include <cuda_bf16.h>\n");
    out << "extern \"C\" __global__ void " << kernelName << "(";
    for (const NamedInput &input : stage.expr.inputs)
        out << (input.kind == NamedInput::Kind::RUNTIME_SCALAR ? "float in" : "const " + pair + " *__restrict__ in")
            << input.slot << ", ";
    for (size_t o = 0; o < stage.outputs.size(); ++o)
        out << pair << " *__restrict__ out" << o << ", ";
    out << "unsigned int pairs) {\n"
        << "    const unsigned int idx = blockIdx.x * blockDim.x + threadIdx.x;\n"
        << "    if (idx >= pairs) return;\n";
    emitVector2NodeDefinitionsForSuffix(
        out, stage.expr, compute, pair, "", "    ", [](uint32_t slot) { return "in" + std::to_string(slot) + "[idx]"; },
        {}, false, {});
    for (size_t o = 0; o < stage.outputs.size(); ++o)
        out << "    out" << o << "[idx] = "
            << vector_storage_conversion(pair, CudaSourceEmitter::ref(stage.outputs[o].node), compute) << ";\n";
    out << "}\n";
    return out.str();
}

/// out = transpose(x + b) over the two innermost axes: x is [2, 3, 4], b [4] broadcast, the output
/// [2, 4, 3]; the value is read through the index-mapped walk.
struct TransposeGolden {
    VexaImplementation::PhysicalExecutionStage stage;
    VexaImplementation::SpecializedBroadcastGroup group;
};

inline TransposeGolden transposeGoldenStage() {
    using namespace VexaImplementation;
    TransposeGolden golden;
    StageBuilder builder;
    const uint32_t x = builder.input("x"), b = builder.input("b");
    const uint32_t sum = builder.op(ExprOp::ADD, x, b);
    const uint32_t transposed = builder.op(ExprOp::TRANSPOSE, sum);
    builder.output("y", transposed);
    golden.stage = builder.stage;
    SpecializedBroadcastGroup &group = golden.group;
    group.numel = 24;
    group.outputDims = {2, 4, 3};
    group.nodeDims = {{2, 3, 4}, {4}, {2, 3, 4}, {2, 4, 3}};
    group.outputIndices = {0};
    group.usedInputs = {0, 1};
    group.inputDims = {{2, 3, 4}, {4}};
    group.inputStrides = {{12, 4, 1}, {1}};
    return golden;
}

inline std::string transposeKernel(const TransposeGolden &golden) {
    std::ostringstream out;
    out << "extern \"C\" __global__ void transpose_kernel(const float *__restrict__ in0, const float *__restrict__ in1, "
           "float *__restrict__ out0, unsigned int numel) {\n"
        << "    const unsigned int idx = blockIdx.x * blockDim.x + threadIdx.x;\n"
        << "    if (idx >= numel) return;\n";
    uint64_t counter = 0;
    const std::string value = VexaImplementation::emitIndexMappedScalarValue(
        out, golden.stage.expr, golden.group, golden.stage.outputs[0].node, "idx", golden.group.outputDims, "", true,
        "    ", counter);
    out << "    out0[idx] = " << value << ";\n}\n";
    return out.str();
}

}  // namespace VexaTest

#include "Utilities/Expression/CudaSourceEmitter/TiledLogicalTransposeConsumers.h"

namespace VexaTest {

/// fp16 y = transpose(x) * 2 + b and z = exp(transpose(x) * 2): x is [2, 3, 4], b and both outputs
/// [2, 4, 3]; the transpose is the frontier a tiled consumer kernel stages.
struct ConsumerGolden {
    VexaImplementation::PhysicalExecutionStage stage;
    std::vector<VexaImplementation::SpecializedBroadcastGroup> groups;
    uint32_t frontier = 0;
};

inline ConsumerGolden consumerGoldenStage(VexaImplementation::DataType dtype = VexaImplementation::DataType::FP16) {
    using namespace VexaImplementation;
    ConsumerGolden golden;
    StageBuilder builder;
    const uint32_t x = builder.input("x", dtype), b = builder.input("b", dtype);
    const auto node = [&](ExprOp op, uint32_t lhs, uint32_t rhs = kNoExprNode) {
        ExprNode e;
        e.op = op;
        e.lhs = lhs;
        e.rhs = rhs;
        e.output_dtype = dtype;
        e.compute_dtype = dtype;
        return builder.add(e);
    };
    golden.frontier = node(ExprOp::TRANSPOSE, x);
    const uint32_t two = builder.scalar(2.0);
    const uint32_t scaled = node(ExprOp::MUL, golden.frontier, two);
    builder.output("y", node(ExprOp::ADD, scaled, b));
    builder.output("z", node(ExprOp::EXP, scaled));
    golden.stage = builder.stage;
    SpecializedBroadcastGroup group;
    group.numel = 24;
    group.outputDims = {2, 4, 3};
    group.nodeDims = {{2, 3, 4}, {2, 4, 3}, {2, 4, 3}, {}, {2, 4, 3}, {2, 4, 3}, {2, 4, 3}};
    group.outputIndices = {0, 1};
    group.usedInputs = {0, 1};
    golden.groups = {group};
    return golden;
}

/// The scalar consumer statements of y, the frontier staged from a plain transposed read.
inline std::string consumerKernel(const ConsumerGolden &golden) {
    using namespace VexaImplementation;
    std::ostringstream out;
    out << "#include <cuda_fp16.h>\n"
           "extern \"C\" __global__ void consumer_kernel(const half *__restrict__ in0, const half *__restrict__ in1, "
           "half *__restrict__ out0, unsigned int numel) {\n"
           "    const unsigned int idx = blockIdx.x * blockDim.x + threadIdx.x;\n"
           "    if (idx >= numel) return;\n"
           "    const half staged = in0[(idx / 12U) * 12U + (idx % 3U) * 4U + (idx / 3U) % 4U];\n";
    uint64_t counter = 0;
    const std::unordered_map<uint32_t, TiledLogicalTransposeFrontierValue> staged = {
        {golden.frontier, {"staged", DataType::FP16}}};
    const std::string value = emitTiledLogicalTransposeConsumerScalarValue(
        out, golden.stage.expr, golden.groups[0], golden.stage.outputs[0].node, "idx", golden.groups[0].outputDims, staged,
        "    ", true, counter);
    out << "    out0[idx] = " << value << ";\n}\n";
    return out.str();
}

}  // namespace VexaTest

// The flat kernel whose threads take two packets of fp32 elements computes every element as the
// kernel of one packet per thread does, bit for bit: on whole packets, on the halves and single
// elements of the last one, in aligned and misaligned views. The stage's products beside sums are
// ones the compilers contract into one rounding differently on the wide and the element paths, so
// an element that changed paths would show.
#include "FusedKernelTestSupport.h"

#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"
#include "Utilities/Expression/CudaSourceEmitter/WideScalarFlatKernel.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::StageBuilder;

// Adam's update as the optimizer fuses it: g' = g * s, m' = b1 * m + c1 * g',
// v' = b2 * v + (c2 * g') * g' and w' = w - a * m' / (sqrt(v') + e), with w, m, g, v tensors and
// a, b1, c1, s, b2, c2, e runtime scalars, in the optimizer's slot order.
PhysicalExecutionStage adamStage() {
    StageBuilder builder;
    const auto scalar = [&](const char *name) {
        return builder.input(name, DataType::FP32, NamedInput::Kind::RUNTIME_SCALAR);
    };
    const auto mul = [&](uint32_t lhs, uint32_t rhs) { return builder.op(ExprOp::MUL, lhs, rhs); };
    const auto add = [&](uint32_t lhs, uint32_t rhs) { return builder.op(ExprOp::ADD, lhs, rhs); };
    const uint32_t w = builder.input("w"), a = scalar("a"), b1 = scalar("b1"), m = builder.input("m");
    const uint32_t c1 = scalar("c1"), g = builder.input("g"), s = scalar("s"), b2 = scalar("b2");
    const uint32_t v = builder.input("v"), c2 = scalar("c2"), e = scalar("e");
    const uint32_t scaled = mul(g, s);
    const uint32_t nextM = add(mul(b1, m), mul(c1, scaled));
    const uint32_t step = mul(a, nextM);
    const uint32_t nextV = add(mul(b2, v), mul(mul(c2, scaled), scaled));
    const uint32_t nextW =
        builder.op(ExprOp::SUB, w, builder.op(ExprOp::DIV, step, add(builder.op(ExprOp::SQRT, nextV), e)));
    builder.output("w", nextW);
    builder.output("m", nextM);
    builder.output("v", nextV);
    return builder.stage;
}

/// `stage`'s kernel with one packet of four elements per thread, loaded beside `twoPackets`.
std::shared_ptr<CompiledEquation> onePacketKernel(const PhysicalExecutionStage &stage,
                                                   const CompiledEquation &twoPackets) {
    const EquationSignature signature =
        VexaTest::signatureOf(0, static_cast<uint32_t>(stage.expr.inputs.size()));
    const std::string source = emitWideScalarFlat(stage, "fused_kernel", true, 4, false);
    const std::vector<char> cubin =
        EquationCompiler::linkToCubin(EquationCompiler::compileToLtoIr(source, "fused_kernel", signature), signature);
    std::shared_ptr<CompiledEquation> compiled =
        EquationCompiler::loadCubin(twoPackets.key, cubin, "fused_kernel", twoPackets.inputKinds,
                                    twoPackets.inputDTypes, twoPackets.outputDTypes, twoPackets.deviceNum);
    compiled->flatElementsPerThread = 4;
    compiled->flatUInt32Numel = true;
    compiled->inputLeastElements = twoPackets.inputLeastElements;
    return compiled;
}

std::vector<uint8_t> bytesOf(const std::vector<float> &values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

TEST(TwoPacketsPerThread, EveryElementComesOutAsWithOnePacketPerThread) {
    const PhysicalExecutionStage stage = adamStage();
    ASSERT_EQ(CudaSourceEmitter::flatElementsPerThread(stage), 8u);
    const std::shared_ptr<CompiledEquation> twoPackets = VexaTest::compileStage(stage);
    ASSERT_EQ(twoPackets->flatElementsPerThread, 8u);
    const std::shared_ptr<CompiledEquation> onePacket = onePacketKernel(stage, *twoPackets);

    // Offsets of 4 keep every view 16-byte aligned; 2 misaligns the outputs, 1 the inputs too.
    struct Placement {
        uint64_t input, output;
    };
    for (const Placement placement : {Placement{0, 0}, Placement{4, 4}, Placement{0, 2}, Placement{1, 4}}) {
        // Counts ending in a whole packet, in a whole first half with or without elements after it,
        // and in single elements only.
        for (const uint64_t n : {1ull, 3ull, 4ull, 5ull, 7ull, 8ull, 12ull, 15ull, 255ull, 4100ull, 4103ull}) {
            std::vector<float> w(n), m(n), g(n), v(n);
            for (uint64_t i = 0; i < n; ++i) {
                w[i] = static_cast<float>((i * 31) % 101) / 50.0f - 1.0f;
                m[i] = (static_cast<float>((i * 613) % 1009) - 504.0f) / 256.0f;
                g[i] = (static_cast<float>((i * 7919) % 2003) - 1001.0f) / 477.0f;
                v[i] = static_cast<float>((i * 104729) % 3001) / 999.0f;
            }
            std::vector<std::vector<uint8_t>> results[2];
            for (int k = 0; k < 2; ++k) {
                const auto input = [&](const std::vector<float> &values) {
                    return VexaTest::GuardedTensor(DataType::FP32, 4, bytesOf(values), placement.input, 11);
                };
                VexaTest::GuardedTensor tw = input(w), tm = input(m), tg = input(g), tv = input(v);
                const std::vector<uint8_t> unset(n * sizeof(float), 0x5A);
                std::vector<VexaTest::GuardedTensor> next;
                for (int o = 0; o < 3; ++o)
                    next.emplace_back(DataType::FP32, 4, unset, placement.output, 11);
                VexaTest::runAndWait(k == 0 ? onePacket : twoPackets,
                                     {tw.view, 1.3e-3f, 0.9f, tm.view, 0.1f, tg.view, 1.0f / 32.0f, 0.999f, tv.view,
                                      1e-3f, 1e-8f},
                                     {next[0].view, next[1].view, next[2].view});
                for (const VexaTest::GuardedTensor &output : next)
                    results[k].push_back(output.read());
            }
            for (int o = 0; o < 3; ++o) {
                size_t wrong = 0;
                for (uint64_t i = 0; i < n; ++i)
                    wrong += std::memcmp(&results[0][o][4 * i], &results[1][o][4 * i], 4) != 0;
                EXPECT_EQ(wrong, 0u) << "wmv"[o] << "' over " << n << " elements, offsets " << placement.input << "/"
                                     << placement.output;
            }
        }
    }
}

}  // namespace

// Run-plan shape keys, the fused fast-path gate and the host runtime scalar check.
#include "CompiledEquationTestSupport.h"

#include "Utilities/Expression/EquationCompiler/FusedStageRuntimeKeys.h"

#include <gtest/gtest.h>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

TEST(FusedStageRuntimeKeys, EachMemberMixesItsOwnCounts) {
    // All three keys hold 1, 2, 3, 4 in the same order and differ only in where the lists are
    // divided. A hash that mixed just the numbers would give them one value, so the list sizes
    // have to be mixed in too.
    const RuntimeShapeKey inSecond{{1}, {{2, 3}, {4}}, {}};
    const RuntimeShapeKey split{{1}, {{2, 3}}, {{4}}};
    const RuntimeShapeKey merged{{1}, {{2, 3, 4}}, {}};
    EXPECT_FALSE(inSecond == split);
    const RuntimeShapeKeyHash hash;
    EXPECT_NE(hash(inSecond), hash(split));
    EXPECT_NE(hash(split), hash(merged));
    EXPECT_NE(hash(RuntimeShapeKey{{1, 2}, {}, {}}), hash(RuntimeShapeKey{{2, 1}, {}, {}}));
    // Equal keys built separately must hash alike, or a lookup in an unordered map would miss.
    EXPECT_EQ(hash(split), hash(RuntimeShapeKey{{1}, {{2, 3}}, {{4}}}));
}

// Without a minimum the gate lets one element per thread through. The minimum itself is inclusive,
// so 4 against 4 passes and 2 against 4 throws.
TEST(FusedStageRuntimeKeys, FastPathGate) {
    EXPECT_NO_THROW(enforceFusedFastPathGate("flat", std::nullopt, 1));
    EXPECT_NO_THROW(enforceFusedFastPathGate("flat", 4, 4));
    EXPECT_EQ(thrownText([] { enforceFusedFastPathGate("flat", 4, 2); }),
              "FUSED-GATE: ordinary eligible flat stage requires at least 4 elements/thread, but dispatch selected 2. "
              "Update the fast path or explicitly narrow the gate only with benchmark evidence.");
}

TEST(FusedStageRuntimeKeys, HostRuntimeScalarsAreBoundAsFp32) {
    EXPECT_NO_THROW(validateHostRuntimeScalarDataType(DataType::FP32));
    // The error is raised before binding, because an int64 scalar would otherwise be passed with
    // the wrong width and representation.
    EXPECT_EQ(thrownText([] { validateHostRuntimeScalarDataType(DataType::INT64); }),
              "CudaKernelExpression host runtime scalar dtype 'int64' is not supported. Host runtime scalars are "
              "currently bound as fp32 values.");
}

}  // namespace

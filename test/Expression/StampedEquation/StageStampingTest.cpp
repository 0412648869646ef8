// Stage-building pieces of stamping: one tail-clearing stage per packed value and producer, the
// caller's tensor for a stage output, and the runtime-scalar name of a matmul coefficient.
#include "Utilities/Expression/StampedEquation/StageStamping.h"

#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/StampedEquation/StampedSanitizePackedTail.h"
#include "Support/RecordingPaddedPointwise.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// Exercises three helpers that turn compiled stages into stamped ones, with one test for each
// helper. The first test carries one stage list, one record list and one producer map through a
// run of sanitizePackedTail calls, so its expectations depend on the calls before them. The other
// two are pure lookups: a caller's tensor by name or value number, and a scalar's name by local
// slot. Refusals are compared as text captured by thrownText. The tensors give only placement,
// type and shape; no test here fills or reads them.
Tensor gpuTensorStageStamping(DataType dtype, std::vector<uint64_t> dims) {
    return Tensor(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), TensorDescriptor(dtype, std::move(dims)));
}

TEST(StageStamping, OneSanitizingStagePerPackedValueAndProducer) {
    Stream stream(0);
    const Tensor values = gpuTensorStageStamping(DataType::FP32, {16, 4});
    const Tensor offsets = gpuTensorStageStamping(DataType::UINT32, {5});
    std::vector<StampedExecutionStage> stages(3);
    std::vector<SanitizedPackedTailRecord> records;
    // Value 7 (the values) comes from stage 2, value 8 (the offsets) from stage 0.
    std::unordered_map<uint32_t, uint32_t> producers{{7, 2}, {8, 0}};

    // The consumer already depends on stage 1. The call appends the index of the stage it adds,
    // which is 3 because three stages exist, so the list becomes {1, 3}.
    std::vector<uint32_t> firstConsumer{1};
    sanitizePackedTail(stages, records, producers, 7, 8, values, offsets, 4, 16, stream, firstConsumer);
    ASSERT_EQ(stages.size(), 4u);
    EXPECT_EQ(firstConsumer, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(stages[3].kind, StampedExecutionStageKind::SanitizePackedTail);
    // The new stage must wait for both of its inputs: the values from stage 2 and the offsets from
    // stage 0, listed in ascending order.
    EXPECT_EQ(stages[3].dependency_stage_indices, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(stages[3].sanitize_packed_tail->packedRowCapacity, 16u);

    // A second consumer of the same generation reuses the stage, once.
    std::vector<uint32_t> secondConsumer{3};
    // This consumer already lists stage 3, so reuse must not add the index a second time.
    sanitizePackedTail(stages, records, producers, 7, 8, values, offsets, 4, 16, stream, secondConsumer);
    EXPECT_EQ(stages.size(), 4u);
    EXPECT_EQ(secondConsumer, (std::vector<uint32_t>{3}));
    // Same value and same producer, but a row capacity of 8 against the recorded 16: the existing
    // stage cannot serve both, so the call throws.
    EXPECT_EQ(thrownText([&] {
                  std::vector<uint32_t> consumer;
                  sanitizePackedTail(stages, records, producers, 7, 8, values, offsets, 4, 8, stream, consumer);
              }),
              "One packed physical value cannot be sanitized against conflicting row-partition metadata.");
    // A new generation of the same memory gets a stage of its own.
    producers[7] = 3;
    // With stage 3 as the producer, the earlier record no longer matches. Capacity 8, refused a
    // moment ago, is now accepted, and the new stage 4 depends on stages 0 and 3.
    std::vector<uint32_t> laterConsumer;
    sanitizePackedTail(stages, records, producers, 7, 8, values, offsets, 4, 8, stream, laterConsumer);
    EXPECT_EQ(stages.size(), 5u);
    EXPECT_EQ(stages[4].dependency_stage_indices, (std::vector<uint32_t>{0, 3}));
    // A zero where the other calls pass 4 is refused, and the stage count stays at 5, so the
    // refused call leaves no stage behind.
    EXPECT_EQ(thrownText([&] {
                  std::vector<uint32_t> consumer;
                  sanitizePackedTail(stages, records, producers, 7, 8, values, offsets, 0, 8, stream, consumer);
              }),
              "SANITIZE_PACKED_TAIL requires compiled packed-row metadata.");
    EXPECT_EQ(stages.size(), 5u);
}

TEST(StageStamping, FindsTheCallersTensorForAStageOutput) {
    const Tensor named = gpuTensorStageStamping(DataType::FP32, {2, 6});
    const Tensor direct = gpuTensorStageStamping(DataType::FP32, {12});
    const Tensor aliasSource = gpuTensorStageStamping(DataType::FP32, {3, 4});
    const std::unordered_map<std::string, Tensor> preallocated{{"y", named}};
    const std::unordered_map<uint32_t, Tensor> directBindings{{5, direct}};
    const std::unordered_map<uint32_t, Tensor> aliasBindings{{5, aliasSource}, {6, aliasSource}};

    // Value 5 is also in both binding maps, so this shows that the name wins. The all-ones extent
    // is inferred from the element count: 2 x 6 = 12 elements over 3 rows gives 4.
    const std::optional<Tensor> byName =
        findPreallocatedStageOutput({"y", 0, 5, 0}, {3, 0xFFFFFFFFFFFFFFFFull}, preallocated, directBindings, aliasBindings);
    ASSERT_TRUE(byName.has_value());
    EXPECT_TRUE(*byName == named);
    EXPECT_EQ(byName->getDimensions(), (std::vector<uint64_t>{3, 4}));
    // The result is a reshaped handle to the same tensor; the caller's own handle keeps its shape.
    EXPECT_EQ(named.getDimensions(), (std::vector<uint64_t>{2, 6}));
    // Without a name, value 5 is found in both maps and the direct binding is preferred to the
    // alias.
    EXPECT_TRUE(*findPreallocatedStageOutput({"", 0, 5, 0}, {12}, preallocated, directBindings, aliasBindings) == direct);
    // The name z is not preallocated and value 6 has no direct binding, so the alias is the last
    // source left.
    EXPECT_TRUE(*findPreallocatedStageOutput({"z", 0, 6, 0}, {12}, preallocated, directBindings, aliasBindings) ==
                aliasSource);
    EXPECT_FALSE(findPreallocatedStageOutput({"z", 0, 9, 0}, {12}, preallocated, directBindings, aliasBindings));
    // Three zero extents cannot describe the 12 elements of the named tensor, so the lookup throws
    // instead of returning a tensor of the wrong size.
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] {
                                         findPreallocatedStageOutput({"y", 0, 5, 0}, {0, 0, 0}, preallocated,
                                                                     directBindings, aliasBindings);
                                     }),
                                     "Preallocated stage output alias"));
}

TEST(StageStamping, NamesTheRuntimeScalarOfAMatmulCoefficient) {
    // The list {0, 1, 9} maps local slots to values: slot 1 leads to value 1, the root alpha,
    // while slot 2 leads to value 9, which no root supplies.
    const CompiledExecutionStage stage(PhysicalExpression{}, nullptr, {0, 1, 9}, {}, {}, {});
    std::vector<NamedInput> roots(2);
    roots[0].name = "x";
    roots[0].slot = 0;
    roots[1].name = "alpha";
    roots[1].slot = 1;
    roots[1].kind = NamedInput::Kind::RUNTIME_SCALAR;
    EXPECT_EQ(matmulRuntimeScalarName(stage, 1, roots), std::optional<std::string>("alpha"));
    // Slot 0 does reach a root, but x is not of the runtime scalar kind, so it has no name to
    // give.
    EXPECT_EQ(matmulRuntimeScalarName(stage, 0, roots), std::nullopt);
    EXPECT_EQ(matmulRuntimeScalarName(stage, 2, roots), std::nullopt);  // an intermediate value
    // The all-ones slot means that there is no scalar and gives an empty result, whereas slot 3,
    // one past the end of the three-entry list, throws.
    EXPECT_EQ(matmulRuntimeScalarName(stage, 0xFFFFFFFFu, roots), std::nullopt);
    EXPECT_EQ(thrownText([&] { matmulRuntimeScalarName(stage, 3, roots); }),
              "Matmul stage runtime scalar local slot is out of range.");
}

}  // namespace

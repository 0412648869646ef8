/*
 * Checks the cost arithmetic used to compare ways of running one einsum pair: turning element
 * counts into byte counts, ranking two realizations, and keeping a list free of dominated ones.
 * Two small builders supply the data, plan() for a physical layout and realization() for a layout
 * with its counters, and the tests vary one property at a time so a failure points at one rule.
 * The later parts rest on the earlier: pruning relies on dominance, and dominance needs two
 * realizations with the same physical result. Refusal tables match both the exception kind and the
 * message text.
 */
#include "Expression/Builders/BuilderTestSupport.h"
#include "Utilities/Expression/Einsum/EinsumExactPlannerCosts.h"

#include <limits>

namespace EinsumTest {
namespace {

using namespace VexaImplementation;
using VexaBuilderTest::expectRefusals;
using VexaBuilderTest::Thrown;

// The non-zero counts all differ, so a byte field computed from the wrong counter gives a visibly
// wrong number. The rhs count is zero to show that no elements means a known size of 0 bytes, not
// an unknown size.
EinsumPairPhysicalCost pairCost() {
    EinsumPairPhysicalCost cost;
    cost.lhsMaterializationElements = 10;
    cost.rhsMaterializationElements = 0;
    cost.outputMaterializationElements = 7;
    cost.resultWriteCount = 12;
    cost.peakTemporaryElements = 30;
    return cost;
}

TEST(EinsumExactPlannerCosts, ByteCostsFollowTheStorageType) {
    struct Row {
        std::optional<DataType> dtype;
        std::optional<uint64_t> size;
    };
    const Row rows[] = {
        {DataType::FP16, 2},     {DataType::INT16, 2},    {DataType::UINT16, 2},  {DataType::BF16, 2},
        {DataType::FP32, 4},     {DataType::INT32, 4},    {DataType::UINT32, 4},  {DataType::FP64, 8},
        {DataType::INT64, 8},    {DataType::UINT64, 8},   {DataType::INT8, 1},    {DataType::UINT8, 1},
        {DataType::BOOLEAN, 1},  {DataType::FP8_E4M3, 1}, {DataType::FP8_E5M2, 1}, {DataType::TF32, std::nullopt},
        {std::nullopt, std::nullopt}, {static_cast<DataType>(9), std::nullopt},
    };
    // Each row starts from a fresh pairCost(), so byte fields filled for one type cannot leak into
    // the next row.
    for (const Row &row : rows) {
        // -1 labels the row with no dtype at all, which has no enum value to print.
        SCOPED_TRACE(row.dtype.has_value() ? static_cast<int>(*row.dtype) : -1);
        EinsumPairPhysicalCost cost = pairCost();
        cost.resultBytes = 99;  // Cleared when the type has no size.
        populatePhysicalByteCosts(cost, row.dtype);
        if (!row.size.has_value()) {
            // For the optional fields the test is on presence, not on value: a stored 0 would
            // still count as set and fail here. An unknown size must therefore clear the fields,
            // including the 99 put in above.
            EXPECT_FALSE(cost.lhsMaterializationBytes || cost.rhsMaterializationBytes ||
                         cost.outputMaterializationBytes || cost.resultBytes || cost.temporaryBytes);
            continue;
        }
        // With FP32 (4 bytes) the counts 10, 0, 7, 12 and 30 become 40, 0, 28, 48 and 120 bytes.
        EXPECT_EQ(cost.lhsMaterializationBytes, 10 * *row.size);
        EXPECT_EQ(cost.rhsMaterializationBytes, 0u);
        EXPECT_EQ(cost.outputMaterializationBytes, 7 * *row.size);
        EXPECT_EQ(cost.resultBytes, 12 * *row.size);
        EXPECT_EQ(cost.temporaryBytes, 30 * *row.size);
    }

    // Takes a pointer to member so one lambda can overload any of the five counters. The value is
    // 2^63 - 1; at 4 bytes per element that is 2^65 - 4, well past the 64-bit range, while the
    // other counters stay small enough to pass.
    const auto overflowing = [](uint64_t EinsumPairPhysicalCost::*field) {
        EinsumPairPhysicalCost cost = pairCost();
        cost.*field = std::numeric_limits<uint64_t>::max() / 2;
        populatePhysicalByteCosts(cost, DataType::FP32);
    };
    // Because one counter per row is too large, the message must name exactly that quantity.
    // Swapping two of the names inside the conversion would fail two rows.
    expectRefusals({
        {"lhs", [&] { overflowing(&EinsumPairPhysicalCost::lhsMaterializationElements); }, Thrown::Overflow,
         "Einsum lhs materialization byte count exceeds uint64_t range."},
        {"rhs", [&] { overflowing(&EinsumPairPhysicalCost::rhsMaterializationElements); }, Thrown::Overflow,
         "Einsum rhs materialization byte count exceeds uint64_t range."},
        {"output", [&] { overflowing(&EinsumPairPhysicalCost::outputMaterializationElements); }, Thrown::Overflow,
         "Einsum output materialization byte count exceeds uint64_t range."},
        {"result", [&] { overflowing(&EinsumPairPhysicalCost::resultWriteCount); }, Thrown::Overflow,
         "Einsum pair result byte count exceeds uint64_t range."},
        {"temporary", [&] { overflowing(&EinsumPairPhysicalCost::peakTemporaryElements); }, Thrown::Overflow,
         "Einsum pair temporary byte count exceeds uint64_t range."},
    });
    // A two-byte type halves the range that fits; the same count passes at one byte.
    EinsumPairPhysicalCost wide = pairCost();
    // This is 2^63. Doubled it is 2^64, one more than uint64_t can hold, so it is the smallest
    // count that fails for a two-byte type.
    wide.peakTemporaryElements = std::numeric_limits<uint64_t>::max() / 2 + 1;
    EXPECT_THROW(populatePhysicalByteCosts(wide, DataType::FP16), std::overflow_error);
    // A refused conversion leaves no wrapped number behind in the field that overflowed.
    EXPECT_FALSE(wide.temporaryBytes.has_value());
    // The same object is used again after the throw, so a failed conversion must not spoil a later
    // one with a smaller type.
    populatePhysicalByteCosts(wide, DataType::INT8);
    EXPECT_EQ(wide.temporaryBytes, std::numeric_limits<uint64_t>::max() / 2 + 1);
}

TEST(EinsumExactPlannerCosts, CheckedCostArithmetic) {
    // A zero factor must give zero even beside the largest value; an overflow check that divides
    // by the first factor has to handle zero first.
    EXPECT_EQ(checkedMultiplyPhysicalCost(0, std::numeric_limits<uint64_t>::max(), "x"), 0u);
    EXPECT_EQ(checkedMultiplyPhysicalCost(3, 5, "x"), 15u);
    EXPECT_EQ(checkedAddPhysicalCost(3, 5, "x"), 8u);
    // 2^32 times 2^32 is 2^64, which wraps to exactly 0, and the maximum plus 1 wraps to 0 as
    // well. Neither may be returned as a cheap cost. The last argument is the text placed in the
    // message after "Einsum".
    expectRefusals({
        {"multiply", [] { checkedMultiplyPhysicalCost(uint64_t{1} << 32, uint64_t{1} << 32, "thing"); }, Thrown::Overflow,
         "Einsum thing exceeds uint64_t range."},
        {"add", [] { checkedAddPhysicalCost(std::numeric_limits<uint64_t>::max(), 1, "thing"); }, Thrown::Overflow,
         "Einsum thing exceeds uint64_t range."},
    });
}

// Gives every axis extent 4, so for two labels the strides {4, 1} describe a row-major 4x4 block
// and {1, 4} its transposed storage. The label and stride lists must have the same length, since
// dims is sized from the labels.
EinsumLogicalOperandPlan plan(std::vector<int32_t> labels, std::vector<uint64_t> strides) {
    EinsumLogicalOperandPlan p;
    p.labels = std::move(labels);
    p.dims = std::vector<uint64_t>(p.labels.size(), 4);
    p.strides = std::move(strides);
    p.storageDType = DataType::FP32;
    p.sources = {0, 2};
    return p;
}

/// A realization whose counters are all `base` except `counter` (0 to 11), which is `value`.
ExactPlannerRealization realization(EinsumLogicalOperandPlan p, uint64_t base, int counter = -1, uint64_t value = 0) {
    // The cost starts value-initialized; the twelve counters in the table below are then
    // overwritten through their addresses.
    ExactPlannerRealization r{std::move(p), {}};
    // The position in this table is the counter number the tests pass in. Index 11 must stay the
    // execution estimate, because the dominance test loops over 0 to 10 and treats 11 separately;
    // a reordering here silently changes what those loops cover.
    uint64_t *counters[] = {&r.cost.matmulFmaCount,          &r.cost.fusedElementwiseCount,
                            &r.cost.reductionWork,           &r.cost.materializationElementCount,
                            &r.cost.resultWriteCount,        &r.cost.matmulGroupCount,
                            &r.cost.fusedKernelCount,        &r.cost.reductionOperationCount,
                            &r.cost.materializationOperationCount, &r.cost.peakTemporaryElements,
                            &r.cost.peakIntermediateElements, &r.cost.estimatedExecutionUnits};
    for (uint64_t *c : counters)
        *c = base;
    // The default of -1 skips this step and leaves the twelve counters equal.
    if (counter >= 0)
        *counters[counter] = value;
    return r;
}

TEST(EinsumExactPlannerCosts, SamePhysicalResult) {
    const EinsumLogicalOperandPlan a = plan({0, 1}, {4, 1});
    EXPECT_TRUE(samePlannerPhysicalResult(a, a));
    using Edit = void (*)(EinsumLogicalOperandPlan &);
    // Each edit changes a single field, so a comparison that forgets one field fails for exactly
    // that index. The dtype appears twice: once removed and once replaced by another type.
    const Edit edits[] = {
        [](EinsumLogicalOperandPlan &p) { p.labels = {1, 0}; },
        [](EinsumLogicalOperandPlan &p) { p.dims[1] = 5; },
        [](EinsumLogicalOperandPlan &p) { p.strides = {1, 4}; },
        [](EinsumLogicalOperandPlan &p) { p.sources = {0}; },
        [](EinsumLogicalOperandPlan &p) { p.storageDType.reset(); },
        [](EinsumLogicalOperandPlan &p) { p.storageDType = DataType::FP16; },
        [](EinsumLogicalOperandPlan &p) { p.dense = false; },
        [](EinsumLogicalOperandPlan &p) { p.diagonal = true; },
    };
    for (size_t i = 0; i < std::size(edits); ++i) {
        // Copying a again in each round keeps the edits from piling up; otherwise an earlier
        // difference would hide a field that is not compared.
        EinsumLogicalOperandPlan b = a;
        edits[i](b);
        EXPECT_FALSE(samePlannerPhysicalResult(a, b)) << "edit " << i;
    }
}

TEST(EinsumExactPlannerCosts, DominanceComparesElevenCountersOfOnePhysicalResult) {
    const EinsumLogicalOperandPlan p = plan({0, 1}, {4, 1});
    // Lowering any one of counters 1 to 11 makes a dominating candidate; counter 12 (the estimate) does not count.
    for (int counter = 0; counter < 11; ++counter) {
        SCOPED_TRACE(counter);
        // One counter at 4 against 5, with the rest tied, is enough to dominate. The reverse call
        // on the next line must fail, so the relation is not symmetric.
        EXPECT_TRUE(exactRealizationDominates(realization(p, 5, counter, 4), realization(p, 5)));
        EXPECT_FALSE(exactRealizationDominates(realization(p, 5), realization(p, 5, counter, 4)));
        // Better in one counter, worse in another: neither dominates.
        ExactPlannerRealization mixed = realization(p, 5, counter, 4);
        (counter == 0 ? mixed.cost.reductionWork : mixed.cost.matmulFmaCount) = 6;
        // Counter 0 is normally the one raised to 6. When counter 0 itself was lowered, the
        // reduction work is raised instead, as writing 6 to counter 0 would erase the advantage
        // and leave no trade-off to test.
        EXPECT_FALSE(exactRealizationDominates(mixed, realization(p, 5)));
        EXPECT_FALSE(exactRealizationDominates(realization(p, 5), mixed));
    }
    // An estimate of 0 against 5 is the sole difference here, and it does not bring dominance.
    EXPECT_FALSE(exactRealizationDominates(realization(p, 5, 11, 0), realization(p, 5)));
    // Equal costs do not dominate: at least one counter has to be strictly lower.
    EXPECT_FALSE(exactRealizationDominates(realization(p, 5), realization(p, 5)));
    // Another physical result is never dominated, however cheap the candidate.
    EXPECT_FALSE(exactRealizationDominates(realization(plan({0, 1}, {1, 4}), 0), realization(p, 5)));
}

// Replays one growing list through seven candidates. The steps depend on their order, since each
// expected list is the result of the steps before it.
TEST(EinsumExactPlannerCosts, AppendingPrunesDominatedRealizations) {
    const EinsumLogicalOperandPlan p = plan({0, 1}, {4, 1});
    const EinsumLogicalOperandPlan q = plan({0, 1}, {1, 4});
    struct Step {
        const char *label;
        ExactPlannerRealization candidate;
        /// The kept list afterwards, as (plan is p, matmulFmaCount, reductionWork) per entry.
        std::vector<std::tuple<bool, uint64_t, uint64_t>> kept;
    };
    // The other ten counters are fixed at 1, so dominance is decided by the two counters passed
    // in.
    const auto r = [](const EinsumLogicalOperandPlan &plan_, uint64_t fma, uint64_t reduction) {
        ExactPlannerRealization x = realization(plan_, 1);
        x.cost.matmulFmaCount = fma;
        x.cost.reductionWork = reduction;
        return x;
    };
    std::vector<Step> steps;
    steps.push_back({"first", r(p, 10, 10), {{true, 10, 10}}});
    // Dominance alone is false for equal costs, yet the second copy must not be stored, or
    // duplicates would pile up in the list.
    steps.push_back({"equal is dropped", r(p, 10, 10), {{true, 10, 10}}});
    steps.push_back({"worse is dropped", r(p, 11, 10), {{true, 10, 10}}});
    // Cheaper in one counter (5 against 10) and dearer in the other (20 against 10), so both
    // entries have to survive.
    steps.push_back({"trade-off kept", r(p, 5, 20), {{true, 10, 10}, {true, 5, 20}}});
    // Worse than the entries for p in both counters, but it has another layout, which makes their
    // costs irrelevant to it.
    steps.push_back({"other result kept", r(q, 100, 100), {{true, 10, 10}, {true, 5, 20}, {false, 100, 100}}});
    // Dominates both realizations of p, none of q; q stays where it was and the candidate goes last.
    steps.push_back({"prunes both", r(p, 5, 10), {{false, 100, 100}, {true, 5, 10}}});
    // Replaces the q entry, as 1 is below 100 and the reduction work ties. The p entry stays
    // although its fma count of 5 is higher than 1.
    steps.push_back({"better for q", r(q, 1, 100), {{true, 5, 10}, {false, 1, 100}}});

    std::vector<ExactPlannerRealization> kept;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.label);
        appendExactRealizationWithDominancePruning(kept, step.candidate);
        // Must be a fatal check: the loop below indexes step.kept by the length of the real list,
        // and would read past its end if that list were longer.
        ASSERT_EQ(kept.size(), step.kept.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(samePlannerPhysicalResult(kept[i].plan, p), std::get<0>(step.kept[i])) << i;
            EXPECT_EQ(kept[i].cost.matmulFmaCount, std::get<1>(step.kept[i])) << i;
            EXPECT_EQ(kept[i].cost.reductionWork, std::get<2>(step.kept[i])) << i;
        }
    }
}

TEST(EinsumExactPlannerCosts, SharedReductionLabels) {
    // Label 3: extent 4 in the problem.
    const std::vector<uint64_t> extents{0, 0, 0, 4, 1};
    struct Row {
        uint64_t lhs;
        uint64_t rhs;
        EinsumSharedReductionLabelKind kind;
    };
    // The kind names the side whose extent is 1 while the problem extent of label 3 is 4: {4, 1}
    // broadcasts the right, {1, 4} the left.
    const Row rows[] = {
        {4, 4, EinsumSharedReductionLabelKind::CONTRACTED},
        {4, 1, EinsumSharedReductionLabelKind::RHS_BROADCAST},
        {1, 4, EinsumSharedReductionLabelKind::LHS_BROADCAST},
    };
    for (const Row &row : rows)
        EXPECT_EQ(classifySharedReductionLabel(3, {{3, row.lhs}}, {{3, row.rhs}}, extents), row.kind)
            << row.lhs << " " << row.rhs;
    // A label of extent 1 on both sides is contracted.
    EXPECT_EQ(classifySharedReductionLabel(4, {{4, 1}}, {{4, 1}}, extents), EinsumSharedReductionLabelKind::CONTRACTED);

    const std::string missing = "Internal einsum planner error: shared reduction label is missing operand dimensions.";
    const std::string invalid = "Internal einsum planner error: invalid shared reduction broadcast dimensions.";
    // Labels index the extent list, which has five entries, so 5 and -1 fall outside it. Those two
    // rows supply dimensions on both sides, which leaves the range check as the thing that must
    // refuse them. The "rhs lacks" row has an entry for label 2, so a non-empty map is not enough.
    expectRefusals({
        {"lhs lacks", [&] { classifySharedReductionLabel(3, {}, {{3, 4}}, extents); }, Thrown::Logic, missing},
        {"rhs lacks", [&] { classifySharedReductionLabel(3, {{3, 4}}, {{2, 4}}, extents); }, Thrown::Logic, missing},
        {"past extents", [&] { classifySharedReductionLabel(5, {{5, 4}}, {{5, 4}}, extents); }, Thrown::Logic, missing},
        {"negative", [&] { classifySharedReductionLabel(-1, {{-1, 4}}, {{-1, 4}}, extents); }, Thrown::Logic, missing},
        {"both 1", [&] { classifySharedReductionLabel(3, {{3, 1}}, {{3, 1}}, extents); }, Thrown::Logic, invalid},
        {"other extent", [&] { classifySharedReductionLabel(3, {{3, 2}}, {{3, 4}}, extents); }, Thrown::Logic, invalid},
    });
}

}  // namespace
}  // namespace EinsumTest

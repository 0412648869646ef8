// Planning of one pairwise einsum contraction: label classification, the matrix multiply and pair
// product plans, and the costed physical realizations with dominance pruning.
#include "Utilities/Expression/Einsum/EinsumPlanner.h"

#include "Utilities/Expression/Autodiff/BatchedMatmulLayout.h"
#include "Utilities/Expression/Einsum/EinsumExactPlannerCosts.h"
#include "Utilities/Expression/Einsum/EinsumLabelUtilities.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace VexaImplementation {

// Maps a contraction kind to the text of its enumerator; a value that matches no case falls
// through the switch to "UNKNOWN" rather than throwing.
const char *einsumContractionKindName(EinsumContractionKind kind) {
    switch (kind) {
        case EinsumContractionKind::UNARY: return "UNARY";
        case EinsumContractionKind::ELEMENTWISE: return "ELEMENTWISE";
        case EinsumContractionKind::REDUCTION: return "REDUCTION";
        case EinsumContractionKind::GEMM: return "GEMM";
        case EinsumContractionKind::BATCHED_GEMM: return "BATCHED_GEMM";
        case EinsumContractionKind::GENERAL: return "GENERAL";
        case EinsumContractionKind::PAIR_PRODUCT: return "PAIR_PRODUCT";
    }
    return "UNKNOWN";
}

// Multiplies the pair-wide extents of a label group. An empty group gives 1, so a matrix with no
// row labels gets M = 1. With extents {2, 3, 4}, the labels {0, 2} give 8.
uint64_t checkedProduct(const std::vector<int32_t> &labels, const std::vector<uint64_t> &labelExtents,
                        const std::string &what) {
    uint64_t product = 1;
    for (const int32_t label : labels) {
        // An extent of 0 marks a label that no operand recorded, so it is rejected here like an
        // out-of-range id instead of silently turning the product into 0.
        if (label < 0 || static_cast<size_t>(label) >= labelExtents.size() ||
            labelExtents[static_cast<size_t>(label)] == 0)
            throw std::logic_error("Internal einsum planner error: missing dimension for " + what + ".");
        // On overflow the builtin leaves the wrapped value in product, but the throw keeps it from
        // being used.
        if (__builtin_mul_overflow(product, labelExtents[static_cast<size_t>(label)], &product))
            throw std::overflow_error("Einsum " + what + " dimension product exceeds uint64_t range.");
    }
    return product;
}

namespace {

using LabelSet = std::unordered_set<int32_t>;

LabelSet labelSet(const std::vector<int32_t> &labels) { return LabelSet(labels.begin(), labels.end()); }

// Checks the preconditions the rest of the planner relies on: parallel lists of equal length,
// non-negative and distinct labels, and no zero extent or stride. A scalar operand with empty
// lists passes. Zero strides are refused here; a stride of 0 first appears in the matrix views,
// for batch labels an operand lacks.
void validateLogicalOperand(const EinsumLogicalOperandPlan &plan, const std::string &name) {
    const std::string prefix = "Einsum pair planner " + name;
    if (plan.labels.size() != plan.dims.size() || plan.labels.size() != plan.strides.size())
        throw std::invalid_argument(prefix + " logical operand metadata has inconsistent rank.");
    LabelSet seen;
    for (size_t i = 0; i < plan.labels.size(); ++i) {
        if (plan.labels[i] < 0 || plan.dims[i] == 0 || plan.strides[i] == 0)
            throw std::invalid_argument(prefix + " logical operand contains invalid label/dimension/stride metadata.");
        if (!seen.insert(plan.labels[i]).second)
            throw std::invalid_argument(prefix + " logical operand repeats a label; diagonals must already be collapsed.");
    }
    // Requiring each source to be strictly greater than the one before proves both order and
    // uniqueness in a single pass.
    for (size_t i = 1; i < plan.sources.size(); ++i)
        if (plan.sources[i - 1] >= plan.sources[i])
            throw std::invalid_argument(prefix +
                                        " provenance must be sorted and contain unique source operand indices.");
}

// Going through an ordered set returns the sources ascending and without repeats, which is the
// form validateLogicalOperand demands, so a planned result can itself be an operand of a later
// pair.
std::vector<uint32_t> mergePairProvenance(const EinsumLogicalOperandPlan &lhs, const EinsumLogicalOperandPlan &rhs) {
    std::set<uint32_t> merged(lhs.sources.begin(), lhs.sources.end());
    merged.insert(rhs.sources.begin(), rhs.sources.end());
    return {merged.begin(), merged.end()};
}

// A dtype known on one side stands for both; two known but different dtypes throw, and two unknown
// ones leave the result unknown.
std::optional<DataType> commonStorageDType(const EinsumLogicalOperandPlan &lhs, const EinsumLogicalOperandPlan &rhs) {
    if (lhs.storageDType.has_value() && rhs.storageDType.has_value() && *lhs.storageDType != *rhs.storageDType)
        throw std::invalid_argument("Einsum pair planner requires identical operand storage dtypes.");
    return lhs.storageDType.has_value() ? lhs.storageDType : rhs.storageDType;
}

// Reads the merged extents of the pair, not those of one operand: a label held at 1 on the left
// and 5 on the right yields 5.
std::vector<uint64_t> logicalDimensionsForLabels(const std::vector<int32_t> &labels,
                                                 const std::vector<uint64_t> &labelExtents) {
    std::vector<uint64_t> dims;
    dims.reserve(labels.size());
    for (const int32_t label : labels) {
        if (label < 0 || static_cast<size_t>(label) >= labelExtents.size() ||
            labelExtents[static_cast<size_t>(label)] == 0)
            throw std::logic_error("Internal einsum pair planner error: missing logical result dimension.");
        dims.push_back(labelExtents[static_cast<size_t>(label)]);
    }
    return dims;
}

// Empty dims give 1, so a scalar counts as one element in each cost that uses this.
uint64_t elementCount(const std::vector<uint64_t> &dims) {
    uint64_t count = 1;
    for (const uint64_t d : dims)
        count = checkedMultiplyPhysicalCost(count, d, "logical operand element count");
    return count;
}

// Ordered copy of the operand's label-to-extent map, the form handed to
// classifySharedReductionLabel.
std::map<int32_t, uint64_t> orderedExtents(const EinsumLogicalOperandPlan &operand) {
    const std::unordered_map<int32_t, uint64_t> extents = logicalOperandDimensions(operand);
    return {extents.begin(), extents.end()};
}

// Keeps the operand's own axis order. The result has to match the labels
// normalizedPlannerMatrixOperand produces from the same two lists, because the permutation decided
// from one is later applied to the other.
std::vector<int32_t> labelsAfterOperandNormalization(const EinsumLogicalOperandPlan &operand,
                                                     const std::vector<int32_t> &reduced,
                                                     const std::vector<int32_t> &elided) {
    const LabelSet dropped = labelSet(concatenateLabels(reduced, elided, {}));
    std::vector<int32_t> kept;
    for (const int32_t label : operand.labels)
        if (dropped.count(label) == 0)
            kept.push_back(label);
    return kept;
}

// Describes one operand as a matrix whose axes run batch, rows, columns. The caller chooses the
// groups: the left operand has the contracted labels as columns, the right one has them as rows.
// The plan records which batch axes broadcast and whether the axes can be read in place, read
// transposed, or must be permuted.
EinsumMatrixOperandPlan buildMatrixOperandPlan(const std::vector<int32_t> &normalizedLabels,
                                               const EinsumLogicalOperandPlan &operand,
                                               const std::vector<int32_t> &batch, const std::vector<int32_t> &rows,
                                               const std::vector<int32_t> &columns,
                                               const std::vector<uint64_t> &labelExtents) {
    EinsumMatrixOperandPlan plan;
    plan.matrixLabels = concatenateLabels(batch, rows, columns);
    plan.permutation = permutationToLabels(normalizedLabels, plan.matrixLabels, true, &plan.missingAxes);
    // Missing axes are positions in matrixLabels, where the batch labels come first, so a position
    // at or beyond batch.size() is a row or column label. Only a batch label may be absent, as
    // happens with an ellipsis label that one operand carries alone.
    for (const uint32_t missing : plan.missingAxes)
        if (missing >= batch.size())
            throw std::logic_error("Internal einsum planner error: only matrix batch axes may be absent from an operand.");
    const std::unordered_map<int32_t, uint64_t> extents = logicalOperandDimensions(operand);
    const LabelSet present = labelSet(normalizedLabels);
    for (size_t j = 0; j < plan.matrixLabels.size(); ++j) {
        const int32_t label = plan.matrixLabels[j];
        // A label the operand lacks counts as extent 1. With a pair-wide batch extent of 4, an
        // operand without the label and one holding it at 1 are both marked as broadcasting; if
        // the pair-wide extent is 1 as well, neither is.
        const uint64_t own = present.count(label) != 0 ? extents.at(label) : 1;
        if (own != labelExtents.at(static_cast<size_t>(label))) {
            if (own != 1)
                throw std::logic_error("Internal einsum planner error: invalid matrix-operand broadcast dimension.");
            plan.broadcastAxes.push_back(static_cast<uint32_t>(j));
        }
    }
    // Compares the order only over labels the operand really has. For batch b, rows i and columns
    // k, the order b,i,k is read as is, b,k,i is read transposed, and k,b,i needs a permutation.
    // If rows or columns are empty both matrix orders are the same list, so the transposed test is
    // skipped.
    if (equalsAfterRemovingMissingLabels(normalizedLabels, concatenateLabels(batch, rows, columns), present)) {
        plan.transposed = false;
        plan.requiresPermutation = false;
    } else if (!rows.empty() && !columns.empty() &&
               equalsAfterRemovingMissingLabels(normalizedLabels, concatenateLabels(batch, columns, rows), present)) {
        plan.transposed = true;
        plan.requiresPermutation = false;
    } else {
        plan.transposed = false;
        plan.requiresPermutation = true;
    }
    return plan;
}

// Models the operand as it stands just before the multiply: first the reduced labels are summed
// away, then the elided singleton axes are dropped. Reduction comes first because it replaces the
// strides, and elision then filters whichever strides are current.
EinsumLogicalOperandPlan normalizedPlannerMatrixOperand(const EinsumLogicalOperandPlan &operand,
                                                        const std::vector<int32_t> &reduced,
                                                        const std::vector<int32_t> &elided) {
    EinsumLogicalOperandPlan normalized = operand;
    if (!reduced.empty()) {
        const LabelSet drop = labelSet(reduced);
        normalized.labels.clear();
        normalized.dims.clear();
        for (size_t i = 0; i < operand.labels.size(); ++i)
            if (drop.count(operand.labels[i]) == 0) {
                normalized.labels.push_back(operand.labels[i]);
                normalized.dims.push_back(operand.dims[i]);
            }
        // A reduction writes a fresh tensor, so the old strides and any diagonal no longer apply
        // and dense strides are computed for the remaining dims.
        normalized.strides = denseStridesForLogicalOperand(normalized.dims);
        normalized.dense = true;
        normalized.diagonal = false;
    }
    if (!elided.empty()) {
        const LabelSet drop = labelSet(elided);
        EinsumLogicalOperandPlan kept = normalized;
        kept.labels.clear();
        kept.dims.clear();
        kept.strides.clear();
        for (size_t i = 0; i < normalized.labels.size(); ++i) {
            // Dropping an axis without summing is valid only at extent 1; with any larger extent,
            // elements would be lost, hence the throw.
            if (drop.count(normalized.labels[i]) != 0) {
                if (normalized.dims[i] != 1)
                    throw std::logic_error("Internal einsum planner error: broadcast elision requires a singleton logical axis.");
                continue;
            }
            kept.labels.push_back(normalized.labels[i]);
            kept.dims.push_back(normalized.dims[i]);
            kept.strides.push_back(normalized.strides[i]);
        }
        // The flag is only raised here. Removing singleton axes from a dense layout keeps it
        // dense: dims {3, 1, 4} with strides {4, 4, 1} become {3, 4} with {4, 1}. A view whose
        // only irregular stride sat on a dropped singleton can become dense.
        if (kept.strides == denseStridesForLogicalOperand(kept.dims))
            kept.dense = true;
        normalized = std::move(kept);
    }
    return normalized;
}

// Size of the operand after normalization. Only the reduced labels shrink it, since an elided axis
// has extent 1.
uint64_t reducedPlannerOperandResultElements(const EinsumLogicalOperandPlan &operand,
                                             const std::vector<int32_t> &reduced, const std::vector<int32_t> &elided) {
    return elementCount(normalizedPlannerMatrixOperand(operand, reduced, elided).dims);
}

// The outcome of reading several axes as one. extent and stride are meaningful to callers only
// when ok is true; an empty group keeps the defaults and counts as a valid axis of extent 1.
struct FlattenedGroup {
    uint64_t extent = 1;
    uint64_t stride = 1;
    bool ok = true;
};

/// Whether a group of axes can be addressed as one strided axis, and as which.
FlattenedGroup flattenPlannerLogicalGroup(const EinsumLogicalOperandPlan &operand, const std::vector<int32_t> &group) {
    FlattenedGroup flat;
    bool haveInner = false;
    uint64_t previousExtent = 0;
    uint64_t previousStride = 0;
    // Goes from the innermost axis outwards, checking that each stride equals the extent times the
    // stride of the axis inside it. Dims {2, 3} with strides {12, 4} flatten to extent 6 and
    // stride 4, because 3 * 4 = 12; with strides {24, 4} there is a gap between rows and ok
    // becomes false.
    for (size_t g = group.size(); g-- > 0;) {
        const auto found = std::find(operand.labels.begin(), operand.labels.end(), group[g]);
        // A group label the operand does not carry has no stride to read, so the whole group is
        // reported as not flattenable.
        if (found == operand.labels.end())
            return {1, 1, false};
        const size_t axis = static_cast<size_t>(found - operand.labels.begin());
        const uint64_t extent = operand.dims[axis];
        const uint64_t stride = operand.strides[axis];
        flat.extent = checkedMultiplyPhysicalCost(flat.extent, extent, "matrix-group flatten extent");
        // An axis of extent 1 is never stepped along, so its stride is ignored and it does not
        // become the reference for the next axis out.
        if (extent == 1)
            continue;
        if (!haveInner) {
            haveInner = true;
            flat.stride = stride;
        } else if (stride != checkedMultiplyPhysicalCost(previousExtent, previousStride, "matrix-group flatten stride")) {
            flat.ok = false;
        }
        previousExtent = extent;
        previousStride = stride;
    }
    if (!haveInner)
        flat.stride = 1;
    return flat;
}

// Shape of a dense copy of the operand. Broadcast batch axes stay at 1, so a copy does not expand
// the operand: a batch extent of 4 that the operand lacks is stored as [1, rows, columns].
std::vector<uint64_t> plannerMatrixStoredShape(const EinsumMatrixMultiplyPlan &plan,
                                               const EinsumMatrixOperandPlan &operandPlan,
                                               const std::vector<uint64_t> &labelExtents, uint64_t rows,
                                               uint64_t columns) {
    std::vector<uint64_t> shape;
    const std::unordered_set<uint32_t> broadcast(operandPlan.broadcastAxes.begin(), operandPlan.broadcastAxes.end());
    for (size_t j = 0; j < plan.batchLabels.size(); ++j)
        shape.push_back(broadcast.count(static_cast<uint32_t>(j)) != 0
                            ? 1
                            : labelExtents.at(static_cast<size_t>(plan.batchLabels[j])));
    shape.push_back(rows);
    shape.push_back(columns);
    return shape;
}

// How the planner expects one operand to enter the multiply. transposed means the storage order is
// batch, columns, rows; materialized means the operand is first copied, which the cost model
// charges for.
struct PlannerOperandLayout {
    MatmulTensorLayout layout;
    bool transposed = false;
    bool materialized = false;
};

// A copy is written in batch, rows, columns order at offset 0, so it is not read transposed
// whatever the source order was.
PlannerOperandLayout materializedOperandLayout(const EinsumMatrixMultiplyPlan &plan,
                                               const EinsumMatrixOperandPlan &operandPlan,
                                               const std::vector<uint64_t> &labelExtents, uint64_t rows,
                                               uint64_t columns) {
    return {denseMatmulTensorLayout(plannerMatrixStoredShape(plan, operandPlan, labelExtents, rows, columns), 0),
            false, true};
}

// Tries to describe the normalized operand as a view that needs no copy, and falls back to the
// dense copy as soon as one condition fails. A view requires the axes in batch, row, column order
// (or with the last two groups exchanged), both groups evenly strided, and group extents equal to
// the expected matrix size.
PlannerOperandLayout plannerMatrixOperandLayout(const EinsumMatrixMultiplyPlan &plan,
                                                const EinsumMatrixOperandPlan &operandPlan,
                                                const EinsumLogicalOperandPlan &normalized,
                                                const std::vector<int32_t> &rowLabels,
                                                const std::vector<int32_t> &columnLabels,
                                                const std::vector<uint64_t> &labelExtents, uint64_t rows,
                                                uint64_t columns) {
    if (operandPlan.requiresPermutation)
        return materializedOperandLayout(plan, operandPlan, labelExtents, rows, columns);
    const LabelSet present = labelSet(normalized.labels);
    std::vector<int32_t> expected;
    // Rebuilds the order a view needs from the labels the operand still carries, leaving absent
    // batch labels out; they get their own axis further down.
    const auto appendCarried = [&](const std::vector<int32_t> &labels) {
        for (const int32_t label : labels)
            if (present.count(label) != 0)
                expected.push_back(label);
    };
    appendCarried(plan.batchLabels);
    appendCarried(operandPlan.transposed ? columnLabels : rowLabels);
    appendCarried(operandPlan.transposed ? rowLabels : columnLabels);
    if (expected != normalized.labels)
        return materializedOperandLayout(plan, operandPlan, labelExtents, rows, columns);
    const FlattenedGroup rowGroup = flattenPlannerLogicalGroup(normalized, rowLabels);
    const FlattenedGroup columnGroup = flattenPlannerLogicalGroup(normalized, columnLabels);
    // Comparing the flattened extents with rows and columns catches a group that nests evenly but
    // has a different size from the matrix axis it should fill.
    if (!rowGroup.ok || !columnGroup.ok || rowGroup.extent != rows || columnGroup.extent != columns)
        return materializedOperandLayout(plan, operandPlan, labelExtents, rows, columns);

    PlannerOperandLayout view;
    view.transposed = operandPlan.transposed;
    for (const int32_t label : plan.batchLabels) {
        const auto found = std::find(normalized.labels.begin(), normalized.labels.end(), label);
        // An absent batch label still needs an axis so that both operands have the same rank.
        // Extent 1 with stride 0 makes each batch index read the same matrix.
        if (found == normalized.labels.end()) {
            view.layout.dimensions.push_back(1);
            view.layout.strides.push_back(0);
        } else {
            const size_t axis = static_cast<size_t>(found - normalized.labels.begin());
            view.layout.dimensions.push_back(normalized.dims[axis]);
            view.layout.strides.push_back(normalized.strides[axis]);
        }
    }
    // The layout lists axes in storage order, so for a transposed operand the column group comes
    // before the row group; the transposed flag tells the batched planner to read them the other
    // way round.
    const FlattenedGroup &first = operandPlan.transposed ? columnGroup : rowGroup;
    const FlattenedGroup &second = operandPlan.transposed ? rowGroup : columnGroup;
    view.layout.dimensions.push_back(first.extent);
    view.layout.strides.push_back(first.stride);
    view.layout.dimensions.push_back(second.extent);
    view.layout.strides.push_back(second.stride);
    view.layout.elementOffset = 0;
    return view;
}

// Axis order the multiply writes by itself. The plain product gives batch, left rows, right
// columns; the swapped one gives batch, right columns, left rows.
std::vector<int32_t> plannerMatrixPhysicalOutputLabels(const EinsumMatrixMultiplyPlan &plan, bool swapped) {
    return swapped ? concatenateLabels(plan.batchLabels, plan.rhsColumnLabels, plan.lhsRowLabels) : plan.outputLabels;
}

// Presents a buffer written in physical order as a tensor in surviving order, without moving data.
// For physical labels i,j with extents 2 and 3 the strides are 3 and 1; seen as j,i this becomes
// dims {3, 2} with strides {1, 3}, which is not dense.
EinsumLogicalOperandPlan plannerResultViewForPhysicalLabels(const std::vector<int32_t> &surviving,
                                                            const std::vector<int32_t> &physical,
                                                            const std::vector<uint64_t> &labelExtents,
                                                            std::optional<DataType> storageDType,
                                                            const std::vector<uint32_t> &sources) {
    EinsumLogicalOperandPlan view;
    view.labels = surviving;
    view.dims = logicalDimensionsForLabels(surviving, labelExtents);
    view.storageDType = storageDType;
    view.sources = sources;
    view.diagonal = false;
    const std::vector<uint64_t> physicalStrides =
        denseStridesForLogicalOperand(logicalDimensionsForLabels(physical, labelExtents));
    for (const int32_t label : surviving) {
        const auto found = std::find(physical.begin(), physical.end(), label);
        if (found == physical.end())
            throw std::logic_error("Internal einsum planner error: physical result is missing a surviving label.");
        view.strides.push_back(physicalStrides[static_cast<size_t>(found - physical.begin())]);
    }
    // The comparison covers every axis, singletons included, so a stride that differs only on an
    // axis of extent 1 still makes the view count as not dense.
    view.dense = view.strides == denseStridesForLogicalOperand(view.dims);
    return view;
}

// Adds the elements copied for both operands and the output, with overflow checks, so that
// dominance compares total copy volume rather than where the copies happen.
uint64_t totalPlannerMaterializationElements(const EinsumPairPhysicalCost &cost) {
    const uint64_t partial = checkedAddPhysicalCost(cost.lhsMaterializationElements, cost.rhsMaterializationElements,
                                                    "materialization element count");
    return checkedAddPhysicalCost(partial, cost.outputMaterializationElements, "materialization element count");
}

// The costs that decide dominance. They are compared index by index, so their order carries no
// priority, but the length must match the arrays in plannerCandidateDominates. resultWriteCount is
// left out: each candidate builder sets it to the element count of the result, so it cannot
// separate candidates with equal results.
std::array<uint64_t, 9> dominanceMetrics(const EinsumPairPhysicalCost &c) {
    return {c.matmulFmaCount,
            c.fusedElementwiseCount,
            c.reductionWork,
            c.fusedKernelCount,
            c.reductionOperationCount,
            c.materializationOperationCount,
            totalPlannerMaterializationElements(c),
            c.peakTemporaryElements,
            c.matmulGroupCount};
}

// One candidate beats another only if both give the same physical result, none of its metrics is
// larger and at least one is smaller. If a needs 0 copied elements and b needs 6 with all else
// equal, a dominates; if a also does one more reduction, neither does. Candidates with different
// results are not ranked against each other.
bool plannerCandidateDominates(const EinsumPairPhysicalCandidate &a, const EinsumPairPhysicalCandidate &b) {
    if (!samePlannerPhysicalResult(a.result, b.result))
        return false;
    const std::array<uint64_t, 9> x = dominanceMetrics(a.cost);
    const std::array<uint64_t, 9> y = dominanceMetrics(b.cost);
    bool smaller = false;
    for (size_t i = 0; i < x.size(); ++i) {
        if (x[i] > y[i])
            return false;
        smaller = smaller || x[i] < y[i];
    }
    return smaller;
}

// Keeps the list free of dominated candidates. A newcomer that is dominated, or that ties on all
// metrics with an entry of the same result, is dropped, so on a tie the earlier one stays.
// Otherwise it is appended after removing the entries it dominates.
void appendPlannerCandidateWithDominancePruning(std::vector<EinsumPairPhysicalCandidate> &candidates,
                                                EinsumPairPhysicalCandidate candidate) {
    for (const EinsumPairPhysicalCandidate &entry : candidates) {
        if (!samePlannerPhysicalResult(entry.result, candidate.result))
            continue;
        if (plannerCandidateDominates(entry, candidate) ||
            dominanceMetrics(entry.cost) == dominanceMetrics(candidate.cost))
            return;
    }
    std::vector<EinsumPairPhysicalCandidate> survivors;
    survivors.reserve(candidates.size() + 1);
    // Each entry is tested before it is moved, and the newcomer is moved only after the loop,
    // because the comparison still reads it. Surviving entries keep their relative order.
    for (EinsumPairPhysicalCandidate &entry : candidates)
        if (!plannerCandidateDominates(candidate, entry))
            survivors.push_back(std::move(entry));
    survivors.push_back(std::move(candidate));
    candidates = std::move(survivors);
}

/// Adds the unreduced element count of an operand with pre-reduced labels to the reduction work.
void addPreReduction(EinsumPairPhysicalCost &cost, const EinsumLogicalOperandPlan &operand,
                     const std::vector<int32_t> &reduced) {
    // Without reduced labels no reduction is issued, so neither the work nor the operation count
    // changes.
    if (reduced.empty())
        return;
    // Each input element is visited once, however many labels are summed: reducing both axes of a
    // 4 by 5 operand adds 20 to the work and one operation.
    cost.reductionWork = checkedAddPhysicalCost(cost.reductionWork, elementCount(operand.dims), "reduction work");
    cost.reductionOperationCount = checkedAddPhysicalCost(cost.reductionOperationCount, 1, "reduction operation count");
}

// Inputs shared by the candidate builders. The plan and operands are held by reference, so the
// context must not outlive them; dtype and sources are computed once and stored by value.
struct PairContext {
    const EinsumPairContractionPlan &plan;
    const EinsumLogicalOperandPlan &lhs;
    const EinsumLogicalOperandPlan &rhs;
    std::optional<DataType> storageDType;
    std::vector<uint32_t> sources;
};

// Builds and costs one matrix realization from layouts already accepted by addOrientation. It
// dereferences plan.matrixMultiply, so that plan must be present. The operand layouts say which
// side is copied, and materializeOutput adds a final copy into surviving order.
EinsumPairPhysicalCandidate plannerMatrixCandidate(const PairContext &context, const PlannerOperandLayout &left,
                                                   const PlannerOperandLayout &right,
                                                   const BatchedMatmulLayoutPlan &layout, bool swapped,
                                                   bool materializeOutput) {
    const EinsumMatrixMultiplyPlan &mm = *context.plan.matrixMultiply;
    EinsumPairPhysicalCandidate candidate;
    candidate.kind = mm.batchLabels.empty() ? EinsumContractionKind::GEMM : EinsumContractionKind::BATCHED_GEMM;
    candidate.matrixMultiply = mm;
    candidate.swapped = swapped;
    candidate.materializeOutput = materializeOutput;
    candidate.materializeLhs = left.materialized;
    candidate.materializeRhs = right.materialized;
    // With an output copy the buffer ends up in surviving order and the result is dense. Without
    // it the buffer keeps the order of the product, and the result is a strided view wherever that
    // differs.
    candidate.physicalLabels =
        materializeOutput ? context.plan.survivingLabels : plannerMatrixPhysicalOutputLabels(mm, swapped);
    candidate.result = plannerResultViewForPhysicalLabels(context.plan.survivingLabels, candidate.physicalLabels,
                                                          context.plan.labelExtents, context.storageDType,
                                                          context.sources);
    EinsumPairPhysicalCost &cost = candidate.cost;
    const uint64_t r = elementCount(candidate.result.dims);
    cost.resultWriteCount = r;
    // One multiply-add per batch, row, column and contracted index: batch 8, M 2, N 3 and K 4 give
    // 192. The swapped product exchanges M and N, which leaves the count unchanged.
    cost.matmulFmaCount = checkedMultiplyPhysicalCost(
        checkedMultiplyPhysicalCost(checkedMultiplyPhysicalCost(mm.batchCount, mm.m, "matmul FMA count"), mm.n,
                                    "matmul FMA count"),
        mm.k, "matmul FMA count");
    addPreReduction(cost, context.lhs, mm.lhsReducedLabels);
    addPreReduction(cost, context.rhs, mm.rhsReducedLabels);
    // Sizes of the operands after reduction and elision. They serve both as the volume of an
    // operand copy and as the size of a reduced temporary.
    const uint64_t u = reducedPlannerOperandResultElements(context.lhs, mm.lhsReducedLabels, mm.lhsElidedLabels);
    const uint64_t v = reducedPlannerOperandResultElements(context.rhs, mm.rhsReducedLabels, mm.rhsElidedLabels);
    cost.lhsMaterializationElements = candidate.materializeLhs ? u : 0;
    cost.rhsMaterializationElements = candidate.materializeRhs ? v : 0;
    cost.outputMaterializationElements = materializeOutput ? r : 0;
    cost.materializationOperationCount = static_cast<uint64_t>(candidate.materializeLhs) +
                                         static_cast<uint64_t>(candidate.materializeRhs) +
                                         static_cast<uint64_t>(materializeOutput);
    // The peak is the largest single buffer, not the sum of those alive together. Operands count
    // only if a reduction or a copy gives them a buffer of their own: with a result of 6 elements
    // and a copied left operand of 20, the peak is 20; if that operand is read in place, it is 6.
    cost.peakTemporaryElements = r;
    if (candidate.materializeLhs || !mm.lhsReducedLabels.empty())
        cost.peakTemporaryElements = std::max(cost.peakTemporaryElements, u);
    if (candidate.materializeRhs || !mm.rhsReducedLabels.empty())
        cost.peakTemporaryElements = std::max(cost.peakTemporaryElements, v);
    cost.matmulGroupCount = layout.groupCount;
    // Comes last because the byte costs are filled in on a cost whose element counts must already
    // be set.
    populatePhysicalByteCosts(cost, context.storageDType);
    return candidate;
}

// Uses the identity (L * R)^T = R^T * L^T: the swapped form exchanges the operands and flips both
// transpose flags, so an operand already stored transposed is then read as it lies. The output
// passed in must have the shape of the chosen orientation.
BatchedMatmulLayoutPlan planOrientation(const PlannerOperandLayout &left, const PlannerOperandLayout &right,
                                        const MatmulTensorLayout &output, bool swapped) {
    if (!swapped)
        return planBatchedMatmulLayout(left.layout, right.layout, output, left.transposed, right.transposed);
    return planBatchedMatmulLayout(right.layout, left.layout, output, !right.transposed, !left.transposed);
}

// Tries one orientation of the multiply and adds up to two candidates, or none when the layouts
// cannot be used. It returns quietly instead of throwing, because the caller has the other
// orientation and finally the generic candidate to fall back on.
void addOrientation(const PairContext &context, std::vector<EinsumPairPhysicalCandidate> &candidates, bool swapped) {
    const EinsumMatrixMultiplyPlan &mm = *context.plan.matrixMultiply;
    constexpr uint64_t kLimit = uint64_t{1} << 31;
    // Batch count, M, N and K must each stay below 2^31. The test does not depend on the
    // orientation, so a step that exceeds it gets no matrix candidate at all.
    if (mm.batchCount >= kLimit || mm.m >= kLimit || mm.n >= kLimit || mm.k >= kLimit)
        return;
    // Broadcast positions index batch, rows, columns in that order. One at or beyond the batch
    // labels would stretch a matrix axis, which the multiply cannot do.
    for (const EinsumMatrixOperandPlan *operand : {&mm.lhs, &mm.rhs})
        for (const uint32_t axis : operand->broadcastAxes)
            if (axis >= mm.batchLabels.size())
                return;
    const std::vector<uint64_t> &extents = context.plan.labelExtents;
    const EinsumLogicalOperandPlan left =
        normalizedPlannerMatrixOperand(context.lhs, mm.lhsReducedLabels, mm.lhsElidedLabels);
    const EinsumLogicalOperandPlan right =
        normalizedPlannerMatrixOperand(context.rhs, mm.rhsReducedLabels, mm.rhsElidedLabels);
    // The left operand is M by K and the right one K by N in both orientations; swapping is left
    // to planOrientation.
    PlannerOperandLayout leftLayout =
        plannerMatrixOperandLayout(mm, mm.lhs, left, mm.lhsRowLabels, mm.contractedLabels, extents, mm.m, mm.k);
    PlannerOperandLayout rightLayout =
        plannerMatrixOperandLayout(mm, mm.rhs, right, mm.contractedLabels, mm.rhsColumnLabels, extents, mm.k, mm.n);
    // The output keeps the full pair-wide batch extents even where an operand broadcasts, and its
    // last two axes follow the orientation: M, N or, when swapped, N, M.
    std::vector<uint64_t> outputShape;
    for (const int32_t label : mm.batchLabels)
        outputShape.push_back(extents.at(static_cast<size_t>(label)));
    outputShape.push_back(swapped ? mm.n : mm.m);
    outputShape.push_back(swapped ? mm.m : mm.n);
    const MatmulTensorLayout output = denseMatmulTensorLayout(outputShape, 0);

    BatchedMatmulLayoutPlan layout = planOrientation(leftLayout, rightLayout, output, swapped);
    // In the swapped product the einsum's left operand is the GEMM's second one.
    const auto leftPlane = [&] { return swapped ? layout.rhsPlane.layoutKind : layout.lhsPlane.layoutKind; };
    // Both lambdas capture layout by reference, so after the replanning below they report the
    // planes of the new plan.
    const auto rightPlane = [&] { return swapped ? layout.lhsPlane.layoutKind : layout.rhsPlane.layoutKind; };
    bool replanned = false;
    // An operand view whose matrix plane comes out STRIDED is exchanged for a dense copy. This is
    // done once per operand, since one that is already a copy would gain nothing from another.
    if (leftPlane() == MatmulMatrixPlane::STRIDED && !leftLayout.materialized) {
        leftLayout = materializedOperandLayout(mm, mm.lhs, extents, mm.m, mm.k);
        replanned = true;
    }
    if (rightPlane() == MatmulMatrixPlane::STRIDED && !rightLayout.materialized) {
        rightLayout = materializedOperandLayout(mm, mm.rhs, extents, mm.k, mm.n);
        replanned = true;
    }
    // Both operands are judged on the first plan before it is replaced, so a single replanning
    // covers one or two new copies.
    if (replanned)
        layout = planOrientation(leftLayout, rightLayout, output, swapped);
    // If an operand is still strided after the retry, or the output is not written in row-major
    // order, this orientation contributes no candidate.
    if (leftPlane() == MatmulMatrixPlane::STRIDED || rightPlane() == MatmulMatrixPlane::STRIDED ||
        layout.outputPlane.layoutKind != MatmulMatrixPlane::ROW_MAJOR)
        return;
    appendPlannerCandidateWithDominancePruning(
        candidates, plannerMatrixCandidate(context, leftLayout, rightLayout, layout, swapped, false));
    // When the natural order differs from the surviving order, a second candidate pays for an
    // output copy to deliver a dense result. Both are kept if their physical results differ, since
    // dominance does not compare those. When the orders agree the copy would be pure extra cost.
    if (plannerMatrixPhysicalOutputLabels(mm, swapped) != context.plan.survivingLabels)
        appendPlannerCandidateWithDominancePruning(
            candidates, plannerMatrixCandidate(context, leftLayout, rightLayout, layout, swapped, true));
}

// Costs a product without contraction: each operand is first summed over the labels only it has to
// reduce, then one elementwise kernel multiplies them. For ij,k->i with extents 4, 5 and 6, the
// reductions visit 20 + 6 elements in two operations and the kernel computes 4.
EinsumPairPhysicalCandidate pairProductCandidate(const PairContext &context) {
    const EinsumPairProductPlan &product = *context.plan.pairProduct;
    EinsumPairPhysicalCandidate candidate;
    candidate.kind = context.plan.kind;
    candidate.pairProduct = product;
    candidate.physicalLabels = context.plan.survivingLabels;
    candidate.result = plannerResultViewForPhysicalLabels(context.plan.survivingLabels, context.plan.survivingLabels,
                                                          context.plan.labelExtents, context.storageDType,
                                                          context.sources);
    EinsumPairPhysicalCost &cost = candidate.cost;
    const uint64_t r = elementCount(candidate.result.dims);
    cost.fusedElementwiseCount = r;
    cost.fusedKernelCount = 1;
    cost.resultWriteCount = r;
    addPreReduction(cost, context.lhs, product.lhsReducedLabels);
    addPreReduction(cost, context.rhs, product.rhsReducedLabels);
    // As in the matrix case the peak is the largest single buffer. An operand without reductions
    // is read in place and adds nothing.
    cost.peakTemporaryElements = r;
    if (!product.lhsReducedLabels.empty())
        cost.peakTemporaryElements = std::max(
            cost.peakTemporaryElements,
            reducedPlannerOperandResultElements(context.lhs, product.lhsReducedLabels, product.lhsElidedLabels));
    if (!product.rhsReducedLabels.empty())
        cost.peakTemporaryElements = std::max(
            cost.peakTemporaryElements,
            reducedPlannerOperandResultElements(context.rhs, product.rhsReducedLabels, product.rhsElidedLabels));
    populatePhysicalByteCosts(cost, context.storageDType);
    return candidate;
}

// Fallback that can express any pair: multiply over the full index space of both operands, then
// sum the eliminated labels in one reduction. For ij,jk->ik with extents 2, 3 and 4, that is 24
// products and 24 elements to reduce.
EinsumPairPhysicalCandidate genericCandidate(const PairContext &context) {
    EinsumPairPhysicalCandidate candidate;
    candidate.kind = EinsumContractionKind::GENERAL;
    candidate.physicalLabels = context.plan.survivingLabels;
    candidate.result = plannerResultViewForPhysicalLabels(context.plan.survivingLabels, context.plan.survivingLabels,
                                                          context.plan.labelExtents, context.storageDType,
                                                          context.sources);
    // The set counts a label shared by both operands once; otherwise the iteration space would
    // include its extent twice.
    const std::set<int32_t> all = [&] {
        std::set<int32_t> labels(context.lhs.labels.begin(), context.lhs.labels.end());
        labels.insert(context.rhs.labels.begin(), context.rhs.labels.end());
        return labels;
    }();
    uint64_t iteration = 1;
    for (const int32_t label : all)
        iteration = checkedMultiplyPhysicalCost(iteration, context.plan.labelExtents.at(static_cast<size_t>(label)),
                                                "generic pair iteration element count");
    EinsumPairPhysicalCost &cost = candidate.cost;
    const uint64_t r = elementCount(candidate.result.dims);
    cost.fusedElementwiseCount = iteration;
    cost.fusedKernelCount = 1;
    cost.resultWriteCount = r;
    // With labels to eliminate, the whole unreduced product is counted as a temporary. Without
    // any, the iteration space equals the result, and no reduction is charged.
    if (!context.plan.eliminatedLabels.empty()) {
        cost.reductionWork = iteration;
        cost.reductionOperationCount = 1;
        cost.peakTemporaryElements = iteration;
    } else {
        cost.peakTemporaryElements = r;
    }
    populatePhysicalByteCosts(cost, context.storageDType);
    return candidate;
}

// Fills plan.candidates and picks the default one. It needs the labels, extents, kind and the
// matrix or product plan to be set already. Candidates are gathered in a local list and moved in
// at the end, while the builders read the plan through the context.
void populatePlannerPhysicalCandidates(EinsumPairContractionPlan &plan, const EinsumLogicalOperandPlan &lhs,
                                       const EinsumLogicalOperandPlan &rhs) {
    plan.candidates.clear();
    const PairContext context{plan, lhs, rhs, commonStorageDType(lhs, rhs), mergePairProvenance(lhs, rhs)};
    std::vector<EinsumPairPhysicalCandidate> candidates;
    if (plan.matrixMultiply.has_value()) {
        // The plain orientation goes first, so when both cost the same and give the same result
        // the tie rule keeps the plain one.
        addOrientation(context, candidates, false);
        addOrientation(context, candidates, true);
    } else if (plan.pairProduct.has_value()) {
        appendPlannerCandidateWithDominancePruning(candidates, pairProductCandidate(context));
    }
    // The generic form is added only if nothing else was possible. This also guarantees a
    // non-empty list, so index 0 is a valid default selection.
    if (candidates.empty())
        candidates.push_back(genericCandidate(context));
    plan.candidates = std::move(candidates);

    plan.selectedCandidate = 0;
    if (!plan.matrixMultiply.has_value())
        return;
    const EinsumMatrixMultiplyPlan &mm = *plan.matrixMultiply;
    // Swapping is preferred only when it spares an output permutation. For ik,kj->ji the plain
    // product yields i,j and the swapped one j,i, which is already the wanted order.
    const bool preferSwapped =
        mm.outputNeedsPermutation && plannerMatrixPhysicalOutputLabels(mm, true) == plan.survivingLabels;
    const bool inOrder = plannerMatrixPhysicalOutputLabels(mm, preferSwapped) == plan.survivingLabels;
    // Looks for the preferred orientation with an output copy exactly when its natural order is
    // not the surviving one. That candidate may be absent, because its orientation was refused or
    // because it was pruned.
    for (size_t i = 0; i < plan.candidates.size(); ++i) {
        const EinsumPairPhysicalCandidate &c = plan.candidates[i];
        if (c.kind != EinsumContractionKind::GENERAL && c.swapped == preferSwapped && c.materializeOutput == !inOrder &&
            c.result.dense) {
            plan.selectedCandidate = static_cast<uint32_t>(i);
            return;
        }
    }
    // Next choice is the first candidate with a dense result. If there is none either, index 0
    // stays selected, and its result is a strided view.
    for (size_t i = 0; i < plan.candidates.size(); ++i)
        if (plan.candidates[i].result.dense) {
            plan.selectedCandidate = static_cast<uint32_t>(i);
            return;
        }
}

// Sorts every label into a role of a batched matrix multiply and derives the sizes and operand
// plans from that. It returns empty when no label is contracted or some label has no role, which
// lets planPair try a pair product. For bik,bkj->bij, b is batch, i a row, j a column and k
// contracted.
std::optional<EinsumMatrixMultiplyPlan> planMatrixMultiply(const EinsumPairContractionPlan &pair,
                                                           const EinsumLogicalOperandPlan &lhs,
                                                           const EinsumLogicalOperandPlan &rhs) {
    const LabelSet inLhs = labelSet(lhs.labels);
    const LabelSet inRhs = labelSet(rhs.labels);
    const LabelSet surviving = labelSet(pair.survivingLabels);
    const std::map<int32_t, uint64_t> lhsExtents = orderedExtents(lhs);
    const std::map<int32_t, uint64_t> rhsExtents = orderedExtents(rhs);
    EinsumMatrixMultiplyPlan mm;
    for (const int32_t label : pair.survivingLabels) {
        const bool l = inLhs.count(label) != 0;
        const bool r = inRhs.count(label) != 0;
        // Ellipsis labels count as batch even if only one operand has them; the other operand then
        // broadcasts along that axis. The groups keep the order of the surviving labels.
        if (EinsumParser::isEllipsisLabel(label) || (l && r))
            mm.batchLabels.push_back(label);
        else if (l)
            mm.lhsRowLabels.push_back(label);
        else if (r)
            mm.rhsColumnLabels.push_back(label);
        else
            throw std::logic_error("Internal einsum planner error: output label is absent from both operands.");
    }
    // The contracted group takes its order from the left operand. For ikl,lkj the group is k,l, so
    // the left operand fits as it is, while the right one has l,k and needs a permutation.
    for (const int32_t label : lhs.labels) {
        if (surviving.count(label) != 0)
            continue;
        if (inRhs.count(label) == 0) {
            mm.lhsReducedLabels.push_back(label);
            continue;
        }
        switch (classifySharedReductionLabel(label, lhsExtents, rhsExtents, pair.labelExtents)) {
            // The right operand holds this label at extent 1, so its value is constant along it
            // and the sum moves onto the left operand alone: the sum over k of a[k] * b equals
            // (sum of a[k]) * b. The next case mirrors it, with the left operand dropping its
            // singleton axis.
            case EinsumSharedReductionLabelKind::RHS_BROADCAST: mm.lhsReducedLabels.push_back(label); break;
            case EinsumSharedReductionLabelKind::LHS_BROADCAST: mm.lhsElidedLabels.push_back(label); break;
            case EinsumSharedReductionLabelKind::CONTRACTED: mm.contractedLabels.push_back(label); break;
        }
    }
    // Mirror of the loop above for the right operand. A contracted label was already recorded
    // there, and adding it again would square its extent in K.
    for (const int32_t label : rhs.labels) {
        if (surviving.count(label) != 0)
            continue;
        if (inLhs.count(label) == 0) {
            mm.rhsReducedLabels.push_back(label);
            continue;
        }
        switch (classifySharedReductionLabel(label, lhsExtents, rhsExtents, pair.labelExtents)) {
            case EinsumSharedReductionLabelKind::RHS_BROADCAST: mm.rhsElidedLabels.push_back(label); break;
            case EinsumSharedReductionLabelKind::LHS_BROADCAST: mm.rhsReducedLabels.push_back(label); break;
            case EinsumSharedReductionLabelKind::CONTRACTED: break;
        }
    }
    // Each eliminated label must be summed exactly once: by the left reduction, the right
    // reduction or the multiply. Elided labels are not counted, because the opposite operand
    // already reduces them.
    if (mm.lhsReducedLabels.size() + mm.contractedLabels.size() + mm.rhsReducedLabels.size() !=
        pair.eliminatedLabels.size())
        throw std::logic_error("Internal einsum planner error: matrix lowering does not cover every reduction label.");
    // With nothing contracted there is no K axis, and the step is left to the pair product.
    if (mm.contractedLabels.empty())
        return std::nullopt;
    const LabelSet leftCovered = labelSet(concatenateLabels(
        concatenateLabels(mm.batchLabels, mm.lhsRowLabels, mm.lhsReducedLabels), mm.lhsElidedLabels, mm.contractedLabels));
    const LabelSet rightCovered = labelSet(concatenateLabels(
        concatenateLabels(mm.batchLabels, mm.rhsColumnLabels, mm.rhsReducedLabels), mm.rhsElidedLabels,
        mm.contractedLabels));
    // A label outside every group would be lost by the multiply, so such an operand makes the
    // matrix form unavailable.
    for (const int32_t label : lhs.labels)
        if (leftCovered.count(label) == 0)
            return std::nullopt;
    for (const int32_t label : rhs.labels)
        if (rightCovered.count(label) == 0)
            return std::nullopt;

    mm.outputLabels = concatenateLabels(mm.batchLabels, mm.lhsRowLabels, mm.rhsColumnLabels);
    // No label may be missing here, unlike for the operands, since the product has to supply every
    // surviving label. Any position that does not map to itself means the natural output order is
    // wrong: b,i,j against a wanted b,j,i gives {0, 2, 1}.
    mm.outputPermutation = permutationToLabels(mm.outputLabels, pair.survivingLabels, false);
    for (size_t j = 0; j < mm.outputPermutation.size(); ++j)
        mm.outputNeedsPermutation = mm.outputNeedsPermutation || mm.outputPermutation[j] != j;
    // Empty groups multiply to 1, so the dot product k,k-> becomes a 1 by K times K by 1 multiply
    // with batch count 1.
    mm.batchCount = checkedProduct(mm.batchLabels, pair.labelExtents, "matrix-multiply batch");
    mm.m = checkedProduct(mm.lhsRowLabels, pair.labelExtents, "matrix-multiply M");
    mm.n = checkedProduct(mm.rhsColumnLabels, pair.labelExtents, "matrix-multiply N");
    mm.k = checkedProduct(mm.contractedLabels, pair.labelExtents, "matrix-multiply K");
    // The labels are those left after normalization, but the extents come from the original
    // operand; that is sound because normalization removes axes without resizing the ones it
    // keeps.
    mm.lhs = buildMatrixOperandPlan(labelsAfterOperandNormalization(lhs, mm.lhsReducedLabels, mm.lhsElidedLabels), lhs,
                                    mm.batchLabels, mm.lhsRowLabels, mm.contractedLabels, pair.labelExtents);
    mm.rhs = buildMatrixOperandPlan(labelsAfterOperandNormalization(rhs, mm.rhsReducedLabels, mm.rhsElidedLabels), rhs,
                                    mm.batchLabels, mm.contractedLabels, mm.rhsColumnLabels, pair.labelExtents);
    // True only if the operands can be multiplied as they stand, with no reduction, copy,
    // broadcast or output permutation. Elided labels need no test of their own, because each one
    // is a reduced label on the other side.
    mm.direct = mm.lhsReducedLabels.empty() && mm.rhsReducedLabels.empty() && lhs.dense && rhs.dense &&
                !mm.lhs.requiresPermutation && !mm.rhs.requiresPermutation && !mm.outputNeedsPermutation &&
                mm.lhs.broadcastAxes.empty() && mm.rhs.broadcastAxes.empty();
    return mm;
}

// Tries to express the pair as two independent reductions followed by an elementwise product. With
// nothing to eliminate it succeeds with empty lists, which is the plain elementwise case.
std::optional<EinsumPairProductPlan> planPairProduct(const EinsumPairContractionPlan &pair,
                                                     const EinsumLogicalOperandPlan &lhs,
                                                     const EinsumLogicalOperandPlan &rhs) {
    const LabelSet inLhs = labelSet(lhs.labels);
    const LabelSet inRhs = labelSet(rhs.labels);
    const LabelSet surviving = labelSet(pair.survivingLabels);
    const std::map<int32_t, uint64_t> lhsExtents = orderedExtents(lhs);
    const std::map<int32_t, uint64_t> rhsExtents = orderedExtents(rhs);
    // Each operand pre-reduces the non-surviving labels the other lacks or holds at extent 1, and
    // drops the axis of those it holds at extent 1 itself; a label both hold in full is contracted,
    // which is no product.
    const auto sortLabels = [&](const EinsumLogicalOperandPlan &side, const LabelSet &inOther,
                                EinsumSharedReductionLabelKind sideBroadcast, std::vector<int32_t> &reduced,
                                std::vector<int32_t> &elided) {
        for (const int32_t label : side.labels) {
            if (surviving.count(label) != 0)
                continue;
            if (inOther.count(label) == 0) {
                reduced.push_back(label);
                continue;
            }
            const EinsumSharedReductionLabelKind kind =
                classifySharedReductionLabel(label, lhsExtents, rhsExtents, pair.labelExtents);
            // The first contracted label ends the sorting, and the partly filled product plan is
            // discarded by the caller.
            if (kind == EinsumSharedReductionLabelKind::CONTRACTED)
                return false;
            (kind == sideBroadcast ? elided : reduced).push_back(label);
        }
        return true;
    };
    EinsumPairProductPlan product;
    // Each side passes the kind that means it is the one holding extent 1, so the same lambda
    // elides on that side and reduces on the other.
    if (!sortLabels(lhs, inRhs, EinsumSharedReductionLabelKind::LHS_BROADCAST, product.lhsReducedLabels,
                    product.lhsElidedLabels) ||
        !sortLabels(rhs, inLhs, EinsumSharedReductionLabelKind::RHS_BROADCAST, product.rhsReducedLabels,
                    product.rhsElidedLabels))
        return std::nullopt;
    // A shared label is reduced on one side and elided on the other, so the reduced lists together
    // must cover each eliminated label once.
    if (product.lhsReducedLabels.size() + product.rhsReducedLabels.size() != pair.eliminatedLabels.size())
        return std::nullopt;
    return product;
}

}  // namespace

// Plans one contraction: validate the operands, merge their extents, determine what is summed,
// choose a matrix or product form, then cost the physical candidates. Invalid operands or
// surviving labels throw std::invalid_argument. Later steps read fields set by earlier ones, so
// the order matters.
EinsumPairContractionPlan EinsumPlanner::planPair(const EinsumLogicalOperandPlan &lhs,
                                                  const EinsumLogicalOperandPlan &rhs,
                                                  const std::vector<int32_t> &survivingLabels) {
    validateLogicalOperand(lhs, "lhs");
    validateLogicalOperand(rhs, "rhs");
    // An input appearing in both operands would be multiplied in twice, so overlapping sources are
    // refused.
    const std::unordered_set<uint32_t> lhsSources(lhs.sources.begin(), lhs.sources.end());
    for (const uint32_t source : rhs.sources)
        if (lhsSources.count(source) != 0)
            throw std::invalid_argument("Einsum pair planner operands must have disjoint source provenance.");

    EinsumPairContractionPlan plan;
    plan.survivingLabels = survivingLabels;
    // Starts at -1 so that two scalar operands give an empty extent table. The table is indexed by
    // label id, and 0 marks ids that neither operand uses; validation has already ruled out real
    // extents of 0.
    int32_t largest = -1;
    for (const EinsumLogicalOperandPlan *operand : {&lhs, &rhs})
        for (const int32_t label : operand->labels)
            largest = std::max(largest, label);
    plan.labelExtents.assign(static_cast<size_t>(largest + 1), 0);
    for (const EinsumLogicalOperandPlan *operand : {&lhs, &rhs})
        for (size_t i = 0; i < operand->labels.size(); ++i) {
            uint64_t &recorded = plan.labelExtents[static_cast<size_t>(operand->labels[i])];
            const uint64_t d = operand->dims[i];
            // Merges extents under the broadcast rule. A recorded 0 or 1 is replaced by the new
            // extent, and a larger one is kept against a 1. So 1 then 5 and 5 then 1 both give 5,
            // while 5 then 3 throws.
            if (d != recorded && recorded > 1) {
                if (d != 1)
                    throw std::invalid_argument(
                        "Einsum pair planner received mutually incompatible logical operand dimensions.");
            } else {
                recorded = d;
            }
        }
    LabelSet seen;
    for (const int32_t label : survivingLabels) {
        if (label < 0 || static_cast<size_t>(label) >= plan.labelExtents.size() ||
            plan.labelExtents[static_cast<size_t>(label)] == 0)
            throw std::invalid_argument("Einsum pair planner surviving label is absent from both operands.");
        if (!seen.insert(label).second)
            throw std::invalid_argument("Einsum pair planner surviving labels must be unique.");
    }
    // Collected in an ordered set, so a label shared by both operands is listed once and the order
    // is ascending whatever the operand order.
    std::set<int32_t> eliminated;
    for (const EinsumLogicalOperandPlan *operand : {&lhs, &rhs})
        for (const int32_t label : operand->labels)
            if (seen.count(label) == 0)
                eliminated.insert(label);
    plan.eliminatedLabels.assign(eliminated.begin(), eliminated.end());

    // Reads survivingLabels, eliminatedLabels and labelExtents from the partly built plan, so
    // those must be set first. The pair product is tried only if the matrix form fails, so at most
    // one of the two is present.
    plan.matrixMultiply = planMatrixMultiply(plan, lhs, rhs);
    if (!plan.matrixMultiply.has_value())
        plan.pairProduct = planPairProduct(plan, lhs, rhs);

    // The logical result is dense in surviving order. A candidate may leave its data in another
    // order, and then its own result carries the actual strides.
    plan.result.labels = survivingLabels;
    plan.result.dims = logicalDimensionsForLabels(survivingLabels, plan.labelExtents);
    plan.result.strides = denseStridesForLogicalOperand(plan.result.dims);
    plan.result.storageDType = commonStorageDType(lhs, rhs);
    plan.result.sources = mergePairProvenance(lhs, rhs);
    plan.result.dense = true;
    plan.result.diagonal = false;

    // With no eliminated label the kind is ELEMENTWISE even though a pair product plan exists,
    // since that plan then has only empty lists. GENERAL remains when labels are eliminated and
    // neither form applies.
    if (plan.matrixMultiply.has_value())
        plan.kind = plan.matrixMultiply->batchLabels.empty() ? EinsumContractionKind::GEMM
                                                             : EinsumContractionKind::BATCHED_GEMM;
    else if (plan.eliminatedLabels.empty())
        plan.kind = EinsumContractionKind::ELEMENTWISE;
    else
        plan.kind = plan.pairProduct.has_value() ? EinsumContractionKind::PAIR_PRODUCT : EinsumContractionKind::GENERAL;

    // Runs after the kind is set, because the pair product candidate copies it from the plan.
    populatePlannerPhysicalCandidates(plan, lhs, rhs);
    return plan;
}

}  // namespace VexaImplementation

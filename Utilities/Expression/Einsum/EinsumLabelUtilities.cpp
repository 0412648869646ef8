// Label and stride utilities of the einsum planners; see EinsumLabelUtilities.h.
#include "Utilities/Expression/Einsum/EinsumLabelUtilities.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {

// Translates between axis positions and integer labels, and computes row-major strides with
// overflow checks. Label lists are positional: entry i names axis i, so the extents and strides
// beside them must follow the same order. The functions share no state and can be called in any
// order. They differ in how strict they are, since some reject repeated, missing or zero input
// that others accept, so one cannot simply replace another.
std::vector<uint32_t> permutationToLabels(const std::vector<int32_t> &sourceLabels,
                                          const std::vector<int32_t> &targetLabels, bool allowMissing,
                                          std::vector<uint32_t> *missingPositions) {
    std::unordered_map<int32_t, uint32_t> position;
    // emplace keeps the first position of a repeated label. A source of [0, 0] against a target of
    // [0] then yields one entry for two axes and fails the size check below.
    for (size_t i = 0; i < sourceLabels.size(); ++i)
        position.emplace(sourceLabels[i], static_cast<uint32_t>(i));
    if (missingPositions != nullptr)
        missingPositions->clear();
    std::vector<uint32_t> permutation;
    permutation.reserve(targetLabels.size());
    // Source [2, 0] and target [0, 1, 2] with `allowMissing` give the permutation [1, 0] and the
    // missing position 1.
    for (size_t j = 0; j < targetLabels.size(); ++j) {
        const auto found = position.find(targetLabels[j]);
        if (found != position.end()) {
            permutation.push_back(found->second);
            continue;
        }
        if (!allowMissing)
            throw std::logic_error("Internal einsum planner error: canonical label is absent from an operand.");
        if (missingPositions != nullptr)
            missingPositions->push_back(static_cast<uint32_t>(j));
    }
    // With distinct labels on both sides, equal counts prove that every source axis was read.
    if (permutation.size() != sourceLabels.size())
        throw std::logic_error(
            "Internal einsum planner error: operand contains a label outside the canonical iteration order.");
    return permutation;
}

std::unordered_map<int32_t, uint64_t> labelDimensionsForOperand(const std::vector<int32_t> &labels,
                                                                const std::vector<uint64_t> &dims) {
    if (labels.size() != dims.size())
        throw std::invalid_argument("Einsum planner input rank does not match the resolved operand rank.");
    std::unordered_map<int32_t, uint64_t> extents;
    for (size_t i = 0; i < labels.size(); ++i) {
        // emplace does not overwrite, so `it` points at the earlier extent when the label repeats.
        // Extents 3 and 3 collapse to one entry; 3 and 4 throw.
        const auto [it, inserted] = extents.emplace(labels[i], dims[i]);
        if (!inserted && it->second != dims[i])
            throw std::invalid_argument("Einsum planner received dimensions inconsistent with a repeated-label diagonal.");
    }
    return extents;
}

std::unordered_map<int32_t, uint64_t> logicalOperandDimensions(const EinsumLogicalOperandPlan &operand) {
    std::unordered_map<int32_t, uint64_t> extents;
    // Stops at the shorter list, so unequal lengths are tolerated here, unlike in
    // labelDimensionsForOperand.
    for (size_t i = 0; i < operand.labels.size() && i < operand.dims.size(); ++i)
        extents.emplace(operand.labels[i], operand.dims[i]);
    return extents;
}

// Duplicates are kept, and the group order matters: lowerMatrixStep uses it to name the axes of a
// matmul result.
std::vector<int32_t> concatenateLabels(const std::vector<int32_t> &a, const std::vector<int32_t> &b,
                                       const std::vector<int32_t> &c) {
    std::vector<int32_t> all;
    all.reserve(a.size() + b.size() + c.size());
    all.insert(all.end(), a.begin(), a.end());
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    return all;
}

bool equalsAfterRemovingMissingLabels(const std::vector<int32_t> &expected, const std::vector<int32_t> &candidate,
                                      const std::unordered_set<int32_t> &present) {
    std::vector<int32_t> kept;
    // Only `candidate` is filtered. Candidate [0, 1, 2] with labels 0 and 2 present matches
    // expected [0, 2], while an expected label that is not present makes the comparison fail.
    for (const int32_t label : candidate)
        if (present.count(label) != 0)
            kept.push_back(label);
    return kept == expected;
}

uint64_t checkedMultiply(uint64_t a, uint64_t b, const char *what) {
    uint64_t product = 0;
    if (a != 0 && __builtin_mul_overflow(a, b, &product))
        throw std::invalid_argument(std::string("Einsum ") + what + " size overflows uint64_t.");
    return a == 0 ? 0 : product;
}

std::vector<uint64_t> denseStrides(const std::vector<uint64_t> &dims) {
    std::vector<uint64_t> strides(dims.size(), 1);
    // Runs from the last axis down to axis 1 and skips ranks 0 and 1. Extents [2, 3, 4] give
    // strides [12, 4, 1]; the first extent never enters a product.
    for (size_t i = dims.size(); i-- > 1;)
        strides[i - 1] = checkedMultiply(strides[i], dims[i], "dense stride");
    return strides;
}

std::vector<uint64_t> denseStridesForLogicalOperand(const std::vector<uint64_t> &dims) {
    std::vector<uint64_t> strides(dims.size(), 1);
    for (size_t i = dims.size(); i-- > 1;) {
        if (dims[i] == 0)
            throw std::invalid_argument("Einsum logical operand dimensions must be non-zero.");
        // Overflow is a std::overflow_error here, whereas denseStrides reports it as
        // std::invalid_argument.
        if (__builtin_mul_overflow(strides[i], dims[i], &strides[i - 1]))
            throw std::overflow_error("Einsum logical operand dense stride exceeds uint64_t range.");
    }
    // The loop never visits axis 0, so its extent needs a check of its own.
    if (!dims.empty() && dims[0] == 0)
        throw std::invalid_argument("Einsum logical operand dimensions must be non-zero.");
    return strides;
}

}  // namespace VexaImplementation

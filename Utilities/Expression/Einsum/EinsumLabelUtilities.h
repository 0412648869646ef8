// Label and stride utilities shared by the einsum planners, the operand layouts and the lowering.
#pragma once

#include "Utilities/Expression/Einsum/EinsumPlannerTypes.h"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

/// Entry k is the source axis that target axis k reads. A target label the source lacks is a
/// std::logic_error unless `allowMissing`, when its target position goes to `missingPositions` (cleared
/// first, when given). A source label no target reads is a std::logic_error.
std::vector<uint32_t> permutationToLabels(const std::vector<int32_t> &sourceLabels,
                                          const std::vector<int32_t> &targetLabels, bool allowMissing,
                                          std::vector<uint32_t> *missingPositions = nullptr);

/// label -> extent; std::invalid_argument for lists of unequal length or a repeated label of two extents.
std::unordered_map<int32_t, uint64_t> labelDimensionsForOperand(const std::vector<int32_t> &labels,
                                                                const std::vector<uint64_t> &dims);

/// label -> extent of a logical operand, first occurrence winning.
std::unordered_map<int32_t, uint64_t> logicalOperandDimensions(const EinsumLogicalOperandPlan &operand);

std::vector<int32_t> concatenateLabels(const std::vector<int32_t> &a, const std::vector<int32_t> &b,
                                       const std::vector<int32_t> &c);

/// True when `expected` equals `candidate` with every label outside `present` removed (order kept).
bool equalsAfterRemovingMissingLabels(const std::vector<int32_t> &expected, const std::vector<int32_t> &candidate,
                                      const std::unordered_set<int32_t> &present);

/// Row-major element strides of `dims`; std::invalid_argument when a stride does not fit 64 bits.
std::vector<uint64_t> denseStrides(const std::vector<uint64_t> &dims);

/// Row-major strides of a logical operand: every extent must be non-zero (std::invalid_argument), and
/// an overflowing stride is a std::overflow_error.
std::vector<uint64_t> denseStridesForLogicalOperand(const std::vector<uint64_t> &dims);

/// a * b; std::invalid_argument "Einsum <what> size overflows uint64_t." past 64 bits.
uint64_t checkedMultiply(uint64_t a, uint64_t b, const char *what);

}  // namespace VexaImplementation

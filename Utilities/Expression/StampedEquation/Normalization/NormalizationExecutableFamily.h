// What the cuDNN normalisation stages share: the packed-row geometry, the choice of a member of the
// executable family for a batch, the zeroing of rows a member reads beyond the batch, the workspace
// rule and the ordered reports of the family.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelection.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace VexaImplementation {

// Note [Normalisation executable families]
// A cuDNN normalisation executable is bound to one row count. A stage over packed ragged rows holds
// room for a fixed number of packed values while each batch uses some of them, so it prepares one
// executable per capacity bucket while it is built (all selection and graph building happens then),
// and each run picks the smallest bucket covering the batch's active values as the host published
// them, running that member on views of the leading rows. A dense stage has one member. Members are
// keyed by their row count (bucket x rows per packed value); every member shares one workspace
// sized for the largest.

/// The stage-specific sentences of the shared family mechanism.
struct NormalizationFamilyTexts {
    const char *missingBindingWhenBuilding;
    const char *notDivisible;
    const char *zeroSamples;
    const char *duplicateKey;
    const char *emptyFamily;
    /// Followed by the outer extent and ".".
    const char *missingKey;
    const char *missingBindingWhenRunning;
};

/// The capacity buckets of RMS-norm stages: the same list as the packed GEMMs'.
std::vector<uint64_t> makeRaggedRmsNormCapacityBuckets(uint64_t packedRowCapacity);

/// The rows per packed value of a packed stage: checks the binding (present, batch size not 0), the
/// rank-2 input whose first dimension is a multiple of the capacity, and a non-zero quotient.
uint64_t packedOuterSamplesPerRow(const Tensor &input, uint64_t packedRowCapacity, uint64_t batchSize,
                                  bool hasBinding, const NormalizationFamilyTexts &texts);

/// The outer extents an RMS-norm stage prepares one executable for: one per capacity bucket times
/// the rows per packed value when the stage is packed (capacity not 0), else the input's rows.
std::vector<uint64_t> rmsNormFamilyOuters(const Tensor &input, uint64_t packedRowCapacity, uint64_t batchSize,
                                          bool hasBinding, const NormalizationFamilyTexts &texts);

/// The packed values the current batch uses, as the host published them on the binding's memory.
/// Throws std::runtime_error when nothing is published for the batch.
uint64_t requirePublishedActiveValueCount(const Tensor &binding);

/// The smallest bucket not below `active`; the first bucket for 0.
uint64_t bucketForActiveValues(uint64_t active, const std::vector<uint64_t> &buckets);

/// The view of the first `outer` rows of a [rows, hidden] tensor.
Tensor leadingRowsView(const Tensor &tensor, uint64_t outer, uint64_t hidden);
/// The view of the first `outer` elements of a one-dimensional tensor.
Tensor leadingElementsView(const Tensor &tensor, uint64_t outer);

/// Zeroes, on `stream`, the rows [active, bucket) x outerSamplesPerPackedRow of `operand` that a
/// member of `bucket` packed values reads beyond the batch's data.
void sanitizePackedRmsNormOverreadRows(Tensor operand, uint64_t active, uint64_t bucket, uint64_t capacity,
                                       uint64_t outerSamplesPerPackedRow, Stream &stream);

/// Keeps `workspace` when it already holds `bytes` UINT8 bytes on `placement`; otherwise reports
/// the request and allocates a new 256-byte aligned one under "<label>: <detail>". 0 bytes keeps
/// whatever is there.
void ensureRmsNormExecutionWorkspace(std::optional<Tensor> &workspace, const TensorPlacement &placement,
                                     uint64_t bytes, std::string_view label, std::string_view detail);

/// "input=<descriptor> packed_capacity=<capacity>".
std::string normalizationWorkspaceDetail(const Tensor &input, uint64_t packedRowCapacity);

/// The packed logical elements of the first `numValidExamples` batch rows: active values times the
/// elements of `x` per packed value; absent when unknown or when x does not divide by the capacity.
std::optional<uint64_t> runtimePackedLogicalNumel(const Tensor &binding, uint64_t batchSize, uint64_t packedRowCapacity,
                                                  const Tensor &x, const char *label, uint64_t numValidExamples);

/// The family's executable identities in ascending key order (identity second).
template <typename Plan>
std::vector<unsigned long> familyExecutableIds(const std::unordered_map<uint64_t, Plan> &family) {
    std::vector<std::pair<uint64_t, uintptr_t>> pairs;
    for (const auto &[key, plan] : family)
        pairs.emplace_back(key, reinterpret_cast<uintptr_t>(plan.executable.executableId()));
    std::sort(pairs.begin(), pairs.end());
    std::vector<unsigned long> ids;
    for (const auto &[key, id] : pairs)
        ids.push_back(static_cast<unsigned long>(id));
    return ids;
}

/// The family's plan selections in ascending key order.
template <typename Plan>
std::vector<CudnnFrontendPlanSelection> familyPlanSelections(const std::unordered_map<uint64_t, Plan> &family) {
    std::vector<uint64_t> keys;
    for (const auto &[key, plan] : family)
        keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    std::vector<CudnnFrontendPlanSelection> selections;
    for (const uint64_t key : keys)
        selections.push_back(family.at(key).executable.selection());
    return selections;
}

/// The member of `outer` rows; the stage's missing-key sentence otherwise.
template <typename Plan>
const Plan &familyMember(const std::unordered_map<uint64_t, Plan> &family, uint64_t outer,
                         const NormalizationFamilyTexts &texts) {
    const auto found = family.find(outer);
    if (found == family.end())
        throw std::runtime_error(std::string(texts.missingKey) + std::to_string(outer) + ".");
    return found->second;
}

/// Builds a whole family: `prepareMember(outer)` gives the executable of one member (building its
/// descriptor from views of `outer` rows). Dense stages pass `outers` with the one stamped extent.
/// The family is returned complete or not at all.
template <typename Plan, typename PrepareMember>
std::unordered_map<uint64_t, Plan> buildNormalizationFamily(const std::vector<uint64_t> &outers,
                                                            PrepareMember &&prepareMember,
                                                            const NormalizationFamilyTexts &texts,
                                                            uint64_t &maxWorkspaceBytes) {
    std::unordered_map<uint64_t, Plan> family;
    maxWorkspaceBytes = 0;
    for (const uint64_t outer : outers) {
        Plan plan = prepareMember(outer);
        maxWorkspaceBytes = std::max<uint64_t>(maxWorkspaceBytes, plan.executable.workspaceSize());
        const uint64_t key = plan.descriptor.outerSize;
        if (!family.emplace(key, std::move(plan)).second)
            throw std::runtime_error(texts.duplicateKey);
    }
    if (family.empty())
        throw std::runtime_error(texts.emptyFamily);
    return family;
}

}  // namespace VexaImplementation

// Small shared pieces of fused-equation stamping and fused-stage compilation: the key of run plans
// for concrete runtime shapes, the fast-path gate and the dtype check of host runtime scalars.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// The key under which run plans are cached for concrete runtime shapes.
struct RuntimeShapeKey {
    std::vector<int32_t> integers;
    std::vector<std::vector<uint64_t>> dims;
    std::vector<std::vector<uint64_t>> secondDims;

    bool operator==(const RuntimeShapeKey &other) const = default;
};

/// Mixes each member with its own counts, so keys that only split dimensions differently between
/// the two dimension members differ.
struct RuntimeShapeKeyHash {
    size_t operator()(const RuntimeShapeKey &key) const;
};

/// Throws std::runtime_error "FUSED-GATE: ..." when `requiredElementsPerThread` is present and
/// `selectedElementsPerThread` is below it: the dispatch of an ordinary eligible stage must not
/// silently fall below the width its fast path needs.
void enforceFusedFastPathGate(const std::string &stageKindName, std::optional<uint32_t> requiredElementsPerThread,
                              uint32_t selectedElementsPerThread);

/// Host runtime scalars of user kernels are bound as fp32 values: any other dtype throws
/// std::runtime_error naming it.
void validateHostRuntimeScalarDataType(DataType dtype);

}  // namespace VexaImplementation

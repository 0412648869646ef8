// Planning and allocation of the temporary storage of device primitives. One plan can serve several
// primitives that run one after another (cubMaxTemporaryStoragePlan).
#pragma once

#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

#include <cstdint>
#include <vector>

namespace VexaImplementation {

class Tensor;

/// Where temporary storage will live and how many bytes it holds. Plans made by the functions below
/// always name a GPU and at least one byte, so a primitive needing no storage still gets a valid one.
struct CubTemporaryStoragePlan {
    TensorPlacement placement;
    uint64_t bytes = 0;
};

/// A plan of max(bytes, 1) bytes on `placement`, which must be a GPU (std::invalid_argument).
CubTemporaryStoragePlan cubTemporaryStoragePlan(TensorPlacement placement, uint64_t bytes);
/// The largest of the plans, which must be non-empty and all on one GPU (std::invalid_argument).
CubTemporaryStoragePlan cubMaxTemporaryStoragePlan(const std::vector<CubTemporaryStoragePlan> &plans);
/// A uint8 tensor of shape [max(bytes, 1)] on `placement`, which must be a GPU (std::invalid_argument).
Tensor allocateCubTemporaryStorage(TensorPlacement placement, uint64_t bytes);
/// The same for a plan.
Tensor allocateCubTemporaryStorage(const CubTemporaryStoragePlan &plan);

}  // namespace VexaImplementation

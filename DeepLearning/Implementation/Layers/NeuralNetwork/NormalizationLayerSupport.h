// Small helpers the normalisation layers share.
#pragma once

#include "DeepLearning/Implementation/Parameter/PhysicalParameter.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace VexaImplementation {

/// Whether `tensors` has a present entry at `index`.
inline bool hasTensorAt(const std::vector<std::optional<Tensor>> &tensors, uint32_t index) {
    return index < tensors.size() && tensors[index].has_value();
}

/// The gradient tensor the optimizer of a training parameter holds for it (failed checks without an
/// optimizer or a gradient).
Tensor optimizerGradientOf(const std::shared_ptr<PhysicalParameter> &parameter);

}  // namespace VexaImplementation

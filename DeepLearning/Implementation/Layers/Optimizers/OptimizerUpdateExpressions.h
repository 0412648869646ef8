// The two records by which an optimizer hands its update to an owner that runs it inside a plan of
// its own: a dense element-wise update, and an update of the listed rows of an embedding table.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdatePlan.h"

#include <string>
#include <unordered_map>

namespace VexaImplementation {

/// A dense update to fuse into the owner's plan. Outputs are named "weights" and by state name and
/// are written in place: "weights" into the weights tensor, each state into its own state tensor.
struct DenseOptimizerExpression {
    PhysicalOutputs outputs;
    /// The weights under the (prefixed) weights input name, each state under its (prefixed) input name.
    std::unordered_map<std::string, Tensor> inputTensors;
    /// Output name to the tensor it is written into.
    std::unordered_map<std::string, Tensor> preallocatedOutputTensors;
};

/// A sparse-row update of an embedding table: indexed bindings (kind 1) for the weights and every
/// state, a compact binding (kind 0) for the per-row gradient values. Only the listed rows are written.
struct SparseRowOptimizerExpression {
    PhysicalOutputs outputs;
    std::unordered_map<std::string, SparseRowUpdateTensorBinding> inputBindings;
    std::unordered_map<std::string, Tensor> outputTensors;
};

}  // namespace VexaImplementation

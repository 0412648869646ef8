// Lowering the named roots of a logical graph to one flat physical expression.
#pragma once

#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/Logical/LogicalNamedOutput.h"

#include <vector>

namespace VexaImplementation {

class LogicalExpressionLowerer {
   public:
    /// One post-order walk over all roots in the given order that emits each distinct node (by
    /// identity) once, so shared sub-graphs stay shared and every operand precedes its user. Input
    /// slots are numbered in the order their input nodes are emitted; the kernels of CUDA_KERNEL
    /// nodes get one entry per application. The result has one NamedOutput per root, in order, and
    /// no conditional part; its output_node is set only for a single root.
    static PhysicalOutputs lower(const std::vector<LogicalNamedOutput> &outputs);
};

}  // namespace VexaImplementation

// Copying, retaining and typing the outputs a fused equation compiles for concrete root values.
#pragma once

#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/FusedEquation/RootInputBinding.h"

#include <cstdint>
#include <vector>

namespace VexaImplementation {

/// Appends an output "__vexa_retained_forward_output_<index>" for each of `nodes` that no output
/// names yet (a repeated index adds nothing).
void appendRetainedForwardOutputs(PhysicalOutputs &outputs, const std::vector<uint32_t> &nodes);
/// A copy whose every expression (each conditional child's too) is a new deep copy.
PhysicalOutputs clonePhysicalOutputsTree(const PhysicalOutputs &outputs);
/// Resolves every leaf expression's dtypes from the element types of the values of its input names.
void resolvePhysicalOutputsTreeDTypesInPlace(PhysicalOutputs &outputs, const RuntimeValuesByName &valuesByName);

}  // namespace VexaImplementation

// The definition of one node's value in the scalar fused kernels: t<i> for the element the kernel
// works on, t<i><suffix> for a second evaluation at another index (a rotary partner, a lane of a
// wide kernel), and the strided-view backward node.
#pragma once

#include "Utilities/Expression/CudaSourceEmitter/BroadcastKernelGroup.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace VexaImplementation {

/// Maps an input slot to the CUDA expression that loads it.
using ScalarInputLoader = std::function<std::string(uint32_t slot)>;

/// Writes the definition of t<node>. Inputs are read at "idx", or at "in" slot "_offset" when
/// `indexAwareLaunch` is set (specialised-broadcast kernels, which also declare c_<axis> and
/// out_dim_<axis> for rotary embedding); `group` is that launch's broadcast group.
void emitScalarNode(std::ostream &out, const PhysicalExpression &expr, uint32_t node, bool indexAwareLaunch,
                    const std::string &indent, const SpecializedBroadcastGroup *group);
/// Writes the definition of t<node><suffix> at `indexVariable`. Inputs come from `loader` when given,
/// else from the lane `chunkLane` of their chunk (of `chunkElements` elements) when it is not empty,
/// else from "in" slot "[" indexVariable "]".
void emitScalarNodeSuffixed(std::ostream &out, const PhysicalExpression &expr, uint32_t node,
                            const std::string &indexVariable, const std::string &suffix, const std::string &indent,
                            const std::string &chunkLane, uint32_t chunkElements, const ScalarInputLoader &loader);
/// Writes the definition of a VIEW_BWD node: its operand's value at the view element lying at the
/// source index "idx", or zero where no view element lies.
void emitScalarStridedViewBackwardNode(std::ostream &out, const PhysicalExpression &expr, uint32_t node,
                                       const std::string &indent, const SpecializedBroadcastGroup *group);

}  // namespace VexaImplementation

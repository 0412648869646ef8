// Stage builders of the reductions, scans, segmented operations, ragged causal conv1d and the
// backward passes of convolution and min/max: each cuts one node (two for a paired scan) out of the
// planned expression into a stage of its own kind whose operands are local inputs "__arg<slot>".
#pragma once

#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

using StageValueIds = std::unordered_map<uint32_t, uint32_t>;

// Note [Operand stage builders]
// Each operand is bound to a (value id, element type): a node the planner gave a value id gives that
// id and its output type; an IN leaf gives its slot and the type it is stored in; anything else has no
// value yet and is refused in the builder's own words. The stage holds the local inputs first, in
// operand order, then a copy of the node reading them. Every builder throws std::runtime_error with
// its fixed sentence and only reads its arguments.

PhysicalExecutionStage buildSegmentedReductionStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                    const std::string &name, const StageValueIds &valueIds);
PhysicalExecutionStage buildSegmentedBroadcastStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                    const std::string &name, const StageValueIds &valueIds);
PhysicalExecutionStage buildRaggedConv1dCausalStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                    const std::string &name, const StageValueIds &valueIds);
PhysicalExecutionStage buildRaggedConv1dCausalBackwardDataStage(const PhysicalExpression &expr, uint32_t node,
                                                                uint32_t valueId, const std::string &name,
                                                                const StageValueIds &valueIds);
PhysicalExecutionStage buildRaggedConv1dCausalBackwardFilterStage(const PhysicalExpression &expr, uint32_t node,
                                                                  uint32_t valueId, const std::string &name,
                                                                  const StageValueIds &valueIds);
/// Value reductions (kind Reduction) and RARGMIN/RARGMAX (kind ArgMinMax).
PhysicalExecutionStage buildReductionStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                           const std::string &name, const StageValueIds &valueIds);
PhysicalExecutionStage buildConvolutionBackwardStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                     const std::string &name, const StageValueIds &valueIds);
PhysicalExecutionStage buildReduceMinMaxBackwardStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                      const std::string &name, const StageValueIds &valueIds);
PhysicalExecutionStage buildScanMinMaxBackwardStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                                    const std::string &name, const StageValueIds &valueIds);

/// One scan, or a paired value/index scan (min with arg_min, max with arg_max, in either order) over
/// the same operands: one output per request; the stage's output node is the arg scan of a pair.
PhysicalExecutionStage buildScanStage(const PhysicalExpression &expr, const std::vector<RequestedStageOutput> &requests,
                                      const StageValueIds &valueIds);
PhysicalExecutionStage buildScanStage(const PhysicalExpression &expr, uint32_t node, uint32_t valueId,
                                      const std::string &name, const StageValueIds &valueIds);

}  // namespace VexaImplementation

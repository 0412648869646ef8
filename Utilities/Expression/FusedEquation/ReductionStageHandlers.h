// The stamping driver's handlers of reduction-family stages: value reductions, arg-min/max,
// offset-segmented reductions and broadcasts, scans and the min/max backward stages. Each checks the
// stage against its payload's operand contract, binds its output, appends one stamped stage and
// registers the output in the value and producer tables.
#pragma once

#include "Utilities/Expression/FusedEquation/StampingContext.h"

#include <cstdint>
#include <vector>

namespace VexaImplementation {

void stampReductionStage(StampingContext &context, const CompiledExecutionStage &stage,
                         std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                         const StageWorkCounts &work);
void stampArgMinMaxStage(StampingContext &context, const CompiledExecutionStage &stage,
                         std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                         const StageWorkCounts &work);
void stampSegmentedReductionStage(StampingContext &context, const CompiledExecutionStage &stage,
                                  std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                                  const StageWorkCounts &work);
/// ScanAndBackwardStageHandlers.cpp: the scan (one output, or an arg scan paired with its values),
/// the segmented broadcast and the reduce and scan min/max backward stages.
void stampScanStage(StampingContext &context, const CompiledExecutionStage &stage, std::vector<RuntimeInput> &arguments,
                    std::vector<uint32_t> dependencies, const StageWorkCounts &work);
void stampSegmentedBroadcastStage(StampingContext &context, const CompiledExecutionStage &stage,
                                  std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                                  const StageWorkCounts &work);
void stampReduceMinMaxBackwardStage(StampingContext &context, const CompiledExecutionStage &stage,
                                    std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                                    const StageWorkCounts &work);
void stampScanMinMaxBackwardStage(StampingContext &context, const CompiledExecutionStage &stage,
                                  std::vector<RuntimeInput> &arguments, std::vector<uint32_t> dependencies,
                                  const StageWorkCounts &work);

}  // namespace VexaImplementation

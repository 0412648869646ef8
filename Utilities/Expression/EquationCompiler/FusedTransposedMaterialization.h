// Planning the materialization of a TRANSPOSE as a fused stage that writes its source transposed.
#pragma once

#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/EquationCompiler/FusionRegions.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

/// What the stage planner lends the transposed-materialization step: the planned expression, its
/// map from node to materialized value id (which `ensureMaterialized` fills), and the stage list.
struct StagePlanningState {
    const PhysicalExpression &expr;
    std::unordered_map<uint32_t, uint32_t> &valueIdByNode;
    EnsureMaterialized ensureMaterialized;
    std::vector<PhysicalExecutionStage> &stages;
};

/// For a TRANSPOSE `node`: appends a fused stage whose output `name` (value `valueId`, layout 1) is
/// the transpose's source written transposed, and maps the transpose to `valueId`. A fusable source
/// is fused into that stage unless its region holds a shape-only operation (then nothing is planned
/// and false returned); a leaf or stage-boundary source is materialized first and read as the
/// stage's only input "__arg0". Returns false for other operations.
bool planFusedTransposedMaterialization(StagePlanningState &state, uint32_t node, uint32_t valueId,
                                        const std::string &name);

}  // namespace VexaImplementation

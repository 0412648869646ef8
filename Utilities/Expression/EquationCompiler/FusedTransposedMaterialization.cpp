// Transposed materialization stages.
#include "Utilities/Expression/EquationCompiler/FusedTransposedMaterialization.h"

#include "Utilities/Expression/EquationCompiler/FusedStageBuilder.h"

#include <stdexcept>
#include <unordered_set>

namespace VexaImplementation {

namespace {

// A stage reading one value and writing it transposed.
PhysicalExecutionStage buildInputTransposedMaterializationStage(const PhysicalExpression &expr, uint32_t parent,
                                                                uint32_t parentValueId, uint32_t valueId,
                                                                const std::string &name) {
    if (parent >= expr.nodes.size())
        throw std::runtime_error("buildInputTransposedMaterializationStage parent index out of range.");
    const ExprNode &source = expr.nodes[parent];
    // For an IN parent the tensor's own element type is taken rather than output_dtype. The leaf
    // below gets it as both input and output type, so this stage transposes without converting.
    const std::optional<DataType> dtype = source.op == ExprOp::IN ? source.input_tensor_dtype : source.output_dtype;
    if (!dtype.has_value())
        throw std::runtime_error("Transposed input materialization parent is missing resolved dtype metadata.");
    PhysicalExecutionStage stage;
    stage.kind = 0;
    stage.expr.inputs.push_back(NamedInput{"__arg0", 0, NamedInput::Kind::TENSOR});
    ExprNode leaf;
    leaf.op = ExprOp::IN;
    leaf.input_slot = 0;
    leaf.input_tensor_dtype = dtype;
    leaf.output_dtype = dtype;
    stage.expr.nodes.push_back(leaf);
    stage.expr.output_node = 0;
    // Pairs by position with the single entry of stage.expr.inputs: slot 0 of the stage reads the
    // parent's value.
    stage.inputValueIds.push_back(parentValueId);
    // The stage has no TRANSPOSE node. Output node 0 is the leaf itself, and the final 1 is the
    // layout that makes the write transposed.
    stage.outputs.push_back({name, 0, valueId, 1});
    stage.nodeMultiplicities = {1};
    return stage;
}

}  // namespace

bool planFusedTransposedMaterialization(StagePlanningState &state, uint32_t node, uint32_t valueId,
                                        const std::string &name) {
    const PhysicalExpression &expr = state.expr;
    if (node >= expr.nodes.size())
        throw std::runtime_error("Transpose node index out of range while planning fused transposed materialization.");
    // Rejected before anything is touched, so the caller can try another way of planning the node.
    if (expr.nodes[node].op != ExprOp::TRANSPOSE)
        return false;
    const uint32_t source = expr.nodes[node].lhs;
    if (source == kNoExprNode || source >= expr.nodes.size())
        throw std::runtime_error("Transpose node missing lhs while planning fused transposed materialization.");
    const ExprNode &sourceNode = expr.nodes[source];

    if (!isFusionLeafOp(sourceNode.op) && !isStageBoundaryOp(sourceNode.op)) {
        std::unordered_set<uint32_t> visited;
        std::vector<uint32_t> transposes;
        // The walk starts at the source, not at the node being planned, so it finds only
        // transposes underneath. Each must have a value id before the region is grown, because the
        // region stops at them and the fused stage reads them as inputs.
        collectReachableLogicalTransposeNodes(expr, source, visited, transposes);
        for (const uint32_t transpose : transposes)
            state.ensureMaterialized(transpose);
        const std::unordered_set<uint32_t> forced(transposes.begin(), transposes.end());
        std::unordered_set<uint32_t> region;
        collectFusableRegionStoppingAt(expr, source, forced, region, false);
        if (regionContainsShapeOnlyOp(expr, region))
            return false;
        std::unordered_set<uint32_t> boundaries;
        collectBoundaryDependencies(expr, region, boundaries);
        // Operands that stayed outside the region need their value ids now, since buildFusedStage
        // is handed valueIdByNode to work from.
        for (const uint32_t boundary : boundaries)
            state.ensureMaterialized(boundary);
        if (regionContainsShapeOnlyOp(expr, region))
            return false;
        state.valueIdByNode[node] = valueId;
        // The region is rooted at the source and leaves the TRANSPOSE out; layout 1 on the output
        // takes its place. That is why the value id is recorded for the transpose node while the
        // output names the source node.
        state.stages.push_back(buildFusedStage(expr, region, {{name, source, valueId, 1}}, state.valueIdByNode));
        return true;
    }

    if (isStageBoundaryOp(sourceNode.op)) {
        state.ensureMaterialized(source);
        if (state.valueIdByNode.count(source) == 0)
            throw std::runtime_error("Failed to materialize transpose parent boundary stage.");
    }
    uint32_t parentValueId = 0;
    // A recorded value id wins over the input slot. A leaf other than IN has no slot to fall back
    // on, so without a recorded id it throws.
    if (const auto found = state.valueIdByNode.find(source); found != state.valueIdByNode.end())
        parentValueId = found->second;
    else if (sourceNode.op == ExprOp::IN)
        parentValueId = sourceNode.input_slot;  // an input's value id is its slot
    else
        throw std::runtime_error("Missing materialized value id for transposed input materialization parent.");
    state.valueIdByNode[node] = valueId;
    state.stages.push_back(buildInputTransposedMaterializationStage(expr, source, parentValueId, valueId, name));
    return true;
}

}  // namespace VexaImplementation

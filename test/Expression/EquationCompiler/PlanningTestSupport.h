// Small physical graphs for planner tests, and a one-line description of a plan.
#pragma once

#include "CompiledEquationTestSupport.h"

#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStageKind.h"
#include "Utilities/Expression/EquationCompiler/ExecutionPlanning.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace VexaTest {

/// A physical expression with named outputs, every node with resolved element types.
class GraphBuilder : public StageBuilder {
   public:
    // Just records the request, in call order, and does not check that the node exists; planning
    // sees it when physical() or plan() is called.
    void request(const std::string &name, uint32_t node) { outputs.push_back({name, node, {}}); }
    // Copies the expression as it stands, so nodes or requests added later do not change a result
    // already handed out.
    VexaImplementation::PhysicalOutputs physical() const {
        VexaImplementation::PhysicalOutputs result;
        result.expression = std::make_shared<VexaImplementation::PhysicalExpression>(stage.expr);
        result.outputs = outputs;
        return result;
    }
    // Takes a new copy on each call, so a test can plan, extend the graph and plan again.
    VexaImplementation::PlannedExecution plan() const { return VexaImplementation::planExecution(physical()); }

    std::vector<VexaImplementation::NamedOutput> outputs;
};

// Keeps the order given: {0, 8} becomes "0,8", and an empty list gives an empty string.
inline std::string joinIds(const std::vector<uint32_t> &ids) {
    std::string text;
    for (size_t i = 0; i < ids.size(); ++i)
        text += (i == 0 ? "" : ",") + std::to_string(ids[i]);
    return text;
}

/// "<Kind>{<ops of the non-input nodes, sorted>}(<input ids>)-><output name:id,...>" per stage,
/// joined by " ; ", then " | " and the final outputs as name=id.
inline std::string describe(const VexaImplementation::PlannedExecution &plan) {
    using namespace VexaImplementation;
    std::string text;
    for (const PhysicalExecutionStage &stage : plan.stages) {
        std::vector<std::string> ops;
        for (const ExprNode &node : stage.expr.nodes)
            if (node.op != ExprOp::IN && node.op != ExprOp::RIN && node.op != ExprOp::TRIN)
                ops.push_back(opName(node.op));
        // Sorting makes the text independent of the node order inside a stage. Repeated operations
        // stay, so two additions are listed twice.
        std::sort(ops.begin(), ops.end());
        std::string opsText;
        for (size_t i = 0; i < ops.size(); ++i)
            opsText += (i == 0 ? "" : ",") + ops[i];
        std::string outputsText;
        for (size_t i = 0; i < stage.outputs.size(); ++i)
            outputsText += (i == 0 ? "" : ",") + stage.outputs[i].name + ":" + std::to_string(stage.outputs[i].valueId);
        // Stages, input ids and outputs keep the plan's own order, so a change in any of these
        // shows up in the text.
        text += (text.empty() ? "" : " ; ") + compiledExecutionStageKindToString(stage.kind) + "{" + opsText + "}(" +
                joinIds(stage.inputValueIds) + ")->" + outputsText;
    }
    // The bar is added even when there are no stages, and each final output brings its own leading
    // space, as in " | y=4".
    text += " |";
    for (const CompiledStageOutput &output : plan.outputs)
        text += " " + output.name + "=" + std::to_string(output.valueId);
    return text;
}

}  // namespace VexaTest

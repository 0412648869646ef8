// Small planned graphs around one dedicated node, for the stage builder and compiler tests.
#pragma once

#include "PlanningTestSupport.h"

#include "Utilities/Expression/EquationCompiler/OperandStageBuilders.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VexaTest {

/// A GraphBuilder with the nodes dedicated stages read.
class DedicatedGraph : public GraphBuilder {
   public:
    using DataType = VexaImplementation::DataType;
    using ExprNode = VexaImplementation::ExprNode;
    using ExprOp = VexaImplementation::ExprOp;

    /// A node with both element types set.
    uint32_t node(ExprOp operation, uint32_t lhs, uint32_t rhs = VexaImplementation::kNoExprNode,
                  uint32_t aux = VexaImplementation::kNoExprNode, DataType dtype = DataType::FP32) {
        const uint32_t index = op(operation, lhs, rhs, dtype);
        at(index).aux = aux;
        return index;
    }
    /// `values` partitioned by the offsets input `offsets` into `batch` rows of at most `capacity` values.
    uint32_t extent(uint32_t values, uint32_t offsets, uint64_t batch = 2, uint64_t capacity = 8, uint64_t width = 4) {
        const uint32_t index = node(ExprOp::RAGGED_VALUEWISE_EXTENT, values, offsets);
        at(index).ragged_runtime_batch_size = batch;
        at(index).ragged_runtime_max_active_values = capacity;
        at(index).ragged_runtime_elements_per_value = width;
        return index;
    }
    ExprNode &at(uint32_t index) { return stage.expr.nodes.at(index); }

    /// Value ids the planner gave to nodes computed by earlier stages.
    VexaImplementation::StageValueIds valueIds;
};

/// The text of what `action` throws as any std::exception; "" when it throws nothing.
template <typename Action>
std::string anyThrownText(Action &&action) {
    try {
        action();
    } catch (const std::exception &failure) {
        return failure.what();
    }
    return "";
}

}  // namespace VexaTest

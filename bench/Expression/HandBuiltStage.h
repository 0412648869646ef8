// A physical stage written node by node, for the benchmarks that time the equation compiler's
// kernels without the expression front end: every node of one data type, inputs in slot order.
#pragma once

#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include <cstdint>

namespace VexaBench {

class HandBuiltStage {
public:
    explicit HandBuiltStage(VexaImplementation::DataType type) : type(type) {}

    uint32_t input(const char *name,
                   VexaImplementation::NamedInput::Kind kind = VexaImplementation::NamedInput::Kind::TENSOR) {
        using namespace VexaImplementation;
        ExprNode node;
        node.op = kind == NamedInput::Kind::TENSOR ? ExprOp::IN : ExprOp::RIN;
        node.input_slot = stage.expr.getOrCreateInputSlot(name, kind);
        node.input_tensor_dtype = type;
        node.output_dtype = type;
        stage.expr.nodes.push_back(node);
        stage.inputValueIds.push_back(node.input_slot);
        return static_cast<uint32_t>(stage.expr.nodes.size() - 1);
    }

    uint32_t op(VexaImplementation::ExprOp code, uint32_t lhs, uint32_t rhs) {
        VexaImplementation::ExprNode node;
        node.op = code;
        node.lhs = lhs;
        node.rhs = rhs;
        node.output_dtype = type;
        node.compute_dtype = type;
        stage.expr.nodes.push_back(node);
        return static_cast<uint32_t>(stage.expr.nodes.size() - 1);
    }

    VexaImplementation::PhysicalExecutionStage stage;

private:
    VexaImplementation::DataType type;
};

}  // namespace VexaBench

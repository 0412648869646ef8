// Helpers of the serialization tests: hand-made physical expressions and definition documents.
#pragma once

#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace VexaImplementation {
/// Reads kernel objects directly, as only the definition loader may outside tests.
struct CudaKernelExpressionReaderForTests {
    static std::shared_ptr<const CudaKernelExpression> read(const nlohmann::json &object, bool allowCompilation) {
        return std::make_shared<const CudaKernelExpression>(CudaKernelExpression::deserialize(object, allowCompilation));
    }
};
}  // namespace VexaImplementation

namespace SerializationTest {

using namespace VexaImplementation;
using nlohmann::json;

/// Appends nodes to a physical expression and returns their indices.
class GraphBuilder {
   public:
    GraphBuilder() : expression_(std::make_shared<PhysicalExpression>()) {}

    uint32_t input(const std::string &name, std::optional<DataType> out = std::nullopt,
                   NamedInput::Kind kind = NamedInput::Kind::TENSOR) {
        ExprNode node;
        node.op = static_cast<ExprOp>(static_cast<uint16_t>(ExprOp::IN) + static_cast<uint16_t>(kind));
        node.input_slot = expression_->getOrCreateInputSlot(name, kind);
        node.output_dtype = out;
        return add(node);
    }
    uint32_t scalar(double value) {
        ExprNode node;
        node.op = ExprOp::F32;
        node.scalar_fp = value;
        return add(node);
    }
    uint32_t unary(ExprOp op, uint32_t lhs, std::optional<DataType> out = std::nullopt) {
        ExprNode node;
        node.op = op;
        node.lhs = lhs;
        node.output_dtype = out;
        return add(node);
    }
    uint32_t binary(ExprOp op, uint32_t lhs, uint32_t rhs, std::optional<DataType> out = std::nullopt) {
        ExprNode node;
        node.op = op;
        node.lhs = lhs;
        node.rhs = rhs;
        node.output_dtype = out;
        return add(node);
    }
    uint32_t add(const ExprNode &node) {
        expression_->nodes.push_back(node);
        return static_cast<uint32_t>(expression_->nodes.size() - 1);
    }
    ExprNode &node(uint32_t index) { return expression_->nodes[index]; }
    PhysicalExpression &expression() { return *expression_; }

    /// Outputs over the expression built so far (shared, so later additions are seen).
    PhysicalOutputs outputs(std::vector<std::pair<std::string, uint32_t>> named) const {
        PhysicalOutputs result;
        result.expression = expression_;
        for (auto &[name, node] : named)
            result.outputs.push_back(NamedOutput{std::move(name), node, {}});
        return result;
    }

   private:
    std::shared_ptr<PhysicalExpression> expression_;
};

/// The five-key dtype suffix of a node whose only set type is its output type.
inline std::string suffix(const std::string &out = "none") {
    return ";input=none;out=" + out + ";compute=none;bwd_out=none;bwd_compute=none";
}

/// A valid definition of x (slot 0) + y (slot 1), output "sum".
inline ExpressionDefinition additionDefinition() {
    GraphBuilder graph;
    const uint32_t x = graph.input("x", DataType::FP32);
    const uint32_t y = graph.input("y", DataType::FP32);
    ExpressionDefinition definition;
    definition.physical_outputs = graph.outputs({{"sum", graph.binary(ExprOp::ADD, x, y, DataType::FP32)}});
    return definition;
}

/// A kernel "scale" with one tensor input "x" (fp32) and one output "y" shaped like it, one thread
/// per element.
inline std::shared_ptr<const CudaKernelExpression> scaleKernel() {
    return std::make_shared<const CudaKernelExpression>(
        CudaKernelExpression::Builder("scale")
            .source("extern \"C\" __global__ void scale(const float* x, float* y) {}")
            .entry("scale")
            .input("x", DataType::FP32)
            .outputLike("y", DataType::FP32, "x")
            .launchGrid1D({.kind = CudaKernelDimExpr::TENSOR_NUMEL, .tensorName = "x"}, 256, 0)
            .build());
}

/// A valid definition whose output is the kernel "scale" applied to input x.
inline ExpressionDefinition kernelDefinition() {
    GraphBuilder graph;
    const uint32_t x = graph.input("x", DataType::FP32);
    graph.expression().cuda_kernels.push_back(scaleKernel());
    ExprNode output;
    output.op = ExprOp::CUDA_KERNEL;
    output.cuda_kernel_spec_index = 0;
    output.cuda_kernel_output_index = 0;
    output.cuda_kernel_input_nodes = {x};
    output.output_dtype = DataType::FP32;
    ExpressionDefinition definition;
    definition.physical_outputs = graph.outputs({{"y", graph.add(output)}});
    return definition;
}

}  // namespace SerializationTest

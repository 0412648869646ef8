// A user kernel applied to input expressions: one logical application node, one output expression
// per declared output.
#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"

#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/ExpressionInternalAccess.h"
#include "Utilities/Expression/Logical/LogicalExpressionNode.h"
#include "Utilities/Expression/Outputs.h"

#include <map>
#include <stdexcept>

namespace VexaImplementation {
namespace {

using Spec = CudaKernelExpression::TensorParamSpec;
using NodePtr = std::shared_ptr<const LogicalExpressionNode>;

// Compares the five dtype fields of a node with one dtype. The fields are optionals, so an unset
// one compares unequal: a node with output_dtype fp32 and no compute_dtype does not match fp32,
// and apply will then make a retyped copy of it.
bool allDTypesAre(const ExprNode &node, DataType dtype) {
    for (const std::optional<DataType> *field : {&node.input_tensor_dtype, &node.output_dtype, &node.compute_dtype,
                                                 &node.backward_output_dtype, &node.backward_compute_dtype})
        if (*field != dtype)
            return false;
    return true;
}

}  // namespace

// Binds the expressions by name, walking inputs_ rather than the unordered map, so the order of
// the roots follows the declaration and not the hashing. Nothing is built for the outputs until
// every input has passed its checks.
Outputs CudaKernelExpression::apply(const std::unordered_map<std::string, Expression> &inputs) const {
    if (inputs.size() != inputs_.size()) {
        std::string names;
        for (const TensorParamSpec &input : inputs_)
            names += (names.empty() ? "" : ", ") + input.name;
        throw std::invalid_argument("CudaKernelExpression apply input count mismatch. Expected {" + names + "}.");
    }
    // A runtime scalar retyped to its declared dtype is made once per (root, dtype), so two inputs
    // bound to one scalar share one node.
    std::map<std::pair<const LogicalExpressionNode *, DataType>, NodePtr> retyped;
    // roots[i] belongs to inputs_[i]; every path through the loop either throws or pushes exactly
    // one root, which keeps the two lists in step.
    std::vector<NodePtr> roots;
    roots.reserve(inputs_.size());
    for (const TensorParamSpec &input : inputs_) {
        const auto found = inputs.find(input.name);
        if (found == inputs.end())
            throw std::invalid_argument("CudaKernelExpression apply missing input expression: " + input.name);
        if (!ExpressionInternalAccess::hasRoot(found->second))
            throw std::invalid_argument("CudaKernelExpression apply input expression has no logical root: " + input.name);
        const NodePtr &root = ExpressionInternalAccess::root(found->second);
        const ExprOp op = root->expr.op;
        // A tensor input takes any root except the two runtime scalar ops, and its dtype is
        // neither compared nor changed here. The retyping below concerns scalar inputs alone.
        if (input.kind == Spec::TENSOR) {
            if (op == ExprOp::RIN || op == ExprOp::TRIN)
                throw std::invalid_argument("CudaKernelExpression tensor input '" + input.name +
                                            "' received a runtime scalar expression.");
            roots.push_back(root);
            continue;
        }
        if (input.kind == Spec::TENSOR_RUNTIME_SCALAR && op != ExprOp::TRIN)
            throw std::invalid_argument("CudaKernelExpression input '" + input.name +
                                        "' expects Expression::tensorRuntimeScalar.");
        if (input.kind == Spec::HOST_RUNTIME_SCALAR && op != ExprOp::RIN)
            throw std::invalid_argument("CudaKernelExpression input '" + input.name + "' expects Expression::runtimeScalar.");
        if (allDTypesAre(root->expr, input.dtype)) {
            roots.push_back(root);
            continue;
        }
        // operator[] inserts a null pointer on first use, and the reference lets the assignment
        // below fill that map slot. The raw pointer in the key stays valid because the expressions
        // in `inputs` hold their roots for the whole call.
        NodePtr &copy = retyped[{root.get(), input.dtype}];
        if (copy == nullptr) {
            // The root is const and may be shared with other expressions, so its node is copied
            // and the copy retyped. Dependencies and bindings are carried over unchanged, which
            // keeps the copy bound to the same scalar.
            ExprNode node = root->expr;
            node.input_tensor_dtype = node.output_dtype = node.compute_dtype = node.backward_output_dtype =
                node.backward_compute_dtype = input.dtype;
            copy = LogicalExpressionNode::create(std::move(node), root->dependencies, root->inputBinding,
                                                 root->raggedRuntimeOffsetBinding, root->cudaApplication);
        }
        roots.push_back(copy);
    }
    // With distinct declared names, the equal counts and the lookups above already rule out an
    // extra name. This check matters when a name is declared twice: declared a, a and given a, b,
    // the counts agree and both lookups find a, but b is rejected here.
    for (const auto &[name, expression] : inputs) {
        bool declared = false;
        for (const TensorParamSpec &input : inputs_)
            declared = declared || input.name == name;
        if (!declared)
            throw std::invalid_argument("CudaKernelExpression apply received unexpected input expression: " + name);
    }

    // The application gets its own copy of this kernel description, so the returned expressions
    // stay usable after this object is gone.
    const auto application = LogicalCudaKernelApplication::create(std::make_shared<const CudaKernelExpression>(*this),
                                                                   std::move(roots));
    std::vector<std::pair<std::string, Expression>> named;
    // The output nodes have no dependencies of their own: they reach the inputs through the one
    // application they share, and the index says which output each stands for. It must therefore
    // match the position in outputs_.
    for (size_t j = 0; j < outputs_.size(); ++j) {
        ExprNode node;
        node.op = ExprOp::CUDA_KERNEL;
        node.cuda_kernel_output_index = static_cast<uint32_t>(j);
        node.output_dtype = outputs_[j].dtype;
        named.emplace_back(outputs_[j].name,
                           Expression(LogicalExpressionNode::create(std::move(node), {}, std::nullopt, std::nullopt,
                                                                    application)));
    }
    return Expression::outputs(std::move(named));
}

// Makes a placeholder expression of the kind apply demands for each declared input, then sends
// them through apply, so its checks hold here too. A name declared twice collapses to one map
// entry, and apply then throws on the count.
DynamicExpression CudaKernelExpression::asDynamicExpression() const {
    std::unordered_map<std::string, Expression> inputExpressions;
    std::vector<std::string> inputNames;
    for (const TensorParamSpec &input : inputs_) {
        const Expression expression =
            input.kind == Spec::TENSOR_RUNTIME_SCALAR ? Expression::tensorRuntimeScalar(input.name, input.dtype, input.dtype)
            : input.kind == Spec::HOST_RUNTIME_SCALAR ? Expression::runtimeScalar(input.name, input.dtype, input.dtype)
                                                      : Expression::input(input.name, input.dtype, input.dtype);
        inputExpressions.emplace(input.name, expression);
        inputNames.push_back(input.name);
    }
    ExpressionDefinition definition = ExpressionDefinition::fromOutputs(apply(inputExpressions));
    // Both name lists are overwritten with the declaration order, so callers see the inputs and
    // outputs as the kernel declares them, whatever order the definition was built in.
    definition.expected_input_names = std::move(inputNames);
    definition.expected_output_names.clear();
    for (const OutputParamSpec &output : outputs_)
        definition.expected_output_names.push_back(output.name);
    return DynamicExpression::fromExpressionDefinition(definition);
}

}  // namespace VexaImplementation

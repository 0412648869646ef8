/*
 * Checks and normalizes what a caller asks of a backward compilation before any gradient is built.
 * Requested inputs, upstream gradients (given by name or by node index) and known input dims are
 * tested against the forward expression, and a bad request ends in an exception that names the
 * culprit where there is one. The results are fresh containers, and the functions share no state,
 * so they can be called in any order. Further helpers put forward-value requirements in a fixed
 * order and choose data types for gradients and matmul operands.
 */
#include "Utilities/Expression/Autodiff/BackwardOptions.h"

#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

namespace VexaImplementation {

std::string forwardValueRequirementKindText(ForwardValueRequirement::Kind kind) {
    // There is no default case, so compilers that check enum switches can warn when a kind is
    // added. The text after the switch serves values outside the enumerators.
    switch (kind) {
        case ForwardValueRequirement::Kind::NODE_OUTPUT:
            return "node output";
        case ForwardValueRequirement::Kind::MATMUL_EPILOGUE_AUX:
            return "matmul epilogue auxiliary";
        case ForwardValueRequirement::Kind::CONDITIONAL_PREDICATE:
            return "conditional predicate";
    }
    return "unknown";
}

void sortForwardValueRequirements(std::vector<ForwardValueRequirement> &requirements) {
    // Orders by branch first, then forward node, kind and input name, so node 3 comes before node
    // 7 of the same branch whatever their names. Entries equal in all four keep their relative
    // order.
    std::stable_sort(requirements.begin(), requirements.end(),
                     [](const ForwardValueRequirement &a, const ForwardValueRequirement &b) {
                         return std::tie(a.branchPath, a.forwardNode, a.kind, a.backwardInputName) <
                                std::tie(b.branchPath, b.forwardNode, b.kind, b.backwardInputName);
                     });
}

std::string joinNames(const std::vector<std::string> &names) {
    std::string text;
    // The separator goes in front of each name but the first, so {"a", "b"} becomes "a, b" with
    // nothing trailing.
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : ", ") + names[i];
    return text;
}

namespace {

// The pointer refers into `expression.inputs`, so it holds only while the expression lives and
// that vector isn't changed. Null means that no input has the name.
const NamedInput *findInput(const PhysicalExpression &expression, const std::string &name) {
    for (const NamedInput &input : expression.inputs)
        if (input.name == name)
            return &input;
    return nullptr;
}

bool isForwardOutputName(const PhysicalOutputs &outputs, const std::string &name) {
    for (const NamedOutput &output : outputs.outputs)
        if (output.name == name)
            return true;
    return false;
}

}  // namespace

// An empty request selects every tensor input in declaration order and quietly passes over runtime
// scalars. Naming a scalar explicitly is an error instead. Named inputs come back in the caller's
// order.
std::vector<std::string> normalizeWrtNames(const PhysicalExpression &expression, const std::vector<std::string> &wrtNames) {
    std::vector<std::string> result;
    if (wrtNames.empty()) {
        for (const NamedInput &input : expression.inputs)
            if (input.kind == NamedInput::Kind::TENSOR)
                result.push_back(input.name);
        return result;
    }
    std::unordered_set<std::string> seen;
    for (const std::string &name : wrtNames) {
        // `insert` reports whether the name was new, so a second mention of a name is rejected
        // here; the set is used for nothing else.
        if (!seen.insert(name).second)
            throw std::runtime_error("Duplicate wrt input name passed to compileBackward: " + name);
        const NamedInput *input = findInput(expression, name);
        if (input == nullptr)
            throw std::runtime_error("Requested gradient for unknown input: " + name);
        if (input->kind != NamedInput::Kind::TENSOR)
            throw std::runtime_error(
                "compileBackward only supports gradients with respect to tensor inputs. Got runtime scalar input: " +
                name);
        result.push_back(name);
    }
    return result;
}

// Validates each pair and returns the map unchanged. An empty map comes back as an empty map, not
// as "no value", unlike in the node-index version below.
std::optional<UpstreamInputNameMap> normalizeUpstreamInputNamesByOutput(const PhysicalOutputs &forwardOutputs,
                                                                        const UpstreamInputNameMap &names) {
    if (forwardOutputs.expression == nullptr)
        throw std::runtime_error("compileBackward upstream-input validation requires non-null forward expr.");
    for (const auto &[outputName, inputName] : names) {
        if (!isForwardOutputName(forwardOutputs, outputName))
            throw std::runtime_error("compileBackward explicit upstream map contains unknown forward output: " +
                                     outputName);
        if (inputName.empty())
            throw std::runtime_error("compileBackward explicit upstream input name cannot be empty for output: " +
                                     outputName);
        // The backward builder finds inputs by name and creates them only when absent, so an
        // upstream gradient named like a forward input could end up sharing its slot.
        if (findInput(*forwardOutputs.expression, inputName) != nullptr)
            throw std::runtime_error("compileBackward explicit upstream input name collides with an existing forward input: " +
                                     inputName);
    }
    return names;
}

std::optional<UpstreamInputNameMap> normalizeUpstreamInputNamesByOutput(const PhysicalOutputs &forwardOutputs,
                                                                        const std::optional<std::string> &name) {
    if (!name.has_value())
        return std::nullopt;
    // A lone name doesn't say which output it belongs to, so there must be exactly one. This also
    // makes `front()` below valid. Output "loss" with name "loss_grad" yields the single pair loss
    // to loss_grad.
    if (forwardOutputs.outputs.size() != 1)
        throw std::runtime_error("compileBackward single upstream input name overload only supports exactly one forward output.");
    if (name->empty())
        throw std::runtime_error("compileBackward explicit upstream input name cannot be empty.");
    if (forwardOutputs.expression == nullptr)
        throw std::runtime_error("compileBackward upstream-input validation requires non-null forward expr.");
    if (findInput(*forwardOutputs.expression, *name) != nullptr)
        throw std::runtime_error("compileBackward explicit upstream input name collides with an existing forward input: " +
                                 *name);
    return UpstreamInputNameMap{{forwardOutputs.outputs.front().name, *name}};
}

std::optional<UpstreamNodeMap> normalizeUpstreamNodeIndicesByOutput(const PhysicalOutputs &forwardOutputs,
                                                                    const UpstreamNodeMap &nodes) {
    // Tested before the expression, so an empty map is accepted even when there is no forward
    // expression.
    if (nodes.empty())
        return std::nullopt;
    if (forwardOutputs.expression == nullptr)
        throw std::runtime_error("compileBackward upstream-node validation requires non-null forward expr.");
    for (const auto &[outputName, node] : nodes) {
        if (!isForwardOutputName(forwardOutputs, outputName))
            throw std::runtime_error("compileBackward explicit upstream node map contains unknown forward output: " +
                                     outputName);
        // The indices refer to nodes of the forward expression; with 10 nodes, 0 to 9 are
        // accepted.
        if (node >= forwardOutputs.expression->nodes.size())
            throw std::runtime_error("compileBackward explicit upstream node index is out of range for output: " +
                                     outputName);
    }
    return nodes;
}

// Keeps only dims whose names are tensor inputs of this expression. The rest are dropped without
// an error: given x and y where only x is an input, the result holds x alone. A missing map stays
// missing, while a map with no matches becomes an empty one.
std::optional<InputDimsMap> filterForwardInputDimsForOutputs(const PhysicalOutputs &outputs,
                                                             const std::optional<InputDimsMap> &dims) {
    if (!dims.has_value())
        return std::nullopt;
    if (outputs.expression == nullptr)
        throw std::runtime_error("Conditional autodiff shape filtering requires non-null expression metadata.");
    InputDimsMap result;
    for (const auto &[name, extents] : *dims) {
        const NamedInput *input = findInput(*outputs.expression, name);
        if (input != nullptr && input->kind == NamedInput::Kind::TENSOR)
            result.emplace(name, extents);
    }
    return result;
}

// Searches the IN nodes of this expression first and then, recursively, the parts of its
// conditional. The first matching IN node settles the answer, even if it carries no dtype.
std::optional<DataType> findConditionalInputGradDType(const PhysicalOutputs &outputs, const std::string &inputName) {
    if (outputs.expression == nullptr)
        return std::nullopt;
    const PhysicalExpression &expression = *outputs.expression;
    for (const ExprNode &node : expression.nodes) {
        if (node.op != ExprOp::IN || node.input_slot >= expression.inputs.size())
            continue;
        const NamedInput &input = expression.inputs[node.input_slot];
        if (input.name == inputName && input.kind == NamedInput::Kind::TENSOR)
            return preferredGradValueDType(node);
    }
    if (outputs.conditional != nullptr) {
        // Predicate, then-branch and else-branch are tried in this order, and the first one to
        // yield a dtype wins.
        for (const PhysicalOutputs *child : {&outputs.conditional->predicate, &outputs.conditional->then_branch,
                                             &outputs.conditional->else_branch})
            if (const std::optional<DataType> found = findConditionalInputGradDType(*child, inputName))
                return found;
    }
    return std::nullopt;
}

std::optional<DataType> preferredGradValueDType(const ExprNode &node) {
    // A dtype set specifically for the backward pass takes precedence over the node's forward
    // output dtype; both may be absent.
    return node.backward_output_dtype.has_value() ? node.backward_output_dtype : node.output_dtype;
}

// Reports a 16-bit float type only when both matrix operands are stored in that same type. FP16
// with FP16 gives FP16, while FP16 with BF16, or anything with FP32, gives no value. A wrong op
// raises invalid_argument, and a bad operand index runtime_error.
std::optional<DataType> matmulLowPrecisionOperandDType(const PhysicalExpression &expression, const ExprNode &node) {
    if (node.op != ExprOp::MATMUL && node.op != ExprOp::GEMM)
        throw std::invalid_argument("matmulLowPrecisionOperandDType requires a MATMUL or GEMM node.");
    if (node.lhs >= expression.nodes.size() || node.rhs >= expression.nodes.size())
        throw std::runtime_error("Matmul autodiff encountered an invalid matrix operand node index.");
    const std::optional<DataType> lhs = materializedValueStorageDType(expression, node.lhs);
    const std::optional<DataType> rhs = materializedValueStorageDType(expression, node.rhs);
    if (lhs.has_value() && rhs.has_value() && *lhs == *rhs && (*lhs == DataType::FP16 || *lhs == DataType::BF16))
        return lhs;
    return std::nullopt;
}

}  // namespace VexaImplementation

/*
 * Builds the strings that identify expressions, stages and output bundles, and hashes the bundle
 * string. The text of each node comes from NodeTextBuilder; the code here adds the surrounding
 * inputs, outputs, layouts and conditional branches. One builder serves all outputs of a stage or
 * of a plain bundle, so they share its memo. Conditional bundles are written by recursion, with a
 * nesting limit checked before going deeper. Keys, separators and their order are part of the
 * stored format.
 */
#include "Utilities/Expression/Canonical/CanonicalForm.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/Canonical/Fnv1a64.h"
#include "Utilities/Expression/Canonical/NodeText.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

#include <sstream>
#include <stdexcept>
#include <string_view>

namespace VexaImplementation {
namespace {

// Only these stage kinds are compiled from a keyed stage text; the codes are the compiled stages'.
const char *stageKindWord(uint32_t kind) {
    // A kind without a word yields nullptr, which the stage overload of canonicalize turns into an
    // exception, so a new keyed stage kind needs an entry here.
    switch (kind) {
        case 0: return "fused";
        case 2: return "reduction";
        case 3: return "argminmax";
        case 6: return "ragged_conv1d_causal";
        case 8: return "scan";
        case 9: return "softmax";
        case 10: return "rmsnorm";
        case 12: return "rmsnorm_backward";
        case 14: return "matmul";
        case 18: return "convolution";
        case 19: return "convolution_backward";
        case 20: return "reduce_minmax_backward";
        default: return nullptr;
    }
}

// Writes nothing for a default contract. If either field is set, both are written: distinct
// storage alone gives ";materialization={storage_dtype=none;require_distinct_storage=true}".
void appendMaterialization(BoundedText &out, const OutputMaterializationContract &contract) {
    if (!contract.storage_dtype.has_value() && !contract.require_distinct_storage)
        return;
    out.put(";materialization={storage_dtype=");
    out.put(formatOptionalDTypeCanonical(contract.storage_dtype));
    out.put(";require_distinct_storage=");
    out.put(contract.require_distinct_storage ? "true" : "false");
    out.put("}");
}

std::string canonicalizeOutputs(const PhysicalOutputs &outputs, size_t nesting) {
    // Needed for conditional bundles too, since their input list is also read from this
    // expression.
    if (outputs.expression == nullptr)
        throw std::runtime_error("canonicalize(PhysicalOutputs): expr is null.");
    // The outermost bundle is level 0, so level 256 is still accepted and level 257 throws before
    // its branches are visited.
    if (nesting > kMaxConditionalOutputsNesting)
        throw std::runtime_error("Conditional outputs are nested more than " +
                                 std::to_string(kMaxConditionalOutputsNesting) + " levels deep.");
    const PhysicalExpression &expression = *outputs.expression;
    BoundedText out;
    out.put("inputs=[");
    for (size_t i = 0; i < expression.inputs.size(); ++i) {
        const NamedInput &input = expression.inputs[i];
        out.put(i == 0 ? "{" : ",{");
        out.put(std::to_string(input.slot));
        out.put(":");
        out.put(input.name);
        out.put(":");
        out.put(namedInputKindToString(input.kind));
        out.put("}");
    }
    out.put("]");

    // The predicate and both branches are complete bundles, each with its own input list and
    // outputs. The results are copied into this text, so the size limit covers the whole nested
    // string.
    if (outputs.conditional != nullptr) {
        const PhysicalConditionalOutputs &conditional = *outputs.conditional;
        out.put(";conditional={predicate=");
        out.put(canonicalizeOutputs(conditional.predicate, nesting + 1));
        out.put(";then=");
        out.put(canonicalizeOutputs(conditional.then_branch, nesting + 1));
        out.put(";else=");
        out.put(canonicalizeOutputs(conditional.else_branch, nesting + 1));
        out.put("}");
        out.put(";outputs=[");
        for (size_t i = 0; i < outputs.outputs.size(); ++i) {
            const NamedOutput &output = outputs.outputs[i];
            out.put(i == 0 ? "{" : ",{");
            out.put(output.name);
            out.put(":");
            // For a conditional, node is written as a plain number and is not looked up in the
            // expression, so no range check applies.
            out.put(std::to_string(output.node));
            appendMaterialization(out, output.materialization);
            out.put("}");
        }
        out.put("]");
        return out.take();
    }

    // One builder for the whole list, so an output already written as a root is read from the memo
    // when a second output names the same node.
    NodeTextBuilder nodes(expression);
    out.put(";outputs=[");
    for (size_t i = 0; i < outputs.outputs.size(); ++i) {
        const NamedOutput &output = outputs.outputs[i];
        if (output.node >= expression.nodes.size())
            throw std::runtime_error("canonicalize(PhysicalOutputs): output node index out of range.");
        out.put(i == 0 ? "{" : ",{");
        out.put(output.name);
        out.put(":");
        out.put(nodes.textOf(output.node));
        appendMaterialization(out, output.materialization);
        out.put("}");
    }
    out.put("]");
    return out.take();
}

}  // namespace

// Nine significant digits are enough to tell any two fp32 values apart. The stream is new on each
// call, so no formatting state carries over.
std::string formatFloatCanonical(double value) {
    std::ostringstream stream;
    stream.precision(9);
    stream << value;
    return stream.str();
}

std::string formatUIntVectorCanonical(const std::vector<uint64_t> &values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0)
            text += ",";
        text += std::to_string(values[i]);
    }
    return text + "]";
}

std::string formatDoubleVectorCanonical(const std::vector<double> &values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0)
            text += ",";
        text += formatFloatCanonical(values[i]);
    }
    return text + "]";
}

std::string formatOptionalDTypeCanonical(const std::optional<DataType> &dtype) {
    return dtype.has_value() ? TensorDescriptor::getElementTypeName(*dtype) : std::string("none");
}

std::string canonicalizeNode(const PhysicalExpression &expression, uint32_t nodeIndex, std::vector<std::string> &texts,
                             std::vector<uint8_t> &done) {
    // Both memo vectors are indexed by node number, so a memo made for another expression, or
    // before nodes were added, must not get through.
    VEXA_CHECK(texts.size() == expression.nodes.size() && done.size() == expression.nodes.size());
    NodeTextBuilder builder(expression, texts, done);
    return builder.textOf(nodeIndex);
}

std::string canonicalize(const PhysicalExpression &expression) {
    if (expression.output_node >= expression.nodes.size())
        throw std::runtime_error("canonicalize(PhysicalExpression): output_node out of range.");
    NodeTextBuilder builder(expression);
    return builder.textOf(expression.output_node);
}

// Output order, input value ids and layouts all enter the key. local_node_idx is the raw node
// number, so unlike the node text, this text does change when the outputs' nodes are renumbered.
std::string canonicalize(const PhysicalExecutionStage &stage) {
    const char *word = stageKindWord(stage.kind);
    if (word == nullptr)
        throw std::runtime_error("canonicalize(PhysicalExecutionStage): unknown stage kind.");
    BoundedText out;
    out.put("kind=");
    out.put(word);
    out.put(";inputs=[");
    for (size_t i = 0; i < stage.inputValueIds.size(); ++i) {
        if (i != 0)
            out.put(",");
        out.put(std::to_string(stage.inputValueIds[i]));
    }
    out.put("];outputs=[");
    NodeTextBuilder nodes(stage.expr);
    for (size_t i = 0; i < stage.outputs.size(); ++i) {
        const CompiledStageOutput &output = stage.outputs[i];
        out.put(i == 0 ? "{local_node_idx=" : ",{local_node_idx=");
        out.put(std::to_string(output.node));
        out.put(";expr=");
        // An output without a node writes the word NONE; passing kNoExprNode to textOf would
        // throw.
        if (output.node == kNoExprNode)
            out.put("NONE");
        else
            out.put(nodes.textOf(output.node));
        out.put(";layout=");
        if (output.layout == 0)
            out.put("row_major");
        else if (output.layout == 1)
            out.put("transposed");
        else
            throw std::runtime_error("canonicalize(PhysicalExecutionStage): unknown output materialization layout.");
        out.put("}");
    }
    out.put("]");
    return out.take();
}

std::string canonicalize(const PhysicalOutputs &outputs) { return canonicalizeOutputs(outputs, 0); }

// Covers the full bundle text, including input and output names, so renaming an input changes the
// hash even when the computation is the same.
std::string expressionHash(const PhysicalOutputs &outputs) { return fnv1a64HashText(canonicalize(outputs)); }

}  // namespace VexaImplementation

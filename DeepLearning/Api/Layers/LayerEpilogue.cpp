// See LayerEpilogue.h.
#include "DeepLearning/Api/Layers/LayerEpilogue.h"

#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/Outputs.h"

#include <set>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DynamicExpression;
using VexaImplementation::ExpressionDefinition;
using VexaImplementation::NamedInput;

// Wraps the expression as a one-entry output list, lowers it to a definition and runs the checks
// that a saved definition also goes through in expressionFromDefinition, so both directions accept
// the same graphs.
ExpressionDefinition LayerEpilogue::makeDefinition(const VexaImplementation::Expression &expression,
                                                   const std::string &primaryInputName,
                                                   const std::vector<std::string> &auxiliaryInputNames,
                                                   const std::string &outputName, const std::string &layerName) {
    const VexaImplementation::Outputs outputs = VexaImplementation::Expression::outputs({{outputName, expression}});
    ExpressionDefinition definition = ExpressionDefinition::fromOutputs(outputs);
    validateDefinition(definition, primaryInputName, auxiliaryInputNames, outputName, layerName);
    return definition;
}

void LayerEpilogue::validateDefinition(const ExpressionDefinition &definition, const std::string &primaryInputName,
                                       const std::vector<std::string> &auxiliaryInputNames,
                                       const std::string &outputName, const std::string &layerName) {
    // Throws on every call, so the code after a refusal can rely on the condition having held. The
    // words passed in start with a space because the layer name is put directly in front of them.
    const auto refuse = [&layerName](const std::string &words) { throw std::invalid_argument(layerName + words); };
    definition.validate();
    const std::vector<VexaImplementation::NamedOutput> &outputs = definition.physical_outputs.outputs;
    // The size test comes first, so outputs[0] is read only when there is exactly one element.
    if (outputs.size() != 1 || outputs[0].name != outputName)
        refuse(" epilogue expression must have exactly one output named " + outputName + ".");
    // Has to precede the walk over the inputs below, which dereferences this pointer.
    if (definition.physical_outputs.expression == nullptr)
        refuse(" epilogue expression must have a backing expression graph.");
    // Seeding the set with the primary name lets one insert test catch both errors: with primary
    // "x", the auxiliary lists {"a", "a"} and {"x"} each fail at the insert that finds its name
    // present.
    std::set<std::string> expected{primaryInputName};
    for (const std::string &name : auxiliaryInputNames) {
        if (name.empty())
            refuse(" epilogue auxiliary input name cannot be empty.");
        if (!expected.insert(name).second)
            refuse(" epilogue auxiliary input name is duplicated or collides with the primary input: " + name + ".");
    }
    std::set<std::string> actual;
    for (const NamedInput &input : definition.physical_outputs.expression->inputs) {
        if (input.kind != NamedInput::Kind::TENSOR)
            refuse(" epilogue expression input " + input.name + " must be a tensor input.");
        actual.insert(input.name);
    }
    // The set comparison below would catch this too; testing it first gives a missing primary
    // input its own message.
    if (actual.count(primaryInputName) == 0)
        refuse(" epilogue expression must include tensor input named " + primaryInputName + ".");
    // Equality works both ways: an undeclared input is refused, and so is a declared auxiliary the
    // graph does not use. Expected {a, x} against actual {x} fails.
    if (actual != expected)
        refuse(" epilogue expression input mismatch. Expected tensor inputs {" + DynamicExpression::joinNames(expected) +
               "}; got {" + DynamicExpression::joinNames(actual) + "}.");
}

VexaImplementation::Expression LayerEpilogue::expressionFromDefinition(const ExpressionDefinition &definition,
                                                                       const std::string &primaryInputName,
                                                                       const std::vector<std::string> &auxiliaryInputNames,
                                                                       const std::string &outputName,
                                                                       const std::string &layerName) {
    // A saved definition need not have come from makeDefinition, so it is checked again before its
    // output is looked up by name.
    validateDefinition(definition, primaryInputName, auxiliaryInputNames, outputName, layerName);
    return VexaImplementation::Outputs::fromPhysicalOutputs(definition.physical_outputs).outputExpression(outputName);
}

}  // namespace Vexa

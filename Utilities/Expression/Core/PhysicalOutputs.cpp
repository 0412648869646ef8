/*
 * Merges the inputs of several lowered bundles into one slot list, with the caller's map carrying
 * known names from call to call.
 */
#include "Utilities/Expression/Core/PhysicalOutputs.h"

#include <stdexcept>

namespace VexaImplementation {

void mergePhysicalOutputInputsInto(PhysicalExpression &target, const PhysicalOutputs &source,
                                   std::unordered_map<std::string, uint32_t> &slotByName) {
    if (source.expression == nullptr)
        return;
    for (const NamedInput &input : source.expression->inputs) {
        const auto mapped = slotByName.find(input.name);
        if (mapped != slotByName.end()) {
            // The map belongs to the caller, so its slot is checked before it is used as an index.
            if (mapped->second >= target.inputs.size())
                throw std::runtime_error("Conditional output input slot map is invalid.");
            if (target.inputs[mapped->second].kind != input.kind)
                throw std::runtime_error("Conditional branch input kind mismatch for input: " + input.name);
            continue;
        }
        // Numbering follows the target, not the source: a source's slot 0 becomes 3 when three
        // inputs are present.
        const auto slot = static_cast<uint32_t>(target.inputs.size());
        target.inputs.push_back(NamedInput{input.name, slot, input.kind});
        slotByName.emplace(input.name, slot);
    }
}

}  // namespace VexaImplementation

/*
 * Finds an expression's input slot by a linear search over names, appending a missing one.
 */
#include "Utilities/Expression/Core/PhysicalExpression.h"

#include <stdexcept>

namespace VexaImplementation {

uint32_t PhysicalExpression::getOrCreateInputSlot(const std::string &name, NamedInput::Kind kind) {
    for (const NamedInput &input : inputs) {
        if (input.name != name)
            continue;
        if (input.kind != kind)
            throw std::runtime_error("Input kind mismatch for input: " + name);
        return input.slot;
    }
    // Read before the push, so the slot equals the new position: 2 when two inputs exist.
    const auto slot = static_cast<uint32_t>(inputs.size());
    inputs.push_back(NamedInput{name, slot, kind});
    return slot;
}

}  // namespace VexaImplementation

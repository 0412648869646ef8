/*
 * Construction, moves and name checks of a dynamic expression, the parts that need neither tensors
 * nor a compiled equation.
 */
#include "Utilities/Expression/DynamicExpression.h"

#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace VexaImplementation {

DynamicExpression::DynamicExpression(std::vector<std::string> inputNames, std::vector<std::string> outputNames,
                                     Builder builder)
    : inputNames_(std::move(inputNames)), outputNames_(std::move(outputNames)), builder_(std::move(builder)) {
    // Tests the member, because the parameter has been moved from by now.
    if (!static_cast<bool>(builder_))
        throw std::invalid_argument("DynamicExpression requires a non-empty builder.");
    validateExpectedNames(inputNames_, "input");
    validateExpectedNames(outputNames_, "output");
}

// Being noexcept lets a growing std::vector move its elements instead of copying them.
DynamicExpression::DynamicExpression(DynamicExpression &&other) noexcept
    : inputNames_(std::move(other.inputNames_)),
      outputNames_(std::move(other.outputNames_)),
      builder_(std::move(other.builder_)),
      cachedDefinition_(std::move(other.cachedDefinition_)) {
    // A moved-from std::function is only "valid but unspecified"; leave no callable behind.
    other.builder_ = nullptr;
}

DynamicExpression &DynamicExpression::operator=(DynamicExpression &&other) noexcept {
    // Without this test a self-assignment would reach the last step and clear the object's own
    // builder.
    if (this != &other) {
        inputNames_ = std::move(other.inputNames_);
        outputNames_ = std::move(other.outputNames_);
        builder_ = std::move(other.builder_);
        cachedDefinition_ = std::move(other.cachedDefinition_);
        other.builder_ = nullptr;
    }
    return *this;
}

void DynamicExpression::validateExpectedNames(const std::vector<std::string> &names, const std::string &role) {
    std::unordered_set<std::string> seen;
    for (const std::string &name : names) {
        if (name.empty())
            throw std::invalid_argument("DynamicExpression expected " + role + " name cannot be empty.");
        // insert reports false for a name already seen, so {x, y, x} throws at the third entry.
        if (!seen.insert(name).second)
            throw std::invalid_argument("DynamicExpression duplicate expected " + role + " name: " + name);
    }
}

std::string DynamicExpression::joinNames(const std::set<std::string> &names) {
    // Keeps an empty set visible in messages that put the result between braces.
    if (names.empty())
        return "<none>";
    std::string joined;
    for (const std::string &name : names) {
        // The separator goes before each name but the first, so {a, b} gives "a, b".
        if (!joined.empty())
            joined += ", ";
        joined += name;
    }
    return joined;
}

}  // namespace VexaImplementation

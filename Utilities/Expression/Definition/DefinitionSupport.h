// Helpers shared by the expression-definition sources (not part of the public interface).
#pragma once

#include "Utilities/Expression/Definition/ExpressionDefinition.h"

#include <string>
#include <vector>

namespace VexaImplementation::DefinitionSupport {

/// The names of the output list, in order.
std::vector<std::string> physicalOutputsNamedOutputNames(const PhysicalOutputs &outputs);

/// An unvalidated definition of one child bundle: it shares the expression and conditional record,
/// copies the outputs, takes the input and output names as expected names and, when `withHash` and
/// the child has an expression, its hash.
ExpressionDefinition definitionForPhysicalOutputs(const PhysicalOutputs &outputs, bool withHash);

/// Refuses nesting deeper than kMaxConditionalOutputsNesting.
void requireConditionalNesting(size_t nesting);

}  // namespace VexaImplementation::DefinitionSupport

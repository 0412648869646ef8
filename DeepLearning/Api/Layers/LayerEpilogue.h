// The element-wise expression a user fuses after a layer's main operation, turned into a validated
// serializable definition and back.
#pragma once

#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Expression.h"

#include <string>
#include <vector>

namespace Vexa {

/// Every operation takes the primary input name (the layer's result, e.g.
/// "__fully_connected_epilogue_input"), the auxiliary input names, the output name and the layer
/// label that starts every error text (std::invalid_argument).
class LayerEpilogue {
   public:
    /// The definition of `expression` as the single output `outputName`, validated.
    static VexaImplementation::ExpressionDefinition makeDefinition(const VexaImplementation::Expression &expression,
                                                                   const std::string &primaryInputName,
                                                                   const std::vector<std::string> &auxiliaryInputNames,
                                                                   const std::string &outputName,
                                                                   const std::string &layerName);
    /// One output named `outputName`, a backing graph, distinct non-empty auxiliary names, and tensor
    /// inputs that are exactly the primary and auxiliary names.
    static void validateDefinition(const VexaImplementation::ExpressionDefinition &definition,
                                   const std::string &primaryInputName,
                                   const std::vector<std::string> &auxiliaryInputNames, const std::string &outputName,
                                   const std::string &layerName);
    /// The expression of a (validated) saved definition.
    static VexaImplementation::Expression expressionFromDefinition(
        const VexaImplementation::ExpressionDefinition &definition, const std::string &primaryInputName,
        const std::vector<std::string> &auxiliaryInputNames, const std::string &outputName,
        const std::string &layerName);
};

}  // namespace Vexa

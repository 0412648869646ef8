// Named outputs whose requested storage type differs from what their producer stores.
#pragma once

#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/Core/PhysicalOutputs.h"

#include <vector>

namespace VexaImplementation {

/// Redirects each output whose requested storage type differs from its producer's to a CAST of the
/// producer (one appended CAST per distinct producer and type, shared by later outputs). Throws
/// std::runtime_error "PhysicalOutputs contains output node_idx out of range." or "Named output
/// storage dtype lowering requires resolved producer dtype metadata.".
void lowerOutputStorageDTypes(PhysicalExpression &expr, std::vector<NamedOutput> &outputs);

}  // namespace VexaImplementation

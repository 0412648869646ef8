// One named root of a logical expression graph.
#pragma once

#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/Logical/LogicalExpressionNode.h"

#include <string>

namespace VexaImplementation {

struct LogicalNamedOutput {
    std::string name;
    LogicalNodePtr root;
    OutputMaterializationContract materialization;
};

}  // namespace VexaImplementation

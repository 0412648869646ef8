// Argument checks of the scan builders, shared with the ragged scan helpers.
#pragma once

#include "Utilities/Expression/Core/ScanAttributes.h"

#include <string>

namespace VexaImplementation {

/// std::invalid_argument "<name> received an unsupported ScanOp." for an operator above arg_max;
/// the mode is not checked.
void validateScanAttributes(ScanOp op, ScanMode mode, const std::string &name);
/// std::invalid_argument "<name> supports only ScanOp::Min and ScanOp::Max." for any other operator.
void validateScanWithIndicesOp(ScanOp op, const std::string &name);
/// arg_min for min, arg_max for max; std::invalid_argument otherwise.
ScanOp indexScanOpForValueScanOp(ScanOp op);

}  // namespace VexaImplementation

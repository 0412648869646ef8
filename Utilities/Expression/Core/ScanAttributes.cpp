/*
 * Translates scan operators and modes into their fixed texts, one switch per enumeration.
 */
#include "Utilities/Expression/Core/ScanAttributes.h"

#include <stdexcept>

namespace VexaImplementation {

std::string scanOpToString(ScanOp op) {
    switch (op) {
        case ScanOp::Sum: return "sum";
        case ScanOp::Min: return "min";
        case ScanOp::Max: return "max";
        case ScanOp::Product: return "product";
        case ScanOp::ArgMin: return "arg_min";
        case ScanOp::ArgMax: return "arg_max";
    }
    // The switch has no default, so a value outside the enumeration, for example a cast 6, leaves
    // it and ends here instead of yielding a wrong text.
    throw std::runtime_error("Unknown ScanOp value.");
}

std::string scanModeToString(ScanMode mode) {
    switch (mode) {
        case ScanMode::Exclusive: return "exclusive";
        case ScanMode::Inclusive: return "inclusive";
    }
    throw std::runtime_error("Unknown ScanMode value.");
}

}  // namespace VexaImplementation

// The operator and mode of scan nodes, and their texts in node JSON and the canonical form.
#pragma once

#include <cstdint>
#include <string>

namespace VexaImplementation {

enum class ScanOp : uint8_t { Sum = 0, Min = 1, Max = 2, Product = 3, ArgMin = 4, ArgMax = 5 };

enum class ScanMode : uint8_t { Exclusive = 0, Inclusive = 1 };

/// "sum", "min", "max", "product", "arg_min", "arg_max"; std::runtime_error "Unknown ScanOp value."
/// for any other value.
std::string scanOpToString(ScanOp op);
/// "exclusive", "inclusive"; std::runtime_error "Unknown ScanMode value." for any other value.
std::string scanModeToString(ScanMode mode);

}  // namespace VexaImplementation

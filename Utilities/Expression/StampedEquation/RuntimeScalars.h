// Runtime scalars: the named host floats a run of a stamped plan or stage binds, and the two
// refusals every consumer shares.
#pragma once

#include <string>
#include <unordered_map>

namespace VexaImplementation {

/// Name to value; passed to every run of plans, stamped equations, user kernels and conditionals.
/// Each consumer takes exactly the names it needs.
using RuntimeScalars = std::unordered_map<std::string, float>;

/// Throws std::runtime_error "Missing value for runtime scalar: <name>  - if it was meant to be
/// constant, use a constant scalar instead.".
[[noreturn]] void throwMissingRuntimeScalar(const std::string &name);

/// Throws std::runtime_error "Unexpected runtime scalar override for <consumer><name>"; `consumer`
/// is one of "stamped execution plan: ", "stamped equation: ", "stamped CUDA kernel: ",
/// "graph-level conditional: ".
[[noreturn]] void throwUnexpectedRuntimeScalar(const char *consumer, const std::string &name);

}  // namespace VexaImplementation

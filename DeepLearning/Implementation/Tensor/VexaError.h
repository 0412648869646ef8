// Reporting of broken internal invariants, logic errors and code paths that must never run.
#pragma once

#include <string>

namespace VexaImplementation {

/// Holder of the three reporters of internal faults. Each builds one line that names the source
/// location and the library version with its build id, and throws it as std::logic_error. Faults a
/// user can cause are not reported here: they throw std::runtime_error / std::invalid_argument with
/// a sentence of their own.
class VexaError {
   public:
    VexaError() = delete;

    /// Throws "Vexa check failed: <condition> at <file>:<line> in <function>(). Vexa version ...".
    [[noreturn]] static void throwFailedCheck(const char *condition, const char *file, int line, const char *function);
    /// Throws "Vexa error: <message> at <file>:<line> in <function>(). Vexa version ...".
    [[noreturn]] static void throwLogicError(const std::string &message, const char *file, int line, const char *function);
    /// Throws "Vexa reached code that should be unreachable at <file>:<line> in <function>(). Vexa version ...".
    [[noreturn]] static void throwUnreachable(const char *file, int line, const char *function);
};

}  // namespace VexaImplementation

/// The internal-invariant check: reports the condition's source text, file, line and enclosing
/// function when `condition` is false. Never for faults a user can cause.
#define VEXA_CHECK(condition)                                                                             \
    do {                                                                                                  \
        if (!(condition)) [[unlikely]]                                                                    \
            ::VexaImplementation::VexaError::throwFailedCheck(#condition, __FILE__, __LINE__, __func__); \
    } while (0)

/// The default branch of an exhaustive switch, or the end of a loop that must have returned.
#define VEXA_UNREACHABLE() ::VexaImplementation::VexaError::throwUnreachable(__FILE__, __LINE__, __func__)

/// An internal fault explained by a composed sentence instead of a condition.
#define VEXA_LOGIC_ERROR(message) \
    ::VexaImplementation::VexaError::throwLogicError((message), __FILE__, __LINE__, __func__)

// Reporting of failures while shared resources are released, where nothing may be thrown.
#pragma once

#include <exception>

namespace VexaImplementation::SharedOwnership {

/// Writes "Vexa resource cleanup failure [owner] operation: detail" to standard error and flushes it;
/// a null detail prints "<no detail>". Never throws.
void reportCleanupFailure(const char *owner, const char *operation, const char *detail) noexcept;

/// Reports the exception currently being handled (call it inside a catch block): a std::exception
/// with its what() text, anything else as "unknown exception". Never throws.
void reportCurrentException(const char *owner, const char *operation) noexcept;

/// Runs `release` and reports, instead of throwing, whatever it throws. For destructors and release
/// paths that must go on with their other members.
template <typename Release>
void releaseReportingFailure(const char *owner, const char *operation, Release &&release) noexcept {
    try {
        release();
    } catch (...) {
        reportCurrentException(owner, operation);
    }
}

}  // namespace VexaImplementation::SharedOwnership

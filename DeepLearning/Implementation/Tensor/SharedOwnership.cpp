// The cleanup line of release paths; see SharedOwnership.h.
#include "DeepLearning/Implementation/Tensor/SharedOwnership.h"

#include <cstdio>
#include <exception>

namespace VexaImplementation::SharedOwnership {

void reportCleanupFailure(const char *owner, const char *operation, const char *detail) noexcept {
    // One formatted write, then a flush: the line must survive a process that ends right after.
    std::fprintf(stderr, "Vexa resource cleanup failure [%s] %s: %s\n", owner != nullptr ? owner : "<no owner>",
                 operation != nullptr ? operation : "<no operation>", detail != nullptr ? detail : "<no detail>");
    std::fflush(stderr);
}

void reportCurrentException(const char *owner, const char *operation) noexcept {
    if (!std::current_exception()) {
        reportCleanupFailure(owner, operation, "unknown exception");
        return;
    }
    try {
        throw;
    } catch (const std::exception &exception) {
        reportCleanupFailure(owner, operation, exception.what());
    } catch (...) {
        reportCleanupFailure(owner, operation, "unknown exception");
    }
}

}  // namespace VexaImplementation::SharedOwnership

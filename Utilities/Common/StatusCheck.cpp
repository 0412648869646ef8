// The out-of-line thrower of the status-check family; see StatusCheck.h.
#include "Utilities/Common/StatusCheck.h"

#include "DeepLearning/Implementation/Tensor/SharedOwnership.h"

#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

void throwStatusFailure(const char *file, int line, const char *callText, const StatusText &status) {
    std::ostringstream text;
    text << file << ":" << line << ": " << callText << " failed with " << status.name;
    if (status.code.has_value())
        text << " (" << *status.code << ")";
    if (status.description.has_value())
        text << ": " << *status.description;
    throw std::runtime_error(text.str());
}

void reportStatusFailure(const char *owner, const char *operation, const std::string &detail) noexcept {
    SharedOwnership::reportCleanupFailure(owner, operation, detail.c_str());
}

}  // namespace VexaImplementation

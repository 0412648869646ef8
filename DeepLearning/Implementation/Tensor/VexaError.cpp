// The texts of the internal-fault reporters; see VexaError.h.
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include "Utilities/Common/BuildInfo.h"

#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Every report ends with the location and the build that produced it, so a user's report names both.
void appendLocationAndVersion(std::ostringstream &text, const char *file, int line, const char *function) {
    text << " at " << file << ":" << line << " in " << function << "(). Vexa version " << libraryVersion() << " ("
         << libraryBuildId() << ")";
}

}  // namespace

void VexaError::throwFailedCheck(const char *condition, const char *file, int line, const char *function) {
    std::ostringstream text;
    text << "Vexa check failed: " << condition;
    appendLocationAndVersion(text, file, line, function);
    throw std::logic_error(text.str());
}

void VexaError::throwLogicError(const std::string &message, const char *file, int line, const char *function) {
    std::ostringstream text;
    text << "Vexa error: " << message;
    appendLocationAndVersion(text, file, line, function);
    throw std::logic_error(text.str());
}

void VexaError::throwUnreachable(const char *file, int line, const char *function) {
    std::ostringstream text;
    text << "Vexa reached code that should be unreachable";
    appendLocationAndVersion(text, file, line, function);
    throw std::logic_error(text.str());
}

}  // namespace VexaImplementation

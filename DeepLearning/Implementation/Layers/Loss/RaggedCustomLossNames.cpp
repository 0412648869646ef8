/*
 * Checks one caller-supplied name and returns silently when it is acceptable; otherwise it throws
 * with the role text in the message, testing emptiness first and the two-character prefix second.
 */
#include "DeepLearning/Implementation/Layers/Loss/RaggedCustomLossNames.h"

#include <stdexcept>

namespace VexaImplementation {

void validateRaggedCustomLossPublicName(const std::string &name, const char *role) {
    if (name.empty())
        throw std::invalid_argument(std::string("RaggedCustomLoss ") + role + " name cannot be empty.");
    if (name.size() >= 2 && name.compare(0, 2, "__") == 0)
        throw std::invalid_argument(std::string("RaggedCustomLoss ") + role +
                                    " names cannot begin with '__'; that prefix is reserved by Vexa.");
}

}  // namespace VexaImplementation

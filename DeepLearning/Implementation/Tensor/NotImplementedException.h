// The failure of a request the library understands but has no implementation for (a layout no
// kernel owns, for instance). A logic_error, so callers that catch internal faults see it too.
#pragma once

#include <stdexcept>
#include <string>

namespace VexaImplementation {

class NotImplementedException : public std::logic_error {
   public:
    explicit NotImplementedException(const std::string &message) : std::logic_error(message) {}
};

}  // namespace VexaImplementation

// Until the equation runner exists, stamped fused kernels cannot be launched: the launch says so
// instead of doing nothing.
#include "Utilities/Expression/StampedEquation/StampedEquationLaunch.h"

#include <stdexcept>

namespace VexaImplementation {

void launchStampedEquationKernel(const std::shared_ptr<CompiledEquation> &, const std::vector<RuntimeInput> &,
                                 const std::vector<Tensor> &, Stream &) {
    throw std::runtime_error("Stamped fused kernels cannot be launched yet: this Vexa build has no equation runner.");
}

}  // namespace VexaImplementation

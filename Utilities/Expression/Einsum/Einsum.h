// The reusable einsum operation: an equation text that, each time it is stamped onto GPU inputs, is
// parsed, resolved against their shapes, planned and lowered to one stamped fused equation. Nothing
// is cached between stampings.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Einsum/EinsumEquation.h"

#include <memory>
#include <string>
#include <vector>

namespace VexaImplementation {

class StampedEinsum;

class Einsum {
   public:
    /// std::invalid_argument for an empty text; the text is parsed at the first stamping.
    explicit Einsum(std::string equation);

    /// Stamps with an output tensor the stamping creates.
    std::shared_ptr<StampedEinsum> stamp(const std::vector<Tensor> &inputs, const Stream &stream) const;
    /// Stamps into the caller's dense output of the resolved output shape ([1] for a scalar).
    std::shared_ptr<StampedEinsum> stamp(const std::vector<Tensor> &inputs, const Tensor &output,
                                         const Stream &stream) const;
    /// Stamps the generic form whatever the plan offers: a reference for the optimised paths.
    std::shared_ptr<StampedEinsum> stampGenericReference(const std::vector<Tensor> &inputs,
                                                         const Stream &stream) const;
    /// Stamps an equation the caller resolved with the inputs' shapes into the caller's output.
    static std::shared_ptr<StampedEinsum> stampResolvedEquation(const ResolvedEinsumEquation &equation,
                                                                const std::vector<Tensor> &inputs,
                                                                const Tensor &output, const Stream &stream);

    const std::string &getEquation() const { return equation; }

   private:
    std::string equation;
};

}  // namespace VexaImplementation

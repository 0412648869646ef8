// The RMS norm of ragged inputs: an expression layer over the packed values ("feature_input"), the
// row-partition carrier ("row_partition") and the epilogue's further packed inputs, whose outputs
// keep the feature input's row partition.
#pragma once

#include "DeepLearning/Implementation/Layers/CustomLayer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace VexaImplementation {

class RaggedRMSNorm : public CustomLayer {
   public:
    /// `inputNames` are "feature_input", "row_partition", then the `numAuxInputs` epilogue inputs.
    RaggedRMSNorm(DynamicExpression expression, std::vector<std::string> inputNames, std::vector<std::string> outputNames,
                  const TensorPlacement &placement, const std::vector<std::shared_ptr<PhysicalParameter>> &parameters,
                  bool inferenceOnly, int64_t id, uint32_t numAuxInputs);

    std::string getLayerType() override { return "RaggedRMSNorm"; }

   protected:
    /// The outputs take the row partition of the "row_partition" input (port 1).
    void prepareApplicationOutputsForDownstream(uint32_t applicationIndex) override;
};

}  // namespace VexaImplementation

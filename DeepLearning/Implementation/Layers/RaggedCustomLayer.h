// The expression-defined layer over ragged tensors: every value tensor holds the values of all rows
// packed one after another, and one input carries the row offsets.
#pragma once

#include "DeepLearning/Implementation/Layers/CustomLayer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace VexaImplementation {

/// Only the packed-values inputs give the physical batch size (their packed value dimension); the
/// offsets input may be named "__vexa_ragged_offsets". Construction refusals of the ragged
/// metadata are std::invalid_argument.
class RaggedCustomLayer : public CustomLayer {
   public:
    RaggedCustomLayer(DynamicExpression expression, std::vector<std::string> inputNames,
                      std::vector<std::string> outputNames, TensorPlacement placement,
                      std::vector<std::shared_ptr<PhysicalParameter>> parameters, bool inferenceOnly,
                      uint64_t packedCapacity, std::vector<uint64_t> inputRowWidths, std::vector<uint64_t> outputRowWidths,
                      std::vector<uint32_t> packedValuesInputPorts, uint32_t rowOffsetsInputPort, int64_t id,
                      std::vector<DeclaredOutputDescriptor> declaredOutputs);
    RaggedCustomLayer(DynamicExpression expression, std::vector<std::string> inputNames,
                      std::vector<std::string> outputNames, TensorPlacement placement, bool inferenceOnly,
                      uint64_t packedCapacity, std::vector<uint64_t> inputRowWidths, uint64_t outputRowWidth,
                      std::vector<uint32_t> packedValuesInputPorts, uint32_t rowOffsetsInputPort, int64_t id);
    RaggedCustomLayer(DynamicExpression expression, std::vector<std::string> inputNames,
                      std::vector<std::string> outputNames, TensorPlacement placement, bool inferenceOnly,
                      uint64_t packedCapacity, uint64_t inputRowWidth, uint64_t outputRowWidth,
                      uint32_t packedValuesInputPort, uint32_t rowOffsetsInputPort, int64_t id);

    std::string getType() override { return "RaggedCustomLayer"; }
    std::string getLayerType() override { return "RaggedCustomLayer"; }
    uint32_t getRowOffsetsInputPort() const { return rowOffsetsInputPort; }

   protected:
    /// Downstream ragged layers read the rows of this application's outputs: each gets the host row
    /// partition of the application's offsets input (nothing when that input has none).
    void prepareApplicationOutputsForDownstream(uint32_t application) override;

   private:
    uint32_t rowOffsetsInputPort = 0;
};

}  // namespace VexaImplementation

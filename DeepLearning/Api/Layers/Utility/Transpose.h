// Swaps the last two dimensions of its input (a dense tensor's per-example dimensions, a ragged
// tensor's trailing value dimensions), optionally converting its type and applying an epilogue
// expression to the transposed values, all in one fused expression layer.
#pragma once

#include "DeepLearning/Api/Layers/Utility/RaggedOperandLayer.h"
#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/Expression/Expression.h"

#include <optional>

namespace Vexa {

/// The epilogue reads the transposed values (already of the output type) as the tensor input
/// "__transpose_epilogue_input" and nothing else.
class Transpose : public RaggedOperandLayer {
   public:
    class Builder;

    static constexpr const char *kEpilogueInput = "__transpose_epilogue_input";
    static constexpr const char *kEpilogueOutput = "__transpose_epilogue_output";

    Transpose() = default;
    explicit Transpose(std::optional<VexaImplementation::Expression> epilogue) : epilogue(std::move(epilogue)) {}

    /// std::invalid_argument (text beginning "Transpose") for an epilogue that is not one expression
    /// of the epilogue input alone.
    static void validateEpilogueExpression(const VexaImplementation::Expression &epilogue);

    std::shared_ptr<Layer> clone() const override { return std::make_shared<Transpose>(*this); }
    std::string getLayerType() const override { return "Transpose"; }
    VexaImplementation::DataType getOutputDataType() const { return outputDataType; }
    /// Input and output bytes, times the batch for a dense input.
    uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                   VexaImplementation::TensorPlacement placement) const override;
    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    static void deserialize(const nlohmann::json &j, Network *network);

   private:
    VexaImplementation::DataType outputDataType = VexaImplementation::DataType::FP32;
    std::optional<VexaImplementation::Expression> epilogue;
};

class Transpose::Builder {
   public:
    virtual ~Builder() = default;
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(Tensor _featureInput);
    /// Its last two trailing value dimensions are swapped; the row partition stays.
    virtual Builder &featureInput(RaggedTensor _featureInput);
    /// fp16 to bf16 (codes 10 to 24); std::invalid_argument "Transpose outputDataType is invalid."
    virtual Builder &outputDataType(VexaImplementation::DataType outputDataType);
    virtual Builder &epilogue(const VexaImplementation::Expression &epilogue);
    virtual Transpose build();

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<VexaImplementation::DataType> _outputDataType;
    std::optional<VexaImplementation::Expression> _epilogue;
};

}  // namespace Vexa

// The interface RMS normalisation: every example scaled over its trailing `normalizedShape` values by
// their inverse root mean square and a learned per-feature scale ("weights"), optionally followed by
// a fused epilogue that may read further inputs; dense or ragged inputs.
#pragma once

#include "DeepLearning/Api/Layers/Utility/NormalizationLayer.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Expression.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Vexa {

/// Dense inputs stamp an expression layer of type "RMSNorm", ragged ones a RaggedRMSNorm; a plain
/// swish epilogue over bf16 weights and inputs runs as the fused RMS norm + SiLU in inference. The
/// epilogue reads the normalised result as "__rms_norm_epilogue_input". Ports: Note [Normalisation
/// ports], the epilogue inputs after the feature ports.
class RMSNorm : public NormalizationLayer {
   public:
    class Builder;
    using EpilogueBinding = std::pair<std::string, Tensor>;
    using RaggedEpilogueBinding = std::pair<std::string, RaggedTensor>;

    RMSNorm() = default;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<RMSNorm>(*this); }
    std::string getLayerType() const override { return "RMSNorm"; }
    const std::vector<uint64_t> &getNormalizedShape() const { return normalizedShape; }
    double getEpsilon() const { return epsilon; }
    VexaImplementation::DataType getParameterDataType() const { return parameterDataType; }
    const std::optional<VexaImplementation::Expression> &getEpilogue() const { return epilogue; }
    const std::vector<EpilogueBinding> &getEpilogueInputs() const { return epilogueInputs; }
    const std::vector<RaggedEpilogueBinding> &getRaggedEpilogueInputBindings() const { return raggedEpilogueInputBindings; }
    /// The epilogue inputs' names, in order.
    std::vector<std::string> epilogueAuxInputNames() const;

    /// Empty, "__"-prefixed and reserved names are refused (std::invalid_argument).
    static void validateEpilogueAuxInputName(const std::string &name);
    /// One output reading exactly the normalised result and `names` (std::invalid_argument).
    static void validateEpilogueExpression(const VexaImplementation::Expression &expression,
                                           const std::vector<std::string> &names);
    /// Only a plain swish of the normalised result.
    static bool isSwishEpilogueExpression(const VexaImplementation::Expression &expression);

    nlohmann::json architectureJson() const override;
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                     std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor,
                                                     bool inferenceOnly) const override;
    /// Reads versions "1.0.0" and "1.1.0" (ragged epilogue inputs) and repeats the builder's checks on
    /// the loaded settings (std::runtime_error).
    static void deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j,
                            Network *network);

   protected:
    std::vector<Tensor> auxiliaryInputs() const override;

   private:
    /// Whether a ragged epilogue input keeps the feature input's row partition: the same partition
    /// token, batch size, packed capacity and per-row bound (the builder and the loader both ask).
    static bool samePartition(const RaggedTensor &a, const RaggedTensor &b);
    const VexaImplementation::ExpressionDefinition &epilogueDefinition() const;

    std::vector<uint64_t> normalizedShape;
    double epsilon = 1e-5;
    VexaImplementation::DataType parameterDataType = VexaImplementation::DataType::FP32;
    std::optional<VexaImplementation::Expression> epilogue;
    std::vector<EpilogueBinding> epilogueInputs;
    std::vector<RaggedEpilogueBinding> raggedEpilogueInputBindings;
    /// Made on first use and kept: every save writes the same definition.
    mutable std::optional<VexaImplementation::ExpressionDefinition> cachedEpilogueDefinition;
};

/// The normalized shape defaults to the first input's last dimension, the weights to fp32 ones,
/// epsilon to 1e-5.
class RMSNorm::Builder : public NormalizationBuilderOptions<RMSNorm::Builder, false, true> {
   public:
    /// Checks the settings (std::invalid_argument) and adds the layer with "weights" of [product of
    /// the normalized shape].
    virtual RMSNorm build();
    /// Once (std::invalid_argument), non-empty and non-zero.
    virtual Builder &normalizedShape(const std::vector<uint64_t> &shape);
    /// Checked against the epilogue inputs given so far (and again as more are given).
    virtual Builder &epilogue(const VexaImplementation::Expression &expression);
    virtual Builder &epilogueInput(const std::string &name, Tensor tensor);
    /// The values are the input; the ragged tensor must carry the feature input's row partition.
    Builder &epilogueInput(const std::string &name, RaggedTensor tensor);
    /// std::invalid_argument at the first broken rule, in a fixed order.
    void verifyConfig() const;

   private:
    friend class RMSNorm;
    std::vector<std::string> epilogueNames() const;

    std::vector<uint64_t> _normalizedShape;
    std::optional<VexaImplementation::Expression> _epilogue;
    std::vector<EpilogueBinding> _epilogueInputs;
    std::vector<RaggedEpilogueBinding> _raggedEpilogueInputs;
};

}  // namespace Vexa

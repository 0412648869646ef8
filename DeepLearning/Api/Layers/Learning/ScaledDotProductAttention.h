// The public scaled-dot-product attention layer: softmax(Q Kᵀ · scale + bias) V over query, key and
// value tensors the user supplies, with masks, ALiBi, dropout, per-example sequence lengths, ragged
// (packed token-major) inputs and a forward-only FP8 form. It has no parameters; it stamps as an
// expression-defined layer.
#pragma once

#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"
#include "DeepLearning/Api/Layers/Learning/LearningLayerBuilderSetters.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Builders/AttentionOptions.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

class Network;

/// API query, key and value are rank 3 without the batch: [heads, sequence, head_dim] in BHSD,
/// [sequence, heads, head_dim] in BSHD (ragged inputs: packed values [total, heads, head_dim]).
/// Ports: "query", "key", "value", then "bias", "query_sequence_lengths" and
/// "key_value_sequence_lengths", "query_ragged_offsets", "key_value_ragged_offsets" and the eight
/// "fp8_..." scaling tensors when present; one output "output".
class ScaledDotProductAttention : public CustomLayer {
   public:
    class Builder;

    /// The eight FP8 forward scaling tensors: descale Q, K, V, S, scale S, O, amax S, O.
    using Fp8Tensors = std::array<std::optional<Tensor>, 8>;

    /// Everything the layer keeps beside its base, in one value.
    struct Settings {
        VexaImplementation::AttentionTensorLayout layout = VexaImplementation::AttentionTensorLayout::BHSD;
        VexaImplementation::AttentionMaskKind maskKind = VexaImplementation::AttentionMaskKind::None;
        int64_t diagonalLeftBound = 0;
        int64_t diagonalRightBound = 0;
        bool useAlibiMask = false;
        std::optional<double> attentionScale;
        float dropoutProbability = 0.0f;
        int64_t dropoutSeed = 0;
        int64_t dropoutOffset = 0;
        std::optional<Tensor> querySequenceLengths;
        std::optional<Tensor> keyValueSequenceLengths;
        std::optional<RaggedTensor> raggedQuery;
        std::optional<RaggedTensor> raggedKey;
        std::optional<RaggedTensor> raggedValue;
        std::optional<Tensor> queryRaggedOffsets;
        std::optional<Tensor> keyValueRaggedOffsets;
        Fp8Tensors fp8;
        VexaImplementation::DataType computeDataType = VexaImplementation::DataType::FP32;
        VexaImplementation::DataType outputDataType = VexaImplementation::DataType::FP16;
    };

    ScaledDotProductAttention(VexaImplementation::DynamicExpression expression, std::vector<std::string> inputNames,
                              std::vector<std::string> outputNames, const std::vector<Interface> &inputInterfaces,
                              const std::vector<Interface> &outputInterfaces, Settings settings);
    ScaledDotProductAttention(const ScaledDotProductAttention &) = default;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<ScaledDotProductAttention>(*this); }
    std::string getLayerType() const override { return "ScaledDotProductAttention"; }
    const Settings &settings() const { return _settings; }
    /// The row partitions of ragged sides are read as their device offsets.
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;

    // ---- Architecture JSON (ScaledDotProductAttentionJson.cpp) ----
    nlohmann::json architectureJson() const override;
    /// The architecture JSON; nothing goes into the archive (the layer has no parameters).
    nlohmann::json serialize(vexa_file::TarWriter &archiveWriter, VexaImplementation::Stream stream,
                             bool saveOptimizerState, VexaImplementation::StampedNetwork &stampedNetwork) const override;
    static void deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j,
                            Network *network);

    /// Port names in port order for the inputs present.
    static std::vector<std::string> attentionInputNames(bool hasBias, bool hasSequenceLengths, bool queryRagged,
                                                        bool keyValueRagged, bool fp8);
    /// The port map of those inputs.
    static Interface attentionInputInterface(const Tensor &query, const Tensor &key, const Tensor &value,
                                             const std::optional<Tensor> &bias, const Settings &settings);
    /// [dims[0], dims[1], dims[2]] for BHSD, [dims[1], dims[0], dims[2]] for BSHD, as [heads,
    /// sequence, head_dim]; std::invalid_argument for another layout.
    static std::array<uint64_t, 3> logicalDims(const std::vector<uint64_t> &dims,
                                               VexaImplementation::AttentionTensorLayout layout);

    /// Builds the expression from the ports' tensors and the settings, then the layer (with `output`
    /// as its output tensor when given, a new one otherwise), and adds it to `network`: the shared
    /// last step of the builder and the loader.
    static ScaledDotProductAttention create(Network &network, const Tensor &query, const Tensor &key,
                                            const Tensor &value, const std::optional<Tensor> &bias,
                                            const Settings &settings, const std::optional<Tensor> &output);

   private:
    Settings _settings;
};

/// Every setter may be called once (a second call is a failed check naming the setting) and returns
/// the builder. build() resolves ragged inputs, fills the defaults, runs verifyConfig() and adds the
/// layer to the network.
class ScaledDotProductAttention::Builder : public LayerTypeSetters<ScaledDotProductAttention::Builder>,
                                           public AttentionScoreSetters<ScaledDotProductAttention::Builder> {
   public:
    Builder() = default;
    Builder(const Builder &) = default;
    virtual ~Builder() = default;

    /// Writes the resolved inputs and the defaults back into this builder.
    virtual ScaledDotProductAttention build();
    virtual Builder &selfInput(Tensor input);
    virtual Builder &queryInput(Tensor input);
    virtual Builder &keyInput(Tensor input);
    virtual Builder &valueInput(Tensor input);
    virtual Builder &selfInput(RaggedTensor input);
    virtual Builder &queryInput(RaggedTensor input);
    virtual Builder &keyInput(RaggedTensor input);
    virtual Builder &valueInput(RaggedTensor input);
    virtual Builder &biasInput(Tensor bias);
    virtual Builder &sequenceLengthsInput(Tensor lengths);
    virtual Builder &fp8ForwardScalingInputs(Tensor descaleQ, Tensor descaleK, Tensor descaleV, Tensor descaleS,
                                             Tensor scaleS, Tensor scaleO, Tensor amaxS, Tensor amaxO);
    virtual Builder &experimentalFp8ForwardScalingInputs(Tensor descaleQ, Tensor descaleK, Tensor descaleV,
                                                         Tensor descaleS, Tensor scaleS, Tensor scaleO, Tensor amaxS,
                                                         Tensor amaxO);
    virtual Builder &tensorLayout(VexaImplementation::AttentionTensorLayout layout);
    virtual Builder &bhsdLayout();
    virtual Builder &bshdLayout();

    /// The configuration rules in order; the first violated one throws std::invalid_argument.
    void verifyConfig() const;

   private:
    friend class ScaledDotProductAttention;

    /// The layer's settings from a resolved, defaulted builder.
    Settings resolvedSettings() const;

    std::optional<Tensor> _queryInput;
    std::optional<Tensor> _keyInput;
    std::optional<Tensor> _valueInput;
    std::optional<Tensor> _biasInput;
    std::optional<RaggedTensor> _queryRaggedInput;
    std::optional<RaggedTensor> _keyRaggedInput;
    std::optional<RaggedTensor> _valueRaggedInput;
    std::optional<Tensor> _queryRaggedOffsetsInput;
    std::optional<Tensor> _keyValueRaggedOffsetsInput;
    std::optional<Tensor> _fp8DescaleQInput;
    std::optional<Tensor> _fp8DescaleKInput;
    std::optional<Tensor> _fp8DescaleVInput;
    std::optional<Tensor> _fp8DescaleSInput;
    std::optional<Tensor> _fp8ScaleSInput;
    std::optional<Tensor> _fp8ScaleOInput;
    std::optional<Tensor> _fp8AmaxSInput;
    std::optional<Tensor> _fp8AmaxOInput;
    std::optional<VexaImplementation::AttentionTensorLayout> _tensorLayout;
};

}  // namespace Vexa

// The public multi-head attention layer: query, key and value projections, grouped key/value heads,
// rotary position embedding, masked scaled-dot-product attention with dropout, the output projection,
// a residual with output dropout or a user epilogue, over dense or ragged inputs. It stamps as an
// expression-defined layer whose implementation keeps its attention forward state for the backward.
#pragma once

#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Layers/EpilogueNameRules.h"
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"
#include "DeepLearning/Api/Layers/Learning/LearningLayerBuilderSetters.h"
#include "DeepLearning/Api/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/Builders/AttentionOptions.h"
#include "Utilities/Expression/Builders/RotaryPositionEmbeddingOptions.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Expression.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Vexa {

class Network;

/// Dense inputs are [sequence, features] (the batch in front at run time); ragged inputs are packed
/// values [max_total_values, features] with a row partition. Ports: "query_input", "key_input",
/// "value_input", then "score_bias_input", "query_sequence_lengths" and
/// "key_value_sequence_lengths", "query_row_partition", "key_value_row_partition",
/// "query_rope_position_offsets", "key_rope_position_offsets", "residual_input" when in use, then
/// the epilogue inputs. Output "feature_output" [query sequence, outputFeatures]. Parameters
/// "query_weights", "key_weights", "value_weights", "output_weights" and, with biases, the four
/// "_bias" vectors.
///
/// Data types: the layer trains on half-precision operands only. The query, key and value inputs,
/// the weights (weightsDataType, by default the query's) and the output (outputDataType, likewise)
/// must all be FP16 or all be BF16, and computeDataType must be FP32 (its default); build() refuses
/// anything else, FP32 inputs included, and never converts on its own. Feed FP32 features through
/// a TypeConverter to FP16 or BF16 first.
class Attention : public CustomLayer, public TrainingDropoutControllable {
   public:
    class Builder;
    using EpilogueBinding = std::pair<std::string, Tensor>;

    /// Everything the layer keeps beside its base (the query lives in the base's interface).
    struct Settings {
        uint32_t numHeads = 0;
        uint32_t numKeyValueHeads = 0;
        uint32_t headDim = 0;
        uint32_t valueDim = 0;
        uint32_t outputFeatures = 0;
        bool hasBias = false;
        bool useRope = false;
        bool ropeInPlace = false;
        VexaImplementation::RotaryPositionEmbeddingOptions ropeOptions;
        int64_t queryRopePositionOffset = 0;
        int64_t keyRopePositionOffset = 0;
        VexaImplementation::AttentionMaskKind maskKind = VexaImplementation::AttentionMaskKind::None;
        int64_t diagonalLeftBound = 0;
        int64_t diagonalRightBound = 0;
        bool useAlibiMask = false;
        std::optional<double> attentionScale;
        float sdpaDropoutProbability = 0.0f;
        int64_t sdpaDropoutSeed = 0;
        int64_t sdpaDropoutOffset = 0;
        float outputDropoutProbability = 0.0f;
        int64_t outputDropoutSeed = 0;
        std::optional<Tensor> residual;
        std::optional<RaggedTensor> raggedResidual;
        std::optional<VexaImplementation::Expression> epilogue;
        std::vector<EpilogueBinding> epilogueInputs;
        Tensor key;
        Tensor value;
        std::optional<Tensor> scoreBias;
        std::optional<Tensor> querySequenceLengths;
        std::optional<Tensor> keyValueSequenceLengths;
        std::optional<Tensor> queryRopePositionOffsets;
        std::optional<Tensor> keyRopePositionOffsets;
        std::optional<RaggedTensor> raggedQuery;
        std::optional<RaggedTensor> raggedKey;
        std::optional<RaggedTensor> raggedValue;
        VexaImplementation::DataType weightsDataType = VexaImplementation::DataType::FP16;
        VexaImplementation::DataType computeDataType = VexaImplementation::DataType::FP32;
        VexaImplementation::DataType outputDataType = VexaImplementation::DataType::FP16;
    };

    /// The base gets serialization contract 1 (the layer writes its own form), no batch validity,
    /// partial batches, the batch-included ports of the ragged sides and the ragged batch size as its
    /// fixed capacity. An uninitialized ragged query (or ragged key) is a failed check.
    Attention(VexaImplementation::DynamicExpression expression, std::vector<std::string> inputNames,
              const std::vector<Interface> &inputInterfaces, const std::vector<Interface> &outputInterfaces,
              std::vector<std::shared_ptr<ParameterSpecification>> parameters, Settings settings);
    /// Copies share the epilogue graph and the training-dropout switch.
    Attention(const Attention &) = default;

    std::shared_ptr<Layer> clone() const override { return std::make_shared<Attention>(*this); }
    std::string getLayerType() const override { return "Attention"; }
    const Settings &settings() const { return _settings; }
    const std::optional<RaggedTensor> &getRaggedOutput() const { return raggedOutput; }
    /// The row partitions of ragged sides are read as their device offsets.
    int getRaggedPartitionRequirementForInput(const Tensor &tensor) const override;

    // ---- Epilogue rules ----
    static const EpilogueNameRules &epilogueNames() { return epilogueNameRules(EpilogueOwner::ATTENTION); }
    static void validateEpilogueAuxInputName(const std::string &name);
    /// The layer-epilogue definition of `expression`, then validateEpilogueShapePreserving.
    static void validateEpilogueExpression(const VexaImplementation::Expression &expression,
                                           const std::vector<std::string> &auxiliaryInputNames);
    /// std::invalid_argument for a definition without a graph or with a shape-changing operation.
    static void validateEpilogueShapePreserving(const VexaImplementation::ExpressionDefinition &definition);
    /// The (compute, output) dtype annotations of `name` in the epilogue, the same on every use;
    /// std::runtime_error when it is absent or annotated inconsistently.
    static std::pair<std::optional<VexaImplementation::DataType>, std::optional<VexaImplementation::DataType>>
    epilogueInputDataTypes(const VexaImplementation::Expression &epilogue, const std::string &name);

    // ---- Ports ----
    /// Port names in port order for the settings' inputs.
    static std::vector<std::string> publicAttentionInputNames(const Settings &settings);
    /// The one input interface: query, key, value and every optional input in use.
    static Interface publicAttentionInputInterface(const Tensor &query, const Settings &settings);

    /// Row offsets i * sequenceLength for i = 0 .. batchSize (see makeUniformAttentionRowPartition).
    static VexaImplementation::Tensor uniformRowPartition(const VexaImplementation::TensorPlacement &placement,
                                                          VexaImplementation::DataType offsetsType, uint64_t batchSize,
                                                          uint64_t sequenceLength, VexaImplementation::Stream &stream);

    /// Builds the expression and the layer (with `featureOutput` when given, a new tensor otherwise)
    /// and adds it to `network`: the last step of the builder and of the loader.
    static Attention create(Network &network, const Tensor &query,
                            std::vector<std::shared_ptr<ParameterSpecification>> parameters, const Settings &settings,
                            const std::optional<Tensor> &featureOutput);

    // ---- Stamping ----
    std::shared_ptr<VexaImplementation::Layer> createPhysicalLayer(
        VexaImplementation::DynamicExpression expression, std::vector<std::string> inputNames,
        std::vector<std::string> outputNames, VexaImplementation::TensorPlacement placement,
        std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> parameters, bool inferenceOnly, int64_t id,
        std::vector<VexaImplementation::CustomLayer::DeclaredOutputDescriptor> declaredOutputs, bool usesBatchValidity,
        bool requiresFullBatch, std::vector<bool> batchIncludedInputs,
        std::optional<uint32_t> fixedBatchCapacity) const override;

    // ---- Architecture JSON (AttentionJson.cpp) ----
    nlohmann::json architectureJson() const override;
    using TrainableLayer::serialize;
    static void deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j,
                            Network *network);

   private:
    Settings _settings;
    /// Made on the first architecture JSON write and kept for later ones.
    mutable std::optional<VexaImplementation::ExpressionDefinition> epilogueDefinition;
    std::optional<RaggedTensor> raggedOutput;
};

/// Every setter may be called once (a second call is a failed check naming the setting) and returns
/// the builder. build() fills the defaults into the builder, runs verifyConfig() and adds the layer.
class Attention::Builder : public ProjectionLayerSetters<Attention::Builder>,
                           public AttentionScoreSetters<Attention::Builder> {
   public:
    virtual ~Builder() = default;

    virtual Attention build();
    virtual Builder &queryInput(Tensor input);
    virtual Builder &queryInput(RaggedTensor input);
    virtual Builder &keyInput(Tensor input);
    virtual Builder &keyInput(RaggedTensor input);
    virtual Builder &valueInput(Tensor input);
    virtual Builder &valueInput(RaggedTensor input);
    virtual Builder &scoreBiasInput(Tensor bias);
    virtual Builder &numHeads(uint32_t heads);
    virtual Builder &numKeyValueHeads(uint32_t heads);
    virtual Builder &headDim(uint32_t dim);
    virtual Builder &valueDim(uint32_t dim);
    virtual Builder &outputFeatures(uint32_t features);
    // The SDPA dropout settings; the shorter dropout setters forward here, so a builder that
    // overrides one of these sees every call.
    virtual Builder &sdpaDropoutProbability(float probability) { return storeDropoutProbability(probability); }
    virtual Builder &sdpaDropoutSeed(int64_t seed) { return storeDropoutSeed(seed); }
    virtual Builder &sdpaDropoutOffset(int64_t offset) { return storeDropoutOffset(offset); }
    virtual Builder &sdpaDropout(float probability, int64_t seed, int64_t offset) {
        sdpaDropoutProbability(probability);
        sdpaDropoutSeed(seed);
        return sdpaDropoutOffset(offset);
    }
    Builder &dropoutProbability(float probability) override { return sdpaDropoutProbability(probability); }
    Builder &dropoutSeed(int64_t seed) override { return sdpaDropoutSeed(seed); }
    Builder &dropoutOffset(int64_t offset) override { return sdpaDropoutOffset(offset); }
    Builder &dropout(float probability, int64_t seed, int64_t offset) override { return sdpaDropout(probability, seed, offset); }
    virtual Builder &useRope(bool use);
    virtual Builder &ropeInPlace(bool inPlace);
    /// This and the other RoPE setters switch RoPE on; after useRope(false) they fail its set-once
    /// check rather than overrule it.
    virtual Builder &ropeOptions(const VexaImplementation::RotaryPositionEmbeddingOptions &options);
    virtual Builder &ropePositionOffset(int64_t offset);
    virtual Builder &queryRopePositionOffset(int64_t offset);
    virtual Builder &keyRopePositionOffset(int64_t offset);
    virtual Builder &queryRopePositionOffsetsInput(Tensor offsets);
    virtual Builder &keyRopePositionOffsetsInput(Tensor offsets);
    virtual Builder &epilogue(const VexaImplementation::Expression &expression);
    virtual Builder &epilogueInput(const std::string &name, Tensor tensor);
    /// Taken over: the argument is left empty.
    virtual Builder &weightsInitializer(std::shared_ptr<Initializer> &initializer);
    virtual Builder &weightsInitializer(std::shared_ptr<Initializer> &&initializer);
    virtual Builder &biasInitializer(std::shared_ptr<Initializer> &initializer);
    virtual Builder &biasInitializer(std::shared_ptr<Initializer> &&initializer);
    virtual Builder &optimizer(std::shared_ptr<Optimizer> optimizer);

    /// The configuration rules in order; the first violated one throws std::invalid_argument.
    void verifyConfig() const;

   private:
    friend class Attention;

    /// Fills the unset settings with their defaults (std::invalid_argument for an impossible head
    /// width default).
    void fillDefaults();
    /// The layer's settings from a filled builder.
    Settings resolvedSettings() const;
    std::vector<std::string> epilogueInputNames() const;
    void requireRopeNotDisabled() const;

    std::optional<Tensor> _queryInput;
    std::optional<RaggedTensor> _raggedQueryInput;
    std::optional<Tensor> _keyInput;
    std::optional<RaggedTensor> _raggedKeyInput;
    std::optional<Tensor> _valueInput;
    std::optional<RaggedTensor> _raggedValueInput;
    std::optional<Tensor> _scoreBiasInput;
    std::optional<uint32_t> _numHeads;
    std::optional<uint32_t> _numKeyValueHeads;
    std::optional<uint32_t> _headDim;
    std::optional<uint32_t> _valueDim;
    std::optional<uint32_t> _outputFeatures;
    std::optional<bool> _useRope;
    std::optional<bool> _ropeInPlace;
    std::optional<VexaImplementation::RotaryPositionEmbeddingOptions> _ropeOptions;
    std::optional<int64_t> _queryRopePositionOffset;
    std::optional<int64_t> _keyRopePositionOffset;
    std::optional<Tensor> _queryRopePositionOffsetsInput;
    std::optional<Tensor> _keyRopePositionOffsetsInput;
    std::optional<VexaImplementation::Expression> _epilogue;
    std::vector<EpilogueBinding> _epilogueInputs;
    std::shared_ptr<Initializer> _weightsInitializer;
    std::shared_ptr<Initializer> _biasInitializer;
    std::shared_ptr<Optimizer> _optimizer;
};

}  // namespace Vexa

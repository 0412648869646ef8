// The set-once setters that the builders of the fully connected and attention layers share, with
// the defaults and rules that go with them: network and the compute and output types; the
// projection's bias and weights type, its residual input and output dropout; and the attention
// scores' mask, scale, dropout and sequence lengths.
#pragma once

#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/Builders/AttentionOptions.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace Vexa {

class Network;

namespace LearningLayerBuilderDetail {
/// A non-negative 63-bit seed from the system's source of randomness.
int64_t randomDropoutSeed();
/// ALiBi needs a causal or sliding-window mask, right bound 0 and no bottom-right alignment.
void verifyAlibiMask(const std::string &owner, VexaImplementation::AttentionMaskKind mask, int64_t rightBound, bool useAlibi);
}  // namespace LearningLayerBuilderDetail

/// Note [Shared learning builder setters]
/// `Derived` is the layer's own Builder, which every setter returns. Each setter may be called once;
/// a second call is a failed check naming the setting. The rules take the owner word that starts
/// their std::invalid_argument messages ("Attention").
template <typename Derived>
class LayerTypeSetters {
   public:
    virtual ~LayerTypeSetters() = default;
    virtual Derived &network(Network &network) {
        VEXA_CHECK(!this->_network.has_value());
        _network = &network;
        return self();
    }
    virtual Derived &computeDataType(VexaImplementation::DataType type) {
        VEXA_CHECK(!this->_computeDataType.has_value());
        _computeDataType = type;
        return self();
    }
    virtual Derived &outputDataType(VexaImplementation::DataType type) {
        VEXA_CHECK(!this->_outputDataType.has_value());
        _outputDataType = type;
        return self();
    }

   protected:
    Derived &self() { return static_cast<Derived &>(*this); }

    std::optional<Network *> _network;
    std::optional<VexaImplementation::DataType> _computeDataType;
    std::optional<VexaImplementation::DataType> _outputDataType;
};

/// Adds what a layer with a learned output projection configures.
template <typename Derived>
class ProjectionLayerSetters : public LayerTypeSetters<Derived> {
   public:
    virtual Derived &hasBias(bool hasBias) {
        VEXA_CHECK(!this->_hasBias.has_value());
        _hasBias = hasBias;
        return this->self();
    }
    virtual Derived &weightsDataType(VexaImplementation::DataType type) {
        VEXA_CHECK(!this->_weightsDataType.has_value());
        _weightsDataType = type;
        return this->self();
    }
    virtual Derived &outputDropoutProbability(float probability) {
        VEXA_CHECK(!this->_outputDropoutProbability.has_value());
        _outputDropoutProbability = probability;
        return this->self();
    }
    virtual Derived &outputDropoutSeed(int64_t seed) {
        VEXA_CHECK(!this->_outputDropoutSeed.has_value());
        _outputDropoutSeed = seed;
        return this->self();
    }
    virtual Derived &residualInput(Tensor residual) {
        VEXA_CHECK(!this->_residualInput.has_value());
        VEXA_CHECK(!this->_raggedResidualInput.has_value());
        _residualInput = residual;
        return this->self();
    }
    /// The values join as the residual; the ragged tensor is kept for its row partition.
    virtual Derived &residualInput(RaggedTensor residual) {
        VEXA_CHECK(!this->_residualInput.has_value());
        VEXA_CHECK(!this->_raggedResidualInput.has_value());
        const Tensor values = residual.getValues();
        _raggedResidualInput = residual;
        _residualInput = values;
        return this->self();
    }

   protected:
    /// No dropout and seed 0 when no probability is set; a set positive probability without a seed
    /// draws a random one.
    void fillOutputDropoutDefaults() {
        if (!_outputDropoutProbability.has_value()) {
            _outputDropoutProbability = 0.0f;
            if (!_outputDropoutSeed.has_value())
                _outputDropoutSeed = 0;
        } else if (!_outputDropoutSeed.has_value()) {
            _outputDropoutSeed = *_outputDropoutProbability > 0.0f ? LearningLayerBuilderDetail::randomDropoutSeed() : 0;
        }
    }
    void verifyOutputDropoutProbability(const std::string &owner) const {
        if (!_outputDropoutProbability.has_value())
            return;
        const float p = *_outputDropoutProbability;
        if (!std::isfinite(p) || p < 0.0f || p >= 1.0f)
            throw std::invalid_argument(owner + " outputDropoutProbability must be finite and in [0, 1).");
    }

    std::optional<bool> _hasBias;
    std::optional<VexaImplementation::DataType> _weightsDataType;
    std::optional<float> _outputDropoutProbability;
    std::optional<int64_t> _outputDropoutSeed;
    std::optional<Tensor> _residualInput;
    std::optional<RaggedTensor> _raggedResidualInput;
};

/// The score mask, scale and dropout of the attention layers and their per-row sequence lengths.
template <typename Derived>
class AttentionScoreSetters {
   public:
    virtual ~AttentionScoreSetters() = default;
    virtual Derived &maskKind(VexaImplementation::AttentionMaskKind kind) {
        VEXA_CHECK(!this->_maskKind.has_value());
        _maskKind = kind;
        return self();
    }
    /// true: causal top-left; false: no mask.
    virtual Derived &causal(bool causal) {
        VEXA_CHECK(!this->_maskKind.has_value());
        _maskKind = causal ? VexaImplementation::AttentionMaskKind::Causal : VexaImplementation::AttentionMaskKind::None;
        return self();
    }
    virtual Derived &diagonalLeftBound(int64_t bound) {
        VEXA_CHECK(!this->_diagonalLeftBound.has_value());
        _diagonalLeftBound = bound;
        return self();
    }
    virtual Derived &diagonalRightBound(int64_t bound) {
        VEXA_CHECK(!this->_diagonalRightBound.has_value());
        _diagonalRightBound = bound;
        return self();
    }
    virtual Derived &useAlibiMask(bool use) {
        VEXA_CHECK(!this->_useAlibiMask.has_value());
        _useAlibiMask = use;
        return self();
    }
    virtual Derived &attentionScale(double scale) {
        VEXA_CHECK(!this->_attentionScale.has_value());
        _attentionScale = scale;
        return self();
    }
    virtual Derived &dropoutProbability(float probability) { return storeDropoutProbability(probability); }
    virtual Derived &dropoutSeed(int64_t seed) { return storeDropoutSeed(seed); }
    virtual Derived &dropoutOffset(int64_t offset) { return storeDropoutOffset(offset); }
    virtual Derived &dropout(float probability, int64_t seed, int64_t offset) {
        dropoutProbability(probability);
        dropoutSeed(seed);
        return dropoutOffset(offset);
    }
    virtual Derived &querySequenceLengthsInput(Tensor lengths) {
        VEXA_CHECK(!this->_querySequenceLengthsInput.has_value());
        _querySequenceLengthsInput = lengths;
        return self();
    }
    virtual Derived &keyValueSequenceLengthsInput(Tensor lengths) {
        VEXA_CHECK(!this->_keyValueSequenceLengthsInput.has_value());
        _keyValueSequenceLengthsInput = lengths;
        return self();
    }

   protected:
    Derived &self() { return static_cast<Derived &>(*this); }
    // The stores behind the dropout setters, for a builder whose own setters route there.
    Derived &storeDropoutProbability(float probability) {
        VEXA_CHECK(!this->_dropoutProbability.has_value());
        _dropoutProbability = probability;
        return self();
    }
    Derived &storeDropoutSeed(int64_t seed) {
        VEXA_CHECK(!this->_dropoutSeed.has_value());
        _dropoutSeed = seed;
        return self();
    }
    Derived &storeDropoutOffset(int64_t offset) {
        VEXA_CHECK(!this->_dropoutOffset.has_value());
        _dropoutOffset = offset;
        return self();
    }
    /// No mask, bounds 0, no ALiBi, no dropout with seed and offset 0; an unset scale stays the
    /// layer's default.
    void fillScoreDefaults() {
        if (!_maskKind.has_value())
            _maskKind = VexaImplementation::AttentionMaskKind::None;
        if (!_diagonalLeftBound.has_value())
            _diagonalLeftBound = 0;
        if (!_diagonalRightBound.has_value())
            _diagonalRightBound = 0;
        if (!_useAlibiMask.has_value())
            _useAlibiMask = false;
        if (!_dropoutProbability.has_value())
            _dropoutProbability = 0.0f;
        if (!_dropoutSeed.has_value())
            _dropoutSeed = 0;
        if (!_dropoutOffset.has_value())
            _dropoutOffset = 0;
    }
    void verifyAlibiMask(const std::string &owner) const {
        LearningLayerBuilderDetail::verifyAlibiMask(owner, _maskKind.value_or(VexaImplementation::AttentionMaskKind::None),
                                                    _diagonalRightBound.value_or(0), _useAlibiMask.value_or(false));
    }
    void verifyAttentionScale(const std::string &owner) const {
        if (_attentionScale.has_value() && (!std::isfinite(*_attentionScale) || *_attentionScale <= 0.0))
            throw std::invalid_argument(owner + " attentionScale must be finite and positive.");
    }

    std::optional<VexaImplementation::AttentionMaskKind> _maskKind;
    std::optional<int64_t> _diagonalLeftBound;
    std::optional<int64_t> _diagonalRightBound;
    std::optional<bool> _useAlibiMask;
    std::optional<double> _attentionScale;
    std::optional<float> _dropoutProbability;
    std::optional<int64_t> _dropoutSeed;
    std::optional<int64_t> _dropoutOffset;
    std::optional<Tensor> _querySequenceLengthsInput;
    std::optional<Tensor> _keyValueSequenceLengthsInput;
};

}  // namespace Vexa

// The scaled-dot-product attention builder: its setters, the ordered configuration check and build().
#include "DeepLearning/Api/Layers/Learning/ScaledDotProductAttention.h"

#include "DeepLearning/Api/Layers/Learning/AttentionSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Tensor/DataTypeMismatch.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::AttentionMaskKind;
using VexaImplementation::AttentionTensorLayout;
using VexaImplementation::DataType;
using Builder = ScaledDotProductAttention::Builder;

namespace {

// Leads the messages built by refuse(), and is also handed to verifyAlibiMask() and
// verifyAttentionScale() as the owner name.
const std::string kOwner = "ScaledDotProductAttention";

// Prefixes the owner and one space, so callers pass a message that continues the sentence, such as
// "query tensor is not initialized." Being noreturn, it lets the checks below carry on without an
// else branch.
[[noreturn]] void refuse(const std::string &message) { throw std::invalid_argument(kOwner + " " + message); }

// API-level tensors carry no batch dimension, so a dense query is described by three sizes and the
// batch appears only at run time. The initialization test comes first because the later tests read
// the tensor's dimensions.
void requireRank3(const Tensor &tensor, const std::string &name) {
    if (!tensor.isInitialized())
        refuse(name + " tensor is not initialized.");
    const std::vector<uint64_t> dims = tensor.getDimensions();
    if (dims.size() != 3)
        refuse(name + " tensor must have rank 3 at the API level.");
    // Ruling out zero sizes here is what lets verifyConfig() later take the query head count
    // modulo the key head count without dividing by zero.
    for (uint64_t d : dims)
        if (d == 0)
            refuse(name + " tensor dimensions must be non-zero.");
}

// The logical shape is per batch entry: one int32 length each. The bound tensor at run time has
// the batch in front, as [batch] or [batch, 1].
void requireSequenceLengthsInput(const Tensor &tensor, const std::string &name) {
    if (!tensor.isInitialized())
        refuse(name + " tensor is not initialized.");
    if (tensor.getDataType() != DataType::INT32)
        refuse(name + " must have dtype int32.");
    if (tensor.getDimensions() != std::vector<uint64_t>{1})
        refuse(name + " must have logical shape [1].");
}

// Row offsets mark both ends of every row, so a batch of 3 needs 4 entries. Unlike the lengths
// check, this one includes the batch size in the expected shape, since the partition belongs to
// the whole batch.
void requireRaggedOffsetsInput(const Tensor &tensor, const std::string &name, uint64_t batchSize) {
    if (!tensor.isInitialized())
        refuse(name + " tensor is not initialized.");
    if (tensor.getDataType() != DataType::UINT32 && tensor.getDataType() != DataType::UINT64)
        refuse(name + " must have canonical row-partition dtype uint32 or uint64.");
    // The maximum is tested first because batchSize + 1 would wrap to 0 for it and the comparison
    // would then be made against shape [0].
    if (batchSize == std::numeric_limits<uint64_t>::max() || tensor.getDimensions() != std::vector<uint64_t>{batchSize + 1})
        refuse(name + " must have canonical shape [batch_size + 1].");
}

// Each FP8 scaling value is a single fp32 number held in a rank-4 tensor; a plain [1] shape is
// refused even though it has the same element count.
void requireFp8ScaleInput(const Tensor &tensor, const std::string &name) {
    if (!tensor.isInitialized())
        refuse(name + " tensor is not initialized.");
    if (tensor.getDataType() != DataType::FP32)
        refuse(name + " must have dtype fp32.");
    if (tensor.getDimensions() != std::vector<uint64_t>{1, 1, 1, 1})
        refuse(name + " must have shape [1,1,1,1].");
}

bool isFp8(DataType type) { return type == DataType::FP8_E4M3 || type == DataType::FP8_E5M2; }
bool isHalf(DataType type) { return type == DataType::FP16 || type == DataType::BF16; }

// Exclusive upper bound, 4294967296: build() compares with >=, so the largest ragged batch it
// accepts is 4294967295.
constexpr uint64_t kMaxRaggedBatch = uint64_t{1} << 32;

}  // namespace

// Self-attention shorthand that puts one tensor in all three dense slots. The slots must still be
// empty, so it cannot be combined with an earlier queryInput(), keyInput() or valueInput().
Builder &Builder::selfInput(Tensor input) {
    VEXA_CHECK(!this->_queryRaggedInput.has_value());
    VEXA_CHECK(!this->_queryInput.has_value());
    VEXA_CHECK(!this->_keyInput.has_value());
    VEXA_CHECK(!this->_valueInput.has_value());
    _queryInput = _keyInput = _valueInput = input;
    return *this;
}

// Checks the ragged slot as well as the dense one, because the query may come in one form only.
// The key and value setters follow the same pattern.
Builder &Builder::queryInput(Tensor input) {
    VEXA_CHECK(!this->_queryRaggedInput.has_value());
    VEXA_CHECK(!this->_queryInput.has_value());
    _queryInput = input;
    return *this;
}

Builder &Builder::keyInput(Tensor input) {
    VEXA_CHECK(!this->_keyRaggedInput.has_value());
    VEXA_CHECK(!this->_keyInput.has_value());
    _keyInput = input;
    return *this;
}

Builder &Builder::valueInput(Tensor input) {
    VEXA_CHECK(!this->_valueRaggedInput.has_value());
    VEXA_CHECK(!this->_valueInput.has_value());
    _valueInput = input;
    return *this;
}

// The ragged form fills only the ragged slots. The dense slots stay empty until build() copies the
// packed values into them, which is why build() can treat an occupied dense slot as a conflict.
Builder &Builder::selfInput(RaggedTensor input) {
    VEXA_CHECK(!this->_queryInput.has_value());
    VEXA_CHECK(!this->_keyInput.has_value());
    VEXA_CHECK(!this->_valueInput.has_value());
    VEXA_CHECK(!this->_queryRaggedInput.has_value());
    VEXA_CHECK(!this->_keyRaggedInput.has_value());
    VEXA_CHECK(!this->_valueRaggedInput.has_value());
    _queryRaggedInput = _keyRaggedInput = _valueRaggedInput = input;
    return *this;
}

Builder &Builder::queryInput(RaggedTensor input) {
    VEXA_CHECK(!this->_queryInput.has_value());
    VEXA_CHECK(!this->_queryRaggedInput.has_value());
    _queryRaggedInput = input;
    return *this;
}

// Key and value may be ragged while the query is dense, but they must agree with each other; that
// pairing is tested in build() and verifyConfig(), not here, so the setters can be called in any
// order.
Builder &Builder::keyInput(RaggedTensor input) {
    VEXA_CHECK(!this->_keyInput.has_value());
    VEXA_CHECK(!this->_keyRaggedInput.has_value());
    _keyRaggedInput = input;
    return *this;
}

Builder &Builder::valueInput(RaggedTensor input) {
    VEXA_CHECK(!this->_valueInput.has_value());
    VEXA_CHECK(!this->_valueRaggedInput.has_value());
    _valueRaggedInput = input;
    return *this;
}

Builder &Builder::biasInput(Tensor bias) {
    VEXA_CHECK(!this->_biasInput.has_value());
    _biasInput = bias;
    return *this;
}

// Uses the same lengths for the query side and the key/value side, which fits self-attention. Both
// slots must be empty, as verifyConfig() accepts the two only as a pair.
Builder &Builder::sequenceLengthsInput(Tensor lengths) {
    VEXA_CHECK(!this->_querySequenceLengthsInput.has_value());
    VEXA_CHECK(!this->_keyValueSequenceLengthsInput.has_value());
    _querySequenceLengthsInput = _keyValueSequenceLengthsInput = lengths;
    return *this;
}

// Fills the eight scaling slots as one group, since verifyConfig() refuses a partial set. All
// checks stand before the first assignment, so a check that stops the call leaves the group as it
// was.
Builder &Builder::fp8ForwardScalingInputs(Tensor descaleQ, Tensor descaleK, Tensor descaleV, Tensor descaleS,
                                          Tensor scaleS, Tensor scaleO, Tensor amaxS, Tensor amaxO) {
    VEXA_CHECK(!this->_fp8DescaleQInput.has_value());
    VEXA_CHECK(!this->_fp8DescaleKInput.has_value());
    VEXA_CHECK(!this->_fp8DescaleVInput.has_value());
    VEXA_CHECK(!this->_fp8DescaleSInput.has_value());
    VEXA_CHECK(!this->_fp8ScaleSInput.has_value());
    VEXA_CHECK(!this->_fp8ScaleOInput.has_value());
    VEXA_CHECK(!this->_fp8AmaxSInput.has_value());
    VEXA_CHECK(!this->_fp8AmaxOInput.has_value());
    _fp8DescaleQInput = descaleQ;
    _fp8DescaleKInput = descaleK;
    _fp8DescaleVInput = descaleV;
    _fp8DescaleSInput = descaleS;
    _fp8ScaleSInput = scaleS;
    _fp8ScaleOInput = scaleO;
    _fp8AmaxSInput = amaxS;
    _fp8AmaxOInput = amaxO;
    return *this;
}

// Forwards to fp8ForwardScalingInputs() with the arguments in the same order, so both names fill
// the same slots and only one of them can be used on a builder.
Builder &Builder::experimentalFp8ForwardScalingInputs(Tensor descaleQ, Tensor descaleK, Tensor descaleV,
                                                      Tensor descaleS, Tensor scaleS, Tensor scaleO, Tensor amaxS,
                                                      Tensor amaxO) {
    return fp8ForwardScalingInputs(descaleQ, descaleK, descaleV, descaleS, scaleS, scaleO, amaxS, amaxO);
}

// One layout covers query, key and value. bhsdLayout() and bshdLayout() go through here too, so
// choosing a second layout after the first trips the check.
Builder &Builder::tensorLayout(AttentionTensorLayout layout) {
    VEXA_CHECK(!this->_tensorLayout.has_value());
    _tensorLayout = layout;
    return *this;
}

Builder &Builder::bhsdLayout() { return tensorLayout(AttentionTensorLayout::BHSD); }
Builder &Builder::bshdLayout() { return tensorLayout(AttentionTensorLayout::BSHD); }

// Throws on the first rule that fails and changes nothing. The order matters: presence is tested
// before the optionals are dereferenced, rank before the shapes are split into heads, sequence and
// head size, and the dtype and FP8 mode before the rules that depend on them. build() calls it
// after unpacking ragged inputs and filling defaults.
void Builder::verifyConfig() const {
    if (!_network.has_value())
        throw std::invalid_argument("ScaledDotProductAttention::Builder requires network().");
    if (!_queryInput.has_value() || !_keyInput.has_value() || !_valueInput.has_value())
        throw std::invalid_argument(
            "ScaledDotProductAttention::Builder requires queryInput(), keyInput(), and valueInput(), or selfInput().");
    requireRank3(*_queryInput, "query");
    requireRank3(*_keyInput, "key");
    requireRank3(*_valueInput, "value");
    // build() has already chosen a layout by this point; the fallback matches its choice for dense
    // inputs.
    const AttentionTensorLayout layout = _tensorLayout.value_or(AttentionTensorLayout::BHSD);
    // Reorders each shape to heads, sequence, head size so that the later rules need not look at
    // the layout. In BSHD, for example, [128, 8, 64] gives 8 heads, 128 positions and head size
    // 64.
    const auto [qH, qS, qD] = logicalDims(_queryInput->getDimensions(), layout);
    const auto [kH, kS, kD] = logicalDims(_keyInput->getDimensions(), layout);
    const auto [vH, vS, vD] = logicalDims(_valueInput->getDimensions(), layout);
    const DataType type = _queryInput->getDataType();
    if (_keyInput->getDataType() != type || _valueInput->getDataType() != type)
        refuse("query/key/value tensors must have the same dtype: query=" + attentionDataTypeName(type) +
               ", key=" + attentionDataTypeName(_keyInput->getDataType()) +
               ", value=" + attentionDataTypeName(_valueInput->getDataType()) + ".");

    // The query descale tensor stands for the whole group and selects FP8 mode in the rest of this
    // method.
    const bool fp8 = _fp8DescaleQInput.has_value();
    const bool otherFp8Set = _fp8DescaleKInput.has_value() || _fp8DescaleVInput.has_value() ||
                             _fp8DescaleSInput.has_value() || _fp8ScaleSInput.has_value() ||
                             _fp8ScaleOInput.has_value() || _fp8AmaxSInput.has_value() || _fp8AmaxOInput.has_value();
    const bool allOtherFp8Set = _fp8DescaleKInput.has_value() && _fp8DescaleVInput.has_value() &&
                                _fp8DescaleSInput.has_value() && _fp8ScaleSInput.has_value() &&
                                _fp8ScaleOInput.has_value() && _fp8AmaxSInput.has_value() && _fp8AmaxOInput.has_value();
    // All eight or none: the first half catches a query descale with any companion absent, the
    // second half catches a companion given without the query descale.
    if ((fp8 && !allOtherFp8Set) || (!fp8 && otherFp8Set))
        refuse("experimental FP8 forward requires all descale/scale/amax tensors.");
    if (fp8 && !isFp8(type))
        refuse("experimental FP8 forward requires fp8_e4m3 or fp8_e5m2 query/key/value tensors. Got " +
               attentionDataTypeName(type) + ".");
    // Without the scaling group only FP16 and BF16 remain, so FP8 tensors given alone are refused
    // here rather than treated as a training input.
    if (!fp8 && !isHalf(type))
        refuse("query/key/value dtype must be fp16 or bf16 for training, or fp8 with fp8ForwardScalingInputs() for "
               "experimental forward-only SDPA. Got " +
               attentionDataTypeName(type) + ".");

    // Scores are dot products of queries and keys, so these head sizes must agree. The value head
    // size may differ, because values are only weighted and summed.
    if (qD != kD)
        refuse("query and key head_dim must match.");
    if (kH != vH)
        refuse("key and value head counts must match.");
    if (kS != vS)
        refuse("key and value sequence lengths must match.");
    // Each key/value head serves an equal group of query heads: 8 query heads with 2 key heads
    // give groups of 4, while 8 with 3 leave a remainder of 2 and are refused. Fewer query heads
    // than key heads also fail, as 2 % 4 is 2.
    if (qH % kH != 0)
        refuse("query head count must be a multiple of key/value head count for MHA/GQA/MQA.");

    const bool hasSequenceLengths = _querySequenceLengthsInput.has_value();
    if (hasSequenceLengths != _keyValueSequenceLengthsInput.has_value())
        refuse("requires both querySequenceLengthsInput and keyValueSequenceLengthsInput, or sequenceLengthsInput().");
    if (_keyRaggedInput.has_value() != _valueRaggedInput.has_value())
        refuse("key and value inputs must both be dense or both be RaggedTensor inputs.");
    // The offsets slots are filled by build() from the ragged inputs. An offsets tensor without
    // its ragged input, or the reverse, means the two have fallen out of step.
    if (_queryRaggedOffsetsInput.has_value() != _queryRaggedInput.has_value() ||
        _keyValueRaggedOffsetsInput.has_value() != _keyRaggedInput.has_value())
        refuse("internal canonical ragged metadata does not match the public Q/KV input domains.");
    if (hasSequenceLengths) {
        requireSequenceLengthsInput(*_querySequenceLengthsInput, "querySequenceLengthsInput");
        requireSequenceLengthsInput(*_keyValueSequenceLengthsInput, "keyValueSequenceLengthsInput");
    }
    if (_queryRaggedInput.has_value())
        requireRaggedOffsetsInput(*_queryRaggedOffsetsInput, "queryRaggedOffsetsInput", _queryRaggedInput->getBatchSize());
    if (_keyRaggedInput.has_value())
        requireRaggedOffsetsInput(*_keyValueRaggedOffsetsInput, "keyValueRaggedOffsetsInput",
                                  _keyRaggedInput->getBatchSize());
    // One ragged side is enough to bring in the ragged rules. Row offsets already say how long
    // each sequence is, so separate lengths would be a second source for the same fact.
    const bool ragged = _queryRaggedInput.has_value() || _keyRaggedInput.has_value();
    if (ragged) {
        if (hasSequenceLengths)
            refuse("RaggedTensor inputs already define sequence lengths; do not also provide sequenceLengthsInput.");
        // This concerns a layout the caller set explicitly, since build() picks BSHD itself when a
        // ragged input is present and no layout was chosen.
        if (layout != AttentionTensorLayout::BSHD)
            refuse("mixed/ragged execution requires BSHD layout because packed row offsets count token-major [S,H,D] "
                   "values.");
    }

    if (_computeDataType.has_value() && *_computeDataType != DataType::FP32)
        refuse("computeDataType must currently be fp32 for cuDNN SDPA training. Got " +
               attentionDataTypeName(*_computeDataType) + ".");
    // The output dtype must equal the input dtype in both modes. The training branch tests for a
    // half type first, so an fp32 output gets the message about supported types rather than the
    // one about a mismatch.
    if (_outputDataType.has_value()) {
        const DataType output = *_outputDataType;
        if (fp8) {
            if (output != type)
                refuse("experimental FP8 forward outputDataType must match the fp8 query/key/value dtype: " +
                       dataTypeMismatchDetail("query/key/value", type, "outputDataType", output) + ".");
        } else {
            if (!isHalf(output))
                refuse("outputDataType must be fp16 or bf16 for the current cuDNN training path. Got " +
                       attentionDataTypeName(output) + ".");
            if (output != type)
                refuse("query/key/value and output tensors must use the same FP16 or BF16 dtype. Vexa will not insert "
                       "hidden attention-stage conversions. input=" +
                       attentionDataTypeName(type) + ", output=" + attentionDataTypeName(output) + ".");
        }
    }

    const AttentionMaskKind mask = _maskKind.value_or(AttentionMaskKind::None);
    const bool bottomRight = isBottomRightAttentionMask(mask);
    verifyAlibiMask(kOwner);
    verifyAttentionScale(kOwner);
    if (_dropoutProbability.has_value()) {
        const float p = *_dropoutProbability;
        // The finite test also rejects NaN. Exactly 1 is excluded because it would drop every
        // score; 0 is accepted and means no dropout.
        if (!std::isfinite(p) || p < 0.0f || p >= 1.0f)
            refuse("dropoutProbability must be finite and in [0, 1).");
        // The mask and offset rules apply only when dropout is active, so a negative offset passes
        // while the probability is 0.
        if (p > 0.0f) {
            if (bottomRight)
                refuse("dropout cannot currently be combined with bottom-right/decode masks in cuDNN SDPA.");
            if (_dropoutOffset.has_value() && *_dropoutOffset < 0)
                refuse("dropoutOffset must be non-negative when dropout is enabled.");
        }
    }

    // Skipped for FP8, where any bias is refused further down with a message of its own.
    if (!fp8 && _biasInput.has_value()) {
        requireRank3(*_biasInput, "bias");
        const std::vector<uint64_t> b = _biasInput->getDimensions();
        // Each bias dimension either matches or is 1 and broadcasts. With 8 query heads and 16
        // positions on both sides, [1, 16, 16] and [8, 1, 16] pass while [4, 16, 16] is refused.
        if ((b[0] != 1 && b[0] != qH) || (b[1] != 1 && b[1] != qS) || (b[2] != 1 && b[2] != kS))
            refuse("additive bias dimensions must be [1|query_heads, 1|query_sequence, 1|key_sequence] at the API "
                   "level.");
        if (_biasInput->getDataType() != DataType::FP32)
            refuse("additive bias dtype must match attention computeDataType for the current cuDNN wrapper contract: " +
                   dataTypeMismatchDetail("computeDataType", DataType::FP32, "the bias", _biasInput->getDataType()) +
                   ".");
        if (bottomRight)
            refuse("bottom-right/decode masks cannot currently be combined with additive bias in cuDNN SDPA.");
    }
    // These limits come after the general rules, so an FP8 configuration must satisfy both. The
    // scaling tensors can be dereferenced here because the group test above found all eight
    // present.
    if (fp8) {
        requireFp8ScaleInput(*_fp8DescaleQInput, "fp8DescaleQInput");
        requireFp8ScaleInput(*_fp8DescaleKInput, "fp8DescaleKInput");
        requireFp8ScaleInput(*_fp8DescaleVInput, "fp8DescaleVInput");
        requireFp8ScaleInput(*_fp8DescaleSInput, "fp8DescaleSInput");
        requireFp8ScaleInput(*_fp8ScaleSInput, "fp8ScaleSInput");
        requireFp8ScaleInput(*_fp8ScaleOInput, "fp8ScaleOInput");
        requireFp8ScaleInput(*_fp8AmaxSInput, "fp8AmaxSInput");
        requireFp8ScaleInput(*_fp8AmaxOInput, "fp8AmaxOInput");
        if (_biasInput.has_value())
            refuse("experimental FP8 forward does not support additive score bias on the validated cuDNN surface.");
        if (_dropoutProbability.value_or(0.0f) > 0.0f)
            refuse("experimental FP8 forward does not support dropout on the validated cuDNN surface.");
        if (ragged)
            refuse("experimental FP8 forward does not support canonical RaggedTensor inputs on the validated cuDNN "
                   "surface.");
        if (_useAlibiMask.value_or(false))
            refuse("experimental FP8 forward does not support ALiBi on the validated cuDNN surface.");
        if (mask != AttentionMaskKind::None && mask != AttentionMaskKind::Causal)
            refuse("experimental FP8 forward supports only no mask or cuDNN's causal mask API.");
        // Head sizes of 16, 32 or 128 pass; 72 fails since 72 % 16 is 8, and 144 fails the upper
        // bound. The key needs no test of its own because its head size equals the query's.
        if (qD > 128 || vD > 128 || qD % 16 != 0 || vD % 16 != 0)
            refuse("experimental FP8 forward requires query/key and value head_dim to be multiples of 16 and <= 128.");
        // A single query position against a single key position is still accepted; only a longer
        // key sequence is refused.
        if (qS == 1 && kS > 1)
            refuse("experimental FP8 forward does not support decode-style Sq=1, Skv>1 shapes on the validated cuDNN "
                   "surface.");
    }
}

// Dereferences most of the optionals without testing them, so it must run after build() has filled
// the defaults and verifyConfig() has passed. Fields that may stay empty, such as the scale, the
// lengths and the ragged inputs, are copied as optionals.
ScaledDotProductAttention::Settings Builder::resolvedSettings() const {
    Settings settings;
    settings.layout = *_tensorLayout;
    settings.maskKind = *_maskKind;
    settings.diagonalLeftBound = *_diagonalLeftBound;
    settings.diagonalRightBound = *_diagonalRightBound;
    settings.useAlibiMask = *_useAlibiMask;
    settings.attentionScale = _attentionScale;
    settings.dropoutProbability = *_dropoutProbability;
    settings.dropoutSeed = *_dropoutSeed;
    settings.dropoutOffset = *_dropoutOffset;
    settings.querySequenceLengths = _querySequenceLengthsInput;
    settings.keyValueSequenceLengths = _keyValueSequenceLengthsInput;
    settings.raggedQuery = _queryRaggedInput;
    settings.raggedKey = _keyRaggedInput;
    settings.raggedValue = _valueRaggedInput;
    settings.queryRaggedOffsets = _queryRaggedOffsetsInput;
    settings.keyValueRaggedOffsets = _keyValueRaggedOffsetsInput;
    // The eight tensors are placed by position, descale Q, K, V, S, then scale S and O, then amax
    // S and O, so the order here must be kept when editing.
    settings.fp8 = {_fp8DescaleQInput, _fp8DescaleKInput, _fp8DescaleVInput, _fp8DescaleSInput,
                    _fp8ScaleSInput,   _fp8ScaleOInput,   _fp8AmaxSInput,    _fp8AmaxOInput};
    settings.computeDataType = *_computeDataType;
    settings.outputDataType = *_outputDataType;
    return settings;
}

// Unpacks ragged inputs into the dense slots, fills defaults, verifies, then creates the layer. It
// writes to the builder as it goes, so with ragged inputs it is meant for one call: a second would
// find the dense slots occupied and refuse.
ScaledDotProductAttention Builder::build() {
    if (_keyRaggedInput.has_value() != _valueRaggedInput.has_value())
        refuse("key and value inputs must both be dense or both be RaggedTensor inputs.");
    // The conflict test must come before the assignment, because afterwards an unpacked query
    // looks the same as one the caller gave as a dense tensor.
    if (_queryRaggedInput.has_value()) {
        if (_queryInput.has_value())
            refuse("query cannot be provided as both Tensor and RaggedTensor.");
        if (_queryRaggedInput->getBatchSize() >= kMaxRaggedBatch)
            refuse("RaggedTensor query batch size exceeds the supported placement batch capacity.");
        _queryInput = _queryRaggedInput->getValues();
        _queryRaggedOffsetsInput = _queryRaggedInput->getRowPartitionToken();
    }
    if (_keyRaggedInput.has_value()) {
        if (_keyInput.has_value() || _valueInput.has_value())
            refuse("key/value cannot be provided as both Tensor and RaggedTensor.");
        // Only the key's row partition token is kept, and it describes the value rows too. Equal
        // batch sizes are therefore not enough: rows of lengths 2 and 3 against 3 and 2 have the
        // same batch and total but different boundaries.
        if (_keyRaggedInput->getBatchSize() != _valueRaggedInput->getBatchSize() ||
            !_keyRaggedInput->sharesPartitionWith(*_valueRaggedInput))
            refuse("ragged key and value inputs must share one logical row partition.");
        if (_keyRaggedInput->getBatchSize() >= kMaxRaggedBatch)
            refuse("RaggedTensor key/value batch size exceeds the supported placement batch capacity.");
        _keyInput = _keyRaggedInput->getValues();
        _valueInput = _valueRaggedInput->getValues();
        _keyValueRaggedOffsetsInput = _keyRaggedInput->getRowPartitionToken();
        // Query and key/value may have different row lengths, as in cross-attention, but they must
        // have the same number of rows. The comparison is possible here only when both sides are
        // ragged.
        if (_queryRaggedInput.has_value() && _queryRaggedInput->getBatchSize() != _keyRaggedInput->getBatchSize())
            refuse("ragged query and key/value inputs must have the same logical batch size.");
    }
    const bool ragged = _queryRaggedInput.has_value() || _keyRaggedInput.has_value();
    // Must precede verifyConfig(), which accepts ragged inputs in BSHD only, and
    // resolvedSettings(), which dereferences the layout.
    if (!_tensorLayout.has_value())
        _tensorLayout = ragged ? AttentionTensorLayout::BSHD : AttentionTensorLayout::BHSD;
    fillScoreDefaults();
    if (!_computeDataType.has_value())
        _computeDataType = DataType::FP32;
    // The output takes the query's dtype by default. The guards are needed because nothing has
    // been verified yet; with no query the slot stays empty and verifyConfig() reports the absent
    // input.
    if (!_outputDataType.has_value() && _queryInput.has_value() && _queryInput->isInitialized())
        _outputDataType = _queryInput->getDataType();
    verifyConfig();

    // The dereferences rely on verifyConfig() having found the network and the three tensors
    // present. The bias is passed on as an optional because it may be absent.
    return ScaledDotProductAttention::create(**_network, *_queryInput, *_keyInput, *_valueInput, _biasInput,
                                             resolvedSettings(), std::nullopt);
}

}  // namespace Vexa

// The attention builder: its setters, the defaults build() fills in and the ordered configuration
// check.
#include "DeepLearning/Api/Layers/Learning/Attention.h"

#include "DeepLearning/Api/Initializers/Glorot.h"
#include "DeepLearning/Api/Layers/Learning/AttentionSupport.h"
#include "DeepLearning/Api/Tensor/DataTypeMismatch.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::AttentionMaskKind;
using VexaImplementation::DataType;
using VexaImplementation::RotaryScalingKind;
using Builder = Attention::Builder;

namespace {

// Opens the messages built by refuse() and is also handed to the shared mask, scale and
// output-dropout checks in verifyConfig().
const std::string kOwner = "Attention";

// Being noreturn, it lets the checks below carry on without an else branch: code after a refused
// condition may rely on the opposite being true.
[[noreturn]] void refuse(const std::string &message) { throw std::invalid_argument(kOwner + " " + message); }

// 2^24, up to which FP32 represents each integer exactly; beyond it neighbouring lengths can round
// to the same value. verifyConfig() holds RoPE lengths and offsets to it for the length-dependent
// scalings.
constexpr uint64_t kRopeFp32Limit = 16777216;

// The batch dimension is not part of the shape here, so a [32, 128, 512] tensor is refused while
// [128, 512] passes. Later code indexes dimensions 0 and 1 on the strength of this check.
void requireDenseInput(const Tensor &tensor, const std::string &name) {
    if (!tensor.isInitialized())
        refuse(name + " tensor is not initialized.");
    const std::vector<uint64_t> dims = tensor.getDimensions();
    if (dims.size() != 2)
        refuse(name + " must have rank 2 [sequence, features] at the API level.");
    if (dims[0] == 0 || dims[1] == 0)
        refuse(name + " dimensions must be non-zero.");
}

// Looks at the ragged wrapper only: one non-zero trailing dimension, unsigned offsets and a batch
// size from 1 to the uint32 maximum. Row lengths are not inspected.
void requireRaggedInput(const RaggedTensor &tensor, const std::string &name) {
    if (!tensor.isInitialized())
        refuse(name + " is not initialized.");
    const std::vector<uint64_t> trailing = tensor.getTrailingDimensions();
    if (trailing.size() != 1 || trailing[0] == 0)
        refuse(name + " must have one trailing feature dimension: packed values [max_total_values, features].");
    if (tensor.getOffsetsDataType() != DataType::UINT32 && tensor.getOffsetsDataType() != DataType::UINT64)
        refuse(name + " row partition must use uint32 or uint64 offsets.");
    if (tensor.getBatchSize() == 0 || tensor.getBatchSize() > std::numeric_limits<uint32_t>::max())
        refuse(name + " batch size must fit uint32 and be non-zero.");
}

// For a ragged input the dense argument is its packed values tensor, so the ragged rules replace
// the dense ones instead of adding to them. The two names let the message point at the setter
// overload that was used.
void requireInput(const Tensor &dense, const std::optional<RaggedTensor> &ragged, const std::string &denseName,
                  const std::string &raggedName) {
    if (ragged.has_value())
        requireRaggedInput(*ragged, raggedName);
    else
        requireDenseInput(dense, denseName);
}

/// One int32 value per batch row.
void requirePerRowInput(const Tensor &tensor, const std::string &name, const std::string &shapeMessage) {
    if (!tensor.isInitialized())
        refuse(name + " tensor is not initialized.");
    if (tensor.getDataType() != DataType::INT32)
        refuse(name + " must have dtype int32.");
    // The logical shape is exactly [1] whatever the batch size, since the batch is not part of
    // API-level shapes.
    if (tensor.getDimensions() != std::vector<uint64_t>{1})
        refuse(name + shapeMessage);
}

// The longest sequence one row can reach. A ragged input without a per-row maximum falls back to
// dimension 0 of its packed values, because a single row might hold them all: with 4096 packed
// values and no row limit the answer is 4096, with a row limit of 512 it is 512.
uint64_t capacityOf(const Tensor &dense, const std::optional<RaggedTensor> &ragged) {
    if (ragged.has_value() && ragged->hasMaxValuesPerRow())
        return ragged->getMaxValuesPerRow();
    return dense.getDimensions().at(0);
}

// Matching sizes are not enough: the two tensors must also share the partition, since rows are
// paired position by position in the packed values.
bool sameRaggedDomain(const RaggedTensor &a, const RaggedTensor &b) {
    return a.getBatchSize() == b.getBatchSize() && a.getMaxTotalValues() == b.getMaxTotalValues() &&
           a.sharesPartitionWith(b);
}

bool isHalf(DataType type) { return type == DataType::FP16 || type == DataType::BF16; }

// Raises the same kind of failure as VEXA_CHECK for a condition that has to be tested by hand; the
// condition text is what tells the user which setting was already fixed.
[[noreturn]] void failSetOnce(const char *condition, const char *function) {
    VexaImplementation::VexaError::throwFailedCheck(condition, __FILE__, __LINE__, function);
}

}  // namespace

// The single entry to the name rule, used by epilogueInput() when a name arrives and again by
// verifyConfig().
void Attention::validateEpilogueAuxInputName(const std::string &name) { epilogueNames().validateAuxInputName(name); }

// The dense and ragged overloads exclude each other, so both fields are tested; a dense query
// after a ragged one fails just as a repeated dense one does. The key and value setters follow the
// same pattern.
Builder &Builder::queryInput(Tensor input) {
    VEXA_CHECK(!this->_queryInput.has_value());
    VEXA_CHECK(!this->_raggedQueryInput.has_value());
    _queryInput = input;
    return *this;
}

// Fills both fields: the packed values go into _queryInput, so later code reads data type and
// dimensions from there in either mode, and _raggedQueryInput having a value is what marks the
// query as ragged.
Builder &Builder::queryInput(RaggedTensor input) {
    VEXA_CHECK(!this->_queryInput.has_value());
    VEXA_CHECK(!this->_raggedQueryInput.has_value());
    // Fetched before either field is assigned, so a throw here leaves the query unset rather than
    // half set.
    const Tensor values = input.getValues();
    _raggedQueryInput = input;
    _queryInput = values;
    return *this;
}

Builder &Builder::keyInput(Tensor input) {
    VEXA_CHECK(!this->_keyInput.has_value());
    VEXA_CHECK(!this->_raggedKeyInput.has_value());
    _keyInput = input;
    return *this;
}

// Sets the key alone. That the value is ragged too, on the same partition, can only be judged once
// both are known, so verifyConfig() does it and the two setters may come in either order.
Builder &Builder::keyInput(RaggedTensor input) {
    VEXA_CHECK(!this->_keyInput.has_value());
    VEXA_CHECK(!this->_raggedKeyInput.has_value());
    const Tensor values = input.getValues();
    _raggedKeyInput = input;
    _keyInput = values;
    return *this;
}

Builder &Builder::valueInput(Tensor input) {
    VEXA_CHECK(!this->_valueInput.has_value());
    VEXA_CHECK(!this->_raggedValueInput.has_value());
    _valueInput = input;
    return *this;
}

Builder &Builder::valueInput(RaggedTensor input) {
    VEXA_CHECK(!this->_valueInput.has_value());
    VEXA_CHECK(!this->_raggedValueInput.has_value());
    const Tensor values = input.getValues();
    _raggedValueInput = input;
    _valueInput = values;
    return *this;
}

// Stored unchecked, because its permitted shape depends on the head count and on the query and key
// lengths, which may not be set yet.
Builder &Builder::scoreBiasInput(Tensor bias) {
    VEXA_CHECK(!this->_scoreBiasInput.has_value());
    _scoreBiasInput = bias;
    return *this;
}

// Zero is accepted here and refused later: by fillDefaults() if it has to derive headDim from it,
// otherwise by verifyConfig().
Builder &Builder::numHeads(uint32_t heads) {
    VEXA_CHECK(!this->_numHeads.has_value());
    _numHeads = heads;
    return *this;
}

// May be called before numHeads(); the divisibility between the two is left to verifyConfig().
Builder &Builder::numKeyValueHeads(uint32_t heads) {
    VEXA_CHECK(!this->_numKeyValueHeads.has_value());
    _numKeyValueHeads = heads;
    return *this;
}

Builder &Builder::headDim(uint32_t dim) {
    VEXA_CHECK(!this->_headDim.has_value());
    _headDim = dim;
    return *this;
}

Builder &Builder::valueDim(uint32_t dim) {
    VEXA_CHECK(!this->_valueDim.has_value());
    _valueDim = dim;
    return *this;
}

Builder &Builder::outputFeatures(uint32_t features) {
    VEXA_CHECK(!this->_outputFeatures.has_value());
    _outputFeatures = features;
    return *this;
}

Builder &Builder::useRope(bool use) {
    // The RoPE setters below that switch RoPE on also fill this field, so useRope() must precede
    // them: useRope(true) then ropeOptions() works, while ropeOptions() then useRope(), even with
    // true, fails.
    VEXA_CHECK(!this->_useRope.has_value());
    _useRope = use;
    return *this;
}

// Leaves _useRope alone, unlike the option and offset setters. ropeInPlace(true) without RoPE
// enabled elsewhere is therefore refused by verifyConfig().
Builder &Builder::ropeInPlace(bool inPlace) {
    VEXA_CHECK(!this->_ropeInPlace.has_value());
    _ropeInPlace = inPlace;
    return *this;
}

// An explicit useRope(false) is the user's word: a later RoPE setter fails its set-once check
// instead of switching RoPE back on behind it.
void Builder::requireRopeNotDisabled() const {
    // Both an unset field and an explicit true pass, which is what lets several RoPE setters
    // follow one another although each of them writes _useRope.
    if (_useRope.has_value() && !*_useRope)
        failSetOnce("!this->_useRope.has_value()", __func__);
}

Builder &Builder::ropeOptions(const VexaImplementation::RotaryPositionEmbeddingOptions &options) {
    VEXA_CHECK(!this->_ropeOptions.has_value());
    // Runs before the assignments, so a refused call changes nothing in the builder.
    requireRopeNotDisabled();
    _ropeOptions = options;
    _useRope = true;
    return *this;
}

// Shorthand that claims both offsets. It fails if either was set before, and after it neither
// queryRopePositionOffset() nor keyRopePositionOffset() can be called.
Builder &Builder::ropePositionOffset(int64_t offset) {
    VEXA_CHECK(!this->_queryRopePositionOffset.has_value());
    VEXA_CHECK(!this->_keyRopePositionOffset.has_value());
    requireRopeNotDisabled();
    _queryRopePositionOffset = _keyRopePositionOffset = offset;
    _useRope = true;
    return *this;
}

// Takes precedence over position_offset in the RoPE options whichever setter runs first, because
// fillDefaults() copies that value only into offsets still unset.
Builder &Builder::queryRopePositionOffset(int64_t offset) {
    VEXA_CHECK(!this->_queryRopePositionOffset.has_value());
    requireRopeNotDisabled();
    _queryRopePositionOffset = offset;
    _useRope = true;
    return *this;
}

Builder &Builder::keyRopePositionOffset(int64_t offset) {
    VEXA_CHECK(!this->_keyRopePositionOffset.has_value());
    requireRopeNotDisabled();
    _keyRopePositionOffset = offset;
    _useRope = true;
    return *this;
}

// Per-row offsets, accepted only with a ragged query. Setting the scalar query offset as well is
// not an error here, but the capacity check in verifyConfig() then leaves the scalar out.
Builder &Builder::queryRopePositionOffsetsInput(Tensor offsets) {
    VEXA_CHECK(!this->_queryRopePositionOffsetsInput.has_value());
    requireRopeNotDisabled();
    _queryRopePositionOffsetsInput = offsets;
    _useRope = true;
    return *this;
}

Builder &Builder::keyRopePositionOffsetsInput(Tensor offsets) {
    VEXA_CHECK(!this->_keyRopePositionOffsetsInput.has_value());
    requireRopeNotDisabled();
    _keyRopePositionOffsetsInput = offsets;
    _useRope = true;
    return *this;
}

// Rebuilt from the bindings on each call, so a validation sees the names bound up to that moment.
std::vector<std::string> Builder::epilogueInputNames() const { return epilogueBindingNames(_epilogueInputs); }

Builder &Builder::epilogue(const VexaImplementation::Expression &expression) {
    VEXA_CHECK(!this->_epilogue.has_value());
    // Checked against the names bound so far and stored only if that succeeds. Each later
    // epilogueInput() repeats the check with its own name added, and verifyConfig() does so with
    // the final list.
    Attention::validateEpilogueExpression(expression, epilogueInputNames());
    _epilogue = expression;
    return *this;
}

// May be called repeatedly, once per name; the set-once rule applies to the name, not to the
// setter.
Builder &Builder::epilogueInput(const std::string &name, Tensor tensor) {
    Attention::validateEpilogueAuxInputName(name);
    VEXA_CHECK(tensor.isInitialized());
    for (const EpilogueBinding &binding : _epilogueInputs)
        if (binding.first == name)
            refuse("epilogue input name is duplicated: " + name + ".");
    _epilogueInputs.emplace_back(name, tensor);
    // If the expression came first it was validated without this name, so it is validated again
    // now that the name is in the list.
    if (_epilogue.has_value())
        Attention::validateEpilogueExpression(*_epilogue, epilogueInputNames());
    return *this;
}

// Takes the pointer out of the caller's variable. A null argument counts as unset: a later call
// still passes, and fillDefaults() supplies a Glorot initializer.
Builder &Builder::weightsInitializer(std::shared_ptr<Initializer> &initializer) {
    VEXA_CHECK(this->_weightsInitializer == nullptr);
    _weightsInitializer = std::move(initializer);
    return *this;
}

// A named rvalue reference is itself an lvalue, so this call reaches the overload above and does
// not recurse.
Builder &Builder::weightsInitializer(std::shared_ptr<Initializer> &&initializer) { return weightsInitializer(initializer); }

Builder &Builder::biasInitializer(std::shared_ptr<Initializer> &initializer) {
    VEXA_CHECK(this->_biasInitializer == nullptr);
    _biasInitializer = std::move(initializer);
    return *this;
}

Builder &Builder::biasInitializer(std::shared_ptr<Initializer> &&initializer) { return biasInitializer(initializer); }

// No default is filled in for the optimizer, so it stays null if this is not called.
Builder &Builder::optimizer(std::shared_ptr<Optimizer> optimizer) {
    VEXA_CHECK(this->_optimizer == nullptr);
    _optimizer = std::move(optimizer);
    return *this;
}

// Touches only unset fields, and the order matters: valueDim copies headDim, and the RoPE offsets
// read the options, so each source must be settled first. For a query of [128, 512] and 8 heads it
// yields 8 key/value heads, headDim 64, valueDim 64 and 512 output features.
void Builder::fillDefaults() {
    if (!_numKeyValueHeads.has_value() && _numHeads.has_value())
        _numKeyValueHeads = _numHeads;
    // Only a missing headDim needs the query and the head count at this point. With an explicit
    // headDim their absence is left for verifyConfig() to report.
    if (!_headDim.has_value()) {
        if (!_queryInput.has_value() || !_numHeads.has_value())
            refuse("headDim default requires queryInput and numHeads.");
        const std::vector<uint64_t> dims = _queryInput->getDimensions();
        // A query of too low rank gives 0 features and so headDim 0; verifyConfig() then reports
        // the rank, because it checks the inputs before the head width.
        const uint64_t features = dims.size() >= 2 ? dims[1] : 0;
        // The zero test must come first, since the remainder by zero is undefined. 100 features
        // over 8 heads leave 4 and are refused, yet the same query is accepted with an explicit
        // headDim.
        if (*_numHeads == 0 || features % *_numHeads != 0)
            refuse("default headDim requires query input features divisible by numHeads.");
        _headDim = static_cast<uint32_t>(features / *_numHeads);
    }
    // Follows headDim even when the user chose it, so headDim(48) alone also makes valueDim 48.
    if (!_valueDim.has_value())
        _valueDim = _headDim;
    if (!_outputFeatures.has_value() && _queryInput.has_value() && _queryInput->getDimensions().size() >= 2)
        _outputFeatures = static_cast<uint32_t>(_queryInput->getDimensions()[1]);
    if (!_hasBias.has_value())
        _hasBias = false;
    fillScoreDefaults();
    fillOutputDropoutDefaults();
    if (!_useRope.has_value())
        _useRope = false;
    if (!_ropeInPlace.has_value())
        _ropeInPlace = false;
    if (!_ropeOptions.has_value())
        _ropeOptions = VexaImplementation::RotaryPositionEmbeddingOptions{};
    // Query and key are defaulted separately: with position_offset 16 in the options and
    // queryRopePositionOffset(4), the query uses 4 and the key 16.
    if (!_queryRopePositionOffset.has_value())
        _queryRopePositionOffset = _ropeOptions->position_offset;
    if (!_keyRopePositionOffset.has_value())
        _keyRopePositionOffset = _ropeOptions->position_offset;
    // An uninitialized query has no usable data type to copy, so the field stays unset and
    // verifyConfig() names the uninitialized input.
    if (!_weightsDataType.has_value() && _queryInput.has_value() && _queryInput->isInitialized())
        _weightsDataType = _queryInput->getDataType();
    if (!_computeDataType.has_value())
        _computeDataType = DataType::FP32;
    if (!_outputDataType.has_value() && _queryInput.has_value() && _queryInput->isInitialized())
        _outputDataType = _queryInput->getDataType();
    // Weights and biases each get their own default instance, so setting one initializer does not
    // affect the other.
    if (_weightsInitializer == nullptr)
        _weightsInitializer = Glorot::Builder().build();
    if (_biasInitializer == nullptr)
        _biasInitializer = Glorot::Builder().build();
}

// Changes nothing and can also run on a builder whose defaults are not filled in, which is why
// optional settings are read through value_or() or has_value(). The order of the rules carries
// weight: earlier ones establish the presence, rank and pairing that later ones dereference or
// index without testing again.
void Builder::verifyConfig() const {
    if (!_network.has_value())
        throw std::invalid_argument("Attention::Builder requires network().");
    if (!_queryInput.has_value() || !_keyInput.has_value() || !_valueInput.has_value())
        throw std::invalid_argument("Attention::Builder requires queryInput(), keyInput(), and valueInput().");
    // Must precede the ragged checks below, which look only at the key and then dereference the
    // value's partition as well.
    if (_raggedKeyInput.has_value() != _raggedValueInput.has_value())
        refuse("keyInput and valueInput must both be dense or both be RaggedTensor inputs.");
    if (!_numHeads.has_value())
        throw std::invalid_argument("Attention::Builder requires numHeads().");
    requireInput(*_queryInput, _raggedQueryInput, "query input", "queryInput(RaggedTensor)");
    requireInput(*_keyInput, _raggedKeyInput, "key input", "keyInput(RaggedTensor)");
    requireInput(*_valueInput, _raggedValueInput, "value input", "valueInput(RaggedTensor)");
    const DataType inputType = _queryInput->getDataType();
    // Once the three types agree, the query's type stands for all of them in the rules that
    // follow.
    if (_keyInput->getDataType() != inputType || _valueInput->getDataType() != inputType)
        refuse("query, key, and value input dtypes must match for the current training path: query=" +
               attentionDataTypeName(inputType) + ", key=" + attentionDataTypeName(_keyInput->getDataType()) +
               ", value=" + attentionDataTypeName(_valueInput->getDataType()) + ".");
    // Compares dimension 0 only, which for ragged inputs is the packed capacity. The feature
    // widths of key and value are not compared.
    if (_keyInput->getDimensions()[0] != _valueInput->getDimensions()[0])
        refuse("key and value inputs must have the same sequence length.");
    const bool queryRagged = _raggedQueryInput.has_value();
    const bool keyValueRagged = _raggedKeyInput.has_value();
    // One ragged side is enough: a dense query may attend to ragged keys and values or the
    // reverse, and the limits on sequence lengths and score bias then apply to the whole layer.
    const bool ragged = queryRagged || keyValueRagged;
    if (keyValueRagged) {
        if (!sameRaggedDomain(*_raggedKeyInput, *_raggedValueInput))
            refuse("ragged keyInput and valueInput must use the exact same row partition and capacity.");
        if (queryRagged && _raggedQueryInput->getBatchSize() != _raggedKeyInput->getBatchSize())
            refuse("ragged query and key/value inputs must have the same logical batch size.");
    }

    // Both or neither, so the block below needs to test only the query's tensor before using the
    // two.
    if (_querySequenceLengthsInput.has_value() != _keyValueSequenceLengthsInput.has_value())
        refuse("requires both querySequenceLengthsInput and keyValueSequenceLengthsInput.");
    if (_querySequenceLengthsInput.has_value()) {
        requirePerRowInput(*_querySequenceLengthsInput, "querySequenceLengthsInput", " must have logical shape [1].");
        requirePerRowInput(*_keyValueSequenceLengthsInput, "keyValueSequenceLengthsInput",
                           " must have logical shape [1].");
        if (ragged)
            refuse("RaggedTensor inputs already define sequence lengths through their row partitions; "
                   "querySequenceLengthsInput/keyValueSequenceLengthsInput are not allowed in ragged mode.");
    }
    const std::string perRowShape = " must have logical shape [1] (one origin per batch row at runtime).";
    if (_queryRopePositionOffsetsInput.has_value())
        requirePerRowInput(*_queryRopePositionOffsetsInput, "queryRopePositionOffsetsInput", perRowShape);
    if (_keyRopePositionOffsetsInput.has_value())
        requirePerRowInput(*_keyRopePositionOffsetsInput, "keyRopePositionOffsetsInput", perRowShape);
    // Comes after the shape and type check, so a malformed tensor is reported as such before the
    // missing ragged input. Dense inputs take the scalar offset setters instead.
    if (_queryRopePositionOffsetsInput.has_value() && !queryRagged)
        refuse("queryRopePositionOffsetsInput requires a RaggedTensor query input.");
    if (_keyRopePositionOffsetsInput.has_value() && !keyValueRagged)
        refuse("keyRopePositionOffsetsInput requires a RaggedTensor key/value input.");

    const VexaImplementation::RotaryPositionEmbeddingOptions rope = _ropeOptions.value_or(
        VexaImplementation::RotaryPositionEmbeddingOptions{});
    // Only these two scaling kinds are held to the FP32 limit; with another kind, or with RoPE
    // off, long sequences pass this point.
    if (_useRope.value_or(false) &&
        (rope.scaling_kind == RotaryScalingKind::DynamicNtk || rope.scaling_kind == RotaryScalingKind::LongRope)) {
        if (rope.original_max_position_embeddings > kRopeFp32Limit)
            refuse("Dynamic-NTK/LongRoPE currently requires original_max_position_embeddings <= 16777216 because RoPE "
                   "sequence-length scaling uses FP32 metadata.");
        const int64_t qOffsetRaw = _queryRopePositionOffset.value_or(rope.position_offset);
        const int64_t kOffsetRaw = _keyRopePositionOffset.value_or(rope.position_offset);
        // Negative offsets are raised to 0 before the cast, which would otherwise turn -1 into a
        // huge unsigned number. A per-row offset tensor also counts as 0, since its values are not
        // known while the layer is being configured.
        const uint64_t qOffset =
            _queryRopePositionOffsetsInput.has_value() ? 0 : static_cast<uint64_t>(std::max<int64_t>(qOffsetRaw, 0));
        const uint64_t kOffset =
            _keyRopePositionOffsetsInput.has_value() ? 0 : static_cast<uint64_t>(std::max<int64_t>(kOffsetRaw, 0));
        const uint64_t qCapacity = capacityOf(*_queryInput, _raggedQueryInput);
        const uint64_t kCapacity = capacityOf(*_keyInput, _raggedKeyInput);
        // The limit is compared with capacity by subtraction so that a large sum cannot wrap
        // around, and min() keeps the subtraction itself from going below zero. With an offset of
        // 16777000 there is room for 216 positions: a capacity of 216 passes and 217 is refused.
        if (qOffset > kRopeFp32Limit || kOffset > kRopeFp32Limit || qCapacity > kRopeFp32Limit - std::min(qOffset, kRopeFp32Limit) ||
            kCapacity > kRopeFp32Limit - std::min(kOffset, kRopeFp32Limit))
            refuse("Dynamic-NTK/LongRoPE currently requires maximum possible sequence length plus positive Q/K position "
                   "offset <= 16777216 because RoPE sequence-length scaling uses FP32 metadata. "
                   "maximum_possible_query_sequence_length=" +
                   std::to_string(qCapacity) + ", positive_query_position_offset=" + std::to_string(qOffset) +
                   ", maximum_possible_key_sequence_length=" + std::to_string(kCapacity) +
                   ", positive_key_position_offset=" + std::to_string(kOffset) + ".");
    }

    if (*_numHeads == 0)
        refuse("numHeads must be non-zero.");
    if (_numKeyValueHeads.has_value()) {
        if (*_numKeyValueHeads == 0)
            refuse("numKeyValueHeads must be non-zero.");
        // Each key/value head serves an equal group of query heads. 8 heads with 2 key/value heads
        // make groups of 4; 8 with 3 are refused, and so are 4 with 8, because 4 % 8 is 4.
        if (*_numHeads % *_numKeyValueHeads != 0)
            refuse("numHeads must be a multiple of numKeyValueHeads for MHA/GQA/MQA.");
    }
    if ((_headDim.has_value() && *_headDim == 0) || (_valueDim.has_value() && *_valueDim == 0))
        refuse("headDim/valueDim must be non-zero.");

    // The fallbacks equal those of fillDefaults(), so the verdict on these types is the same
    // before and after the defaults are filled in.
    const DataType weightsType = _weightsDataType.value_or(inputType);
    const DataType computeType = _computeDataType.value_or(DataType::FP32);
    const DataType outputType = _outputDataType.value_or(inputType);
    if (!isHalf(inputType))
        refuse("query input dtype must be fp16 or bf16 for the current training path. Got " +
               attentionDataTypeName(inputType) + ".");
    if (!isHalf(weightsType))
        refuse("weightsDataType must be fp16 or bf16 for the current training path. Got " +
               attentionDataTypeName(weightsType) + ".");
    if (!isHalf(outputType))
        refuse("outputDataType must be fp16 or bf16 for the current training path. Got " +
               attentionDataTypeName(outputType) + ".");
    if (computeType != DataType::FP32)
        refuse("computeDataType must currently be fp32 for cuDNN SDPA training. Got " +
               attentionDataTypeName(computeType) + ".");
    // The checks above admit both half formats one by one; this one forbids mixing them, for
    // example FP16 inputs with BF16 weights.
    if (weightsType != inputType || outputType != inputType)
        refuse("requires query/key/value inputs, projection weights, and attention output storage to use the same FP16 "
               "or BF16 dtype for the current execution path. Vexa will not insert hidden conversions between "
               "attention operands. input=" +
               attentionDataTypeName(inputType) + ", weights=" + attentionDataTypeName(weightsType) +
               ", output=" + attentionDataTypeName(outputType) + ".");

    const AttentionMaskKind mask = _maskKind.value_or(AttentionMaskKind::None);
    const bool bottomRight = isBottomRightAttentionMask(mask);
    verifyAlibiMask(kOwner);
    if (_dropoutProbability.has_value()) {
        const float p = *_dropoutProbability;
        // The finite test is needed for NaN, which compares false with both bounds and would slip
        // through them. Exactly 0 is valid and means no dropout; exactly 1 is refused.
        if (!std::isfinite(p) || p < 0.0f || p >= 1.0f)
            refuse("sdpaDropoutProbability must be finite and in [0, 1).");
        if (p > 0.0f && bottomRight)
            refuse("SDPA dropout cannot currently be combined with bottom-right/decode masks in cuDNN SDPA.");
        // With probability 0 the offset is not examined, so a negative one is tolerated while
        // dropout is off.
        if (p > 0.0f && _dropoutOffset.value_or(0) < 0)
            refuse("sdpaDropoutOffset must be non-negative when SDPA dropout is enabled.");
    }
    verifyOutputDropoutProbability(kOwner);
    // An output-dropout probability of 0 does not conflict with an epilogue, so the value written
    // by the defaults is harmless. A residual conflicts by its mere presence.
    if (_epilogue.has_value() && (_residualInput.has_value() || _outputDropoutProbability.value_or(0.0f) > 0.0f))
        refuse("residualInput/outputDropoutProbability cannot currently be combined with a custom epilogue; use the "
               "first-class residual/output-dropout path or the custom epilogue, not both.");

    const uint32_t outputFeatures = _outputFeatures.value_or(0);
    // The sequence length comes from the query and the width from outputFeatures: a query of [128,
    // 512] with 256 output features gives [128, 256]. The residual and the epilogue inputs must
    // match this exactly, without broadcasting.
    const std::vector<uint64_t> outputShape{_queryInput->getDimensions()[0], outputFeatures};
    if (_raggedResidualInput.has_value() && !_residualInput.has_value())
        refuse("ragged residual metadata requires residualInput.");
    if (_residualInput.has_value()) {
        if (!_residualInput->isInitialized())
            refuse("residualInput tensor is not initialized.");
        if (_residualInput->getDataType() != outputType)
            refuse("residualInput dtype must match outputDataType: " +
                   dataTypeMismatchDetail("outputDataType", outputType, "residualInput", _residualInput->getDataType()) +
                   ".");
        if (_residualInput->getDimensions() != outputShape)
            refuse("residualInput shape must match the feature output shape.");
        // Equality in both directions: a dense residual on a ragged query is refused as well. It
        // also guarantees that the ragged query exists when the partitions are compared below.
        if (_raggedResidualInput.has_value() != queryRagged)
            refuse("residualInput must be ragged exactly when the query/output is ragged.");
        if (_raggedResidualInput.has_value()) {
            requireRaggedInput(*_raggedResidualInput, "residualInput(RaggedTensor)");
            if (!sameRaggedDomain(*_raggedResidualInput, *_raggedQueryInput))
                refuse("ragged residualInput must use the exact query row partition and capacity.");
        }
    }
    if (_ropeInPlace.value_or(false) && !_useRope.value_or(false))
        refuse("ropeInPlace requires useRope to be enabled.");
    verifyAttentionScale(kOwner);

    if (_scoreBiasInput.has_value()) {
        if (ragged)
            refuse("ragged mode does not support scoreBiasInput because the current cuDNN ragged SDPA backward path does "
                   "not support additive-bias gradients.");
        if (!_scoreBiasInput->isInitialized())
            refuse("scoreBiasInput tensor is not initialized.");
        const std::vector<uint64_t> b = _scoreBiasInput->getDimensions();
        const uint64_t qLength = _queryInput->getDimensions()[0], kLength = _keyInput->getDimensions()[0];
        // Each dimension is either full or 1, independently of the others. For 8 heads, query
        // length 128 and key length 256, both [8, 128, 256] and [1, 1, 256] pass, while [4, 128,
        // 256] is refused. The rank is tested first because the rest index three dimensions.
        if (b.size() != 3 || (b[0] != 1 && b[0] != *_numHeads) || (b[1] != 1 && b[1] != qLength) ||
            (b[2] != 1 && b[2] != kLength))
            refuse("scoreBiasInput dimensions must be [1|num_heads, 1|query_sequence, 1|key_value_sequence] at the API "
                   "level.");
        // computeType has already been held to FP32, so the bias must be FP32 even though the
        // other operands are half precision.
        if (_scoreBiasInput->getDataType() != computeType)
            refuse("scoreBiasInput dtype must match attention computeDataType: " +
                   dataTypeMismatchDetail("computeDataType", computeType, "scoreBiasInput",
                                          _scoreBiasInput->getDataType()) +
                   ".");
        if (bottomRight)
            refuse("bottom-right/decode masks cannot currently be combined with scoreBiasInput in cuDNN SDPA.");
    }

    if (!_epilogue.has_value() && !_epilogueInputs.empty())
        refuse("epilogue_inputs were provided without an epilogue expression.");
    if (_epilogue.has_value()) {
        const std::vector<std::string> names = epilogueInputNames();
        // Repeated here because the setters validated against the names known at the time, and
        // this is the complete list.
        Attention::validateEpilogueExpression(*_epilogue, names);
        // The primary input is checked along with the bound ones, as its annotations must agree
        // with the layer's types too.
        std::vector<std::string> annotated{Attention::epilogueNames().primaryInputName};
        annotated.insert(annotated.end(), names.begin(), names.end());
        for (const std::string &name : annotated) {
            const auto [compute, output] = Attention::epilogueInputDataTypes(*_epilogue, name);
            // A missing annotation is accepted; only one that names a different type is refused.
            // Output annotations are held to the half-precision output type and compute
            // annotations to FP32.
            if (output.has_value() && *output != outputType)
                refuse("epilogue input '" + name + "' output dtype annotation must match outputDataType.");
            if (compute.has_value() && *compute != computeType)
                refuse("epilogue input '" + name + "' compute dtype annotation must match computeDataType.");
        }
    }
    // Applies to the bound tensors themselves, where the loop above looked only at annotations
    // inside the expression. A tensor may thus be refused for its type even if the expression does
    // not annotate it.
    for (const EpilogueBinding &binding : _epilogueInputs) {
        const auto &[name, tensor] = binding;
        Attention::validateEpilogueAuxInputName(name);
        if (!tensor.isInitialized())
            refuse("epilogue input '" + name + "' is not initialized.");
        if (tensor.getDataType() != outputType)
            refuse("epilogue input '" + name + "' dtype must match outputDataType: " +
                   dataTypeMismatchDetail("outputDataType", outputType, "the input", tensor.getDataType()) + ".");
        if (tensor.getDimensions() != outputShape)
            refuse("epilogue input '" + name + "' shape must match feature output shape.");
    }
}

}  // namespace Vexa

// RMS and layer normalisation, embedding lookup and softmax nodes.
#include "Utilities/Expression/Expression.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace VexaImplementation {
namespace {

// The argument checks shared by the two normalisation builders, in their fixed order.
void validateNormalization(const char *name, uint64_t normalizedFeatureCount, double epsilon, bool operandsPresent,
                           std::optional<unsigned long> packedRowCapacity) {
    // A bad feature count or epsilon is reported before an empty operand, so a call with both
    // faults gets std::invalid_argument and not std::runtime_error.
    if (normalizedFeatureCount == 0)
        throw std::invalid_argument(std::string("Expression::") + name +
                                    " normalized_feature_count must be non-zero.");
    if (!(epsilon > 0.0))  // Also refuses NaN.
        throw std::invalid_argument(std::string("Expression::") + name + " epsilon must be > 0.");
    // Each caller folds its own null tests into this one flag: two operands for rmsNorm, three for
    // layerNorm.
    if (!operandsPresent)
        throw std::runtime_error("Cannot combine empty expressions");
    // An explicit zero is refused because the builders store 0 on the node when no capacity was
    // given, and the two cases could not be told apart later.
    if (packedRowCapacity.has_value() && *packedRowCapacity == 0)
        throw std::invalid_argument(std::string("Expression::") + name +
                                    " packed_row_capacity must be non-zero when specified.");
}

}  // namespace

Expression Expression::rmsNorm(const Expression &x, const Expression &scale, uint64_t normalizedFeatureCount,
                               double epsilon, std::optional<DataType> computeDType, std::optional<DataType> outputDType,
                               std::optional<unsigned long> packedRowCapacity) {
    // The checks run before the node is filled in, so the fields below can be copied without
    // further tests.
    validateNormalization("rmsNorm", normalizedFeatureCount, epsilon, x.root_ != nullptr && scale.root_ != nullptr,
                          packedRowCapacity);
    ExprNode node;
    node.op = ExprOp::RMSNORM;
    node.rms_norm_normalized_feature_count = normalizedFeatureCount;
    node.rms_norm_epsilon = epsilon;
    // Zero stands for no packed-row capacity.
    node.rms_norm_packed_row_capacity = packedRowCapacity.value_or(0);
    // The compute type is always settled here, with FP32 as the default, while the output type may
    // stay unset on the node.
    node.compute_dtype = computeDType.value_or(DataType::FP32);
    node.output_dtype = outputDType;
    return binaryOp(x, scale, std::move(node));
}

Expression Expression::layerNorm(const Expression &x, const Expression &a, const Expression &b,
                                 uint64_t normalizedFeatureCount, double epsilon, std::optional<DataType> computeDType,
                                 std::optional<DataType> outputDType, std::optional<unsigned long> packedRowCapacity) {
    // The same checks and defaults as in rmsNorm apply, but the values go into the layer_norm
    // fields and the node takes a third operand.
    validateNormalization("layerNorm", normalizedFeatureCount, epsilon,
                          x.root_ != nullptr && a.root_ != nullptr && b.root_ != nullptr, packedRowCapacity);
    ExprNode node;
    node.op = ExprOp::LAYERNORM;
    node.layer_norm_normalized_feature_count = normalizedFeatureCount;
    node.layer_norm_epsilon = epsilon;
    node.layer_norm_packed_row_capacity = packedRowCapacity.value_or(0);
    node.compute_dtype = computeDType.value_or(DataType::FP32);
    node.output_dtype = outputDType;
    return ternaryOp(x, a, b, std::move(node));
}

Expression Expression::embeddingLookup(const Expression &a, const Expression &b, std::optional<unsigned long> paddingIndex,
                                       std::optional<DataType> outputDType) {
    ExprNode node;
    node.op = ExprOp::EMBEDDING_LOOKUP;
    // The flag is stored beside the index because 0 is a valid padding index. With value_or(0)
    // alone, a padding index of 0 and no padding index would look the same.
    node.embedding_has_padding_index = paddingIndex.has_value();
    node.embedding_padding_index = paddingIndex.value_or(0);
    node.output_dtype = outputDType;
    return binaryOp(a, b, std::move(node));
}

Expression Expression::softmax(cudnnSoftmaxAlgorithm_t algorithm, cudnnSoftmaxMode_t mode) const {
    // The enums are handled as integers since a caller can cast any number to them, and the node
    // stores them as integers too.
    const int algorithmValue = static_cast<int>(algorithm);
    const int modeValue = static_cast<int>(mode);
    // This test comes before the range check, which would let CUDNN_SOFTMAX_LOG through as its
    // upper bound. After both, only the values below it remain.
    if (algorithmValue == static_cast<int>(CUDNN_SOFTMAX_LOG))
        throw std::invalid_argument(
            "Expression::softmax computes ordinary softmax; use Expression::logSoftmax for CUDNN_SOFTMAX_LOG.");
    if (algorithmValue < 0 || algorithmValue > static_cast<int>(CUDNN_SOFTMAX_LOG))
        throw std::invalid_argument("Expression::softmax received unsupported cudnnSoftmaxAlgorithm_t.");
    // CUDNN_SOFTMAX_MODE_CHANNEL is the highest mode accepted; a larger or negative value is
    // refused before a node exists.
    if (modeValue < 0 || modeValue > static_cast<int>(CUDNN_SOFTMAX_MODE_CHANNEL))
        throw std::invalid_argument("Expression::softmax received unsupported cudnnSoftmaxMode_t.");
    ExprNode node;
    node.op = ExprOp::SOFTMAX;
    node.softmax_algorithm = algorithmValue;
    node.softmax_mode = modeValue;
    return unaryOp(*this, std::move(node));
}

// Takes no algorithm, because the log form is itself an algorithm value in cuDNN.
Expression Expression::logSoftmax(cudnnSoftmaxMode_t mode) const {
    const int modeValue = static_cast<int>(mode);
    if (modeValue < 0 || modeValue > static_cast<int>(CUDNN_SOFTMAX_MODE_CHANNEL))
        throw std::invalid_argument("Expression::logSoftmax received unsupported cudnnSoftmaxMode_t.");
    ExprNode node;
    // Log softmax shares the SOFTMAX op with the ordinary one. Code that handles this op must read
    // softmax_algorithm to know which of the two is meant.
    node.op = ExprOp::SOFTMAX;
    node.softmax_algorithm = static_cast<int>(CUDNN_SOFTMAX_LOG);
    node.softmax_mode = modeValue;
    return unaryOp(*this, std::move(node));
}

}  // namespace VexaImplementation

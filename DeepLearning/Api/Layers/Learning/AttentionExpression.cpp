// See AttentionExpression.h.
#include "DeepLearning/Api/Layers/Learning/AttentionExpression.h"

#include "DeepLearning/Api/Layers/Learning/Attention.h"
#include "DeepLearning/Api/Layers/Learning/AttentionSupport.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/AttentionRuntimeTensors.h"
#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/DropOutPostOp/DropOutPostOpKernel.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/TensorOperations/Ragged/RowPartition.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::AttentionTensorLayout;
using VexaImplementation::DataType;
using VexaImplementation::Expression;
using VexaImplementation::RaggedRuntimeExtentSource;
using VexaImplementation::RotaryPositionEmbeddingOptions;
using VexaImplementation::RotaryScalingKind;
using DeviceTensor = VexaImplementation::Tensor;
using TensorMap = std::unordered_map<std::string, DeviceTensor>;
using Dims = std::vector<uint64_t>;

namespace {

const std::string kAttentionExpressionOwner = "Attention";
// The double-underscore names are absent from expressionInputNames, so the caller is never asked
// for them. buildFor binds tensors or scalars under these names and AttentionGraph reads them back
// under the same ones, so the two sides must change together.
constexpr const char *kUniformQueryPartition = "__attention_uniform_query_row_partition";
constexpr const char *kUniformKeyValuePartition = "__attention_uniform_key_value_row_partition";
constexpr const char *kQueryPositionIds = "__attention_query_rope_position_ids";
constexpr const char *kKeyPositionIds = "__attention_key_rope_position_ids";
// The four dropout names are bound through tensorScalarInputs rather than stampInputs, because the
// graph reads them as runtime scalars.
constexpr const char *kDropoutSeed = "__attention_dropout_seed";
constexpr const char *kDropoutOffset = "__attention_dropout_offset";
constexpr const char *kOutputDropoutSeed = "__attention_output_dropout_seed";
constexpr const char *kOutputDropoutSequence = "__attention_output_dropout_sequence";
constexpr const char *kOutputDropoutOwner = "Attention output";

[[noreturn]] void refuseAttentionExpression(const std::string &message) { throw std::runtime_error(message); }

// One dtype serves as both the compute and the output type, so the input enters the graph in the
// type it is stored in.
Expression typedInput(const std::string &name, DataType type) { return Expression::input(name, type, type); }

uint64_t checkedMul(uint64_t a, uint64_t b, const std::string &what) {
    return attentionCheckedMul(a, b, kAttentionExpressionOwner, what);
}

// Each condition here has to mirror the one under which AttentionGraph or buildFor looks the name
// up, since buildFor fetches tensors with at(), which throws on an absent key. With no options set
// the list has 7 names: three features and four weights. Setting hasBias makes it 11.
std::vector<std::string> expressionInputNames(const AttentionExpressionConfig &c) {
    std::vector<std::string> names{"query_input", "key_input", "value_input"};
    if (c.hasScoreBias)
        names.emplace_back("score_bias_input");
    if (c.hasSequenceLengths)
        names.insert(names.end(), {"query_sequence_lengths", "key_value_sequence_lengths"});
    if (c.queryRagged)
        names.emplace_back("query_row_partition");
    if (c.keyValueRagged)
        names.emplace_back("key_value_row_partition");
    // The rotary offset names are requested from the caller although no graph reads them. buildFor
    // takes them out of the stamped inputs and hands them to the hook that fills the position ids.
    if (c.hasQueryRopePositionOffsets)
        names.emplace_back(kAttentionQueryRopePositionOffsetsInputName);
    if (c.hasKeyRopePositionOffsets)
        names.emplace_back(kAttentionKeyRopePositionOffsetsInputName);
    if (c.hasResidual)
        names.emplace_back("residual_input");
    names.insert(names.end(), {"query_weights", "key_weights", "value_weights", "output_weights"});
    if (c.hasBias)
        names.insert(names.end(), {"query_bias", "key_bias", "value_bias", "output_bias"});
    names.insert(names.end(), c.epilogueInputNames.begin(), c.epilogueInputNames.end());
    return names;
}

/// [batch] as it is, [batch, 1] as a [batch] view.
DeviceTensor perRowTensor(const TensorMap &inputs, const std::string &name, uint64_t batch) {
    // With batch 4, {4} passes unchanged, {4, 1} becomes {4}, and {4, 2} or {1, 4} is refused. The
    // dtype is checked first, so a wrong type is reported before a wrong shape.
    DeviceTensor tensor = inputs.at(name);
    if (tensor.getDataType() != DataType::INT32)
        refuseAttentionExpression("Attention " + name + " dtype must be INT32.");
    if (tensor.getDimensions() == Dims{batch, 1})
        tensor.reshape({batch});
    else if (tensor.getDimensions() != Dims{batch})
        refuseAttentionExpression("Attention " + name + " shape must be [batch] or [batch, 1].");
    return tensor;
}

/// The graph of one build: the checked tensors' sizes and the configuration.
class AttentionGraph {
   public:
    // For a ragged query, queryLength is already the capacity of the flat value buffer across the
    // whole batch, so it is the row count as it stands. For a uniform query it is the length per
    // batch entry: batch 2 and length 5 give 10 rows.
    AttentionGraph(const AttentionExpressionConfig &config, uint64_t batch) : c(config), batch(batch) {
        ragged = c.queryRagged || c.keyValueRagged;
        queryRows = c.queryRagged ? c.queryLength : checkedMul(batch, c.queryLength, "query row count");
    }

    /// The feature output, with or without its dropout kernels.
    Expression build(bool sdpaDropout, bool outputDropout) const {
        // Each side becomes a flat [rows, features] matrix, is projected, split into heads,
        // optionally rotated, attended and projected back. Key and value share one length and one
        // partition, since they describe the same sequence positions.
        Expression q = side("query_input", c.queryFeatures, c.queryLength, c.queryRagged, "query_row_partition",
                            c.queryPartitionType);
        Expression k = side("key_input", c.keyFeatures, c.keyValueLength, c.keyValueRagged, "key_value_row_partition",
                            c.keyValuePartitionType);
        Expression v = side("value_input", c.valueFeatures, c.keyValueLength, c.keyValueRagged,
                            "key_value_row_partition", c.keyValuePartitionType);
        // Uniform example with batch 2, length 5, 4 heads and headDim 8: [10, features] is
        // projected to [10, 32] and then split to [2, 5, 4, 8]. The row hint is passed for ragged
        // sides alone, where it is the capacity of the flat buffer.
        q = heads(project(q, "query", c.queryRagged ? std::optional<uint64_t>(c.queryLength) : std::nullopt),
                  c.queryLength, c.queryRagged, c.numHeads, c.headDim);
        // Keys and values use numKeyValueHeads, which is configured separately from the query's
        // numHeads. Queries and keys must share headDim because their dot product forms the
        // scores.
        k = heads(project(k, "key", c.keyValueRagged ? std::optional<uint64_t>(c.keyValueLength) : std::nullopt),
                  c.keyValueLength, c.keyValueRagged, c.numKeyValueHeads, c.headDim);
        // The value width is free to differ from headDim, as values are weighted and summed but
        // never multiplied with queries. It does set the width that outputStage merges.
        v = heads(project(v, "value", c.keyValueRagged ? std::optional<uint64_t>(c.keyValueLength) : std::nullopt),
                  c.keyValueLength, c.keyValueRagged, c.numKeyValueHeads, c.valueDim);
        // Rotation must follow the head split, because ropeFor addresses the sequence and head
        // axes by their index in the split shape. Values carry no rotation.
        if (c.useRope)
            rotate(q, k);
        return outputStage(core(q, k, v, sdpaDropout), outputDropout);
    }

   private:
    // A ragged side is already stored as [length, features], so it keeps its shape and gains a
    // partition whose device offsets give the live extent. A uniform side is folded from [batch,
    // length, features] to [batch * length, features], so that one matmul covers the whole batch.
    Expression side(const std::string &name, uint64_t features, uint64_t length, bool sideRagged,
                    const std::string &partition, DataType partitionType) const {
        const Expression x = typedInput(name, c.inputType);
        if (sideRagged)
            return x.withRaggedRuntimeExtent(typedInput(partition, partitionType), batch, length, features,
                                             RaggedRuntimeExtentSource::DEVICE_OFFSETS);
        return x.reshape({checkedMul(batch, length, name + " row count"), features});
    }

    // The role is a name prefix: "query" selects query_weights and query_bias. buildFor checks the
    // weights as [input width, output width], which is the orientation this product needs with x
    // on the left.
    Expression project(const Expression &x, const std::string &role, std::optional<uint64_t> rowHint) const {
        Expression y = Expression::matmul(x, typedInput(role + "_weights", c.weightsType), false, false, c.computeType,
                                          c.outputType, rowHint);
        // The bias is a vector of the projected width, so it is broadcast over the rows.
        if (c.hasBias)
            y = y + typedInput(role + "_bias", c.weightsType);
        return y;
    }

    // A ragged side has no batch axis and becomes [length, heads, width], while a uniform one
    // becomes [batch, length, heads, width]. The axis numbers in ropeFor depend on exactly these
    // two shapes.
    Expression heads(const Expression &x, uint64_t length, bool sideRagged, uint32_t headCount, uint32_t width) const {
        const Dims dims = sideRagged ? Dims{length, headCount, width} : Dims{batch, length, headCount, width};
        return x.reshape(dims).withOutputDType(c.outputType);
    }

    RotaryPositionEmbeddingOptions ropeFor(bool sideRagged, int64_t offset) const {
        RotaryPositionEmbeddingOptions options = c.ropeOptions;
        // On a ragged side the scalar offset is handed to the hook that writes the position ids,
        // so it is zero here; otherwise it would be applied twice.
        options.position_offset = sideRagged ? 0 : offset;
        // These indices follow the shapes made by heads(): sequence and width sit at 0 and 2
        // without a batch axis, and at 1 and 3 with one.
        options.sequence_axis = sideRagged ? 0 : 1;
        options.head_dim_axis = sideRagged ? 2 : 3;
        options.allow_in_place_materialization = sideRagged ? false : c.ropeInPlace;
        // Types set explicitly in ropeOptions win; the layer's own types only fill the gaps.
        if (!options.compute_dtype.has_value())
            options.compute_dtype = c.computeType;
        if (!options.output_dtype.has_value())
            options.output_dtype = c.outputType;
        return options;
    }

    // Replaces q and k with their rotated forms. For length-scaled kinds the rotation frequencies
    // depend on the sequence length, so both sides must be given the same total. If each used its
    // own length, their frequencies could differ and the dot products would no longer encode
    // relative position.
    void rotate(Expression &q, Expression &k) const {
        const RotaryPositionEmbeddingOptions qOptions = ropeFor(c.queryRagged, c.queryRopePositionOffset);
        const RotaryPositionEmbeddingOptions kOptions = ropeFor(c.keyValueRagged, c.keyRopePositionOffset);
        // Dynamic NTK and LongRoPE are the kinds treated as length-dependent here. A further kind
        // of that sort has to be added to this test, or q and k would be rotated without a shared
        // length.
        const bool lengthScaled = c.ropeOptions.scaling_kind == RotaryScalingKind::DynamicNtk ||
                                  c.ropeOptions.scaling_kind == RotaryScalingKind::LongRope;
        // A negative offset counts as zero when lengths are worked out, so it cannot shorten the
        // total. The options built above still carry the configured offset for a uniform side.
        const double qo = static_cast<double>(std::max<int64_t>(c.queryRopePositionOffset, 0));
        const double ko = static_cast<double>(std::max<int64_t>(c.keyRopePositionOffset, 0));
        // Entered when either side is ragged, so the other may still be uniform. That is why the
        // helpers below take the raggedness of each side as an argument.
        if (ragged) {
            std::optional<Expression> effective;
            if (lengthScaled) {
                // Gives the length one side needs. A ragged side derives it at run time from its
                // position ids, adding 1 to turn a zero-based position into a length; offsets are
                // already inside the ids. A uniform side is a constant: offset 3 and length 5 give
                // 8.
                const auto term = [&](bool sideRagged, const char *ids, const char *partition, DataType type,
                                      double offset, uint64_t length) {
                    if (sideRagged)
                        return Expression(1.0) + VexaImplementation::longestRaggedRowExpression(
                                                     typedInput(ids, DataType::FP32), partition, type);
                    return Expression(offset + static_cast<double>(length));
                };
                // The larger of the two sides is shared by both. The final max with 1.0 keeps the
                // effective length from falling below one, whatever the rows hold.
                effective = term(c.queryRagged, kQueryPositionIds, "query_row_partition", c.queryPartitionType, qo,
                                 c.queryLength)
                                .max(term(c.keyValueRagged, kKeyPositionIds, "key_value_row_partition",
                                          c.keyValuePartitionType, ko, c.keyValueLength))
                                .max(Expression(1.0));
            }
            const auto apply = [&](Expression &x, bool sideRagged, const char *ids, double offset,
                                   const RotaryPositionEmbeddingOptions &options) {
                // A ragged side passes explicit ids and the full effective length. A uniform side
                // has its own offset subtracted from that length, because the same offset travels
                // separately in its options. The optional is dereferenced only when lengthScaled
                // is true, which is the condition under which it was filled.
                if (sideRagged)
                    x = lengthScaled ? x.rotaryPositionEmbeddingWithPositionIdsAndEffectiveSequenceLength(
                                           typedInput(ids, DataType::FP32), *effective, options)
                                     : x.rotaryPositionEmbeddingWithPositionIds(typedInput(ids, DataType::FP32), options);
                else
                    x = lengthScaled ? x.rotaryPositionEmbeddingWithEffectiveSequenceLength(*effective - Expression(offset),
                                                                                           options)
                                     : x.rotaryPositionEmbedding(options);
            };
            apply(q, c.queryRagged, kQueryPositionIds, qo, qOptions);
            apply(k, c.keyValueRagged, kKeyPositionIds, ko, kOptions);
            return;
        }
        // Without length scaling the frequencies do not depend on the other side, so each can be
        // rotated on its own.
        if (!lengthScaled) {
            q = q.rotaryPositionEmbedding(qOptions);
            k = k.rotaryPositionEmbedding(kOptions);
            return;
        }
        // The padded length may exceed the longest real row, so the total is computed at run time
        // from the length tensors instead of from the configured sizes.
        if (c.hasSequenceLengths) {
            const auto longest = [](const char *name, double offset) {
                return typedInput(name, DataType::INT32).cast(DataType::FP32).reduce_max({0}) + Expression(offset);
            };
            // Example: query lengths {3, 7} with offset 2 give 9, key/value lengths {5, 6} with
            // offset 0 give 6, so the total is 9. The query is then passed 9 - 2 = 7 and the key 9
            // - 0 = 9.
            const Expression total = longest("query_sequence_lengths", qo).max(longest("key_value_sequence_lengths", ko));
            q = q.rotaryPositionEmbeddingWithEffectiveSequenceLength(total - Expression(qo), qOptions);
            k = k.rotaryPositionEmbeddingWithEffectiveSequenceLength(total - Expression(ko), kOptions);
            return;
        }
        // Here both lengths are known while building, so the choice is made in plain arithmetic
        // and no runtime reduction enters the graph.
        const double tq = static_cast<double>(c.queryLength) + qo, tk = static_cast<double>(c.keyValueLength) + ko;
        const double total = std::max(tq, tk);
        // The side that already reaches the total needs no override. Query length 1 at offset 4
        // gives 5 and key/value length 8 at offset 0 gives 8: the query is passed 8 - 4 = 4, and
        // the key takes the plain rotation.
        q = tq < total ? q.rotaryPositionEmbeddingWithEffectiveSequenceLength(Expression(total - qo), qOptions)
                       : q.rotaryPositionEmbedding(qOptions);
        k = tk < total ? k.rotaryPositionEmbeddingWithEffectiveSequenceLength(Expression(total - ko), kOptions)
                       : k.rotaryPositionEmbedding(kOptions);
    }

    // Picks the attention overload from three choices: ragged or not, with or without a score
    // bias, and with or without dropout. Ragged partitions take precedence, so sequence lengths
    // are consulted only when both sides are uniform.
    Expression core(const Expression &q, const Expression &k, const Expression &v, bool dropout) const {
        VexaImplementation::AttentionOptions options;
        // BSHD is the order heads() produces: batch, sequence, heads, width. The output uses it
        // too, which lets outputStage merge the last two axes with a plain reshape.
        options.q_layout = options.k_layout = options.v_layout = options.o_layout = AttentionTensorLayout::BSHD;
        options.mask_kind = c.maskKind;
        options.diagonal_left_bound = c.diagonalLeftBound;
        options.diagonal_right_bound = c.diagonalRightBound;
        options.use_alibi_mask = c.useAlibiMask;
        // When no scale is configured the field is left alone, so the default held by
        // AttentionOptions applies.
        if (c.attentionScale.has_value())
            options.scale = static_cast<float>(*c.attentionScale);
        // In ragged form the configured length is the total over the batch, so the longest single
        // row has to be supplied separately for each side.
        if (ragged) {
            options.ragged_query_max_sequence_length = c.queryMaxSequence;
            options.ragged_kv_max_sequence_length = c.keyValueMaxSequence;
        }
        options.compute_dtype = c.computeType;
        options.output_dtype = c.outputType;
        // The evaluation graph is built from the same configuration with dropout false, so the
        // probability must be forced to zero here.
        options.dropout_probability = dropout ? c.sdpaDropoutProbability : 0.0f;
        // These two expressions are created in either mode but passed on only with dropout. The
        // evaluation graph therefore does not refer to them and can be examined without scalar
        // bindings.
        const Expression seed = Expression::tensorRuntimeScalar(kDropoutSeed, DataType::INT64, DataType::INT64);
        const Expression offset = Expression::tensorRuntimeScalar(kDropoutOffset, DataType::INT64, DataType::INT64);
        const std::optional<Expression> bias =
            c.hasScoreBias ? std::optional<Expression>(typedInput("score_bias_input", c.computeType)) : std::nullopt;
        Expression result;
        if (ragged) {
            // The ragged overloads take a partition for both sides. If one side is uniform, the
            // generated partition that buildFor stamps under the private name stands in for it.
            const Expression qp = typedInput(c.queryRagged ? "query_row_partition" : kUniformQueryPartition,
                                             c.queryPartitionType);
            const Expression kvp = typedInput(c.keyValueRagged ? "key_value_row_partition" : kUniformKeyValuePartition,
                                              c.keyValuePartitionType);
            if (bias.has_value())
                result = dropout ? Expression::scaledDotProductAttentionRagged(q, k, v, *bias, qp, kvp, seed, offset, options)
                                 : Expression::scaledDotProductAttentionRagged(q, k, v, *bias, qp, kvp, options);
            else
                result = dropout ? Expression::scaledDotProductAttentionRagged(q, k, v, qp, kvp, seed, offset, options)
                                 : Expression::scaledDotProductAttentionRagged(q, k, v, qp, kvp, options);
        } else if (c.hasSequenceLengths) {
            const Expression ql = typedInput("query_sequence_lengths", DataType::INT32);
            const Expression kl = typedInput("key_value_sequence_lengths", DataType::INT32);
            if (bias.has_value())
                result = dropout ? Expression::scaledDotProductAttention(q, k, v, *bias, ql, kl, seed, offset, options)
                                 : Expression::scaledDotProductAttention(q, k, v, *bias, ql, kl, options);
            else
                result = dropout ? Expression::scaledDotProductAttention(q, k, v, ql, kl, seed, offset, options)
                                 : Expression::scaledDotProductAttention(q, k, v, ql, kl, options);
        } else if (dropout) {
            result = bias.has_value() ? Expression::scaledDotProductAttentionWithDropout(q, k, v, *bias, seed, offset, options)
                                      : Expression::scaledDotProductAttentionWithDropout(q, k, v, seed, offset, options);
        } else {
            result = bias.has_value() ? Expression::scaledDotProductAttention(q, k, v, *bias, options)
                                      : Expression::scaledDotProductAttention(q, k, v, options);
        }
        return result.withOutputDType(c.outputType);
    }

    // Merges the heads, applies the output projection, then dropout, residual and epilogue in that
    // order. The work stays in flat [rows, features] form until the end, so ragged and uniform
    // queries share the same steps.
    Expression outputStage(const Expression &attention, bool dropout) const {
        // The merged width uses the query's head count, since attention yields one output per
        // query head. With 4 heads and valueDim 8 it is 32, which must equal the first dimension
        // of output_weights.
        const uint64_t merged = checkedMul(c.numHeads, c.valueDim, "merged head width");
        Expression x = attention.reshape({queryRows, merged});
        // The flattened attention result gets the query partition attached once more, so that the
        // output projection knows its live rows as the input projections did.
        if (c.queryRagged)
            x = x.withRaggedRuntimeExtent(typedInput("query_row_partition", c.queryPartitionType), batch, c.queryLength,
                                          merged, RaggedRuntimeExtentSource::DEVICE_OFFSETS);
        const std::optional<uint64_t> rowHint = c.queryRagged ? std::optional<uint64_t>(c.queryLength) : std::nullopt;
        Expression out = project(x, "output", rowHint);
        std::optional<Expression> residual;
        if (c.hasResidual)
            residual = typedInput("residual_input", c.outputType).reshape({queryRows, c.outputFeatures});
        // The residual is added exactly once: it is either an operand of the dropout kernel or
        // summed in the other branch. Moving the addition out of the branches would count it twice
        // when dropout is on.
        if (dropout && c.outputDropoutProbability > 0.0f) {
            // The flags given to the kernel fix which operands it expects. The residual and
            // offsets entries below are therefore added under the same conditions as the flags
            // passed here.
            const VexaImplementation::CudaKernelExpression kernel = VexaImplementation::makeDropOutPostOpKernel(
                c.outputType, c.outputDropoutProbability, residual.has_value(), c.queryRagged, c.queryPartitionType,
                c.queryRagged ? batch : 0, c.outputFeatures, kOutputDropoutOwner, RaggedRuntimeExtentSource::DEVICE_OFFSETS);
            std::unordered_map<std::string, Expression> operands{
                {"projected", out},
                {"seed", Expression::tensorRuntimeScalar(kOutputDropoutSeed, DataType::INT64, DataType::INT64)},
                {"sequence", Expression::tensorRuntimeScalar(kOutputDropoutSequence, DataType::INT64, DataType::INT64)}};
            if (residual.has_value())
                operands.emplace("residual", *residual);
            if (c.queryRagged)
                operands.emplace("offsets", typedInput("query_row_partition", c.queryPartitionType));
            const VexaImplementation::Outputs applied = kernel.apply(operands);
            // The interface is verified before the lookup by name, so a changed kernel fails with
            // a clear logic error.
            if (applied.outputNames() != std::vector<std::string>{"output"})
                throw std::logic_error("Attention output-dropout kernel produced an unexpected output interface.");
            out = applied.outputExpression("output");
        } else if (residual.has_value()) {
            out = out + *residual;
        }
        // Works on a local copy, so the configured epilogue stays reusable for further graphs and
        // builds.
        if (c.epilogue.has_value()) {
            Expression epilogue = *c.epilogue;
            for (const std::string &name : c.epilogueInputNames) {
                // Each auxiliary input keeps the compute and output types the epilogue declared
                // for it. It is flattened to match out, which has no batch axis yet: an auxiliary
                // tensor of [2, 5, 16] is read as [10, 16].
                const auto [compute, output] = Attention::epilogueInputDataTypes(epilogue, name);
                epilogue = epilogue.substituteInput(
                    name, Expression::input(name, compute, output).reshape({queryRows, c.outputFeatures}));
            }
            out = Attention::epilogueNames().applyTo(epilogue, out);
        }
        // The batch axis returns only after the epilogue, whose operands are all flat. Reshaping
        // earlier would leave out and the auxiliary inputs with different shapes.
        if (!c.queryRagged)
            out = out.reshape({batch, c.queryLength, c.outputFeatures});
        // The output type is not forced after an epilogue. buildFor compares the resulting dtype
        // with outputType, and a forced type here would hide a mismatch from that check.
        if (!c.epilogue.has_value())
            out = out.withOutputDType(c.outputType);
        return out;
    }

    // Held by reference, so the configuration must outlive the graph. buildFor meets this by
    // keeping the graph local to the call.
    const AttentionExpressionConfig &c;
    uint64_t batch;
    // True if at least one side is ragged; core() and rotate() then treat the pair as ragged.
    bool ragged = false;
    // Rows in the flat query matrix, including unused capacity when the query is ragged.
    uint64_t queryRows = 0;
};

// Demands an exact match, with no broadcasting or conversion. Weights that fit in element count
// but are transposed are refused.
void checkParameter(const TensorMap &inputs, const std::string &name, const Dims &dims, DataType type) {
    const DeviceTensor &tensor = inputs.at(name);
    if (tensor.getDimensions() != dims)
        refuseAttentionExpression("Attention " + name + " shape mismatch.");
    if (tensor.getDataType() != type)
        refuseAttentionExpression("Attention " + name + " dtype mismatch.");
}

// A partition holds one offset per row plus a closing one, so row r spans offsets r to r + 1. For
// batch 3, {0, 2, 2, 5} has 4 entries and describes rows of 2, 0 and 3 values.
void checkRowPartition(const TensorMap &inputs, const std::string &name, DataType expected, uint64_t batch) {
    const DeviceTensor &partition = inputs.at(name);
    const DataType type = partition.getDataType();
    // The type must be one of the two unsigned kinds and also equal the configured one, because
    // the graph has already been declared with the configured type.
    if ((type != DataType::UINT32 && type != DataType::UINT64) || type != expected)
        refuseAttentionExpression("Attention " + name +
                                  " dtype must match its canonical UINT32/UINT64 API row-partition dtype.");
    if (partition.getDimensions() != Dims{batch + 1})
        refuseAttentionExpression("Attention " + name + " shape must be exactly [batch+1].");
}

using Preparer = std::function<void(VexaImplementation::Stream &)>;

// Runs previous before next on the same stream. An empty previous is allowed, which lets callers
// start from a default-constructed Preparer, but next must be callable.
Preparer chained(Preparer previous, Preparer next) {
    if (!previous)
        return next;
    return [previous = std::move(previous), next = std::move(next)](VexaImplementation::Stream &stream) {
        previous(stream);
        next(stream);
    };
}

// Works in a fixed order: validate the tensors, assemble the stamped inputs, create the run-time
// hooks, then compile the training graph and, if needed, an evaluation graph. The shape checks
// come first because later steps allocate buffers from these sizes.
VexaImplementation::DynamicExpressionBuild buildFor(const AttentionExpressionConfig &c, const TensorMap &inputs,
                                                    const TensorMap &outputs, VexaImplementation::Stream &stream) {
    const DeviceTensor &query = inputs.at("query_input");
    const DeviceTensor &key = inputs.at("key_input");
    const DeviceTensor &value = inputs.at("value_input");
    const bool ragged = c.queryRagged || c.keyValueRagged;
    const Dims queryDims = query.getDimensions();
    // With any ragged side the batch comes from the configuration, as a flat buffer does not
    // reveal it. Otherwise it is the query's leading dimension, and a query without dimensions
    // yields 0, which the next check refuses.
    const uint64_t batch = ragged ? c.raggedBatch : (queryDims.empty() ? 0 : queryDims[0]);
    const auto placement = query.getPlacement();

    // The conditional binds more loosely than ||, so each arm carries its own batch test. A
    // uniform query next to a ragged key must still have the configured ragged batch as its
    // leading dimension.
    if (c.queryRagged ? queryDims != Dims{c.queryLength, c.queryFeatures} || batch == 0
                      : queryDims != Dims{batch, c.queryLength, c.queryFeatures} || batch == 0)
        refuseAttentionExpression(
            c.queryRagged ? "Attention runtime ragged query values must be [max_total_values, query_features]."
                          : "Attention runtime query input must be [batch, query_sequence, query_features].");
    if (query.getDataType() != c.inputType)
        refuseAttentionExpression("Attention runtime query input dtype does not match the API input dtype.");
    // This shape is the reference for the preallocated output, for the epilogue's auxiliary inputs
    // and for both compiled graphs further down.
    const Dims outputValues =
        c.queryRagged ? Dims{c.queryLength, c.outputFeatures} : Dims{batch, c.queryLength, c.outputFeatures};
    // The caller may leave the output out; its shape, dtype and placement are checked only if it
    // was supplied.
    if (outputs.count("feature_output") != 0) {
        const DeviceTensor &output = outputs.at("feature_output");
        if (output.getDimensions() != outputValues)
            refuseAttentionExpression(
                c.queryRagged ? "Attention runtime ragged feature output values must remain [max_total_values, "
                                "output_features]."
                              : "Attention runtime feature output shape must remain [batch, query_sequence, "
                                "output_features].");
        if (output.getDataType() != c.outputType)
            refuseAttentionExpression("Attention runtime feature output dtype must match outputDataType.");
        if (!(output.getPlacement() == placement))
            refuseAttentionExpression(
                "Attention runtime feature output placement must match the query input placement.");
    }
    // Key and value may differ in feature width but share the sequence length, and when uniform
    // they must also have the query's batch.
    const auto sideDims = [&](uint64_t width) {
        return c.keyValueRagged ? Dims{c.keyValueLength, width} : Dims{batch, c.keyValueLength, width};
    };
    if (key.getDimensions() != sideDims(c.keyFeatures))
        refuseAttentionExpression(
            c.keyValueRagged ? "Attention runtime ragged key values must be [max_total_values, key_features]."
                             : "Attention runtime key input must be [batch, key_value_sequence, key_features].");
    if (value.getDimensions() != sideDims(c.valueFeatures))
        refuseAttentionExpression(
            c.keyValueRagged ? "Attention runtime ragged value values must be [max_total_values, value_features]."
                             : "Attention runtime value input must be [batch, key_value_sequence, value_features].");
    if (key.getDataType() != c.inputType || value.getDataType() != c.inputType)
        refuseAttentionExpression("Attention runtime query/key/value input dtypes must match.");
    if (!(key.getPlacement() == placement) || !(value.getPlacement() == placement))
        refuseAttentionExpression("Attention runtime query/key/value inputs must use the same placement.");
    // Auxiliary inputs must have the full output shape, because outputStage reshapes them to the
    // flat row form and a broadcastable smaller tensor would not have enough elements.
    for (const std::string &name : c.epilogueInputNames) {
        const DeviceTensor &aux = inputs.at(name);
        if (aux.getDimensions() != outputValues)
            refuseAttentionExpression("Attention epilogue auxiliary input '" + name +
                                      "' shape must match the attention output values shape.");
        if (aux.getDataType() != c.outputType)
            refuseAttentionExpression("Attention epilogue auxiliary input '" + name +
                                      "' dtype must match outputDataType.");
        if (!(aux.getPlacement() == placement))
            refuseAttentionExpression("Attention epilogue auxiliary input '" + name +
                                      "' placement must match the attention feature input placement.");
    }
    if (c.hasScoreBias) {
        const DeviceTensor &bias = inputs.at("score_bias_input");
        const Dims b = bias.getDimensions();
        // The last three axes may each be 1 or full size, but the batch axis must be full. For
        // batch 2, 4 heads, query length 5 and key/value length 7, {2, 1, 5, 7} passes and {1, 4,
        // 5, 7} is refused.
        if (b.size() != 4 || b[0] != batch || (b[1] != 1 && b[1] != c.numHeads) || (b[2] != 1 && b[2] != c.queryLength) ||
            (b[3] != 1 && b[3] != c.keyValueLength))
            refuseAttentionExpression(
                "Attention runtime score_bias_input must be [batch, 1|num_heads, 1|query_sequence, "
                "1|key_value_sequence].");
        if (bias.getDataType() != c.computeType)
            refuseAttentionExpression("Attention runtime score_bias_input dtype must match attention compute dtype.");
    }
    // Example: 8 heads, 2 key/value heads and headDim 16 give a query width of 128 and a key width
    // of 32. These are the output widths that heads() later splits, so the weights must agree with
    // them.
    const uint64_t qWidth = checkedMul(c.numHeads, c.headDim, "query projection width");
    const uint64_t kWidth = checkedMul(c.numKeyValueHeads, c.headDim, "key projection width");
    const uint64_t vWidth = checkedMul(c.numKeyValueHeads, c.valueDim, "value projection width");
    checkParameter(inputs, "query_weights", {c.queryFeatures, qWidth}, c.weightsType);
    checkParameter(inputs, "key_weights", {c.keyFeatures, kWidth}, c.weightsType);
    checkParameter(inputs, "value_weights", {c.valueFeatures, vWidth}, c.weightsType);
    checkParameter(inputs, "output_weights",
                   {checkedMul(c.numHeads, c.valueDim, "output projection input width"), c.outputFeatures}, c.weightsType);
    if (c.hasBias) {
        checkParameter(inputs, "query_bias", {qWidth}, c.weightsType);
        checkParameter(inputs, "key_bias", {kWidth}, c.weightsType);
        checkParameter(inputs, "value_bias", {vWidth}, c.weightsType);
        checkParameter(inputs, "output_bias", {c.outputFeatures}, c.weightsType);
    }

    VexaImplementation::DynamicExpressionBuild build;
    // Starts from the caller's inputs and is then adjusted to what the compiled graph reads. The
    // rotary offsets are dropped because no graph input bears their names; erasing an absent key
    // has no effect.
    build.stampInputs = inputs;
    build.stampInputs.erase(kAttentionQueryRopePositionOffsetsInputName);
    build.stampInputs.erase(kAttentionKeyRopePositionOffsetsInputName);
    if (c.hasSequenceLengths) {
        // Replaces the caller's entry with the [batch] form, so a [batch, 1] tensor reaches the
        // graph with the single axis that reduce_max and the attention overloads work on.
        build.stampInputs["query_sequence_lengths"] = perRowTensor(inputs, "query_sequence_lengths", batch);
        build.stampInputs["key_value_sequence_lengths"] = perRowTensor(inputs, "key_value_sequence_lengths", batch);
    }
    if (c.queryRagged)
        checkRowPartition(inputs, "query_row_partition", c.queryPartitionType, batch);
    if (c.keyValueRagged)
        checkRowPartition(inputs, "key_value_row_partition", c.keyValuePartitionType, batch);
    // The normalized offsets are kept aside for two uses: the position-id hook, and the
    // preForwardOnlyInputs entries at the end.
    std::optional<DeviceTensor> queryRopeOffsets, keyRopeOffsets;
    if (c.hasQueryRopePositionOffsets)
        queryRopeOffsets = perRowTensor(inputs, kAttentionQueryRopePositionOffsetsInputName, batch);
    if (c.hasKeyRopePositionOffsets)
        keyRopeOffsets = perRowTensor(inputs, kAttentionKeyRopePositionOffsetsInputName, batch);
    // In the mixed case core() still asks for two partitions, so the uniform side gets one made
    // from the batch and its fixed length. Fully uniform attention skips this.
    if (ragged) {
        if (!c.queryRagged)
            build.stampInputs[kUniformQueryPartition] =
                Attention::uniformRowPartition(placement, c.queryPartitionType, batch, c.queryLength, stream);
        if (!c.keyValueRagged)
            build.stampInputs[kUniformKeyValuePartition] =
                Attention::uniformRowPartition(placement, c.keyValuePartitionType, batch, c.keyValueLength, stream);
    }

    // Kept apart from the dropout steps because the evaluation variant needs the position ids but
    // must not touch the dropout state.
    Preparer ropePreparer;
    if (c.useRope && ragged) {
        // Sets up position ids for one ragged side, with one FP32 slot per value of capacity. The
        // same tensor is stamped as a graph input and captured by the hook, so what the hook
        // writes is what the graph reads.
        const auto positions = [&](bool sideRagged, const char *idsName, const char *partitionName, uint64_t length,
                                   const std::optional<DeviceTensor> &rowOffsets, int64_t scalarOffset) {
            if (!sideRagged)
                return;
            DeviceTensor ids(placement, VexaImplementation::TensorDescriptor(DataType::FP32, {length}));
            build.stampInputs[idsName] = ids;
            const DeviceTensor partition = inputs.at(partitionName);
            // Captures by value because the hook outlives this call; a reference to the row
            // offsets would dangle once buildFor returns. Without per-row offsets a null pointer
            // is passed and the scalar offset remains.
            ropePreparer = chained(ropePreparer, [=](VexaImplementation::Stream &runStream) mutable {
                VexaImplementation::rowPartitionOffsetsToRopePositionIds(partition, rowOffsets ? &*rowOffsets : nullptr,
                                                                         scalarOffset, ids, batch, length, runStream);
            });
        };
        positions(c.queryRagged, kQueryPositionIds, "query_row_partition", c.queryLength, queryRopeOffsets,
                  c.queryRopePositionOffset);
        positions(c.keyValueRagged, kKeyPositionIds, "key_value_row_partition", c.keyValueLength, keyRopeOffsets,
                  c.keyRopePositionOffset);
    }
    // This is a copy, so chaining dropout steps onto it leaves ropePreparer as it was.
    Preparer primaryPreparer = ropePreparer;
    if (c.sdpaDropoutProbability > 0.0f) {
        if (c.sdpaDropoutOffset < 0)
            throw std::invalid_argument("Attention sdpaDropoutOffset must be non-negative when SDPA dropout is enabled.");
        // For a ragged side the configured length is the total over the batch, so the longest row
        // is used as the per-row extent when the offset advance is computed.
        const uint64_t ql = c.queryRagged ? c.queryMaxSequence : c.queryLength;
        const uint64_t kl = c.keyValueRagged ? c.keyValueMaxSequence : c.keyValueLength;
        // The state is shared between the scalar bindings' setup and the hook. The hook's captured
        // pointer keeps it alive after this function returns.
        auto state = std::make_shared<AttentionDropoutRuntimeState>(
            kAttentionExpressionOwner, c.sdpaDropoutSeed, c.sdpaDropoutOffset,
            AttentionDropoutRuntimeState::offsetAdvance(kAttentionExpressionOwner, batch, c.numHeads, ql, kl));
        // The buffer is ensured before the bindings are taken, so keep this order.
        state->ensureBuffer(placement);
        build.tensorScalarInputs.emplace(kDropoutSeed, state->seedBinding());
        build.tensorScalarInputs.emplace(kDropoutOffset, state->offsetBinding());
        primaryPreparer = chained(primaryPreparer, [state](VexaImplementation::Stream &runStream) { state->prepareRun(runStream); });
    }
    if (c.outputDropoutProbability > 0.0f) {
        // Output dropout has its own state, seed and scalar names, so either kind of dropout can
        // be enabled without the other.
        auto state = std::make_shared<VexaImplementation::DropOutRuntimeState>(c.outputDropoutSeed, 0, kOutputDropoutOwner);
        state->ensureBuffer(placement);
        build.tensorScalarInputs.emplace(kOutputDropoutSeed, state->seedBinding(placement));
        build.tensorScalarInputs.emplace(kOutputDropoutSequence, state->sequenceBinding(placement));
        primaryPreparer =
            chained(primaryPreparer, [state](VexaImplementation::Stream &runStream) { state->uploadForForward(runStream); });
    }
    // May be empty when there are neither ragged rotary positions nor dropout.
    build.preForwardHook = primaryPreparer;

    const AttentionGraph graph(c, batch);
    const int32_t device = stream.getGpuNum();
    const VexaImplementation::Outputs primary = Expression::outputs(
        {{"feature_output", graph.build(c.sdpaDropoutProbability > 0.0f, c.outputDropoutProbability > 0.0f)}});
    build.equation = std::make_shared<VexaImplementation::FusedEquation>(
        VexaImplementation::FusedEquation::compileWithOptions(primary.physicalOutputs(), device, false));
    // An epilogue can change shape or dtype, so the result is checked on the compiled equation.
    // The scalar bindings are passed because a graph with dropout refers to them.
    const auto shapes = build.equation->getOutputShapes(build.stampInputs, build.tensorScalarInputs);
    const auto types = build.equation->getOutputDataTypes(build.stampInputs, build.tensorScalarInputs);
    if (shapes.at("feature_output") != outputValues)
        refuseAttentionExpression("Attention epilogue must preserve the feature output shape.");
    if (types.at("feature_output") != c.outputType)
        refuseAttentionExpression("Attention epilogue must preserve the feature output dtype.");
    // A second equation is needed only if the first contains dropout. Without dropout the primary
    // graph already serves evaluation, and no variant is registered.
    if (c.sdpaDropoutProbability > 0.0f || c.outputDropoutProbability > 0.0f) {
        const VexaImplementation::Outputs evaluation = Expression::outputs({{"feature_output", graph.build(false, false)}});
        VexaImplementation::DynamicExpressionVariant variant;
        variant.equation = std::make_shared<VexaImplementation::FusedEquation>(
            VexaImplementation::FusedEquation::compileWithOptions(evaluation.physicalOutputs(), device, false));
        // No scalar bindings are given, as a graph built with both dropout flags off contains no
        // dropout scalars.
        if (variant.equation->getOutputShapes(build.stampInputs).at("feature_output") != outputValues ||
            variant.equation->getOutputDataTypes(build.stampInputs).at("feature_output") != c.outputType)
            refuseAttentionExpression("Attention evaluation expression must preserve the feature output descriptor.");
        // Takes the position-id step alone, so an evaluation run neither prepares nor uploads
        // dropout state.
        variant.preForwardHook = ropePreparer;
        variant.supportsBackward = true;
        build.executionVariants.emplace(kAttentionEvaluationVariant, std::move(variant));
        build.evaluationVariant = kAttentionEvaluationVariant;
    }
    build.preallocatedOutputs = outputs;
    // Counterpart of the two erase calls above: the graph does not read these tensors, but they
    // are still reported as inputs of the pre-forward step, in their [batch] form.
    if (queryRopeOffsets.has_value())
        build.preForwardOnlyInputs.emplace(kAttentionQueryRopePositionOffsetsInputName, *queryRopeOffsets);
    if (keyRopeOffsets.has_value())
        build.preForwardOnlyInputs.emplace(kAttentionKeyRopePositionOffsetsInputName, *keyRopeOffsets);
    return build;
}

}  // namespace

// Input names are computed once from the configuration, while buildFor runs whenever the factory
// is invoked.
VexaImplementation::DynamicExpression makeAttentionExpression(const AttentionExpressionConfig &config) {
    return VexaImplementation::DynamicExpression(
        expressionInputNames(config), {"feature_output"},
        [config](const TensorMap &inputs, const TensorMap &outputs, VexaImplementation::Stream &stream) {
            return buildFor(config, inputs, outputs, stream);
        });
}

}  // namespace Vexa

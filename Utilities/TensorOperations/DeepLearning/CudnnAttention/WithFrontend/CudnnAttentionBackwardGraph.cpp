// The backward attention graph: one SDPA backward node reading q, k, v, o, dO and the forward
// statistics, writing dQ, dK, dV (and dBias) under the uids of CudnnAttentionUids.
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionGraphs.h"

#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/WithFrontend/CudnnAttentionGraphBuilding.h"

#include <array>
#include <cmath>
#include <stdexcept>

namespace VexaImplementation {

using U = CudnnAttentionUids;

namespace {

/// The FP8 backward node over the declared q, k, v, o, dO and stats: descale factors for every stored
/// input and for S and dP, scale factors for S, dP and the three gradients, and the absolute maxima
/// of dQ, dK, dV and dP as outputs.
std::shared_ptr<CudnnFrontendGraph> finishFp8BackwardGraph(const std::shared_ptr<CudnnFrontendGraph> &graph, const CudnnAttentionDescriptor &d,
                                                           const std::array<std::shared_ptr<CudnnFrontendTensor>, 6> &inputs) {
    using Repository = AttentionPlanRepository;
    fe::graph::SDPA_fp8_backward_attributes attributes;
    // Without an explicit scale, the usual 1 / sqrt(head size) applies: a head size of 64 gives
    // 0.125.
    attributes.set_name(d.name + "_fp8_backward")
        .set_attn_scale(d.scale ? *d.scale : 1.0f / std::sqrt(static_cast<float>(d.qkHeadDim())));
    // The text is the error to report when the descriptor asks for a mask that this path does not
    // support.
    setFp8AttentionCausalMask(attributes, d, "FP8 cuDNN SDPA backward currently supports no mask or causal mask in this wrapper");
    // Every quantization factor is a single FP32 value with its own uid, and that uid is how a
    // tensor is matched to it at execution.
    auto scalar = [&](const char *name, int64_t uid) { return Repository::scalar(*graph, name, uid, DataType::FP32); };
    auto scaleDP = scalar("scale_dp", U::scaleDP), scaleDV = scalar("scale_dv", U::scaleDV), scaleDK = scalar("scale_dk", U::scaleDK);
    auto scaleDQ = scalar("scale_dq", U::scaleDQ), scaleS = scalar("scale_s", U::scaleS);
    auto descaleDP = scalar("descale_dp", U::descaleDP), descaleS = scalar("descale_s", U::descaleS);
    auto descaleDO = scalar("descale_do", U::descaleDO), descaleO = scalar("descale_o", U::descaleO);
    auto descaleV = scalar("descale_v", U::descaleV), descaleK = scalar("descale_k", U::descaleK), descaleQ = scalar("descale_q", U::descaleQ);

    // The names are bound by position, so the order must match the list that makeBackwardGraph
    // passes in. All six have the same pointer type, and a swap would compile unnoticed.
    const auto &[q, k, v, o, dO, stats] = inputs;
    // The descale factors come first and the scale factors after them, in an order that differs
    // from the declarations above. The arguments share one type, so the compiler can't catch a
    // mix-up.
    auto outputs = graph->sdpa_fp8_backward(q, k, v, o, dO, stats, descaleQ, descaleK, descaleV, descaleO, descaleDO, descaleS, descaleDP,
                                            scaleS, scaleDQ, scaleDK, scaleDV, scaleDP, attributes);
    const AttentionTensorSpec *specs[] = {&d.q, &d.k, &d.v};
    const int64_t gradientUids[] = {U::dQ, U::dK, U::dV};
    // Outputs 0 to 2 are dQ, dK and dV. Each takes the dims, strides and type of the operand it is
    // the gradient of, so a gradient buffer is laid out like its operand.
    for (size_t i = 0; i < 3; ++i)
        outputs[i]->set_output(true).set_uid(gradientUids[i]).set_dim(specs[i]->dims).set_stride(specs[i]->strides)
            .set_data_type(toFrontendAttentionDataType(specs[i]->dtype));
    const int64_t amaxUids[] = {U::amaxDQ, U::amaxDK, U::amaxDV, U::amaxDP};
    // The maxima follow the three gradients, hence the offset of 3: dQ's is output 3 and dP's is
    // output 6. The uid list must keep this order.
    for (size_t i = 0; i < 4; ++i)
        outputs[3 + i]->set_output(true).set_uid(amaxUids[i]).set_dim({1, 1, 1, 1}).set_stride({1, 1, 1, 1})
            .set_data_type(fe::DataType_t::FLOAT);
    return graph;
}

}  // namespace

std::shared_ptr<CudnnFrontendGraph> AttentionPlanRepository::makeBackwardGraph(const CudnnAttentionDescriptor &d) {
    d.validateBackward();
    if (d.useFp8) refuseFp8AttentionExtras(d);
    // Dropout in mask form has no backward graph here, so it is refused before any node is built.
    // FP8 descriptors are left to the check above.
    if (!d.useFp8 && d.dropoutProbability > 0.0f && !d.usePhiloxDropout)
        throwInvalidAttention("attention backward currently supports only Philox dropout seed/offset");
    auto graph = std::make_shared<CudnnFrontendGraph>();
    // The operand declarations below pass no type of their own, so the graph-wide type is taken
    // from q. Tensors whose type may differ, such as stats and the biases, are declared with an
    // explicit one.
    graph->set_io_data_type(toFrontendAttentionDataType(d.q.dtype))
        .set_intermediate_data_type(toFrontendAttentionDataType(d.intermediateDataType))
        .set_compute_data_type(toFrontendAttentionDataType(d.computeDataType));

    // One token domain for queries and keys: when either side is ragged, q, k and v all carry offsets
    // (the dense side is given uniform ones); o and dO share one.
    const int64_t b = d.q.dims[0];
    const bool raggedDomain = d.q.ragged || d.k.ragged;
    std::shared_ptr<CudnnFrontendTensor> offsetQ, offsetK, offsetV, offsetO;
    if (raggedDomain) {
        offsetQ = raggedOffset(*graph, "ragged_offset_q", U::raggedOffsetQ, b);
        offsetK = raggedOffset(*graph, "ragged_offset_k", U::raggedOffsetK, b);
        offsetV = raggedOffset(*graph, "ragged_offset_v", U::raggedOffsetV, b);
    }
    // The output needs offsets when it is ragged itself, and also when exactly one of q and k is
    // ragged. With a dense q and a ragged k, for example, o still gets an offset tensor even if
    // its own spec is dense.
    if (d.o.ragged || d.q.ragged != d.k.ragged) offsetO = raggedOffset(*graph, "ragged_offset_o", U::raggedOffsetO, b);

    auto declare = [&](const char *name, int64_t uid, const AttentionTensorSpec &spec, const std::shared_ptr<CudnnFrontendTensor> &offset) {
        auto tensor = ioTensor(*graph, name, uid, spec.dims, spec.strides);
        // A null offset leaves the tensor dense, so the same helper serves both cases.
        if (offset) tensor->set_ragged_offset(offset);
        return tensor;
    };
    auto q = declare("q", U::q, d.q, offsetQ);
    auto k = declare("k", U::k, d.k, offsetK);
    auto v = declare("v", U::v, d.v, offsetV);
    auto o = declare("o", U::o, d.o, offsetO);
    // The gradient of the output has the layout of the output, so dO uses the spec of `o` and
    // shares its offset tensor.
    auto dO = declare("dO", U::dO, d.o, offsetO);
    const int64_t hq = d.queryHeads(), sq = d.queryLength();
    // One FP32 value per batch entry, head and query position, stored contiguously. With 8 heads
    // and 16 queries the strides are {128, 16, 1, 1}.
    auto stats = tensor(*graph, "stats", U::stats, {b, hq, sq, 1}, {hq * sq, sq, 1, 1}, DataType::FP32);

    // The FP8 path leaves here with its own node type, so the padding, alibi, score bias and
    // dropout settings handled below never reach it.
    if (d.useFp8) return finishFp8BackwardGraph(graph, d, {q, k, v, o, dO, stats});

    fe::graph::SDPA_backward_attributes attributes;
    attributes.set_name(d.name + "_backward")
        .set_attn_scale(d.scale ? *d.scale : 1.0f / std::sqrt(static_cast<float>(d.qkHeadDim())))
        .set_compute_data_type(toFrontendAttentionDataType(d.computeDataType));
    // Set only on request; otherwise cuDNN's default for the attribute stays in force.
    if (d.deterministicBackward) attributes.set_deterministic_algorithm(true);
    setAttentionDiagonalMask(attributes, d);
    attributes.set_alibi_mask(d.useAlibiMask);
    // The length tensors exist in the graph only with a padding mask, so their uids are part of
    // the graph in that case alone.
    if (d.usePaddingMask) {
        attributes.set_padding_mask(true)
            .set_seq_len_q(seqLen(*graph, "seq_len_q", U::seqLenQ, b))
            .set_seq_len_kv(seqLen(*graph, "seq_len_kv", U::seqLenKv, b));
    }
    // Ragged dims give the padded maximum per sequence; these totals bound the tokens over the
    // whole batch. Both sides are set even if only one is ragged, since they share one domain.
    if (raggedDomain) attributes.set_max_total_seq_len_q(d.maxTotalQueryTokens()).set_max_total_seq_len_kv(d.maxTotalKeyValueTokens());
    if (d.useScoreBias) {
        // Both fall back to a default layout if the descriptor has none. The bias is declared in
        // the compute type, while dBias keeps the type of its own spec.
        const AttentionTensorSpec bias = scoreBiasSpecOrDefault(d), dBias = scoreDBiasSpecOrDefault(d);
        attributes.set_bias(tensor(*graph, "bias", U::bias, bias.dims, bias.strides, d.computeDataType));
        attributes.set_dbias(tensor(*graph, "dBias", U::dBias, dBias.dims, dBias.strides, dBias.dtype));
    }
    if (d.dropoutProbability > 0.0f) {
        auto offset = scalar(*graph, "dropout_offset", U::dropoutOffset, DataType::INT64);
        auto seed = scalar(*graph, "dropout_seed", U::dropoutSeed, DataType::INT64);
        // The seed goes before the offset. Both are INT64 scalars of the same pointer type, so
        // only the order tells them apart.
        attributes.set_dropout(d.dropoutProbability, seed, offset);
    }

    // The node returns the gradients in the order q, k, v. Their uids, dims and strides are set
    // explicitly below, so the layout is that of the operands and is not left to inference.
    auto [dQ, dK, dV] = graph->sdpa_backward(q, k, v, o, dO, stats, attributes);
    dQ->set_output(true).set_uid(U::dQ).set_dim(d.q.dims).set_stride(d.q.strides);
    dK->set_output(true).set_uid(U::dK).set_dim(d.k.dims).set_stride(d.k.strides);
    dV->set_output(true).set_uid(U::dV).set_dim(d.v.dims).set_stride(d.v.strides);
    // The gradients reuse the offset tensors of their operands, so the tokens of a sequence sit at
    // the same positions in dQ as in q, and likewise for dK and dV.
    if (raggedDomain) {
        dQ->set_ragged_offset(offsetQ);
        dK->set_ragged_offset(offsetK);
        dV->set_ragged_offset(offsetV);
    }
    return graph;
}

}  // namespace VexaImplementation

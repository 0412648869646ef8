// The forward attention graph: one SDPA node (the FP8 form for FP8 attention) with its inputs and
// outputs declared under the uids of CudnnAttentionUids.
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionGraphs.h"

#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionTensorChecks.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/WithFrontend/CudnnAttentionGraphBuilding.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

using U = CudnnAttentionUids;


// Turns an attention descriptor into a cuDNN frontend graph with a single SDPA node. The small
// declaring helpers all end in graph.tensor with a fixed uid, the name by which a caller later
// binds a device pointer. makeForwardGraph validates first, declares q, k and v with their ragged
// offsets, then either hands over to the FP8 finisher or adds mask, bias, paging and dropout
// inputs as the descriptor asks. The node comes last, because its outputs exist only once it has
// been added. Nothing here builds or runs the graph.
std::shared_ptr<CudnnFrontendTensor> AttentionPlanRepository::tensor(CudnnFrontendGraph &graph, std::string_view name, int64_t uid,
                                                                     const std::vector<int64_t> &dims,
                                                                     const std::vector<int64_t> &strides, DataType dataType) {
    const fe::DataType_t type = toFrontendAttentionDataType(dataType);
    fe::graph::Tensor_attributes attributes;
    attributes.set_name(std::string(name)).set_uid(uid).set_dim(dims).set_stride(strides).set_data_type(type);
    attributes.set_is_virtual(false);
    return graph.tensor(attributes);
}

// Unlike tensor(), this sets no data type, so the frontend fills in the graph's I/O type when the
// graph is built. Use it only for tensors that share that type.
std::shared_ptr<CudnnFrontendTensor> AttentionPlanRepository::ioTensor(CudnnFrontendGraph &graph, std::string_view name, int64_t uid,
                                                                       const std::vector<int64_t> &dims,
                                                                       const std::vector<int64_t> &strides) {
    fe::graph::Tensor_attributes attributes;
    attributes.set_name(std::string(name)).set_uid(uid).set_dim(dims).set_stride(strides);
    attributes.set_is_virtual(false);
    return graph.tensor(attributes);
}

// There is one offset more than there are sequences, so that sequence i spans offsets i to i + 1:
// a batch of 2 declares dims {3, 1, 1, 1}.
std::shared_ptr<CudnnFrontendTensor> AttentionPlanRepository::raggedOffset(CudnnFrontendGraph &graph, std::string_view name, int64_t uid,
                                                                           int64_t b) {
    return tensor(graph, name, uid, {b + 1, 1, 1, 1}, {1, 1, 1, 1}, DataType::INT32);
}

std::shared_ptr<CudnnFrontendTensor> AttentionPlanRepository::seqLen(CudnnFrontendGraph &graph, std::string_view name, int64_t uid,
                                                                     int64_t b) {
    return tensor(graph, name, uid, {b, 1, 1, 1}, {1, 1, 1, 1}, DataType::INT32);
}

std::shared_ptr<CudnnFrontendTensor> AttentionPlanRepository::scalar(CudnnFrontendGraph &graph, std::string_view name, int64_t uid,
                                                                     DataType dataType) {
    return tensor(graph, name, uid, {1, 1, 1, 1}, {1, 1, 1, 1}, dataType);
}

namespace {

// A scale given in the descriptor wins, even if it is 0. Otherwise it is one over the root of the
// head dimension: 64 gives 1 / 8 = 0.125.
float attentionScale(const CudnnAttentionDescriptor &d) {
    return d.scale ? *d.scale : 1.0f / std::sqrt(static_cast<float>(d.qkHeadDim()));
}

// One float per batch entry, head and query position, tightly packed: b = 2, hq = 8 and sq = 128
// give strides {1024, 128, 1, 1}.
void declareStats(CudnnFrontendTensor &stats, const CudnnAttentionDescriptor &d) {
    const int64_t b = d.q.dims[0], hq = d.queryHeads(), sq = d.queryLength();
    stats.set_output(true).set_uid(U::stats).set_dim({b, hq, sq, 1}).set_stride({hq * sq, sq, 1, 1}).set_data_type(fe::DataType_t::FLOAT);
}

/// The FP8 node over the declared q, k and v: descale factors for the stored Q, K, V and S, scale
/// factors for S and O, and the absolute maxima of S and O as outputs.
std::shared_ptr<CudnnFrontendGraph> finishFp8ForwardGraph(const std::shared_ptr<CudnnFrontendGraph> &graph, const CudnnAttentionDescriptor &d,
                                                          const std::shared_ptr<CudnnFrontendTensor> &q,
                                                          const std::shared_ptr<CudnnFrontendTensor> &k,
                                                          const std::shared_ptr<CudnnFrontendTensor> &v) {
    using Repository = AttentionPlanRepository;
    fe::graph::SDPA_fp8_attributes attributes;
    attributes.set_name(d.name).set_generate_stats(d.generateStats).set_attn_scale(attentionScale(d));
    // Both causal kinds end up as the same top-left diagonal here, while the sliding-window kinds
    // throw before any scalar input is declared.
    setFp8AttentionCausalMask(attributes, d, "FP8 cuDNN SDPA currently supports no mask or causal mask in this wrapper");
    if (d.usePaddingMask) {
        const int64_t b = d.q.dims[0];
        attributes.set_padding_mask(true)
            .set_seq_len_q(Repository::seqLen(*graph, "seq_len_q", U::seqLenQ, b))
            .set_seq_len_kv(Repository::seqLen(*graph, "seq_len_kv", U::seqLenKv, b));
    }
    auto scaleO = Repository::scalar(*graph, "scale_o", U::scaleO, DataType::FP32);
    auto scaleS = Repository::scalar(*graph, "scale_s", U::scaleS, DataType::FP32);
    auto descaleS = Repository::scalar(*graph, "descale_s", U::descaleS, DataType::FP32);
    auto descaleV = Repository::scalar(*graph, "descale_v", U::descaleV, DataType::FP32);
    auto descaleK = Repository::scalar(*graph, "descale_k", U::descaleK, DataType::FP32);
    auto descaleQ = Repository::scalar(*graph, "descale_q", U::descaleQ, DataType::FP32);

    // The six scalars are passed by position and share one type, so a swapped pair would still
    // compile. The order is descale Q, K, V, S, then scale S, O.
    auto [o, stats, amaxS, amaxO] = graph->sdpa_fp8(q, k, v, descaleQ, descaleK, descaleV, descaleS, scaleS, scaleO, attributes);
    o->set_output(true).set_uid(U::o).set_dim(d.o.dims).set_stride(d.o.strides).set_data_type(toFrontendAttentionDataType(d.o.dtype));
    if (d.generateStats) declareStats(*stats, d);
    // The two maxima are declared as outputs whether or not statistics are requested, so a caller
    // has to bind memory for both uids on each run.
    for (const auto &[amax, uid] : {std::pair{amaxS, U::amaxS}, std::pair{amaxO, U::amaxO}})
        amax->set_output(true).set_uid(uid).set_dim({1, 1, 1, 1}).set_stride({1, 1, 1, 1}).set_data_type(fe::DataType_t::FLOAT);
    return graph;
}

}  // namespace

std::shared_ptr<CudnnFrontendGraph> AttentionPlanRepository::makeForwardGraph(const CudnnAttentionDescriptor &d) {
    d.validateForward();
    // The FP8 path returns before the bias, paging, dropout and output-offset steps below.
    // Refusing those options here keeps them from being dropped silently.
    if (d.useFp8) refuseFp8AttentionExtras(d);
    auto graph = std::make_shared<CudnnFrontendGraph>();
    // The I/O type is only a default for tensors declared without one. Those made through tensor()
    // carry their own type, which is how k, v or o may differ from q.
    graph->set_io_data_type(toFrontendAttentionDataType(d.q.dtype))
        .set_intermediate_data_type(toFrontendAttentionDataType(d.intermediateDataType))
        .set_compute_data_type(toFrontendAttentionDataType(d.computeDataType));

    const int64_t b = d.q.dims[0];
    // A pointer stays null for a tensor that is not ragged, and the later tests on these pointers
    // decide whether an offset is attached.
    std::shared_ptr<CudnnFrontendTensor> offsetQ, offsetK, offsetV, offsetO;
    if (d.q.ragged) offsetQ = raggedOffset(*graph, "ragged_offset_q", U::raggedOffsetQ, b);
    if (d.k.ragged) offsetK = raggedOffset(*graph, "ragged_offset_k", U::raggedOffsetK, b);
    if (d.v.ragged) offsetV = raggedOffset(*graph, "ragged_offset_v", U::raggedOffsetV, b);
    if (d.o.ragged) offsetO = raggedOffset(*graph, "ragged_offset_o", U::raggedOffsetO, b);

    auto q = tensor(*graph, "q", U::q, d.q.dims, d.q.strides, d.q.dtype);
    if (offsetQ) q->set_ragged_offset(offsetQ);
    auto k = tensor(*graph, "k", U::k, d.k.dims, d.k.strides, d.k.dtype);
    if (offsetK) k->set_ragged_offset(offsetK);
    auto v = tensor(*graph, "v", U::v, d.v.dims, d.v.strides, d.v.dtype);
    if (offsetV) v->set_ragged_offset(offsetV);

    // The finisher returns another owner of the same graph. The local one ends with this function,
    // so the caller is left as the sole owner, which plan selection insists on.
    if (d.useFp8) return finishFp8ForwardGraph(graph, d, q, k, v);

    fe::graph::SDPA_attributes attributes;
    attributes.set_name(d.name).set_generate_stats(d.generateStats);
    attributes.set_attn_scale(attentionScale(d));

    setAttentionDiagonalMask(attributes, d);
    attributes.set_alibi_mask(d.useAlibiMask);

    if (d.usePaddingMask) {
        attributes.set_padding_mask(true)
            .set_seq_len_q(seqLen(*graph, "seq_len_q", U::seqLenQ, b))
            .set_seq_len_kv(seqLen(*graph, "seq_len_kv", U::seqLenKv, b));
    }
    if (d.useScoreBias) {
        const AttentionTensorSpec bias = scoreBiasSpecOrDefault(d);
        attributes.set_bias(tensor(*graph, "bias", U::bias, bias.dims, bias.strides, scoreBiasDataType(d)));
    }
    if (d.usePagedKv) {
        // Each table is packed by batch entry. With 4 pages, page 3 of batch entry 1 lies at
        // element 1 * 4 + 3 = 7.
        const int64_t pagesK = pagedKvPageCountForTable(d, "page_table_k"), pagesV = pagedKvPageCountForTable(d, "page_table_v");
        attributes.set_paged_attention_k_table(tensor(*graph, "page_table_k", U::pageTableK, {b, 1, pagesK, 1}, {pagesK, pagesK, 1, 1}, DataType::INT32))
            .set_paged_attention_v_table(tensor(*graph, "page_table_v", U::pageTableV, {b, 1, pagesV, 1}, {pagesV, pagesV, 1, 1}, DataType::INT32))
            .set_paged_attention_max_seq_len_kv(static_cast<int>(d.pagedKv.maxSequenceLengthKv));
    }
    // A probability of 0 declares no dropout inputs at all, so the caller has none to bind.
    if (d.dropoutProbability > 0.0f) {
        if (d.usePhiloxDropout) {
            auto offset = scalar(*graph, "dropout_offset", U::dropoutOffset, DataType::INT64);
            auto seed = scalar(*graph, "dropout_seed", U::dropoutSeed, DataType::INT64);
            attributes.set_dropout(d.dropoutProbability, seed, offset);
        } else {
            // In this form the probability itself never reaches the node: the bound mask and scale
            // must already reflect it. The Philox form above passes it with a seed and an offset.
            auto scale = scalar(*graph, "dropout_scale", U::dropoutScale, DataType::FP32);
            // The mask is dense over these dimensions: {2, 8, 16, 32} gives strides {4096, 512,
            // 32, 1}.
            const std::vector<int64_t> dims = denseScoreBiasDimensions(d);
            // One byte per element: a non-zero byte keeps the probability.
            auto mask = tensor(*graph, "dropout_mask", U::dropoutMask, dims, contiguousAttentionStrides(dims), DataType::BOOLEAN);
            attributes.set_dropout(mask, scale);
        }
    }

    auto [o, stats] = graph->sdpa(q, k, v, attributes);

    // The node returns its outputs without a caller-visible layout. Marking o as an output makes
    // it non-virtual, and the uid lets the variant pack bind it.
    o->set_output(true).set_uid(U::o).set_dim(d.o.dims).set_stride(d.o.strides).set_data_type(toFrontendAttentionDataType(d.o.dtype));
    if (offsetO) o->set_ragged_offset(offsetO);
    if (d.generateStats) declareStats(*stats, d);
    return graph;
}

}  // namespace VexaImplementation

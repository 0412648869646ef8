// The cuDNN operation graphs of fused attention, built from a CudnnAttentionDescriptor, and the
// process-wide repository of the plan chosen for each attention problem. The uids are the contract
// with the code that binds device memory to the graphs.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionDescriptor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelection.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelectionCache.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace VexaImplementation {

struct CudnnAttentionUids {
    static constexpr int64_t q = 10, k = 11, v = 12, o = 13, stats = 14, bias = 15, dBias = 16, dO = 17;
    static constexpr int64_t dQ = 18, dK = 19, dV = 20;
    static constexpr int64_t seqLenQ = 21, seqLenKv = 22;
    static constexpr int64_t raggedOffsetQ = 23, raggedOffsetK = 24, raggedOffsetV = 25, raggedOffsetO = 26;
    static constexpr int64_t dropoutSeed = 31, dropoutOffset = 32, dropoutMask = 33, dropoutScale = 34;
    static constexpr int64_t pageTableK = 35, pageTableV = 36;
    static constexpr int64_t descaleQ = 40, descaleK = 41, descaleV = 42, descaleS = 43, scaleS = 50, scaleO = 51;
    static constexpr int64_t amaxS = 60, amaxO = 61;
    static constexpr int64_t descaleO = 44, descaleDO = 45, descaleDP = 46;
    static constexpr int64_t scaleDQ = 52, scaleDK = 53, scaleDV = 54, scaleDP = 55;
    static constexpr int64_t amaxDQ = 62, amaxDK = 63, amaxDV = 64, amaxDP = 65;
};

/// The selections of every attention problem (descriptor, pass, GPU) seen by the process, chosen once
/// by timing the heuristic's candidates and then replayed; requests for one key are single-flight.
class AttentionPlanRepository : public CudnnFrontendPlanSelectionCache<std::string> {
public:
    static constexpr size_t capacity = 4096;

    /// The one repository, created on first use.
    static AttentionPlanRepository &repository();

    /// The selection of `descriptor` for `pass` ("forward" or "backward") on the stream's GPU: cached,
    /// or chosen now by autotuning on `stream` (which is synchronised before this returns).
    CudnnFrontendPlanSelection select(const CudnnAttentionDescriptor &descriptor, std::string_view pass, Stream stream,
                                      const CudnnFrontendGraphFactory &graphFactory);
    /// The same without a caller's stream: validates, then selects on a new stream of `gpuNum`.
    CudnnFrontendPlanSelection selectForward(const CudnnAttentionDescriptor &descriptor, int gpuNum);
    CudnnFrontendPlanSelection selectBackward(const CudnnAttentionDescriptor &descriptor, int gpuNum);

    /// Validates the descriptor for the forward pass, then returns a new graph holding one SDPA node
    /// with every input and output declared (not validated by the frontend, not built).
    static std::shared_ptr<CudnnFrontendGraph> makeForwardGraph(const CudnnAttentionDescriptor &descriptor);

    /// Validates the descriptor for the backward pass, then returns a new graph holding one SDPA
    /// backward node reading q, k, v, o, dO and the forward statistics.
    static std::shared_ptr<CudnnFrontendGraph> makeBackwardGraph(const CudnnAttentionDescriptor &descriptor);

    /// A non-virtual graph input with an assigned uid; the type is converted before anything is added.
    static std::shared_ptr<CudnnFrontendTensor> tensor(CudnnFrontendGraph &graph, std::string_view name, int64_t uid,
                                                       const std::vector<int64_t> &dims, const std::vector<int64_t> &strides,
                                                       DataType dataType);
    /// The same without a data type: the graph's io data type applies.
    static std::shared_ptr<CudnnFrontendTensor> ioTensor(CudnnFrontendGraph &graph, std::string_view name, int64_t uid,
                                                         const std::vector<int64_t> &dims, const std::vector<int64_t> &strides);
    /// int32 [B + 1, 1, 1, 1].
    static std::shared_ptr<CudnnFrontendTensor> raggedOffset(CudnnFrontendGraph &graph, std::string_view name, int64_t uid, int64_t b);
    /// int32 [B, 1, 1, 1].
    static std::shared_ptr<CudnnFrontendTensor> seqLen(CudnnFrontendGraph &graph, std::string_view name, int64_t uid, int64_t b);
    /// [1, 1, 1, 1] of the given type.
    static std::shared_ptr<CudnnFrontendTensor> scalar(CudnnFrontendGraph &graph, std::string_view name, int64_t uid, DataType dataType);

private:
    AttentionPlanRepository() : CudnnFrontendPlanSelectionCache<std::string>(capacity) {}
};

}  // namespace VexaImplementation

// Softmax and log-softmax over the packed values of a ragged tensor, each value normalised over its
// last trailing axis, forward and backward, as prepared cuDNN frontend graphs. Only the values the
// batch uses are read and written: a run is described for the active value count the host
// published, and the values past it are left as they are. See Note [Prepared ragged softmax].
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnNormalizationPrimitive.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VexaImplementation {

// Note [Prepared ragged softmax]
// The packed values [capacity, trailing...] are one ragged batch entry of normalised rows: the graph
// sees them as [1, 1, capacity x rows per value, width] whose ragged offsets {0, end} end after the
// active values, so one graph, prepared at the capacity when the stage is stamped, serves every
// batch. Rows past the end are neither read nor written. Forward: the row maximum and the sum of
// the shifted exponentials are two reductions over the width, y = exp(x - max) / sum, or for the
// log form y = x - max - log(sum). Backward from y and dY: dx = y (dy - sum(dy y)), or for the log
// form dx = dy - exp(y) sum(dy). A prepare selects one plan per direction through the primary
// heuristic and keeps it only when it replays exactly; fallback engines are never used. The end
// offset is a device word of the execution state written in stream order before each run, so two
// runs of one state must not overlap on different streams.

struct CudnnRaggedSoftmaxDescriptor {
    /// The capacity of the packed values tensor, in values.
    uint64_t maxTotalValues = 0;
    /// The dims of one value; the last is the normalised axis.
    std::vector<uint64_t> trailingDims;
    DataType ioDataType = DataType::FP16;
    bool logSoftmax = false;
    std::string name = "vexa_ragged_softmax";
    uint64_t reserved = 0;

    /// A non-zero capacity, at least one trailing dim and none of them 0, fp16, bf16 or fp32 values,
    /// the capacity's elements within the int32 offsets of the graph; std::invalid_argument "Invalid
    /// cuDNN ragged softmax descriptor: ..." otherwise. Both directions share the rules.
    void validateForward() const;
    void validateBackward() const { validateForward(); }
    /// "ragged_softmax:<operation>:gpu=<gpu>:capacity=<values>:trailing=<d0>x<d1>...:dtype=<code>:log=<0|1>";
    /// the name is not part of it (it names tensors, not the plan).
    std::string cacheKey(std::string_view operation, int gpu) const;
};

struct CudnnRaggedSoftmaxUids {
    static constexpr int64_t x = 50, y = 51, dy = 52, dx = 53, raggedOffsets = 54;
};

inline constexpr char cudnnRaggedSoftmaxWord[] = "ragged softmax";

/// The process-wide selections of the ragged softmax graphs and their graph builders.
class RaggedSoftmaxPlanRepository
    : public CudnnNormalizationPlanRepository<RaggedSoftmaxPlanRepository, CudnnRaggedSoftmaxDescriptor, 1024,
                                              cudnnRaggedSoftmaxWord> {
   public:
    std::shared_ptr<CudnnFrontendGraph> makeForwardGraph(const CudnnRaggedSoftmaxDescriptor &descriptor) const;
    std::shared_ptr<CudnnFrontendGraph> makeBackwardGraph(const CudnnRaggedSoftmaxDescriptor &descriptor) const;
};

using CudnnRaggedSoftmaxExecutablePlan = CudnnNormalizationExecutablePlan<CudnnRaggedSoftmaxDescriptor>;

/// What a prepared ragged softmax keeps: the forward and backward executables, their workspace and
/// the device word of the end offset.
class CudnnRaggedSoftmaxExecutionState {
   public:
    CudnnRaggedSoftmaxExecutionState() = default;
    CudnnRaggedSoftmaxExecutionState(CudnnRaggedSoftmaxExecutionState &&) noexcept = default;
    CudnnRaggedSoftmaxExecutionState &operator=(CudnnRaggedSoftmaxExecutionState &&) noexcept = default;
    CudnnRaggedSoftmaxExecutionState(const CudnnRaggedSoftmaxExecutionState &) = delete;
    CudnnRaggedSoftmaxExecutionState &operator=(const CudnnRaggedSoftmaxExecutionState &) = delete;

    bool isPrepared() const { return forwardPlan.has_value() && backwardPlan.has_value(); }
    /// The prepared plans; a state that is not prepared fails a check.
    const CudnnRaggedSoftmaxExecutablePlan &forward() const;
    const CudnnRaggedSoftmaxExecutablePlan &backward() const;

   private:
    friend class CudnnRaggedSoftmax;

    std::optional<CudnnRaggedSoftmaxExecutablePlan> forwardPlan, backwardPlan;
    std::optional<Tensor> workspace;
    /// INT32 [2]: 0 and the end of the active elements.
    Tensor raggedOffsets;
};

struct CudnnRaggedSoftmaxForwardArgs {
    Tensor x, y;
    uint64_t activeValueCount = 0;
};

struct CudnnRaggedSoftmaxBackwardArgs {
    Tensor y, dy, dx;
    uint64_t activeValueCount = 0;
};

class CudnnRaggedSoftmax : public CudnnNormalizationPrimitive<RaggedSoftmaxPlanRepository, CudnnRaggedSoftmaxDescriptor> {
   public:
    static CudnnRaggedSoftmax &instance();

    /// Validates the descriptor, selects (or finds in the cache) and replays the forward and backward
    /// plans on the stream's GPU and allocates their workspace. Blocking; afterwards nothing of the
    /// preparation is pending on the stream.
    CudnnRaggedSoftmaxExecutionState prepare(const CudnnRaggedSoftmaxDescriptor &descriptor, const Stream &stream) const;
    /// Enqueue on `stream`; the tensors must be dense [capacity, trailing...] of the descriptor's type
    /// on its GPU, and the active count at most the capacity (std::invalid_argument).
    void forward(const CudnnRaggedSoftmaxExecutionState &state, const CudnnRaggedSoftmaxForwardArgs &args,
                 Stream stream) const;
    void backward(const CudnnRaggedSoftmaxExecutionState &state, const CudnnRaggedSoftmaxBackwardArgs &args,
                  Stream stream) const;

   private:
    /// Writes the end offset of `activeValueCount` values (nothing runs for none) and enqueues the plan.
    static void enqueue(const CudnnRaggedSoftmaxExecutionState &state, bool backward, CudnnFrontendVariantPack pack,
                        uint64_t activeValueCount, Stream stream);
};

}  // namespace VexaImplementation

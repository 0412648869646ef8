// The stage record's constructors, its dispatch by kind and the per-kind queries of runtime scalars
// and work counts, all read from one table indexed by kind.
#include "Utilities/Expression/StampedEquation/StampedExecutionStage.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/StampedEquation/StampedAttention.h"
#include "Utilities/Expression/StampedEquation/StampedConditional.h"
#include "Utilities/Expression/StampedEquation/StampedCudaKernel.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedInPlaceRope.h"
#include "Utilities/Expression/StampedEquation/StampedMatmul.h"
#include "Utilities/Expression/StampedEquation/StampedReduceMinMaxBackward.h"
#include "Utilities/Expression/StampedEquation/StampedReductionStages.h"
#include "Utilities/Expression/StampedEquation/StampedScanStages.h"
#include "Utilities/Expression/StampedEquation/StampedSegmentedBroadcast.h"
#include "Utilities/Expression/StampedEquation/StampedSanitizePackedTail.h"
#include "Utilities/Expression/StampedEquation/StampedPaddedRaggedConversions.h"
#include "Utilities/Expression/StampedEquation/RaggedConvolution/StampedRaggedConv1dCausalBackward.h"
#include "Utilities/Expression/StampedEquation/StampedSanitizePaddedRaggedTail.h"
#include "Utilities/Expression/StampedEquation/Convolution/StampedConvolution.h"
#include "Utilities/Expression/StampedEquation/StampedEmbeddingLookup.h"
#include "Utilities/Expression/StampedEquation/Softmax/StampedSoftmax.h"
#include "Utilities/Expression/StampedEquation/Normalization/StampedLayerNorm.h"
#include "Utilities/Expression/StampedEquation/Normalization/StampedRmsNorm.h"
#include "Utilities/Expression/StampedEquation/Normalization/StampedRmsNormBackward.h"
#include "Utilities/Expression/StampedEquation/StampedPaddedRaggedPointwise.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

using Stage = StampedExecutionStage;
using OptionalCount = std::optional<uint64_t>;

// Looks up the operation that Handle names in the stage and hands back a reference to the stage's
// own shared pointer, so no reference count changes and the result must not outlive the stage. The
// run functions go through here. The count and scalar-name queries below test the pointer
// themselves, because for them a missing operation is an empty answer and not an error.
template <auto Handle>
const auto &requiredHandle(const Stage &stage, const char *handleCheck) {
    const auto &operation = stage.*Handle;
    // The reported function is given as the literal runOn, so the failure names the stage's entry
    // point and not this helper. The check text comes from the table row, which lets one template
    // name the right handle for each kind.
    if (operation == nullptr) [[unlikely]]
        VexaError::throwFailedCheck(handleCheck, __FILE__, __LINE__, "runOn");
    return operation;
}

// Run function of the kinds that take no runtime scalars. The last parameter is unnamed because
// all run functions share one signature for the table; scalars passed to such a stage are dropped
// without an error.
template <auto Handle>
void runPlain(const Stage &stage, const char *handleCheck, Stream &stream, const RuntimeScalars &) {
    requiredHandle<Handle>(stage, handleCheck)->runOn(stream);
}

// Run function of the kinds whose operation has a second runOn overload taking scalars. The handle
// is checked before the overload is chosen, so a missing operation fails the same way with and
// without scalars.
template <auto Handle>
void runWithScalars(const Stage &stage, const char *handleCheck, Stream &stream, const RuntimeScalars &scalars) {
    const auto &operation = requiredHandle<Handle>(stage, handleCheck);
    // An empty map selects the overload without scalars, so a stage that consumes none takes the
    // same call as a plain kind.
    if (scalars.empty())
        operation->runOn(stream);
    else
        operation->runOn(stream, scalars);
}

// Gives DependencyBarrier something to call: runOn calls the row's run pointer without testing it
// for null. The check text, which is null in that row, is never read here.
void runNothing(const Stage &, const char *, Stream &, const RuntimeScalars &) {}

// The operation's count is itself optional, so an empty result means either that the handle is
// null or that the operation reported no count. Callers cannot tell the two apart.
template <auto Handle>
OptionalCount operationFlops(const Stage &stage, uint64_t numValidExamples) {
    const auto &operation = stage.*Handle;
    return operation != nullptr ? operation->runtimeLogicalFlopCount(numValidExamples) : std::nullopt;
}

template <auto Handle>
OptionalCount operationBytes(const Stage &stage, uint64_t numValidExamples) {
    const auto &operation = stage.*Handle;
    return operation != nullptr ? operation->runtimeLogicalByteCount(numValidExamples) : std::nullopt;
}

// Fills the whole-batch slot of AttentionBackward, the one row whose two flop functions differ.
// The unnamed count parameter is there to fit the slot's signature and has no effect on the
// result.
OptionalCount attentionBackwardPhysicalFlops(const Stage &stage, uint64_t) {
    return stage.attention_backward != nullptr ? stage.attention_backward->runtimePhysicalFlopCount() : std::nullopt;
}

template <auto Handle>
std::unordered_set<std::string> operationScalarNames(const Stage &stage) {
    const auto &operation = stage.*Handle;
    return operation != nullptr ? operation->runtimeScalarNames() : std::unordered_set<std::string>{};
}

// Asks requiresRuntimeScalars before reading the names, so a pointwise operation that needs no
// scalars yields an empty set whatever its name list holds.
std::unordered_set<std::string> pointwiseScalarNames(const Stage &stage) {
    if (stage.padded_ragged_pointwise == nullptr || !stage.padded_ragged_pointwise->requiresRuntimeScalars())
        return {};
    return stage.padded_ragged_pointwise->runtimeScalarNames();
}

// Collects the names from two optional fields instead of a ready list. Because the result is a
// set, a matmul whose alpha and beta share one name, say s, yields the single entry s, and one
// supplied value then covers both.
std::unordered_set<std::string> matmulScalarNames(const Stage &stage) {
    std::unordered_set<std::string> names;
    if (stage.matmul == nullptr)
        return names;
    if (stage.matmul->alphaRuntimeScalarName().has_value())
        names.insert(*stage.matmul->alphaRuntimeScalarName());
    if (stage.matmul->betaRuntimeScalarName().has_value())
        names.insert(*stage.matmul->betaRuntimeScalarName());
    return names;
}

/// What the plan does with a stage of one kind.
struct StageKindEntry {
    /// The failed-check text of a missing operation; null for DependencyBarrier.
    const char *handleCheck;
    // Must be set in every row, since runOn calls it unconditionally. The second argument is the
    // row's own handleCheck.
    void (*run)(const Stage &, const char *, Stream &, const RuntimeScalars &);
    /// Null for kinds that consume no runtime scalars.
    std::unordered_set<std::string> (*scalarNames)(const Stage &);
    /// The three counts of a counted kind; null for the others.
    OptionalCount (*logicalFlops)(const Stage &, uint64_t);
    // Called with 0 as the example count; a separate slot exists so that a kind can answer with a
    // different measure than logicalFlops.
    OptionalCount (*wholeBatchFlops)(const Stage &, uint64_t);
    OptionalCount (*logicalBytes)(const Stage &, uint64_t);
};

// Builds the row of a kind that runs without scalars and has no counts of its own. Handle is a
// pointer to a member of the stage, so the check text has to be passed separately and must name
// the same member.
template <auto Handle>
constexpr StageKindEntry plainKind(const char *handleCheck) {
    return {handleCheck, runPlain<Handle>, nullptr, nullptr, nullptr, nullptr};
}

// Builds the row of a kind whose operation counts its own work. The same flop function fills both
// flop slots: the logical query passes it the valid example count and the whole-batch query passes
// 0.
template <auto Handle>
constexpr StageKindEntry countedKind(const char *handleCheck) {
    return {handleCheck, runPlain<Handle>, nullptr, operationFlops<Handle>, operationFlops<Handle>,
            operationBytes<Handle>};
}

// Indexed by kind code.
constexpr StageKindEntry kStageKinds[] = {
    {"kernel != nullptr", runWithScalars<&Stage::kernel>, operationScalarNames<&Stage::kernel>, nullptr, nullptr,
     nullptr},
    {"cuda_kernel != nullptr", runWithScalars<&Stage::cuda_kernel>, operationScalarNames<&Stage::cuda_kernel>, nullptr,
     nullptr, nullptr},
    plainKind<&Stage::reduction>("reduction != nullptr"),
    plainKind<&Stage::arg_minmax>("arg_minmax != nullptr"),
    countedKind<&Stage::segmented_reduction>("segmented_reduction != nullptr"),
    countedKind<&Stage::segmented_broadcast>("segmented_broadcast != nullptr"),
    plainKind<&Stage::padded_ragged_pack>("padded_ragged_pack != nullptr"),
    {"padded_ragged_pointwise != nullptr", runWithScalars<&Stage::padded_ragged_pointwise>, pointwiseScalarNames,
     nullptr, nullptr, nullptr},
    countedKind<&Stage::ragged_conv1d_causal>("ragged_conv1d_causal != nullptr"),
    countedKind<&Stage::ragged_conv1d_causal_backward_data>("ragged_conv1d_causal_backward_data != nullptr"),
    plainKind<&Stage::padded_ragged_unpack>("padded_ragged_unpack != nullptr"),
    countedKind<&Stage::scan>("scan != nullptr"),
    countedKind<&Stage::softmax>("softmax != nullptr"),
    plainKind<&Stage::sanitize_packed_tail>("sanitize_packed_tail != nullptr"),
    plainKind<&Stage::sanitize_padded_ragged_tail>("sanitize_padded_ragged_tail != nullptr"),
    countedKind<&Stage::rms_norm>("rms_norm != nullptr"),
    countedKind<&Stage::layer_norm>("layer_norm != nullptr"),
    countedKind<&Stage::rms_norm_backward>("rms_norm_backward != nullptr"),
    plainKind<&Stage::embedding_lookup>("embedding_lookup != nullptr"),
    {"matmul != nullptr", runWithScalars<&Stage::matmul>, matmulScalarNames, operationFlops<&Stage::matmul>,
     operationFlops<&Stage::matmul>, operationBytes<&Stage::matmul>},
    {nullptr, runNothing, nullptr, nullptr, nullptr, nullptr},
    plainKind<&Stage::in_place_rope>("in_place_rope != nullptr"),
    countedKind<&Stage::attention>("attention != nullptr"),
    {"attention_backward != nullptr", runPlain<&Stage::attention_backward>, nullptr,
     operationFlops<&Stage::attention_backward>, attentionBackwardPhysicalFlops,
     operationBytes<&Stage::attention_backward>},
    plainKind<&Stage::convolution>("convolution != nullptr"),
    plainKind<&Stage::convolution_backward>("convolution_backward != nullptr"),
    countedKind<&Stage::reduce_minmax_backward>("reduce_minmax_backward != nullptr"),
    countedKind<&Stage::scan_minmax_backward>("scan_minmax_backward != nullptr"),
    {"conditional != nullptr", runWithScalars<&Stage::conditional>, operationScalarNames<&Stage::conditional>, nullptr,
     nullptr, nullptr},
    countedKind<&Stage::ragged_conv1d_causal_backward_filter>("ragged_conv1d_causal_backward_filter != nullptr"),
};
// Compares the length alone, not the order. A new kind therefore needs its row at the position of
// its code: RaggedConv1dCausalBackwardFilter, code 29, stands last, after Conditional at 28, and
// apart from the other ragged convolutions at 8 and 9. A row in the wrong place would look up
// another kind's handle.
static_assert(sizeof(kStageKinds) / sizeof(kStageKinds[0]) == kLastStampedExecutionStageKind + 1);

// The one place where a kind becomes a table index. An enum can hold a value outside its list, so
// the code is tested first: 29 yields the last row and 30 yields null. Each caller decides what
// null means; runOn throws, while the queries answer with nothing.
const StageKindEntry *entryOf(Stage::Kind kind) {
    const auto code = static_cast<uint32_t>(kind);
    return code <= kLastStampedExecutionStageKind ? &kStageKinds[code] : nullptr;
}

}  // namespace

// The operation must not be null, as its GPU is read from it here. Inside the initializers, kernel
// means the parameter, which shadows the member of that name. Members are initialized in the order
// the struct declares them, so gpu_num is read before the pointer is moved into the last member;
// declaring the handles ahead of gpu_num would read a moved-from pointer. The other constructors
// depend on the same order.
StampedExecutionStage::StampedExecutionStage(std::shared_ptr<StampedEquation> kernel,
                                             std::vector<uint32_t> dependencies, uint64_t staticFlopCount,
                                             std::optional<RuntimeRaggedFusedFlopAccounting> flopAccounting,
                                             std::optional<uint64_t> exactFlopCount,
                                             std::optional<RuntimeRaggedFusedFlopAccounting> runtimeFlopAccounting,
                                             uint64_t staticByteCount,
                                             std::optional<RuntimeRaggedFusedByteAccounting> byteAccounting)
    : kind(Kind::FusedKernel),
      dependency_stage_indices(std::move(dependencies)),
      gpu_num(kernel->gpuNum()),
      logical_flop_count(staticFlopCount),
      flop_accounting(std::move(flopAccounting)),
      flop_count_override(exactFlopCount),
      runtime_flop_accounting(std::move(runtimeFlopAccounting)),
      runtime_byte_accounting(std::move(byteAccounting)),
      logical_byte_count(staticByteCount),
      kernel(std::move(kernel)) {}

// Takes no static byte count, so logical_byte_count keeps its default of 0 and the ragged byte
// accounting, when given, is the stage's only byte figure.
StampedExecutionStage::StampedExecutionStage(std::shared_ptr<StampedPaddedRaggedPointwise> pointwise,
                                             std::vector<uint32_t> dependencies, uint64_t staticFlopCount,
                                             std::optional<RuntimeRaggedFusedFlopAccounting> flopAccounting,
                                             std::optional<uint64_t> exactFlopCount,
                                             std::optional<RuntimeRaggedFusedFlopAccounting> runtimeFlopAccounting,
                                             std::optional<RuntimeRaggedFusedByteAccounting> byteAccounting)
    : kind(Kind::PaddedRaggedPointwise),
      dependency_stage_indices(std::move(dependencies)),
      gpu_num(pointwise->gpuNum()),
      logical_flop_count(staticFlopCount),
      flop_accounting(std::move(flopAccounting)),
      flop_count_override(exactFlopCount),
      runtime_flop_accounting(std::move(runtimeFlopAccounting)),
      runtime_byte_accounting(std::move(byteAccounting)),
      padded_ragged_pointwise(std::move(pointwise)) {}

// The flop and byte counts given here are the stage's only work figures: the CudaKernel row has no
// count functions, so the operation queries below return nothing for it, and the optional
// accounting fields stay empty.
StampedExecutionStage::StampedExecutionStage(std::shared_ptr<StampedCudaKernel> cudaKernel,
                                             std::vector<uint32_t> dependencies, uint64_t flopCount,
                                             uint64_t byteCount)
    : kind(Kind::CudaKernel),
      dependency_stage_indices(std::move(dependencies)),
      gpu_num(cudaKernel->gpuNum()),
      logical_flop_count(flopCount),
      logical_byte_count(byteCount),
      cuda_kernel(std::move(cudaKernel)) {}

// As with a user kernel, the counts must come from the caller, because the InPlaceRope row is a
// plain one and its operation is never asked for any.
StampedExecutionStage::StampedExecutionStage(std::shared_ptr<StampedInPlaceRope> rope,
                                             std::vector<uint32_t> dependencies, uint64_t flopCount,
                                             uint64_t byteCount)
    : kind(Kind::InPlaceRope),
      dependency_stage_indices(std::move(dependencies)),
      gpu_num(rope->gpuNum()),
      logical_flop_count(flopCount),
      logical_byte_count(byteCount),
      in_place_rope(std::move(rope)) {}

// This is a counted kind, so the operation can also report its own flops and bytes through the
// table. The stage's logical_byte_count stays 0, which here means not given and not that the stage
// moves no bytes.
StampedExecutionStage::StampedExecutionStage(std::shared_ptr<StampedRaggedConv1dCausal> convolution,
                                             std::vector<uint32_t> dependencies, uint64_t flopCount)
    : kind(Kind::RaggedConv1dCausal),
      dependency_stage_indices(std::move(dependencies)),
      gpu_num(convolution->gpuNum()),
      logical_flop_count(flopCount),
      ragged_conv1d_causal(std::move(convolution)) {}

// Kind and handle must be set as a pair: runOn picks the row by kind, and that row reads this one
// handle. Setting the pointer under the forward kind would fail the forward handle's check.
StampedExecutionStage::StampedExecutionStage(std::shared_ptr<StampedRaggedConv1dCausalBackwardData> convolution,
                                             std::vector<uint32_t> dependencies, uint64_t flopCount)
    : kind(Kind::RaggedConv1dCausalBackwardData),
      dependency_stage_indices(std::move(dependencies)),
      gpu_num(convolution->gpuNum()),
      logical_flop_count(flopCount),
      ragged_conv1d_causal_backward_data(std::move(convolution)) {}

// Same pattern for the filter gradient, which has a kind and a handle of its own, so its row at
// code 29 is the one that finds this pointer.
StampedExecutionStage::StampedExecutionStage(std::shared_ptr<StampedRaggedConv1dCausalBackwardFilter> convolution,
                                             std::vector<uint32_t> dependencies, uint64_t flopCount)
    : kind(Kind::RaggedConv1dCausalBackwardFilter),
      dependency_stage_indices(std::move(dependencies)),
      gpu_num(convolution->gpuNum()),
      logical_flop_count(flopCount),
      ragged_conv1d_causal_backward_filter(std::move(convolution)) {}

// With its dependency list left empty, the stage counts as a root when streams are assigned,
// unless the caller adds dependencies afterwards. The parameter shadows the member here too, and
// gpuNum is read before the move.
StampedExecutionStage::StampedExecutionStage(std::shared_ptr<StampedConditional> conditional)
    : kind(Kind::Conditional), gpu_num(static_cast<uint32_t>(conditional->gpuNum())), conditional(std::move(conditional)) {}

// Dispatches through the table, so adding a kind means adding a row and not a branch here. The
// stage does not change, and whether scalars are used is up to the row's run function.
void StampedExecutionStage::runOn(Stream &stream, const RuntimeScalars &scalars) const {
    const StageKindEntry *entry = entryOf(kind);
    // Thrown before the stream is touched. The message carries the numeric code, for example 30,
    // since a value outside the table has no name to print.
    if (entry == nullptr)
        throw std::runtime_error("Unknown StampedExecutionStage kind: " + std::to_string(static_cast<uint32_t>(kind)));
    entry->run(*this, entry->handleCheck, stream, scalars);
}

// Goes straight to the fused kernel and not through the table, because the table's run functions
// call runOn, while this path needs the kernel's own runOnScalarsFrom. An empty map gets no
// special treatment here.
void StampedExecutionStage::runOnScalarsFrom(Stream &stream, const RuntimeScalars &scalars) const {
    // Both halves are needed: a stage filled field by field can have the FusedKernel kind while
    // its handle is still null.
    VEXA_CHECK(runsOnScalarsFrom() && kernel != nullptr);
    kernel->runOnScalarsFrom(stream, scalars);
}

// An unknown kind, a kind without counts and a missing operation all give an empty result, and
// none of them throws. Reduction, for example, has a null slot and returns nothing, which differs
// from a reported count of 0.
std::optional<uint64_t> StampedExecutionStage::operationLogicalFlopCount(uint64_t numValidExamples) const {
    const StageKindEntry *entry = entryOf(kind);
    return entry != nullptr && entry->logicalFlops != nullptr ? entry->logicalFlops(*this, numValidExamples)
                                                              : std::nullopt;
}

// Passes 0 as the number of valid examples, the same convention flop_accounting uses for the whole
// batch. AttentionBackward ignores the argument and returns its physical count.
std::optional<uint64_t> StampedExecutionStage::operationWholeBatchFlopCount() const {
    const StageKindEntry *entry = entryOf(kind);
    return entry != nullptr && entry->wholeBatchFlops != nullptr ? entry->wholeBatchFlops(*this, 0) : std::nullopt;
}

// In the table a row has either all three count functions or none, so a kind that can report flops
// here can report bytes as well.
std::optional<uint64_t> StampedExecutionStage::operationLogicalByteCount(uint64_t numValidExamples) const {
    const StageKindEntry *entry = entryOf(kind);
    return entry != nullptr && entry->logicalBytes != nullptr ? entry->logicalBytes(*this, numValidExamples)
                                                              : std::nullopt;
}

std::string StampedExecutionStage::kindToString(Kind kind) {
    return stampedExecutionStageKindToString(static_cast<uint32_t>(kind));
}

// Lives outside the struct but reads the same table as runOn, so the names a kind reports and the
// way it is run stay in one row.
std::unordered_set<std::string> runtimeScalarNamesForStage(const StampedExecutionStage &stage) {
    const StageKindEntry *entry = entryOf(stage.kind);
    return entry != nullptr && entry->scalarNames != nullptr ? entry->scalarNames(stage)
                                                             : std::unordered_set<std::string>{};
}

// The names come from a set, so each gives exactly one entry. A matmul with a runtime alpha named
// a and a fixed beta gives a mapped to 1.0. A stage that consumes nothing gives an empty map,
// which makes runOn choose the overload without scalars.
RuntimeScalars placeholderRuntimeScalarsForStage(const StampedExecutionStage &stage) {
    RuntimeScalars placeholders;
    for (const std::string &name : runtimeScalarNamesForStage(stage))
        placeholders.emplace(name, 1.0f);
    return placeholders;
}

}  // namespace VexaImplementation

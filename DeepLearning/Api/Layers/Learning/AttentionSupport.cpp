// See AttentionSupport.h.
#include "DeepLearning/Api/Layers/Learning/AttentionSupport.h"

#include "Utilities/TensorOperations/Scalar/SetScalar.h"

#include <array>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Vexa {

using VexaImplementation::AttentionMaskKind;
using VexaImplementation::DataType;
using VexaImplementation::Tensor;
using VexaImplementation::TensorDescriptor;
using VexaImplementation::TensorPlacement;

namespace {

// Small helpers for attention layers, plus the host-side state behind their dropout. This table is
// read in both directions by the two mask-name functions, so a kind and its text round-trip
// through one entry. Size products go through attentionCheckedMul before a partition is allocated
// or an offset advance is returned. AttentionDropoutRuntimeState owns one two-element device
// buffer: the bindings describe its two slots, and prepareRun fills them on the run's stream and
// then moves the host offset on.
const std::array<std::pair<AttentionMaskKind, const char *>, 5> kMaskKindNames{{
    {AttentionMaskKind::None, "none"},
    {AttentionMaskKind::Causal, "causal_top_left"},
    {AttentionMaskKind::CausalBottomRight, "causal_bottom_right"},
    {AttentionMaskKind::SlidingWindow, "sliding_window_top_left"},
    {AttentionMaskKind::SlidingWindowBottomRight, "sliding_window_bottom_right"},
}};

}  // namespace

std::string attentionDataTypeName(DataType type) {
    switch (type) {
        case DataType::FP16:
            return "fp16";
        case DataType::FP32:
            return "fp32";
        case DataType::FP8_E4M3:
            return "fp8_e4m3";
        case DataType::FP8_E5M2:
            return "fp8_e5m2";
        case DataType::BF16:
            return "bf16";
        default:
            // Types without a name of their own are reported by enum number, so an error text can
            // still be built for them.
            return "dtype(" + std::to_string(static_cast<int>(type)) + ")";
    }
}

uint64_t attentionCheckedMul(uint64_t a, uint64_t b, const std::string &owner, const std::string &what) {
    // Dividing first avoids computing a product that has already wrapped, and the zero test keeps
    // the division legal. With a = 2^32 the quotient is 2^32 - 1, so b = 2^32 - 1 passes and b =
    // 2^32 is refused.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
        throw std::invalid_argument(owner + " " + what + " overflows uint64_t.");
    return a * b;
}

bool isBottomRightAttentionMask(AttentionMaskKind kind) {
    return kind == AttentionMaskKind::CausalBottomRight || kind == AttentionMaskKind::SlidingWindowBottomRight;
}

std::string attentionMaskKindName(AttentionMaskKind kind, const std::string &unknownMessage) {
    for (const auto &[value, name] : kMaskKindNames)
        if (value == kind)
            return name;
    throw std::runtime_error(unknownMessage);
}

AttentionMaskKind attentionMaskKindFromName(const std::string &name, const std::string &unknownPrefix) {
    // The match is exact and case-sensitive, because std::string compares its characters with the
    // table's text.
    for (const auto &[value, text] : kMaskKindNames)
        if (name == text)
            return value;
    throw std::runtime_error(unknownPrefix + name);
}

Tensor makeUniformAttentionRowPartition(const std::string &owner, const std::string &capacityName,
                                        const TensorPlacement &placement, DataType offsetsType, uint64_t batchSize,
                                        uint64_t sequenceLength, VexaImplementation::Stream &stream) {
    if (offsetsType != DataType::UINT32 && offsetsType != DataType::UINT64)
        throw std::invalid_argument(owner + " uniform row partition dtype must be UINT32 or UINT64.");
    if (batchSize == 0 || sequenceLength == 0)
        throw std::invalid_argument(owner + " uniform row partition requires non-zero batch and sequence length.");
    // The capacity equals the last offset written below, so once it fits, no i * sequenceLength in
    // the loop can overflow. The same value decides whether UINT32 offsets are wide enough.
    const uint64_t capacity = attentionCheckedMul(batchSize, sequenceLength, owner, capacityName);
    if (offsetsType == DataType::UINT32 && capacity > std::numeric_limits<uint32_t>::max())
        throw std::overflow_error(owner + " uniform UINT32 row partition exceeds representable capacity.");
    // A batch of B rows needs B + 1 offsets, the last one closing the final row. Three rows of
    // length 4 give 0, 4, 8, 12.
    const TensorDescriptor descriptor(offsetsType, {batchSize + 1});
    Tensor device(placement, descriptor);
    Tensor host(TensorPlacement(TensorPlacement::MemDevices::CPU), descriptor);
    for (uint64_t i = 0; i <= batchSize; ++i) {
        if (offsetsType == DataType::UINT32)
            host.getMemPtr<uint32_t>()[i] = static_cast<uint32_t>(i * sequenceLength);
        else
            host.getMemPtr<uint64_t>()[i] = i * sequenceLength;
    }
    device.copyFromAsync(host, stream);
    // The copy is asynchronous and host is a local tensor, so the stream must finish before the
    // return releases that source.
    stream.synchronize();
    return device;
}

AttentionDropoutRuntimeState::AttentionDropoutRuntimeState(std::string owner, int64_t seed, int64_t offset,
                                                           int64_t advance)
    : owner_(std::move(owner)), seed_(seed), offset_(offset), advance_(advance == 0 ? 1 : advance) {}

// Counts the scores of one run. Batch 2, heads 8, query 16 and key 32 give 16 rows of 512 scores,
// an advance of 8192. A zero dimension gives 0, which the constructor turns into 1.
int64_t AttentionDropoutRuntimeState::offsetAdvance(const std::string &owner, uint64_t batch, uint64_t heads,
                                                    uint64_t queryLength, uint64_t keyLength) {
    const uint64_t scores = attentionCheckedMul(queryLength, keyLength, owner, "dropout offset score count");
    const uint64_t rows = attentionCheckedMul(batch, heads, owner, "dropout offset batch-head count");
    const uint64_t advance = attentionCheckedMul(rows, scores, owner, "dropout offset advance");
    if (advance > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw std::overflow_error(owner + " dropout offset advance exceeds int64_t range.");
    return static_cast<int64_t>(advance);
}

void AttentionDropoutRuntimeState::ensureBuffer(const TensorPlacement &placement) {
    // A kept buffer keeps its contents, while a new one gets its pair only when prepareRun writes
    // it. Moving to another placement replaces buffer_, so bindings should be taken after this
    // call.
    if (buffer_.isInitialized() && buffer_.getPlacement() == placement)
        return;
    buffer_ = Tensor(placement, TensorDescriptor(DataType::INT64, {2}));
}

VexaImplementation::TensorScalarBinding AttentionDropoutRuntimeState::seedBinding() const {
    return VexaImplementation::TensorScalarBinding{buffer_, 0, DataType::INT64};
}

VexaImplementation::TensorScalarBinding AttentionDropoutRuntimeState::offsetBinding() const {
    // The offset is the second INT64, 8 bytes in, matching the seed-then-offset order that
    // prepareRun writes.
    return VexaImplementation::TensorScalarBinding{buffer_, sizeof(int64_t), DataType::INT64};
}

void AttentionDropoutRuntimeState::prepareRun(VexaImplementation::Stream &stream) {
    ensureBuffer(TensorPlacement(TensorPlacement::MemDevices::GPU, stream.getGpuNum()));
    VexaImplementation::launchSetInt64Pair(buffer_.getMemPtr<long>(), seed_, offset_, stream);
    // Subtracting from the maximum tests the sum without overflowing it. The pair for this run has
    // already been launched with the current offset; with offset 100 and advance 8192 the next run
    // writes 8292.
    if (offset_ > std::numeric_limits<int64_t>::max() - advance_)
        throw std::overflow_error(owner_ + " automatic dropout offset advance would exceed int64_t range.");
    offset_ += advance_;
}

}  // namespace Vexa

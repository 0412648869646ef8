/*
 * Checks the validation of the extra tensors that attention takes along: sequence lengths, row
 * offsets, dropout seed and offset, and FP8 scales. The tests start from a complete valid set,
 * break one tensor at a time and compare the exact refusal text, which also fixes the order of the
 * checks. Direction and enabled features decide which tensors are looked at. The placement test
 * needs a GPU and skips itself without one.
 */
#include "Expression/Builders/BuilderTestSupport.h"
#include "Utilities/Expression/Shapes/AttentionMetadataChecks.h"

#include <cuda_runtime.h>

namespace ShapesTest {
namespace {

using namespace VexaImplementation;
using VexaBuilderTest::expectRefusals;
using VexaBuilderTest::Thrown;
using Dims = std::vector<uint64_t>;
using MemDevices = TensorPlacement::MemDevices;

Tensor hostTensor(DataType dtype, Dims dims) { return Tensor(TensorPlacement(MemDevices::CPU), TensorDescriptor(dtype, dims)); }

constexpr uint64_t B = 3;
// Scalars must have exactly four dimensions of size 1. Shapes {1} and {1, 1} also hold one
// element, yet the cases below expect them to be refused.
const Dims kScalar{1, 1, 1, 1};

/// Every metadata tensor present and valid for batch B.
AttentionMetadataTensors validTensors() {
    AttentionMetadataTensors t;
    t.qSeqLen = hostTensor(DataType::INT32, {B});
    t.kvSeqLen = hostTensor(DataType::INT32, {B});
    // Offsets mark where each row starts plus the end of the last, so a batch of 3 needs 4
    // entries. One tensor is UINT32 and the other UINT64 to cover both accepted widths.
    t.qOffsets = hostTensor(DataType::UINT32, {B + 1});
    t.kvOffsets = hostTensor(DataType::UINT64, {B + 1});
    t.seed = hostTensor(DataType::INT64, kScalar);
    t.offset = hostTensor(DataType::INT64, kScalar);
    for (std::optional<Tensor> *scale : {&t.descaleQ, &t.descaleK, &t.descaleV, &t.descaleS, &t.scaleS, &t.scaleO,
                                         &t.amaxS, &t.amaxO})
        *scale = hostTensor(DataType::FP32, kScalar);
    return t;
}

// Sets the flags by position. A flag added to the struct needs another true here, or these tests
// would leave its tensors unchecked.
AttentionMetadataFeatures allFeatures() { return {true, true, true, true}; }

TEST(AttentionMetadataChecks, ValidTensorsPassForEveryFeature) {
    const Tensor q = hostTensor(DataType::FP16, {B, 4, 8, 16});
    EXPECT_NO_THROW(checkAttentionMetadataTensors(AttentionStampDirection::Forward, allFeatures(), validTensors(), q, B));
    // Unused features are not looked at, whatever is bound.
    EXPECT_NO_THROW(checkAttentionMetadataTensors(AttentionStampDirection::Forward, {}, AttentionMetadataTensors{}, q, B));
    // The backward pass has no FP8 scales to check.
    AttentionMetadataTensors noScales = validTensors();
    // Removing a scale makes the set incomplete for a forward pass, where a missing one is
    // refused, as the "descale missing" case below shows; backward must accept it.
    noScales.amaxO.reset();
    EXPECT_NO_THROW(checkAttentionMetadataTensors(AttentionStampDirection::Backward, allFeatures(), noScales, q, B));
}

TEST(AttentionMetadataChecks, EachTensorIsCheckedInOrder) {
    const Tensor q = hostTensor(DataType::FP16, {B, 4, 8, 16});
    using Edit = std::function<void(AttentionMetadataTensors &)>;
    // Wraps one edit into a refusal case. The inner lambda captures by value because it runs
    // later, inside expectRefusals, when the parameters of this call are gone. It builds a new
    // valid set on each run, so no edit leaks into another case.
    const auto refusal = [&](const char *label, AttentionStampDirection direction, Edit edit, std::string message) {
        return VexaBuilderTest::Refusal{label,
                                        [=] {
                                            AttentionMetadataTensors t = validTensors();
                                            edit(t);
                                            checkAttentionMetadataTensors(direction, allFeatures(), t, q, B);
                                        },
                                        Thrown::Runtime, std::move(message)};
    };
    constexpr auto forward = AttentionStampDirection::Forward;
    constexpr auto backward = AttentionStampDirection::Backward;
    // Forward and backward cases are mixed because the direction sets the message prefix,
    // "Attention" or "Attention-backward". A default-constructed Tensor counts as missing, just
    // like an empty optional. In the last case amaxO is removed before seed, yet seed is reported:
    // the order comes from the checks and not from the edits.
    expectRefusals({
        refusal("missing", forward, [](auto &t) { t.kvSeqLen.reset(); }, "Attention missing kv_seq_len tensor."),
        refusal("uninitialized", backward, [](auto &t) { t.qSeqLen = Tensor(); },
                "Attention-backward missing q_seq_len tensor."),
        refusal("seq len dtype", forward, [](auto &t) { t.qSeqLen = hostTensor(DataType::INT64, {B}); },
                "Attention padding-mask q_seq_len dtype must be INT32."),
        refusal("seq len shape", backward, [](auto &t) { t.kvSeqLen = hostTensor(DataType::INT32, {B, 1}); },
                "Attention-backward padding-mask kv_seq_len shape must be [B]."),
        refusal("offsets dtype", forward, [](auto &t) { t.qOffsets = hostTensor(DataType::INT32, {B + 1}); },
                "Attention ragged q_offsets must use canonical UINT32 or UINT64 row-partition offsets."),
        refusal("offsets shape", forward, [](auto &t) { t.kvOffsets = hostTensor(DataType::UINT32, {B}); },
                "Attention ragged kv_offsets shape must be [B + 1]."),
        refusal("seed dtype", backward, [](auto &t) { t.seed = hostTensor(DataType::UINT64, kScalar); },
                "Attention-backward dropout seed dtype must be INT64."),
        refusal("offset shape", forward, [](auto &t) { t.offset = hostTensor(DataType::INT64, {1}); },
                "Attention dropout offset shape must be [1,1,1,1]."),
        refusal("descale missing", forward, [](auto &t) { t.descaleV.reset(); }, "Attention missing descale_v tensor."),
        refusal("scale dtype", forward, [](auto &t) { t.scaleO = hostTensor(DataType::FP16, kScalar); },
                "Attention FP8 scale_o dtype must be FP32."),
        refusal("amax shape", forward, [](auto &t) { t.amaxS = hostTensor(DataType::FP32, {1, 1}); },
                "Attention FP8 amax_s shape must be [1,1,1,1]."),
        // The first failing tensor in order is the one reported.
        refusal("first wins", forward,
                [](auto &t) {
                    t.amaxO.reset();
                    t.seed.reset();
                },
                "Attention missing seed tensor."),
    });
}

TEST(AttentionMetadataChecks, PlacementMustMatchTheQuery) {
    int devices = 0;
    // A failing query is treated like a count of zero, so a machine without a working driver skips
    // the test instead of failing it.
    if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0)
        GTEST_SKIP() << "needs a GPU";
    const Tensor q(TensorPlacement(MemDevices::GPU, 0), TensorDescriptor(DataType::FP16, {B, 4, 8, 16}));
    AttentionMetadataTensors t;
    // The seed sits on the same GPU as q and passes, so the refusal must name the offset, the one
    // tensor left on the host.
    t.seed = Tensor(TensorPlacement(MemDevices::GPU, 0), TensorDescriptor(DataType::INT64, kScalar));
    t.offset = hostTensor(DataType::INT64, kScalar);
    // With dropout alone enabled, the sequence lengths, offsets and scales missing from t are not
    // looked at. Any other feature would bring up a "missing" message.
    AttentionMetadataFeatures dropout;
    dropout.useDropout = true;
    expectRefusals({
        {"host offset", [&] { checkAttentionMetadataTensors(AttentionStampDirection::Forward, dropout, t, q, B); },
         Thrown::Runtime, "Attention offset placement must match q."},
    });
}

}  // namespace
}  // namespace ShapesTest

// The checks of tensors bound to a cuDNN attention graph.
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionTensorChecks.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace VexaImplementation;

namespace {

// Compares the whole what() text, so any rewording in the checks has to be repeated here. A call
// that returns normally is recorded by ADD_FAILURE, while an exception of another type is not
// caught and ends the test.
template <typename Call>
void expectInvalidAttentionTensorChecks(Call call, const std::string &message) {
    try {
        call();
        ADD_FAILURE() << "expected: " << message;
    } catch (const std::invalid_argument &error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

Tensor gpuTensor(DataType type, std::vector<uint64_t> dims, int gpu = 0) {
    return Tensor(TensorPlacement(TensorPlacement::MemDevices::GPU, gpu), TensorDescriptor(type, dims));
}

// All four tensors share one shape, since the tests that pass b = 3 look at the batch only: a
// sequence length tensor is then [3] and an offset tensor [4]. Tests that need other extents
// overwrite the specs afterwards.
CudnnAttentionDescriptor descriptorWithBatch(int64_t b) {
    CudnnAttentionDescriptor descriptor;
    descriptor.q = AttentionTensorSpec::bhsd(b, 8, 128, 64, DataType::FP16);
    descriptor.k = descriptor.v = descriptor.o = descriptor.q;
    return descriptor;
}

}  // namespace

TEST(AttentionTensorChecks, PresenceAndPlacement) {
    expectInvalidAttentionTensorChecks([] { requireGpuTensor(Tensor(), "q", 0); },
                                       "cuDNN attention tensor 'q' is uninitialized");
    Tensor host(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP16, {4}));
    expectInvalidAttentionTensorChecks([&] { requireGpuTensor(host, "k", 0); },
                                       "cuDNN attention tensor 'k' must be on GPU memory");
    // An absent optional has its own message, different from the one for a tensor that is present
    // but uninitialized.
    expectInvalidAttentionTensorChecks([&] { requireOptionalGpuTensor(std::nullopt, "seqLenQ", 0); },
                                       "cuDNN attention requires optional tensor 'seqLenQ' but it was not provided");
    EXPECT_NO_THROW(requireOptionalGpuTensor(gpuTensor(DataType::FP16, {4}), "v", 0));
}

TEST(AttentionTensorChecks, DenseAndRaggedSpecs) {
    const AttentionTensorSpec dense = AttentionTensorSpec::bhsd(2, 8, 16, 64, DataType::FP16);
    const Tensor q = gpuTensor(DataType::FP16, {2, 8, 16, 64});
    EXPECT_NO_THROW(requireTensorMatchesSpec(q, dense, "q"));
    expectInvalidAttentionTensorChecks(
        [&] {
            requireTensorMatchesSpec(gpuTensor(DataType::BF16, {2, 8, 16, 64}), dense, "q");
        },
        "cuDNN attention tensor 'q' dtype mismatch. Expected fp16, got bf16");
    // An undersized gradient would be written out of bounds by the graph.
    expectInvalid([&] { requireTensorMatchesSpec(gpuTensor(DataType::FP16, {2, 8, 8, 64}), dense, "dQ"); },
                  "cuDNN attention tensor 'dQ' dimension mismatch. Expected [2,8,16,64], got [2,8,8,64]");

    // BSHD spec: a tensor with the semantic dims must present the BSHD strides, not dense BHSD ones.
    const AttentionTensorSpec bshd = AttentionTensorSpec::bshd(2, 8, 16, 64, DataType::FP16);
    // Dims are listed as B, H, S, D whatever the storage order, so only the strides tell the
    // layouts apart. In BSHD storage a head step is 64, a token step 8 * 64 = 512 and a batch step
    // 16 * 512 = 8192. The dense q steps 64 per token and 16 * 64 = 1024 per head.
    expectInvalidAttentionTensorChecks(
        [&] { requireTensorMatchesSpec(q, bshd, "dK"); },
        "cuDNN attention tensor 'dK' stride mismatch. Expected [8192,64,512,1], got [8192,1024,64,1]");
    // Allocated in storage order [B,S,H,D] and then presented in semantic order, which gives
    // exactly the strides the spec asks for.
    const Tensor storage = gpuTensor(DataType::FP16, {2, 16, 8, 64});
    EXPECT_NO_THROW(requireTensorMatchesSpec(storage.aliasView({2, 8, 16, 64}, {8192, 64, 512, 1}, 0), bshd, "dK"));

    // The 200 packed tokens are fewer than the 2 * 128 = 256 of the padded form. A packed tensor
    // drops the batch axis and is [tokens, heads, width].
    AttentionTensorSpec ragged = AttentionTensorSpec::bshd(2, 8, 128, 64, DataType::FP16);
    ragged.ragged = true;
    ragged.packedTokenCapacity = 200;
    EXPECT_NO_THROW(requireTensorMatchesSpec(gpuTensor(DataType::FP16, {200, 8, 64}), ragged, "q"));
    // A ragged spec also accepts the padded BSHD form, whatever its packed capacity. The strides
    // follow from the storage: 8 * 64 = 512 per token and 128 * 512 = 65536 per batch entry.
    EXPECT_NO_THROW(requireTensorMatchesSpec(gpuTensor(DataType::FP16, {2, 128, 8, 64}).aliasView({2, 8, 128, 64}, {65536, 64, 512, 1}, 0),
                                             ragged, "q"));
    // With no capacity given, the packed form must hold every padded token, 2 * 128 = 256. The
    // 200-token tensor accepted above is therefore refused below, and the message names both
    // permitted shapes.
    ragged.packedTokenCapacity = 0;
    EXPECT_NO_THROW(requireTensorMatchesSpec(gpuTensor(DataType::FP16, {256, 8, 64}), ragged, "q"));
    expectInvalidAttentionTensorChecks(
        [&] {
            requireTensorMatchesSpec(gpuTensor(DataType::FP16, {200, 8, 64}), ragged, "q");
        },
        "cuDNN ragged attention tensor 'q' dimension mismatch. Expected BSHD [2,8,128,64] or packed THD [256,8,64], "
        "got [200,8,64]");
}

TEST(AttentionTensorChecks, IndexAndScalarTensors) {
    CudnnAttentionDescriptor descriptor = descriptorWithBatch(3);
    EXPECT_NO_THROW(requireSeqLenMatchesDescriptor(gpuTensor(DataType::INT32, {3}), descriptor, "seqLenQ"));
    expectInvalidAttentionTensorChecks(
        [&] {
            requireSeqLenMatchesDescriptor(gpuTensor(DataType::INT32, {3, 1}), descriptor, "seqLenQ");
        },
        "cuDNN attention tensor 'seqLenQ' dimension mismatch. Expected [3], got [3,1]");
    expectInvalidAttentionTensorChecks(
        [&] { requireSeqLenMatchesDescriptor(gpuTensor(DataType::INT64, {3}), descriptor, "seqLenKv"); },
        "cuDNN attention tensor 'seqLenKv' dtype mismatch. Expected INT32, got int64");
    // Offsets need one entry more than the batch: three sequences have four boundaries, the last
    // one being the end.
    EXPECT_NO_THROW(requireRaggedOffsetMatchesDescriptor(gpuTensor(DataType::INT32, {4}), descriptor, "qElementOffsets"));

    descriptor.usePagedKv = true;
    descriptor.pagedKv.maxSequenceLengthKv = 100;
    // The third extent of k and v is the page size, and the page count is the maximum length
    // divided by it, rounded up. For k, 100 / 16 gives 7 pages, as 6 pages hold only 96 tokens;
    // for v, 100 / 32 gives 4. The leading 50 plays no part in the table, whose first extent stays
    // at q's batch of 3.
    descriptor.k = AttentionTensorSpec::bhsd(50, 8, 16, 64, DataType::FP16);
    descriptor.v = AttentionTensorSpec::bhsd(50, 8, 32, 64, DataType::FP16);
    EXPECT_NO_THROW(requirePagedKvTableMatchesDescriptor(gpuTensor(DataType::INT32, {3, 1, 7, 1}), descriptor, "pageTableK"));
    // The tensor's name decides whether the page size of k or of v applies. Both spellings used
    // here, page_table_v and pageTableV, select v.
    EXPECT_NO_THROW(requirePagedKvTableMatchesDescriptor(gpuTensor(DataType::INT32, {3, 1, 4, 1}), descriptor, "page_table_v"));
    expectInvalidAttentionTensorChecks(
        [&] {
            requirePagedKvTableMatchesDescriptor(gpuTensor(DataType::INT32, {3, 1, 7, 1}), descriptor, "pageTableV");
        },
        "cuDNN attention tensor 'pageTableV' dimension mismatch. Expected [3,1,4,1], got [3,1,7,1]");
    // A zero maximum length is an error from the rounding division, not a table with zero pages.
    descriptor.pagedKv.maxSequenceLengthKv = 0;
    expectInvalidAttentionTensorChecks([&] { pagedKvPageCountForTable(descriptor, "pageTableK"); },
                                       "ceilDivPositive requires positive operands");

    EXPECT_NO_THROW(requireDropoutScalarMatchesDescriptor(gpuTensor(DataType::INT64, {1, 1, 1, 1}), "dropoutSeed"));
    // One element is not enough: the rank must match too, so [1] is refused although it holds as
    // much as [1,1,1,1].
    expectInvalidAttentionTensorChecks(
        [&] { requireDropoutScalarMatchesDescriptor(gpuTensor(DataType::INT64, {1}), "dropoutSeed"); },
        "cuDNN attention tensor 'dropoutSeed' dimension mismatch. Expected [1,1,1,1], got [1]");
    expectInvalidAttentionTensorChecks(
        [&] {
            requireFp8ScaleScalarMatchesDescriptor(gpuTensor(DataType::FP16, {1, 1, 1, 1}), "descaleQ");
        },
        "cuDNN FP8 attention scalar 'descaleQ' dtype mismatch. Expected FP32, got fp16");
}

TEST(AttentionTensorChecks, BiasLayout) {
    CudnnAttentionDescriptor descriptor = descriptorWithBatch(1);
    // Four queries against eight keys make the full bias [1,2,4,8]. Its dense strides are 8 per
    // query, 4 * 8 = 32 per head and 2 * 32 = 64 per batch entry.
    descriptor.q = descriptor.o = AttentionTensorSpec::bhsd(1, 2, 4, 64, DataType::FP16);
    descriptor.k = descriptor.v = AttentionTensorSpec::bhsd(1, 2, 8, 64, DataType::FP16);
    const Tensor bias = gpuTensor(DataType::FP32, {1, 2, 4, 8});
    EXPECT_NO_THROW(requireBiasMatchesDescriptor(bias, descriptor, "bias", DataType::FP32, true));
    const Tensor transposedStorage = gpuTensor(DataType::FP32, {1, 2, 8, 4});
    expectInvalidAttentionTensorChecks(
        [&] {
            requireBiasMatchesDescriptor(transposedStorage.aliasView({1, 2, 4, 8}, {64, 32, 1, 4}, 0), descriptor, "b",
                                         DataType::FP32, true);
        },
        "cuDNN attention tensor 'bias' stride mismatch. Expected [64,32,8,1], got [64,32,1,4]");
    expectInvalidAttentionTensorChecks(
        [&] {
            requireBiasMatchesDescriptor(gpuTensor(DataType::FP16, {1, 2, 4, 8}), descriptor, "bias", DataType::FP32,
                                         true);
        },
        "cuDNN attention tensor 'bias' dtype mismatch. Expected fp32, got fp16");
    // An explicit score bias layout replaces the one derived from q and k. With the head extent
    // reduced to 1 the batch stride drops to 4 * 8 = 32, and the per-head bias that passed above
    // no longer fits.
    descriptor.scoreBias = fullDenseScoreBiasSpec(descriptor, DataType::FP32);
    descriptor.scoreBias->dims = {1, 1, 4, 8};
    descriptor.scoreBias->strides = {32, 32, 8, 1};
    expectInvalidAttentionTensorChecks(
        [&] { requireBiasMatchesDescriptor(bias, descriptor, "bias", DataType::FP32, true); },
        "cuDNN attention tensor 'bias' dimension mismatch. Expected [1,1,4,8], got [1,2,4,8]");
    EXPECT_NO_THROW(requireBiasMatchesDescriptor(gpuTensor(DataType::FP32, {1, 1, 4, 8}), descriptor, "bias", DataType::FP32, true));
}

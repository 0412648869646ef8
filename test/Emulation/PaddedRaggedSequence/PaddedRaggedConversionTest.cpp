// Pack, unpack and tail zeroing on the emulated GPU against host references, over rows of length 0, 1,
// odd and long, offsets that start above 0, rows with bad device offsets, several widths of the same
// batch, every element width, both offset types, the channel-one and tiled paths, every rows-per-block
// member and one-block grids; then the refusals of the host checks.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequenceKernel.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

using Bytes = std::vector<unsigned char>;
// Prefill for output buffers. A byte that still holds it was not written, which tells kept
// positions apart from zeroed ones.
constexpr unsigned char kGuard = 0xAB;

TensorPlacement gpu(int n) { return TensorPlacement(TensorPlacement::MemDevices::GPU, n); }

void writeBytes(Tensor &tensor, const Bytes &bytes) {
    // The copy covers `bytes` alone, so the tensor must be at least that large. The default copy
    // kind lets CUDA derive the direction from the pointers.
    ASSERT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), bytes.data(), bytes.size(), cudaMemcpyDefault), cudaSuccess);
}

Bytes readBytes(const Tensor &tensor) {
    // Launches run asynchronously, so the read has to wait for them. This waits for the active
    // device only; a test whose stream is on another GPU must synchronize that stream first.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    Bytes out(tensor.getArraySizeInBytes());
    EXPECT_EQ(cudaMemcpy(out.data(), tensor.getMemPtr<void>(), out.size(), cudaMemcpyDefault), cudaSuccess);
    return out;
}

Bytes randomBytes(size_t count, uint32_t seed) {
    // A fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
    std::mt19937 generator(seed);
    Bytes bytes(count);
    for (unsigned char &byte : bytes)
        byte = static_cast<unsigned char>(generator());
    return bytes;
}

Tensor offsetsTensor(const std::vector<uint64_t> &values, DataType type, int device = 0) {
    Tensor tensor(gpu(device), TensorDescriptor(type, {values.size()}));
    Bytes bytes;
    for (uint64_t v : values) {
        // For UINT32 only the first four bytes of each value are kept, which on a little-endian
        // host are its low half: 50 becomes 50, 0, 0, 0. The values therefore have to fit 32 bits.
        const size_t width = type == DataType::UINT32 ? 4 : 8;
        const auto *p = reinterpret_cast<const unsigned char *>(&v);
        bytes.insert(bytes.end(), p, p + width);
    }
    writeBytes(tensor, bytes);
    return tensor;
}

/// An error word holding bits of an earlier call, which the next call must clear.
Tensor errorWordTensor() {
    Tensor word(gpu(0), TensorDescriptor(DataType::UINT32, {1}));
    // With all bits set beforehand, any bit that the launch fails to clear shows up in the
    // comparison.
    writeBytes(word, Bytes(4, 0xFF));
    return word;
}

uint32_t readWord(const Tensor &word) {
    const Bytes bytes = readBytes(word);
    uint32_t value;
    std::memcpy(&value, bytes.data(), 4);
    return value;
}

/// Rows of length 0, 1, 7 (odd) and 40 (long), an empty row, a row of 3, a row whose end lies before
/// its start, a row of 1 before the first row, a row of 56 (longer than every width) and a row ending
/// beyond the packed capacity; the first row starts at position 2. No two rows that any width accepts
/// share a packed position, so unpack has one right answer.
const std::vector<uint64_t> kOffsets{2, 2, 3, 10, 50, 50, 53, 1, 2, 58, 61};
constexpr uint64_t kCapacity = 60;  // the last row (58 .. 61) ends beyond it

enum class RowState { Valid, OffsetsInvalid, TooLong };

RowState rowState(uint64_t r, uint64_t maxLength) {
    const uint64_t begin = kOffsets[r], end = kOffsets[r + 1];
    // The order test comes before the subtraction because the lengths are unsigned: for row 6, 1 -
    // 53 would wrap to a huge number.
    if (end < begin || end > kCapacity)
        return RowState::OffsetsInvalid;
    // The same row can change state with the width: row 3, of length 40, is too long at 35 and
    // valid at 41.
    return end - begin > maxLength ? RowState::TooLong : RowState::Valid;
}

// Each row adds at most one bit, the first that applies in the order of the tests, and the bits of
// all rows are combined. At width 35 with a known capacity, row 6 decreases, row 9 ends at 61
// beyond 60, and rows 3 and 8 are too long, so all three bits are set.
uint32_t expectedErrorWord(uint64_t rows, uint64_t maxLength, bool knowsCapacity) {
    uint32_t word = 0;
    for (uint64_t r = 0; r < rows; ++r) {
        const uint64_t begin = kOffsets[r], end = kOffsets[r + 1];
        if (end < begin)
            word |= rowPartitionErrorBit(RowPartitionValidationError::OffsetsDecrease);
        else if (knowsCapacity && end > kCapacity)
            word |= rowPartitionErrorBit(RowPartitionValidationError::OffsetExceedsMaxTotalValues);
        else if (end - begin > maxLength)
            word |= rowPartitionErrorBit(RowPartitionValidationError::RowLengthExceedsMaxValuesPerRow);
    }
    // Without the capacity, row 9 is judged by its length of 3 alone. At width 1100 only the bit
    // for decreasing offsets remains, because row 8 fits as well.
    return word;
}

/// Padded bytes after a pack: valid rows copied, the stripes of invalid rows zeroed, the rest kept.
Bytes packReference(const Bytes &packed, Bytes padded, uint64_t rows, uint64_t channels, uint64_t maxLength,
                    size_t width) {
    for (uint64_t r = 0; r < rows; ++r) {
        const RowState state = rowState(r, maxLength);
        // For row 6 this difference wraps, which does no harm because the length is read only for
        // valid rows.
        const uint64_t length = kOffsets[r + 1] - kOffsets[r];
        for (uint64_t c = 0; c < channels; ++c)
            for (uint64_t s = 0; s < maxLength; ++s) {
                // Padded storage is ordered row, channel, position, and packed storage position,
                // channel, so the copy transposes each row. With 3 channels and width 7, row 1,
                // channel 2, position 0 is padded element (1 * 3 + 2) * 7 = 35 and packed element
                // 2 * 3 + 2 = 8. Positions past the length of a valid row are left alone, since
                // pack does not zero tails.
                unsigned char *to = &padded[((r * channels + c) * maxLength + s) * width];
                if (state != RowState::Valid)
                    std::memset(to, 0, width);
                else if (s < length)
                    std::memcpy(to, &packed[((kOffsets[r] + s) * channels + c) * width], width);
            }
    }
    return padded;
}

/// Packed bytes after an unpack: the positions of valid rows copied, every other position kept.
Bytes unpackReference(const Bytes &padded, Bytes packed, uint64_t rows, uint64_t channels, uint64_t maxLength,
                      size_t width) {
    for (uint64_t r = 0; r < rows; ++r) {
        // Skipping invalid rows also keeps the unsigned length below from wrapping and the packed
        // index within the capacity.
        if (rowState(r, maxLength) != RowState::Valid)
            continue;
        for (uint64_t s = 0; s < kOffsets[r + 1] - kOffsets[r]; ++s)
            for (uint64_t c = 0; c < channels; ++c)
                std::memcpy(&packed[((kOffsets[r] + s) * channels + c) * width],
                            &padded[((r * channels + c) * maxLength + s) * width], width);
    }
    return packed;
}

/// Padded bytes after tail zeroing: positions at or beyond a row's length zeroed, all of a row whose
/// offsets decrease or whose length exceeds maxLength.
Bytes tailZeroReference(Bytes padded, uint64_t rows, uint64_t channels, uint64_t maxLength, size_t width) {
    for (uint64_t r = 0; r < rows; ++r) {
        const uint64_t begin = kOffsets[r], end = kOffsets[r + 1];
        // This rule differs from rowState: tail zeroing is not told the packed capacity, so row 9
        // counts as a normal row of length 3. A refused row gets length 0, which makes the loop
        // below clear its whole stripe.
        const uint64_t length = end < begin || end - begin > maxLength ? 0 : end - begin;
        for (uint64_t c = 0; c < channels; ++c)
            for (uint64_t s = length; s < maxLength; ++s)
                std::memset(&padded[((r * channels + c) * maxLength + s) * width], 0, width);
    }
    return padded;
}

// `width` is the byte size of `type`; the host references index with it, so the two must be
// changed together.
struct ConversionCase {
    const char *name;
    DataType type;
    size_t width;
    DataType offsetsType;
    uint64_t channels;
};

// Cases with one channel take the direct-copy path and the others the tiled path. The element
// widths 1, 2, 4 and 8 and both offset types each appear at least once.
const ConversionCase kCases[] = {
    {"fp32 one channel, u32 offsets", DataType::FP32, 4, DataType::UINT32, 1},
    {"int8 one channel, u64 offsets", DataType::INT8, 1, DataType::UINT64, 1},
    {"fp64 one channel", DataType::FP64, 8, DataType::UINT32, 1},
    {"fp16 two channels", DataType::FP16, 2, DataType::UINT64, 2},
    {"bf16 33 channels (partial tiles)", DataType::BF16, 2, DataType::UINT32, 33},
    {"fp64 3 channels", DataType::FP64, 8, DataType::UINT32, 3},
    {"bool 5 channels", DataType::BOOLEAN, 1, DataType::UINT64, 5},
};

/// One batch packed at several widths: 35 (partial tiles, the 40-long row too long), 41 and 7.
const uint64_t kWidths[] = {35, 41, 7};

/// Variants of a valid plan that must give the same result: one-block grids and, on the channel-one
/// path, every rows-per-block member.
std::vector<std::pair<std::string, PaddedRaggedPackLaunchPlan>> planVariants(const PaddedRaggedPackLaunchPlan &plan) {
    std::vector<std::pair<std::string, PaddedRaggedPackLaunchPlan>> variants{{"plan as made", plan}};
    PaddedRaggedPackLaunchPlan single = plan;
    // The two paths use different plan fields, so only those of the chosen path are altered; the
    // launch checks refuse a plan that mixes them.
    if (plan.useChannelOneDirectCopy) {
        single.directCopyBlockCount = 1;
        // Doubling from 1 to 256 gives nine variants, ten with the plan as made. Even a single
        // block of one row has to work through all ten rows and give the same bytes.
        for (uint32_t rowsPerBlock = 1; rowsPerBlock <= 256; rowsPerBlock *= 2) {
            single.rowsPerBlock = rowsPerBlock;
            variants.emplace_back("one block of " + std::to_string(rowsPerBlock) + " rows", single);
        }
    } else {
        // All three grid dimensions drop to one, so one block has to visit every tile that the
        // original grid would have spread out.
        single.channelTileCount = single.lengthTileCount = single.rowGridDimension = 1;
        variants.emplace_back("one-block grid", single);
    }
    return variants;
}

class PaddedRaggedConversion : public testing::Test {
   protected:
    // Device placement is part of what is tested, so each test starts from GPU 0.
    void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
    // Draining the cleanup queue keeps host callbacks of one test from running into the next.
    void TearDown() override { HostFunctionCleanupQueue::instance().waitForEmpty(); }
    const uint64_t rows = kOffsets.size() - 1;
};

TEST_F(PaddedRaggedConversion, PackMatchesHostReferenceAndFlagsInvalidRows) {
    Stream stream(0);
    for (const ConversionCase &c : kCases) {
        Tensor packed(gpu(0), TensorDescriptor(c.type, {kCapacity, c.channels}));
        const Bytes packedBytes = randomBytes(packed.getArraySizeInBytes(), 3);
        writeBytes(packed, packedBytes);
        // Pack only reads the packed values and the offsets, so one upload serves all widths and
        // plan variants.
        Tensor offsets = offsetsTensor(kOffsets, c.offsetsType);
        for (uint64_t maxLength : kWidths) {
            const PaddedRaggedPackLaunchPlan made = preparePaddedRaggedPackLaunchPlan(
                rows, kCapacity, c.channels, maxLength, c.type, c.offsetsType);
            for (const auto &[variant, plan] : planVariants(made)) {
                SCOPED_TRACE(std::string(c.name) + ", width " + std::to_string(maxLength) + ", " + variant);
                // Storage larger than the prefix: the extra elements must stay as they are.
                Tensor padded(gpu(0), TensorDescriptor(c.type, {rows * c.channels * maxLength + 9}));
                // The guard value makes three outcomes visible: copied bytes, zeroed stripes of
                // invalid rows, and tails or extra elements that were kept.
                const Bytes before(padded.getArraySizeInBytes(), kGuard);
                writeBytes(padded, before);
                Tensor word = errorWordTensor();
                launchPackedToPaddedRaggedSequence(packed, offsets, padded, plan, stream, &word);
                EXPECT_EQ(readBytes(padded), packReference(packedBytes, before, rows, c.channels, maxLength, c.width));
                // The plan carries the packed capacity, so the row that ends beyond it has to be
                // flagged.
                EXPECT_EQ(readWord(word), expectedErrorWord(rows, maxLength, true));
            }
        }
    }
}

TEST_F(PaddedRaggedConversion, UnpackMatchesHostReferenceAndRoundTrips) {
    Stream stream(0);
    for (const ConversionCase &c : kCases) {
        Tensor offsets = offsetsTensor(kOffsets, c.offsetsType);
        for (uint64_t maxLength : kWidths) {
            Tensor padded(gpu(0), TensorDescriptor(c.type, {rows * c.channels * maxLength}));
            const Bytes paddedBytes = randomBytes(padded.getArraySizeInBytes(), 7);
            writeBytes(padded, paddedBytes);
            const PaddedRaggedPackLaunchPlan made = preparePaddedRaggedUnpackLaunchPlan(
                rows, kCapacity, c.channels, maxLength, c.type, c.offsetsType);
            for (const auto &[variant, plan] : planVariants(made)) {
                SCOPED_TRACE(std::string(c.name) + ", width " + std::to_string(maxLength) + ", " + variant);
                Tensor packed(gpu(0), TensorDescriptor(c.type, {kCapacity, c.channels}));
                // Positions that no valid row covers must keep the guard. At width 41 these are
                // position 0 and positions 53 to 59.
                const Bytes before(packed.getArraySizeInBytes(), kGuard);
                writeBytes(packed, before);
                Tensor word = errorWordTensor();
                launchPaddedToPackedRaggedSequence(padded, offsets, packed, plan, stream, &word);
                // The result is read before the packed tensor is used again, and these bytes
                // become the source for the round-trip reference.
                const Bytes unpacked = readBytes(packed);
                EXPECT_EQ(unpacked, unpackReference(paddedBytes, before, rows, c.channels, maxLength, c.width));
                EXPECT_EQ(readWord(word), expectedErrorWord(rows, maxLength, true));
                // Packing the result again restores the padded positions of every valid row.
                Tensor repacked(gpu(0), TensorDescriptor(c.type, {rows * c.channels * maxLength}));
                // Starting from the original padded bytes makes the round trip an exact test:
                // valid rows must come back unchanged, tails included, while stripes of invalid
                // rows turn to zero.
                writeBytes(repacked, paddedBytes);
                // This overload takes the extents instead of a prepared plan, so the round trip
                // also covers that entry point.
                launchPackedToPaddedRaggedSequence(packed, offsets, repacked, rows, c.channels, maxLength, stream);
                EXPECT_EQ(readBytes(repacked),
                          packReference(unpacked, paddedBytes, rows, c.channels, maxLength, c.width));
            }
        }
    }
}

TEST_F(PaddedRaggedConversion, TailZeroingMatchesHostReference) {
    Stream stream(0);
    struct TailCase {
        DataType type;
        size_t width;
        DataType offsetsType;
        uint64_t channels;
        uint64_t maxLength;
    };
    const TailCase cases[] = {
        {DataType::FP16, 2, DataType::UINT32, 1, 5},     // short stripes: lane 0 alone
        {DataType::FP32, 4, DataType::UINT64, 3, 27},    // 4 lanes per stripe, head, blocks and remainder
        {DataType::INT8, 1, DataType::UINT32, 2, 41},    // unaligned stripes
        {DataType::FP64, 8, DataType::UINT64, 3, 35},
        {DataType::FP32, 4, DataType::UINT32, 300, 7},   // several channel blocks
        {DataType::UINT8, 1, DataType::UINT64, 1, 1100}, // 256 lanes per stripe
    };
    for (const TailCase &c : cases) {
        const PaddedRaggedTailZeroLaunchPlan made =
            preparePaddedRaggedTailZeroLaunchPlan(rows, c.channels, c.maxLength, c.type, c.offsetsType);
        PaddedRaggedTailZeroLaunchPlan single = made;
        // As with pack, shrinking the grid to one block must not change the result.
        single.channelBlockCount = single.rowGridDimension = 1;
        for (const PaddedRaggedTailZeroLaunchPlan &plan : {made, single}) {
            SCOPED_TRACE(std::to_string(c.channels) + " channels of " + std::to_string(c.maxLength) + " x " +
                         std::to_string(c.width) + " bytes, " + std::to_string(plan.channelBlockCount) + " x " +
                         std::to_string(plan.rowGridDimension) + " blocks");
            // Five elements beyond the dense prefix show whether zeroing stops at the end of the
            // last row.
            Tensor padded(gpu(0), TensorDescriptor(c.type, {rows * c.channels * c.maxLength + 5}));
            // Random contents make both mistakes visible: a tail that was not cleared and a value
            // that was cleared by error.
            const Bytes before = randomBytes(padded.getArraySizeInBytes(), 11);
            writeBytes(padded, before);
            Tensor offsets = offsetsTensor(kOffsets, c.offsetsType);
            Tensor word = errorWordTensor();
            launchZeroPaddedRaggedSequenceTail(padded, offsets, plan, stream, &word);
            EXPECT_EQ(readBytes(padded), tailZeroReference(before, rows, c.channels, c.maxLength, c.width));
            // The capacity argument is false because the tail-zero plan is made without a packed
            // capacity.
            EXPECT_EQ(readWord(word), expectedErrorWord(rows, c.maxLength, false));
        }
    }
}

TEST_F(PaddedRaggedConversion, LaunchesOnTheStreamGpuAndKeepsTheCallersDevice) {
    Stream stream(1);
    Tensor packed(gpu(1), TensorDescriptor(DataType::FP32, {3, 1}));
    // The tensors are built from raw bytes: on a little-endian host each group of four is a small
    // integer pattern in a 4-byte slot. Conversion copies bits without interpreting them as
    // numbers.
    writeBytes(packed, Bytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0});
    Tensor offsets = offsetsTensor({0, 1, 3}, DataType::UINT32, 1);
    Tensor padded(gpu(1), TensorDescriptor(DataType::FP32, {4}));
    writeBytes(padded, Bytes(16, kGuard));
    // The caller stays on GPU 0 while the stream and all tensors are on GPU 1, so the launches
    // have to switch and switch back themselves.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    launchPackedToPaddedRaggedSequence(packed, offsets, padded, 2, 1, 2, stream);
    launchZeroPaddedRaggedSequenceTail(
        padded, offsets, preparePaddedRaggedTailZeroLaunchPlan(2, 1, 2, DataType::FP32, DataType::UINT32), stream);
    int device = -1;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 0);
    // Needed before the read, because readBytes waits for the active GPU 0 and the work runs on
    // GPU 1.
    stream.synchronize();
    // Offsets 0, 1, 3 at width 2 put value 1 in slot 0 and values 2 and 3 in slots 2 and 3. Slot 1
    // is the tail of the first row; it holds the guard after packing and becomes zero only through
    // the second launch, so the order of both launches shows in the result.
    EXPECT_EQ(readBytes(padded), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
}

TEST_F(PaddedRaggedConversion, NothingToDoAtWidthZero) {
    Stream stream(0);
    // An empty tensor would fail the shape and placement checks, so each launch must return early
    // when the width leaves nothing to convert. The same plan is given to pack and unpack.
    Tensor none;
    const PaddedRaggedPackLaunchPlan pack =
        preparePaddedRaggedPackLaunchPlan(2, 4, 3, 0, DataType::FP32, DataType::UINT32);
    const PaddedRaggedTailZeroLaunchPlan tail =
        preparePaddedRaggedTailZeroLaunchPlan(2, 3, 0, DataType::FP32, DataType::UINT32);
    EXPECT_NO_THROW(launchPackedToPaddedRaggedSequence(none, none, none, pack, stream));
    EXPECT_NO_THROW(launchPaddedToPackedRaggedSequence(none, none, none, pack, stream));
    EXPECT_NO_THROW(launchPackedToPaddedRaggedSequence(none, none, none, 2, 3, 0, stream));
    EXPECT_NO_THROW(launchZeroPaddedRaggedSequenceTail(none, none, tail, stream));
}

TEST_F(PaddedRaggedConversion, PackChecksRefuseMismatchesBeforeAnyWrite) {
    Stream stream(0);
    // Two rows of one channel at width 4 need 8 padded elements, or 32 bytes, which is the size of
    // the guard buffer below.
    const uint64_t channels = 1, maxLength = 4, capacity = 6;
    const PaddedRaggedPackLaunchPlan plan =
        preparePaddedRaggedPackLaunchPlan(2, capacity, channels, maxLength, DataType::FP32, DataType::UINT32);
    PaddedRaggedPackLaunchPlan tiled =
        preparePaddedRaggedPackLaunchPlan(2, capacity, 2, maxLength, DataType::FP32, DataType::UINT32);
    Tensor packed(gpu(0), TensorDescriptor(DataType::FP32, {capacity, channels}));
    Tensor offsets = offsetsTensor({0, 2, 5}, DataType::UINT32);
    Tensor padded(gpu(0), TensorDescriptor(DataType::FP32, {8}));
    const Bytes guard(32, kGuard);
    writeBytes(padded, guard);
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string message;
    };
    // The altered plan is captured by value because the returned closure runs after this helper
    // has returned; the tensors are locals of the test and can be captured by reference.
    auto withPlan = [&](auto change) {
        PaddedRaggedPackLaunchPlan changed = plan;
        change(changed);
        return [&, changed] { launchPackedToPaddedRaggedSequence(packed, offsets, padded, changed, stream); };
    };
    // The closure owns copies of the tensor handles, so temporaries passed in the table stay alive
    // until the call. It is mutable because the launch takes its output tensor as non-const.
    auto withTensors = [&](Tensor p, Tensor o, Tensor d) {
        return [&, p, o, d]() mutable { launchPackedToPaddedRaggedSequence(p, o, d, plan, stream); };
    };
    const std::string policy = "Padded ragged pack launch plan index/byte extent policy is inconsistent.";
    const std::string shapes = "Padded ragged pack tensor shapes do not match the launch plan.";
    const std::string placement = "Padded ragged pack tensors must share the execution GPU.";
    const std::string direct = "Padded ragged C==1 direct-copy launch plan geometry is invalid.";
    // Each entry departs from a valid call in one respect, so the expected message shows which
    // check answered. When adding an entry, keep the rest valid, or an earlier check may answer
    // first.
    const Case cases[] = {
        {"path disagrees with channels", withPlan([](auto &p) { p.useChannelOneDirectCopy = false; }),
         "Padded ragged pack launch plan geometry is invalid."},
        {"rows per block 3", withPlan([](auto &p) { p.rowsPerBlock = 3; }), direct},
        {"rows per block 512", withPlan([](auto &p) { p.rowsPerBlock = 512; }), direct},
        {"no blocks", withPlan([](auto &p) { p.directCopyBlockCount = 0; }), direct},
        {"65536 blocks", withPlan([](auto &p) { p.directCopyBlockCount = 65536; }), direct},
        {"tiled with row bytes",
         [&] {
             // Row bytes belong to the direct-copy path, so setting them on a two-channel plan has
             // to be refused.
             PaddedRaggedPackLaunchPlan changed = tiled;
             changed.rowBytes = 8;
             Tensor packed2(gpu(0), TensorDescriptor(DataType::FP32, {capacity, 2}));
             launchPackedToPaddedRaggedSequence(packed2, offsets, padded, changed, stream);
         },
         "Padded ragged tiled launch plan geometry is invalid."},
        {"flag disagrees", withPlan([](auto &p) { p.elementCountsFitUint32 = false; }), policy},
        {"one packed row too many",
         withTensors(Tensor(gpu(0), TensorDescriptor(DataType::FP32, {capacity + 1, 1})), offsets, padded), policy},
        {"padded too small", withTensors(packed, offsets, Tensor(gpu(0), TensorDescriptor(DataType::FP32, {7}))),
         policy},
        {"padded two-dimensional",
         withTensors(packed, offsets, Tensor(gpu(0), TensorDescriptor(DataType::FP32, {2, 4}))), shapes},
        {"offsets of rows entries", withTensors(packed, offsetsTensor({0, 2}, DataType::UINT32), padded), shapes},
        {"offsets u64 for a u32 plan", withTensors(packed, offsetsTensor({0, 2, 5}, DataType::UINT64), padded),
         "Padded ragged pack tensor dtypes do not match the launch plan."},
        {"packed on the host",
         withTensors(Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU, 0),
                            TensorDescriptor(DataType::FP32, {capacity, 1})),
                     offsets, padded),
         placement},
        {"offsets on the second GPU", withTensors(packed, offsetsTensor({0, 2, 5}, DataType::UINT32, 1), padded),
         placement},
        {"error word of two elements",
         [&] {
             // The error word must hold exactly one element; a larger tensor is refused even
             // though the word would fit.
             Tensor word(gpu(0), TensorDescriptor(DataType::UINT32, {2}));
             launchPackedToPaddedRaggedSequence(packed, offsets, padded, plan, stream, &word);
         },
         "Padded ragged error word must be one dense UINT32 element on the execution GPU."},
        {"extents overload, one-dimensional packed",
         [&] {
             // The tensor has the right number of elements for one channel but lacks the channel
             // dimension that the extents overload checks.
             Tensor flat(gpu(0), TensorDescriptor(DataType::FP32, {capacity}));
             launchPaddedToPackedRaggedSequence(padded, offsets, flat, 2, 1, maxLength, stream);
         },
         "Padded ragged unpack packed tensor shape does not match its channel count."},
        {"extents overload, other channel count",
         [&] { launchPackedToPaddedRaggedSequence(packed, offsets, padded, 2, 2, maxLength, stream); },
         "Padded ragged pack packed tensor shape does not match its channel count."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrownText(c.call), c.message) << c.name;
    // A packed tensor of the right byte size but shape [channels, rows] passes the size check and fails
    // the shape check.
    Tensor transposed(gpu(0), TensorDescriptor(DataType::FP32, {channels, capacity}));
    EXPECT_EQ(thrownText([&] { launchPackedToPaddedRaggedSequence(transposed, offsets, padded, plan, stream); }),
              shapes);
    // Checked once after all the refusals: if any of those calls had written to the shared output
    // before failing, a guard byte would have changed.
    EXPECT_EQ(readBytes(padded), guard);
}

TEST_F(PaddedRaggedConversion, TailZeroChecksRefuseMismatches) {
    Stream stream(0);
    // The plan covers 2 rows of 3 channels at width 27, so the padded tensor needs 2 * 3 * 27 =
    // 162 elements.
    const PaddedRaggedTailZeroLaunchPlan plan =
        preparePaddedRaggedTailZeroLaunchPlan(2, 3, 27, DataType::FP32, DataType::UINT32);
    Tensor padded(gpu(0), TensorDescriptor(DataType::FP32, {2 * 3 * 27}));
    Tensor offsets = offsetsTensor({0, 2, 5}, DataType::UINT32);
    struct Case {
        std::string name;
        std::function<void(PaddedRaggedTailZeroLaunchPlan &)> change;
        Tensor paddedTensor, offsetsTensor;
        std::string message;
    };
    // Entries that test a wrong tensor leave the plan as it is, and entries that test a wrong plan
    // use the valid tensors.
    auto noChange = [](PaddedRaggedTailZeroLaunchPlan &) {};
    // The [6, 27] tensor also has 162 elements; it is refused because the storage has to be
    // one-dimensional.
    const Case cases[] = {
        {"lanes not a power of two", [](auto &p) { p.lanesPerChannel = 3; }, padded, offsets,
         "Padded ragged tail-zero launch plan geometry is invalid."},
        {"threads not whole warps", [](auto &p) { p.threadsPerBlock = 48; }, padded, offsets,
         "Padded ragged tail-zero launch plan geometry is invalid."},
        {"flag disagrees", [](auto &p) { p.elementCountsFitUint32 = false; }, padded, offsets,
         "Padded ragged tail-zero launch plan selected extent is inconsistent."},
        {"element size", [](auto &p) { p.elementShift = 1; }, padded, offsets,
         "Padded ragged tail-zero launch plan element size is invalid."},
        {"int64 offsets", noChange, padded, offsetsTensor({0, 2, 5}, DataType::UINT64),
         "Padded ragged tail-zero tensor dtypes do not match the launch plan."},
        {"rows offsets", noChange, padded, offsetsTensor({0, 2}, DataType::UINT32),
         "Padded ragged tail-zero offsets do not match the launch plan."},
        {"two-dimensional padded", noChange, Tensor(gpu(0), TensorDescriptor(DataType::FP32, {6, 27})), offsets,
         "Padded ragged tail-zero storage is smaller than the selected dense prefix."},
        {"padded on the second GPU", noChange, Tensor(gpu(1), TensorDescriptor(DataType::FP32, {162})), offsets,
         "Padded ragged tail-zero tensors must share the execution GPU."},
    };
    for (const Case &c : cases) {
        // Each entry works on a fresh copy, so one change cannot leak into the next entry.
        PaddedRaggedTailZeroLaunchPlan changed = plan;
        c.change(changed);
        // The table is const while the launch needs a non-const padded tensor, hence the local
        // handle.
        Tensor p = c.paddedTensor;
        EXPECT_EQ(thrownText([&] { launchZeroPaddedRaggedSequenceTail(p, c.offsetsTensor, changed, stream); }),
                  c.message)
            << c.name;
    }
}

}  // namespace

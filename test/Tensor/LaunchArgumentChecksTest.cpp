/*
 * Pins down the limits of the checks applied to launch arguments: which values pass, what they
 * return, and the exact exception type and text for those that fail. Numeric checks are written as
 * Boundary rows, built by returns, runtimeError and invalidArgument and run by expectBoundaries.
 * Checks on tensors, data types and void functions have no number to compare, so they are called
 * directly through VexaTest::thrownText or EXPECT_NO_THROW. Messages are compared in full, so a
 * change of wording in a check must be repeated here.
 */
#include "Utilities/TensorOperations/Misc/LaunchArgumentChecks.h"

#include "Tensor/TensorTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace VexaImplementation;
using namespace VexaImplementation::LaunchArgumentChecks;

namespace {

// Runtime stands for std::runtime_error and Invalid for std::invalid_argument; a check that throws
// the other type does not satisfy its row.
enum class Outcome { Returns, Runtime, Invalid };

// One boundary: the call, what it must do, and the value it returns or the text it throws.
struct Boundary {
    // Only the pointer is kept, so the name must outlive the row; the string literals used here
    // do.
    const char *name;
    // Results of different integer types are converted to int64_t, so one table can hold them all.
    std::function<int64_t()> call;
    Outcome outcome;
    // Compared just for Returns; rows that throw leave it at 0.
    int64_t value = 0;
    // Compared just for the two throwing outcomes, and then as the whole text, not as a part of
    // it.
    std::string message = {};
};

Boundary returns(const char *name, std::function<int64_t()> call, int64_t value) {
    return {name, std::move(call), Outcome::Returns, value};
}
Boundary runtimeError(const char *name, std::function<int64_t()> call, std::string message) {
    return {name, std::move(call), Outcome::Runtime, 0, std::move(message)};
}
Boundary invalidArgument(const char *name, std::function<int64_t()> call, std::string message) {
    return {name, std::move(call), Outcome::Invalid, 0, std::move(message)};
}

void expectBoundaries(const std::vector<Boundary> &boundaries) {
    for (const Boundary &b : boundaries) {
        // All rows share the same few EXPECT lines, so the trace is what tells which row failed.
        SCOPED_TRACE(b.name);
        switch (b.outcome) {
            case Outcome::Returns: EXPECT_EQ(b.call(), b.value); break;
            case Outcome::Runtime: EXPECT_EQ(VexaTest::thrownText<std::runtime_error>(b.call), b.message); break;
            case Outcome::Invalid: EXPECT_EQ(VexaTest::thrownText<std::invalid_argument>(b.call), b.message); break;
        }
    }
}

// Kept as 64 bits so that u32Max + 1 becomes 4294967296 and does not wrap to 0, which would test a
// different case.
constexpr uint64_t u32Max = 4294967295ull;
const std::string forcedLanes = "RaggedGather benchmark forced lanes-per-token must be 0 or a power of two in [1,32].";
const std::string bucketRows = "Embedding sparse-gradient bucket max-row estimate requires min_tokens_per_run > 0.";

}  // namespace

TEST(LaunchArgumentChecks, NarrowingAndOverflow) {
    // The messages include the name passed by the caller, here "loader", "grid.x", "rows",
    // "stride", "tokens" or "start", so the rows also check that the name reaches the text.
    const std::string queue = "loader queue depth is outside uint32_t range.";
    // Zero is refused by checkedUint32Value, as by checkedQueueDepth, while checkedU32 accepts it;
    // the three are not interchangeable.
    const std::string conv = "Convolution kernel validation requires 32-bit GPU geometry for grid.x.";
    // Shared by checkedU32 and checkedMulU32. The product 65535 * 65537 = 4294967295 just fits,
    // while 65536 * 65536 = 4294967296 is one too many and would wrap to 0 in 32 bits.
    const std::string ropeU = "In-place RoPE rows exceeds uint32_t range.";
    const std::string ropeI = "In-place RoPE stride exceeds int32_t range.";
    // The limit is the largest signed int, 2147483647, and not the uint32_t maximum used by most
    // rows around it.
    const std::string cub = "Embedding sparse-gradient tokens exceeds CUB's int item-count limit in this backend slice.";
    // The rows fit first argument + third + second * fourth: 10 + 2 + (-3 * 4) = 0. What counts is
    // the final sum: INT64_MIN + 1 * 2^63 gives 0 and is accepted, although 2^63 alone does not
    // fit in int64.
    const std::string affine = "DatasetWriter affine window reference 'start' overflows int64.";
    // Most checks are tried at the last accepted value and at the first refused one.
    // checkedOffsetsElements returns its input plus one, so 0 gives 1 and UINT64_MAX has to be
    // refused because the sum would wrap. The ultra-high grid size turns 0 into 1 and otherwise
    // returns the count, up to the uint32_t maximum.
    expectBoundaries({
        runtimeError("checkedQueueDepth 0", [] { return checkedQueueDepth(0, "loader"); }, queue),
        returns("checkedQueueDepth 1", [] { return checkedQueueDepth(1, "loader"); }, 1),
        returns("checkedQueueDepth max", [] { return checkedQueueDepth(u32Max, "loader"); }, u32Max),
        runtimeError("checkedQueueDepth max+1", [] { return checkedQueueDepth(u32Max + 1, "loader"); }, queue),
        runtimeError("checkedUint32Value 0", [] { return checkedUint32Value(0, "grid.x"); }, conv),
        returns("checkedUint32Value max", [] { return checkedUint32Value(u32Max, "grid.x"); }, u32Max),
        runtimeError("checkedUint32Value max+1", [] { return checkedUint32Value(u32Max + 1, "grid.x"); }, conv),
        returns("checkedU32 0", [] { return checkedU32(0, "rows"); }, 0),
        returns("checkedU32 max", [] { return checkedU32(u32Max, "rows"); }, u32Max),
        runtimeError("checkedU32 max+1", [] { return checkedU32(u32Max + 1, "rows"); }, ropeU),
        returns("checkedI32 min", [] { return checkedI32(INT32_MIN, "stride"); }, INT32_MIN),
        returns("checkedI32 max", [] { return checkedI32(INT32_MAX, "stride"); }, INT32_MAX),
        runtimeError("checkedI32 max+1", [] { return checkedI32(int64_t{INT32_MAX} + 1, "stride"); }, ropeI),
        runtimeError("checkedI32 min-1", [] { return checkedI32(int64_t{INT32_MIN} - 1, "stride"); }, ropeI),
        returns("checkedMulU32 fits", [] { return checkedMulU32(65535, 65537, "rows"); }, u32Max),
        runtimeError("checkedMulU32 wraps", [] { return checkedMulU32(65536, 65536, "rows"); }, ropeU),
        returns("checkedCubItems max", [] { return checkedCubItems(2147483647, "tokens"); }, 2147483647),
        invalidArgument("checkedCubItems max+1", [] { return checkedCubItems(2147483648ull, "tokens"); }, cub),
        returns("checkedOffsetsElements 0", [] { return checkedOffsetsElements(0); }, 1),
        invalidArgument("checkedOffsetsElements max", [] { return static_cast<int64_t>(checkedOffsetsElements(UINT64_MAX)); },
                        "row partition batch_size overflows offsets element count."),
        returns("checkedAffineStart min", [] { return checkedAffineStart(INT64_MIN, 0, 0, 0, "start"); }, INT64_MIN),
        returns("checkedAffineStart mixed", [] { return checkedAffineStart(10, -3, 2, 4, "start"); }, 0),
        runtimeError("checkedAffineStart max+1", [] { return checkedAffineStart(INT64_MAX, 1, 0, 1, "start"); }, affine),
        runtimeError("checkedAffineStart far below",
                     [] { return checkedAffineStart(INT64_MIN, INT64_MIN, INT64_MIN, UINT64_MAX, "start"); }, affine),
        returns("checkedAffineStart back in range",
                [] { return checkedAffineStart(INT64_MIN, 1, 0, uint64_t{1} << 63, "start"); }, 0),
        returns("ultraHigh grid 0", [] { return ultraHighPartialReduceGridDimXForEmbeddingSparseGradient(0); }, 1),
        returns("ultraHigh grid max", [] { return ultraHighPartialReduceGridDimXForEmbeddingSparseGradient(u32Max); }, u32Max),
        invalidArgument("ultraHigh grid max+1",
                        [] { return ultraHighPartialReduceGridDimXForEmbeddingSparseGradient(u32Max + 1); },
                        "Embedding sparse-gradient ultra-high partial count exceeds CUDA gridDim.x range."),
    });
    const std::string dim = "Embedding sparse-gradient reducer requires 1 <= embedding_dim <= 1048576; above that cap the "
                            "implementation intentionally refuses to fall back to the old scalar tiled reducer.";
    // These are the nearest values outside the accepted range of 1 to 1048576; the loop after this
    // one takes the two ends themselves.
    for (uint64_t bad : {uint64_t{0}, uint64_t{1048577}})
        EXPECT_EQ(VexaTest::thrownText<std::invalid_argument>([&] { validateVectorizedJitEmbeddingSparseGradientDim(bad); }),
                  dim);
    for (uint64_t good : {uint64_t{1}, uint64_t{1048576}})
        EXPECT_NO_THROW(validateVectorizedJitEmbeddingSparseGradientDim(good));
}

TEST(LaunchArgumentChecks, TensorRequirements) {
    const Tensor host(VexaTest::hostPlacement(), TensorDescriptor(DataType::FP32, {2}));
    const Tensor gpu(VexaTest::gpuPlacement(0), TensorDescriptor(DataType::FP32, {2}));
    // A default-constructed tensor counts as uninitialized.
    const Tensor uninitialized;
    EXPECT_NO_THROW(requireInitialized(host, "x"));
    EXPECT_EQ(VexaTest::thrownText<std::invalid_argument>([&] { requireInitialized(uninitialized, "gamma"); }),
              "cuDNN RMSNorm+RHT+Amax tensor 'gamma' is not initialized.");
    EXPECT_NO_THROW(requireGpu(gpu, "values"));
    EXPECT_EQ(VexaTest::thrownText<std::invalid_argument>([&] { requireGpu(host, "values"); }),
              "RaggedGather values must use GPU placement.");
    // The clone is a separate tensor on the same GPU, so the check compares placements and not
    // tensor identity.
    EXPECT_NO_THROW(requireSamePlacement(gpu, gpu.clone(), "inputs"));
    EXPECT_EQ(VexaTest::thrownText<std::invalid_argument>([&] { requireSamePlacement(gpu, host, "inputs"); }),
              "RaggedGather inputs must share one placement.");
    EXPECT_NO_THROW(validateTensor(gpu, VexaTest::gpuPlacement(0), "source storage"));
    // Three separate reasons to refuse: no storage, a placement other than the expected one, and a
    // host tensor whose placement does match. The last case shows that a match is not enough and
    // that the tensor must also be on a GPU. All three give the same message.
    for (const auto &[tensor, placement] : {std::pair{uninitialized, VexaTest::gpuPlacement(0)},
                                            std::pair{host, VexaTest::gpuPlacement(0)},
                                            std::pair{host, VexaTest::hostPlacement()}})
        EXPECT_EQ(VexaTest::thrownText<std::runtime_error>([&] { validateTensor(tensor, placement, "window row-plan"); }),
                  "Invalid compact resident window row-plan tensor.");
}

TEST(LaunchArgumentChecks, ElementTypesAndWidths) {
    // Widths are in bytes; BOOLEAN and both FP8 formats take one byte, BF16 takes two.
    const std::pair<DataType, uint32_t> widths[] = {
        {DataType::FP16, 2},  {DataType::FP32, 4},   {DataType::FP64, 8},   {DataType::INT8, 1},
        {DataType::INT16, 2}, {DataType::INT32, 4},  {DataType::INT64, 8},  {DataType::UINT8, 1},
        {DataType::UINT16, 2}, {DataType::UINT32, 4}, {DataType::UINT64, 8}, {DataType::BOOLEAN, 1},
        {DataType::FP8_E4M3, 1}, {DataType::FP8_E5M2, 1}, {DataType::BF16, 2}};
    for (const auto &[type, bytes] : widths)
        EXPECT_EQ(dataTypeBytes(type), bytes) << static_cast<int>(type);
    // TF32 is a named type but has no width here, and the raw value 9 is refused in the same way
    // instead of returning a default width.
    for (DataType bad : {DataType::TF32, static_cast<DataType>(9)})
        EXPECT_EQ(VexaTest::thrownText<std::runtime_error>([&] { dataTypeBytes(bad); }),
                  "Unsupported compact resident window data type.");

    EXPECT_EQ(cudaValueTypeFor(DataType::FP32), CUDA_R_32F);
    // FP16 is refused and not widened, so callers must convert to FP32 beforehand.
    EXPECT_EQ(VexaTest::thrownText<std::runtime_error>([] { cudaValueTypeFor(DataType::FP16); }),
              "Flat scatter-add currently supports only FP32 update/output tensors.");
    EXPECT_NO_THROW(requireFp32ReducedValues(DataType::FP32));
    EXPECT_EQ(VexaTest::thrownText<std::runtime_error>([] { requireFp32ReducedValues(DataType::FP64); }),
              "Flat scatter-add currently supports only FP32 reduced values.");

    EXPECT_NO_THROW(requireRowPartitionOffsetDType(DataType::UINT32, "offsets"));
    EXPECT_NO_THROW(requireRowPartitionOffsetDType(DataType::UINT64, "offsets"));
    // INT64 is as wide as UINT64 but still refused, so the check looks at the type and not just at
    // its size.
    EXPECT_EQ(VexaTest::thrownText<std::invalid_argument>([] { requireRowPartitionOffsetDType(DataType::INT64, "row offsets"); }),
              "row offsets dtype must be UINT32 or UINT64.");

    // This check sees a byte size and no type, so it can accept just the widths of UINT32 and
    // UINT64.
    for (uint64_t good : {4u, 8u})
        EXPECT_NO_THROW(validateOffsetSize(good));
    for (uint64_t bad : {0u, 2u, 12u})
        EXPECT_EQ(VexaTest::thrownText<std::invalid_argument>([&] { validateOffsetSize(bad); }),
                  "RaggedSequenceConcatenate offsets must use UINT32 or UINT64 storage.");

    // The shift is the base-2 logarithm of the byte width, so index << shift gives a byte offset:
    // width 8 has shift 3 because 1 << 3 = 8.
    const std::pair<uint64_t, uint32_t> shifts[] = {{1, 0}, {2, 1}, {4, 2}, {8, 3}};
    for (const auto &[bytes, shift] : shifts)
        EXPECT_EQ(paddedElementShift(bytes), shift);
    // Zero and 3 are not powers of two; 16 is one, but lies above the limit of 8.
    for (uint64_t bad : {0u, 3u, 16u})
        EXPECT_EQ(VexaTest::thrownText<std::invalid_argument>([&] { paddedElementShift(bad); }),
                  "Padded ragged element byte width must be a power of two <= 8.");
}

TEST(LaunchArgumentChecks, LaneThreadAndGridGeometry) {
    // Thread counts from 1 to 256 are rounded up to a multiple of 32, so 33 becomes 64. Zero and
    // 257 lie just outside and are refused, not clamped.
    const std::string tail = "Padded ragged tail-zero active thread geometry is invalid.";
    // One lane is refused here, whereas a forced lane count may be 1, or 0 to leave the choice to
    // the element width.
    const std::string lanes = "Ragged CategoricalAccuracy benchmark lanes-per-token must be 2, 4, 8, 16, or 32.";
    // Group sizes 3, 0 and 64 do not divide 32. With group size 32, eight items fit in one grid
    // step and the ninth needs a second; zero items still give a grid of 1, and very large counts
    // stop at 131072.
    const std::string tiny = "Tiny EmbeddingLookup group size must divide the warp size.";
    // The row estimates return the smaller of the row count and tokens / minimum, but at least 1:
    // min(10, 100 / 4) = 10, min(100, 100 / 4) = 25, and 3 / 4 = 0 is raised to 1. The high-run
    // variant adds one to its last argument, so UINT32_MAX wraps to 0 and is refused like a zero
    // minimum. The ultra-high variant divides by its argument unchanged: 2048 / 512 = 4.
    std::vector<Boundary> boundaries = {
        returns("tail 1", [] { return roundTailZeroThreadsToWarp(1); }, 32),
        returns("tail 32", [] { return roundTailZeroThreadsToWarp(32); }, 32),
        returns("tail 33", [] { return roundTailZeroThreadsToWarp(33); }, 64),
        returns("tail 256", [] { return roundTailZeroThreadsToWarp(256); }, 256),
        invalidArgument("tail 0", [] { return roundTailZeroThreadsToWarp(0); }, tail),
        invalidArgument("tail 257", [] { return roundTailZeroThreadsToWarp(257); }, tail),
        invalidArgument("lanes 1", [] { return validateCategoricalLanesPerToken(1); }, lanes),
        invalidArgument("lanes 3", [] { return validateCategoricalLanesPerToken(3); }, lanes),
        invalidArgument("lanes 64", [] { return validateCategoricalLanesPerToken(64); }, lanes),
        invalidArgument("classes 1", [] { return raggedCategoricalAccuracyLanesPerTokenForBenchmark(1); },
                        "Ragged CategoricalAccuracy requires at least two classes."),
        invalidArgument("forced 3", [] { return validateForcedLanesPerToken(3); }, forcedLanes),
        invalidArgument("forced 64", [] { return validateForcedLanesPerToken(64); }, forcedLanes),
        returns("forced 0", [] { return validateForcedLanesPerToken(0); }, 0),
        invalidArgument("shift forced 6", [] { return laneShiftForSelection(5, 6); }, forcedLanes),
        returns("shift forced 16", [] { return laneShiftForSelection(1000, 16); }, 4),
        returns("shift forced 1", [] { return laneShiftForSelection(1000, 1); }, 0),
        invalidArgument("tiny g=3", [] { return gridForTinyEmbedding(10, 3); }, tiny),
        invalidArgument("tiny g=0", [] { return gridForTinyEmbedding(10, 0); }, tiny),
        invalidArgument("tiny g=64", [] { return gridForTinyEmbedding(10, 64); }, tiny),
        returns("tiny g=32 n=9", [] { return gridForTinyEmbedding(9, 32); }, 2),
        returns("tiny g=32 n=8", [] { return gridForTinyEmbedding(8, 32); }, 1),
        returns("tiny n=0", [] { return gridForTinyEmbedding(0, 4); }, 1),
        returns("tiny capped", [] { return gridForTinyEmbedding(1000000000, 1); }, 131072),
        invalidArgument("rows m=0", [] { return maxRowsWithAtLeastTokensPerRun(10, 10, 0); }, bucketRows),
        returns("rows min(r, t/m)", [] { return maxRowsWithAtLeastTokensPerRun(10, 100, 4); }, 10),
        returns("rows t/m", [] { return maxRowsWithAtLeastTokensPerRun(100, 100, 4); }, 25),
        returns("rows at least 1", [] { return maxRowsWithAtLeastTokensPerRun(100, 3, 4); }, 1),
        invalidArgument("high run wraps", [] { return maxHighRunRowsForEmbeddingSparseGradient(10, 10, UINT32_MAX); },
                        bucketRows),
        returns("high run divisor field+1", [] { return maxHighRunRowsForEmbeddingSparseGradient(100, 170, 16); }, 10),
        invalidArgument("ultra-high 0", [] { return maxUltraHighRunRowsForEmbeddingSparseGradient(10, 10, 0); }, bucketRows),
        returns("ultra-high", [] { return maxUltraHighRunRowsForEmbeddingSparseGradient(100, 2048, 512); }, 4),
    };
    for (uint32_t good : {2u, 4u, 8u, 16u, 32u}) {
        // The loop variable is captured by value because the call runs after the loop has ended,
        // when a reference would dangle.
        boundaries.push_back(returns("lanes", [good] { return validateCategoricalLanesPerToken(good); }, good));
        boundaries.push_back(returns("forced", [good] { return validateForcedLanesPerToken(good); }, good));
    }
    // The result is the smallest power of two that is not below the class count, held between 2
    // and 32: 5 classes give 8 lanes, 17 give 32, and 1000 stay at 32.
    const std::pair<uint64_t, int64_t> classLanes[] = {{2, 2}, {3, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {1000, 32}};
    // Each lambda copies the class count under a new name, since C++17 does not allow a structured
    // binding to be captured directly and the loop is over before the call runs.
    for (const auto &[classes, lanesFor] : classLanes)
        boundaries.push_back(
            returns("classes", [c = classes] { return raggedCategoricalAccuracyLanesPerTokenForBenchmark(c); }, lanesFor));
    // With no forced lane count, the shift is the width's base-2 logarithm rounded up and capped
    // at 5, which means 32 lanes: width 3 gives 2, 17 gives 5, and 2^20 stays at 5. Widths 0 and 1
    // both give 0. A forced count overrides this, so width 1000 with 16 lanes gives 4.
    const std::pair<uint64_t, int64_t> widthShifts[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {16, 4}, {17, 5}, {1u << 20, 5}};
    for (const auto &[width, shift] : widthShifts)
        boundaries.push_back(returns("shift", [w = width] { return laneShiftForSelection(w, 0); }, shift));
    // Runs after the loops above have added their rows, so the fixed and the generated cases are
    // checked together.
    expectBoundaries(boundaries);

    // The helper puts a fixed prefix before the reason it is given and throws
    // std::invalid_argument.
    EXPECT_EQ(VexaTest::thrownText<std::invalid_argument>([] { throwInvalidRhtAmax("rank must be 2"); }),
              "Invalid cuDNN RMSNorm+RHT+Amax descriptor: rank must be 2");
}

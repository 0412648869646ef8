// The device-primitive validators, count guards and temporary-storage plans.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveDTypes.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Cub/CubTemporaryStorage.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace VexaImplementation;
using S = CubDevicePrimitiveSupport;

namespace {

// Placement on GPU `n`. Device 0 is the default; tests pass 1 to get a placement that differs from
// it, either to break a same-GPU rule or to show that a result carries the given device and not
// the default.
TensorPlacement gpuDevicePrimitiveValidator(int n = 0) { return TensorPlacement(TensorPlacement::MemDevices::GPU, n); }

// A one-dimensional tensor of `count` elements, made without explicit strides so that it meets the
// dense-contiguous rule checked further down.
Tensor gpuTensor(DataType type, uint64_t count, int device = 0) {
    return Tensor(gpuDevicePrimitiveValidator(device), TensorDescriptor(type, {count}));
}

// Passes only if `call` throws std::invalid_argument with exactly this text. Another exception
// type is not caught here and leaves the helper, which fails the test, so cases that expect
// std::logic_error use EXPECT_THROW instead.
void expectInvalid(const std::function<void()> &call, const std::string &message) {
    try {
        call();
        // Reached only when `call` returned normally. ADD_FAILURE records the failure without
        // throwing, so the checks after this one still run.
        ADD_FAILURE() << "expected: " << message;
    } catch (const std::invalid_argument &e) {
        // The whole text is compared, not a part of it, so a call stopped by a different rule of
        // the same exception type fails too. Rewording a validator's message means changing it
        // here as well.
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace

TEST(CubDevicePrimitiveTypes, PredicatesFollowTheirSets) {
    // The order of this list fixes the order of the names in the expected strings below; moving an
    // entry breaks them even if no predicate changed.
    const std::vector<DataType> all = {DataType::FP16,  DataType::FP32,    DataType::FP64,     DataType::INT8,
                                       DataType::INT16, DataType::INT32,   DataType::INT64,    DataType::UINT8,
                                       DataType::UINT16, DataType::UINT32, DataType::UINT64,   DataType::BOOLEAN,
                                       DataType::FP8_E4M3, DataType::FP8_E5M2, DataType::BF16, DataType::TF32};
    // Runs one predicate over the list and joins the names it accepts, each followed by a space,
    // hence the trailing space in the expected strings. One string comparison therefore catches
    // both a type wrongly accepted and one wrongly refused.
    auto accepted = [&](bool (*predicate)(DataType)) {
        std::string names;
        for (DataType t : all)
            if (predicate(t))
                names += TensorDescriptor::getElementTypeName(t) + " ";
        // Raw values outside the list are tried as well, so a predicate that accepts whatever it
        // does not recognise fails here. EXPECT is needed because the fatal ASSERT macros cannot
        // be used in a lambda that returns a value.
        EXPECT_FALSE(predicate(static_cast<DataType>(9)));
        EXPECT_FALSE(predicate(static_cast<DataType>(26)));
        return names;
    };
    // Eleven of the sixteen types: fp64, int64, uint64, bool and tf32 are left out.
    const std::string radix = "fp16 fp32 int8 int16 int32 uint8 uint16 uint32 fp8_e4m3 fp8_e5m2 bf16 ";
    // The radix set without the two fp8 types, so an fp8 tensor can be sorted or selected but is
    // refused as a top-k or find key.
    const std::string topK = "fp16 fp32 int8 int16 int32 uint8 uint16 uint32 bf16 ";
    EXPECT_EQ(accepted(isCubRadixSortKeyDTypeSupported), radix);
    EXPECT_EQ(accepted(isCubSelectValueDTypeSupported), radix);
    EXPECT_EQ(accepted(isCubRunLengthEncodeDTypeSupported), radix);
    EXPECT_EQ(accepted(isCubTopKKeyDTypeSupported), topK);
    EXPECT_EQ(accepted(isCubFindKeyDTypeSupported), topK);
    EXPECT_EQ(accepted(isCubExclusiveSumDTypeSupported), "fp16 fp32 uint32 bf16 ");
    EXPECT_EQ(accepted(isCubScanDTypeSupported), "fp16 fp32 uint32 bf16 ");
    EXPECT_EQ(accepted(isCubSegmentedExclusiveSumDTypeSupported), "fp16 fp32 uint32 bf16 ");
    // The values carried along with sort and top-k keys are uint32 only, whatever the key type.
    EXPECT_EQ(accepted(isCubRadixSortValueDTypeSupported), "uint32 ");
    EXPECT_EQ(accepted(isCubTopKValueDTypeSupported), "uint32 ");
    EXPECT_EQ(accepted(isCubSelectFlagDTypeSupported), "uint8 bool ");
    EXPECT_EQ(accepted(isCubFindFlagDTypeSupported), "uint8 bool ");
    // Offsets are the one place in these sets where uint64 is accepted.
    EXPECT_EQ(accepted(isCubSegmentOffsetDTypeSupported), "uint32 uint64 ");
}

TEST(CubDevicePrimitiveGuards, CountsAndBitRanges) {
    // The limit is the largest int, 2^31 - 1: that count comes back unchanged and the next one is
    // refused.
    EXPECT_EQ(S::checkedCubNumItems(2147483647ull), 2147483647ull);
    expectInvalid([] { S::checkedCubNumItems(2147483648ull); },
                  "CUB device primitive num_items exceeds CUB's int item-count limit.");
    // The same boundary at 2^63 - 1. The second argument is the name that opens the error message.
    EXPECT_EQ(S::checkedCubInt64Count(9223372036854775807ull, "x"), 9223372036854775807ull);
    expectInvalid([] { S::checkedCubInt64Count(9223372036854775808ull, "num_items"); },
                  "num_items exceeds CUB's int64 count limit.");

    // A zero factor gives zero items and no error, however large the other factor is.
    EXPECT_EQ(S::checkedSegmentedTopKTotalItems(1ull << 40, 0), 0u);
    EXPECT_EQ(S::checkedSegmentedTopKTotalItems(4, 8), 32u);
    // 2^33 * 2^33 is 2^66, which wraps to 0 in uint64_t. The overflow has to be found without
    // trusting the product, which would look like an empty input.
    expectInvalid([] { S::checkedSegmentedTopKTotalItems(1ull << 33, 1ull << 33); },
                  "CUB segmented top-k num_segments * segment_size overflows uint64_t.");
    // 65536 * 32768 is 2^31: no uint64_t overflow, but refused by the separate limit on the total.
    expectInvalid([] { S::checkedSegmentedTopKTotalItems(65536, 32768); },
                  "CUB segmented top-k total item count exceeds the current CUB fixed-size implementation limit.");
    // A segment yields the smaller of its size and k: 10 segments of 8 with k = 3 give 30, and 10
    // segments of 2 with k = 3 give only 20.
    EXPECT_EQ(S::checkedSegmentedTopKOutputItems(10, 8, 3), 30u);
    EXPECT_EQ(S::checkedSegmentedTopKOutputItems(10, 2, 3), 20u);
    // The segment size of 2^40 keeps k the smaller of the two, so the product tested is segments *
    // k = 2^66.
    expectInvalid([] { S::checkedSegmentedTopKOutputItems(1ull << 33, 1ull << 40, 1ull << 33); },
                  "CUB segmented top-k num_segments * k overflows uint64_t.");
    // 2^32 * 2^31 is 2^63, which fits uint64_t but is one above the int64 limit, so the second
    // check reports it.
    expectInvalid([] { S::checkedSegmentedTopKOutputItems(1ull << 32, 1ull << 40, 1ull << 31); },
                  "num_segments * k exceeds CUB's int64 count limit.");

    // An end bit of 0 asks for the full width of the type; a nonzero one, such as 5 below, is
    // returned as given.
    EXPECT_EQ(S::fullEndBitFor(DataType::FP16, 0), 16);
    EXPECT_EQ(S::fullEndBitFor(DataType::UINT32, 0), 32);
    EXPECT_EQ(S::fullEndBitFor(DataType::FP8_E4M3, 0), 8);
    // A width is known for bool although the radix-sort key predicate refuses it, so having a
    // width does not mean that a type can be sorted.
    EXPECT_EQ(S::fullEndBitFor(DataType::BOOLEAN, 0), 8);
    EXPECT_EQ(S::fullEndBitFor(DataType::FP16, 5), 5);
    EXPECT_NO_THROW(S::validateBitRange(DataType::FP16, 0, 16));
    // In turn: an end past the 16 bits of fp16, an empty range, a negative begin, and {0, 0}. The
    // last shows that validateBitRange does not read an end of 0 as the full width, so
    // fullEndBitFor has to be applied first.
    for (auto [begin, end] : std::vector<std::pair<int, int>>{{0, 17}, {4, 4}, {-1, 8}, {0, 0}})
        expectInvalid([&] { S::validateBitRange(DataType::FP16, begin, end); },
                      "Invalid CUB radix-sort bit range for dtype fp16.");
    // std::invalid_argument derives from std::logic_error, so this assertion accepts either type.
    EXPECT_THROW(S::fullEndBitFor(DataType::TF32, 0), std::logic_error);
}

TEST(CubDevicePrimitiveChecks, TensorChecksInOrder) {
    const Tensor none;
    expectInvalid([&] { S::requireDenseContiguousGpuTensor(none, "keys_in"); }, "keys_in must be initialized.");
    const Tensor host(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, {4}));
    expectInvalid([&] { S::requireDenseContiguousGpuTensor(host, "keys_in"); }, "keys_in must be a GPU tensor.");
    // Six elements in two rows of three; the dense strides for this shape are {3, 1}.
    const Tensor matrix(gpuDevicePrimitiveValidator(), TensorDescriptor(DataType::FP32, {2, 3}));
    // A view with explicit strides is refused even when those strides are the dense ones.
    expectInvalid([&] { S::requireDenseContiguousGpuTensor(matrix.aliasView({2, 3}, {3, 1}, 0), "x"); },
                  "x must be dense contiguous.");
    // A transposed view: element (i, j) lies at i + 3j, so walking it row by row does not follow
    // memory order.
    expectInvalid([&] { S::requireDenseContiguousGpuTensor(matrix.aliasView({3, 2}, {1, 3}, 0), "x"); },
                  "x must be dense contiguous.");
    EXPECT_NO_THROW(S::requireDenseContiguousGpuTensor(matrix, "x"));
    expectInvalid([&] { S::requireSameGpuPlacement(matrix, gpuTensor(DataType::FP32, 4, 1), "a", "b"); },
                  "a and b must live on the same GPU placement.");
    // One more than the six elements of the 2 x 3 matrix; the count is over all dimensions, not
    // the first.
    expectInvalid([&] { S::requireStorageForNumItems(matrix, "a", 7); }, "a has fewer elements than num_items.");
    // An uninitialized tensor throws even when no items are asked for.
    EXPECT_THROW(S::requireStorageForNumItems(none, "a", 0), std::logic_error);

    const Tensor temp = gpuTensor(DataType::UINT8, 64);
    // The exact size is enough; 65 bytes from the same tensor is refused below.
    EXPECT_NO_THROW(S::requireTempStorage(temp, gpuDevicePrimitiveValidator(), 64));
    // Eight bytes would fit, so only the placement can fail. The next call likewise changes only
    // the dtype, to int8, which has the same element size.
    expectInvalid([&] { S::requireTempStorage(temp, gpuDevicePrimitiveValidator(1), 8); },
                  "temp_storage must live on the same GPU placement as the operation tensors.");
    expectInvalid([&] { S::requireTempStorage(gpuTensor(DataType::INT8, 64), gpuDevicePrimitiveValidator(), 8); },
                  "temp_storage must have dtype uint8.");
    expectInvalid([&] { S::requireTempStorage(temp, gpuDevicePrimitiveValidator(), 65); },
                  "temp_storage has fewer bytes than temp_storage_bytes.");
    EXPECT_EQ(S::mutableCubTempStoragePtr(temp), temp.getMemPtr<void>());
}

TEST(CubDevicePrimitiveValidators, FirstFailingRuleReports) {
    // Sixteen elements on GPU 0 is the base case. The tensors below vary the type, length or
    // device, so that a row can break a chosen rule.
    const Tensor f32 = gpuTensor(DataType::FP32, 16), f32b = gpuTensor(DataType::FP32, 16);
    const Tensor f16 = gpuTensor(DataType::FP16, 16), u64 = gpuTensor(DataType::UINT64, 16);
    const Tensor boolKeys = gpuTensor(DataType::BOOLEAN, 16), fp8 = gpuTensor(DataType::FP8_E4M3, 16);
    const Tensor fp8b = gpuTensor(DataType::FP8_E4M3, 16);
    const Tensor u32 = gpuTensor(DataType::UINT32, 16), u32b = gpuTensor(DataType::UINT32, 16);
    const Tensor u8 = gpuTensor(DataType::UINT8, 16), u32One = gpuTensor(DataType::UINT32, 1);
    const Tensor f32Short = gpuTensor(DataType::FP32, 4), f32Other = gpuTensor(DataType::FP32, 16, 1);
    // Three segments need four offsets, the end of the last one included: `offsets3` is one short
    // and `offsets4` just fits.
    const Tensor offsets3 = gpuTensor(DataType::UINT32, 3), offsets4 = gpuTensor(DataType::UINT64, 4);

    // The lambdas capture the tensors above by reference, so the rows must run before this test
    // body ends.
    struct Case {
        const char *name;
        std::function<void()> call;
        const char *message;  // nullptr: passes
    };
    // Some rows break several rules to pin which reports first: "segmented top-k total before
    // types" passes uint64 keys of 16 elements with a total of 2^31, and the total is reported.
    // Others hold the earlier rules satisfied: "pairs float values" uses fp32 for both value
    // tensors, so the mismatch rule stays quiet. In "segment offsets count", ~0ull + 1 would wrap
    // to 0 and ask for no offsets at all, so it needs its own message. "top-k k above items"
    // passes with k = 100 because four items give at most four outputs.
    const std::vector<Case> cases = {
        {"sort passes", [&] { S::validateSortKeys(f32, f32b, 16, 0, 32); }, nullptr},
        {"sort on two GPUs", [&] { S::validateSortKeys(f32, f32Other, 16, 0, 32); },
         "keys_in and keys_out must live on the same GPU placement."},
        {"sort short output", [&] { S::validateSortKeys(f32, f32Short, 16, 0, 32); },
         "keys_out has fewer elements than num_items."},
        {"sort mixed types", [&] { S::validateSortKeys(f32, f16, 16, 0, 32); },
         "CUB radix-sort key input/output dtypes must match."},
        {"sort uint64 key", [&] { S::validateSortKeys(u64, u64, 16, 0, 64); },
         "Unsupported CUB radix-sort key dtype uint64."},
        {"sort bool key", [&] { S::validateSortKeys(boolKeys, boolKeys, 16, 0, 8); },
         "Unsupported CUB radix-sort key dtype bool."},
        {"sort bits", [&] { S::validateSortKeys(f16, f16, 16, 0, 17); },
         "Invalid CUB radix-sort bit range for dtype fp16."},
        {"sort fp8 key", [&] { S::validateSortKeys(fp8, fp8b, 16, 0, 8); }, nullptr},
        {"pairs float values", [&] { S::validateSortPairs(f32, f32b, f32, f32b, 16, 0, 32); },
         "Unsupported CUB radix-sort index value dtype fp32."},
        {"pairs values mismatch", [&] { S::validateSortPairs(f32, f32b, u32, f32, 16, 0, 32); },
         "CUB radix-sort value input/output dtypes must match."},
        {"segmented sort needs n+1 offsets", [&] { S::validateSegmentedSortKeys(f32, f32b, offsets3, 16, 3, 0, 32); },
         "segment_offsets has fewer elements than num_items."},
        {"segmented sort passes", [&] { S::validateSegmentedSortKeys(f32, f32b, offsets4, 16, 3, 0, 32); }, nullptr},
        {"segment offsets float", [&] { S::validateSegmentOffsets(f32, f32b, 16, 3); },
         "Unsupported CUB segment-offset dtype fp32."},
        {"segment offsets count", [&] { S::validateSegmentOffsets(f32, offsets4, 16, ~0ull); },
         "num_segments is too large for a contiguous segment-offset tensor."},
        {"segment offsets on another GPU", [&] { S::validateSegmentOffsets(f32Other, offsets4, 16, 3, "input"); },
         "input and segment_offsets must live on the same GPU placement."},
        {"top-k k above items needs only items", [&] { S::validateTopKKeys(f32Short, f32Short, 4, 100); }, nullptr},
        {"top-k fp8", [&] { S::validateTopKKeys(fp8, fp8b, 16, 2); }, "Unsupported CUB top-k key dtype fp8_e4m3."},
        {"top-k values", [&] { S::validateTopKPairs(f32, f32b, u32, f32, 16, 2); },
         "CUB top-k value input/output dtypes must match."},
        {"segmented top-k zero segments", [&] { S::validateSegmentedTopKKeys(f32, f32b, 0, 0, 5); }, nullptr},
        {"segmented top-k k zero", [&] { S::validateSegmentedTopKKeys(f32, f32b, 2, 0, 0); }, nullptr},
        {"segmented top-k zero size", [&] { S::validateSegmentedTopKKeys(f32, f32b, 2, 0, 1); },
         "CUB segmented top-k segment_size must be nonzero when num_segments and k are nonzero."},
        {"segmented top-k k not smaller", [&] { S::validateSegmentedTopKKeys(f32, f32b, 2, 8, 8); },
         "CUB segmented top-k currently requires k to be smaller than the fixed segment size."},
        {"segmented top-k total before types", [&] { S::validateSegmentedTopKKeys(u64, u64, 65536, 32768, 1); },
         "CUB segmented top-k total item count exceeds the current CUB fixed-size implementation limit."},
        {"segmented top-k values", [&] { S::validateSegmentedTopKPairs(f32, f32b, f32, f32b, 2, 8, 3); },
         "Unsupported CUB segmented top-k index value dtype fp32."},
        {"select passes", [&] { S::validateSelectFlagged(fp8, u8, fp8b, u32One, 16); }, nullptr},
        {"select flags", [&] { S::validateSelectFlagged(f32, f32, f32b, u32One, 16); },
         "Unsupported CUB select flag dtype fp32."},
        {"select counter", [&] { S::validateSelectFlagged(f32, u8, f32b, f32Short, 16); },
         "CUB select num_selected_out must have dtype uint32."},
        {"find fp8", [&] { S::validateFindBounds(fp8, fp8b, u32, 16, 16, "lower_bound"); },
         "Unsupported CUB find key dtype fp8_e4m3."},
        {"find output", [&] { S::validateFindBounds(f32, f32b, f32, 16, 16, "upper_bound"); },
         "CUB device upper_bound output must have dtype uint32."},
        {"find-if index", [&] { S::validateFindIfFlagged(u8, f32, 16); },
         "CUB find-if index_out must have dtype uint32."},
        {"rle counts", [&] { S::validateRle(f32, f32b, u32, f32, 16); },
         "CUB RLE counts_out and num_runs_out must have dtype uint32."},
        {"exclusive sum int", [&] { S::validateExclusiveSum(fp8, fp8b, 16); },
         "Unsupported CUB exclusive-sum dtype fp8_e4m3."},
        {"segmented exclusive sum offsets", [&] { S::validateSegmentedExclusiveSum(u32, u32b, f32, 16, 3); },
         "Unsupported CUB segment-offset dtype fp32."},
    };
    for (const Case &c : cases) {
        // The rows share the same assertion lines, so the name is what identifies the failing one.
        SCOPED_TRACE(c.name);
        if (c.message == nullptr)
            EXPECT_NO_THROW(c.call());
        else
            expectInvalid(c.call, c.message);
    }
}

TEST(CubTemporaryStorage, PlansAndAllocations) {
    // A request for zero bytes is planned as one byte, so the storage is not empty.
    const CubTemporaryStoragePlan one = cubTemporaryStoragePlan(gpuDevicePrimitiveValidator(1), 0);
    EXPECT_EQ(one.bytes, 1u);
    EXPECT_EQ(one.placement, gpuDevicePrimitiveValidator(1));
    // The largest of 1, 100 and 40 bytes wins, wherever it stands in the list, and the shared
    // placement is kept.
    const CubTemporaryStoragePlan most =
        cubMaxTemporaryStoragePlan({cubTemporaryStoragePlan(gpuDevicePrimitiveValidator(1), 0),
                                    cubTemporaryStoragePlan(gpuDevicePrimitiveValidator(1), 100),
                                    cubTemporaryStoragePlan(gpuDevicePrimitiveValidator(1), 40)});
    EXPECT_EQ(most.bytes, 100u);
    EXPECT_EQ(most.placement, gpuDevicePrimitiveValidator(1));
    const TensorPlacement host(TensorPlacement::MemDevices::CPU);
    expectInvalid([&] { cubTemporaryStoragePlan(host, 4); }, "CUB temporary storage must be planned on GPU placement.");
    // An empty list is refused rather than planned as zero bytes; it has no placement to return.
    expectInvalid([&] { cubMaxTemporaryStoragePlan({}); }, "At least one CUB temporary-storage plan is required.");
    expectInvalid(
        [&] {
            // Both plans ask for 8 bytes, so the differing device is the only fault.
            cubMaxTemporaryStoragePlan({cubTemporaryStoragePlan(gpuDevicePrimitiveValidator(1), 8),
                                        cubTemporaryStoragePlan(gpuDevicePrimitiveValidator(0), 8)});
        },
        "All CUB temporary-storage plans must use the same GPU placement.");
    // Building the plan by hand skips the check in cubTemporaryStoragePlan, so the maximum has to
    // check the placement itself, even for a single plan.
    expectInvalid([&] { cubMaxTemporaryStoragePlan({CubTemporaryStoragePlan{host, 8}}); },
                  "CUB temporary storage must be planned on GPU placement.");

    // The one-byte minimum carries through to allocation: a uint8 tensor of shape {1} on the
    // planned GPU.
    const Tensor storage = allocateCubTemporaryStorage(cubTemporaryStoragePlan(gpuDevicePrimitiveValidator(1), 0));
    EXPECT_EQ(storage.getDataType(), DataType::UINT8);
    EXPECT_EQ(storage.getDimensions(), std::vector<uint64_t>{1});
    EXPECT_EQ(storage.getPlacement(), gpuDevicePrimitiveValidator(1));
    EXPECT_EQ(allocateCubTemporaryStorage(gpuDevicePrimitiveValidator(0), 300).getTotalNumElements(), 300u);
    // The two overloads report a host placement differently: a ready-made plan fails as an
    // allocation, while a placement with a byte count fails with the planning message.
    expectInvalid([&] { allocateCubTemporaryStorage(CubTemporaryStoragePlan{host, 8}); },
                  "CUB temporary storage must be allocated on GPU.");
    expectInvalid([&] { allocateCubTemporaryStorage(host, 8); },
                  "CUB temporary storage must be planned on GPU placement.");
}

// The embedding lookup forward on the emulated GPU against a host gather: every strategy (tiny full
// and partial rows, exact vectors, the scalar kernel), every index and value type, padding and
// out-of-table indices, epilogues, ragged active counts read on the device, the compiled-kernel
// cache, less aligned launch tensors, and the refusals of preparation and launch.
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingForwardSource.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingKernels.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using namespace VexaImplementation;
using VexaTest::deviceTensor;
using VexaTest::gpu0;
using VexaTest::thrownText;

// Outputs are filled with this byte before a launch, so that a row the kernel left alone differs
// from one it zeroed.
constexpr unsigned char kGuardByte = 0xAB;
// Valid rows are 0 to 10. hostGather and lookupIndices use this constant, not a tensor's shape, so
// weights compared with them must have 11 rows.
constexpr uint64_t kVocabulary = 11;

size_t bytesOf(DataType dtype) {
    switch (dtype) {
    case DataType::UINT8: return 1;
    case DataType::UINT16: case DataType::FP16: case DataType::BF16: return 2;
    case DataType::UINT32: case DataType::FP32: return 4;
    default: return 8;
    }
}

/// Little-endian element `i` of a byte vector holding unsigned integers of `width` bytes.
uint64_t readUnsigned(const std::vector<unsigned char> &bytes, size_t width, size_t i) {
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + i * width, width);
    return value;
}

// Copies the low `width` bytes of each value, which is the right element on a little-endian host:
// 200 as UINT16 becomes C8 00. A value too wide for the type would be cut, so callers pass values
// that fit.
std::vector<unsigned char> indexBytes(const std::vector<uint64_t> &values, DataType dtype) {
    const size_t width = bytesOf(dtype);
    std::vector<unsigned char> bytes(values.size() * width);
    for (size_t i = 0; i < values.size(); ++i)
        std::memcpy(bytes.data() + i * width, &values[i], width);
    return bytes;
}

// The fixed seed gives the same bytes in each run. Read as floats they may be NaN, which never
// equals itself, so tests using them compare bytes.
std::vector<unsigned char> randomBytes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<unsigned char> bytes(count);
    for (unsigned char &b : bytes)
        b = static_cast<unsigned char>(random());
    return bytes;
}

Tensor guardedOutput(DataType dtype, std::vector<uint64_t> dims) {
    Tensor output(gpu0(), TensorDescriptor(dtype, std::move(dims)));
    EXPECT_EQ(cudaMemset(output.getMemPtr<void>(), kGuardByte, output.getArraySizeInBytes()), cudaSuccess);
    // cudaMemset runs on the legacy stream, which the library's streams do not wait for.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return output;
}

/// Output bytes after gathering lookups [0, active): a zero row for an index outside the table or
/// equal to the padding index, the weights row otherwise; rows from `active` on keep the guard.
std::vector<unsigned char> hostGather(const std::vector<uint64_t> &indices, const std::vector<unsigned char> &weights,
                                      size_t rowBytes, std::optional<uint64_t> padding, size_t active) {
    // Starting from the guard leaves rows past `active` as the kernel should leave them. `active`
    // must not exceed the number of indices; the ragged test clamps it first.
    std::vector<unsigned char> out(indices.size() * rowBytes, kGuardByte);
    for (size_t t = 0; t < active; ++t) {
        const uint64_t row = indices[t];
        // For an index outside the table `zero` is true, and the conditional below then skips the
        // read of `weights`, which would be out of range.
        const bool zero = row >= kVocabulary || (padding && row == *padding);
        for (size_t b = 0; b < rowBytes; ++b)
            out[t * rowBytes + b] = zero ? 0 : weights[row * rowBytes + b];
    }
    return out;
}

// Slots 1 to 5 are overwritten with chosen values, so `count` must be at least 6; the tests pass 9
// to 37.
std::vector<uint64_t> lookupIndices(size_t count, DataType indexType) {
    std::vector<uint64_t> values(count);
    std::mt19937 random(7);
    for (size_t i = 0; i < count; ++i)
        values[i] = random() % kVocabulary;
    // Out of the table: the last valid row, the first invalid one, far beyond, the type's maximum.
    values[1] = kVocabulary - 1;
    values[2] = kVocabulary;
    values[3] = 200;
    // For UINT8 this is (1 << 8) - 1 = 255. Eight-byte types are handled apart because shifting a
    // 64-bit value by 64 is undefined.
    values[4] = bytesOf(indexType) == 8 ? ~0ull : (1ull << (8 * bytesOf(indexType))) - 1;
    // Guarantees a lookup of row 3, the padding index that several tests use.
    values[5] = 3;
    return values;
}

// elements_per_lane is 0 for scalar and tiny plans alike, so the missing generated kernel has to
// be checked first to tell them apart.
const char *strategyOf(const PreparedEmbeddingForward &plan) {
    if (!plan.generated_kernel)
        return "scalar";
    return plan.elements_per_lane > 0 ? "exact" : "tiny";
}

struct LookupCase {
    uint64_t dim;
    DataType indexType;
    DataType valueType;
    std::optional<uint64_t> padding;
    const char *strategy;
    uint32_t elementsPerLane;
};

TEST(EmbeddingForward, EveryStrategyAndTypeGathersLikeTheHost) {
    // Rows of up to 32 elements run tiny, 33 and 70 scalar, and longer multiples of 32 exact,
    // split over the 32 lanes of a warp. 64 elements give 2 per lane; 96 give 3, which only single
    // elements divide, so 1. 256 give 8, kept for BF16 at 16 bytes but cut to 4 for FP32, where 8
    // would take 32 bytes. Padding 200 lies outside the table yet still counts as a padding index.
    const std::vector<LookupCase> cases = {
        {1, DataType::UINT8, DataType::FP32, std::nullopt, "tiny", 0},
        {3, DataType::UINT16, DataType::FP16, 3, "tiny", 0},
        {8, DataType::UINT32, DataType::BF16, std::nullopt, "tiny", 0},
        {16, DataType::UINT64, DataType::FP16, 0, "tiny", 0},
        {20, DataType::UINT32, DataType::FP32, 3, "tiny", 0},
        {32, DataType::UINT8, DataType::BF16, 3, "tiny", 0},
        {33, DataType::UINT16, DataType::FP32, std::nullopt, "scalar", 0},
        {70, DataType::UINT64, DataType::BF16, 3, "scalar", 0},
        {64, DataType::UINT32, DataType::FP16, std::nullopt, "exact", 2},
        {96, DataType::UINT8, DataType::FP32, 3, "exact", 1},
        {128, DataType::UINT64, DataType::FP32, std::nullopt, "exact", 4},
        {256, DataType::UINT16, DataType::BF16, 3, "exact", 8},
        {256, DataType::UINT32, DataType::FP32, 200, "exact", 4},
    };
    const size_t numIndices = 37;
    for (const LookupCase &c : cases) {
        SCOPED_TRACE("dim " + std::to_string(c.dim) + " " + TensorDescriptor::getElementTypeName(c.indexType) + " " +
                     TensorDescriptor::getElementTypeName(c.valueType));
        const size_t rowBytes = c.dim * bytesOf(c.valueType);
        const std::vector<uint64_t> indexValues = lookupIndices(numIndices, c.indexType);
        const std::vector<unsigned char> weightBytes = randomBytes(kVocabulary * rowBytes, 11);
        Tensor indices = deviceTensor(c.indexType, {numIndices}, indexBytes(indexValues, c.indexType));
        Tensor weights = deviceTensor(c.valueType, {kVocabulary, c.dim}, weightBytes);
        Tensor output = guardedOutput(c.valueType, {numIndices, c.dim});
        const auto plan = prepareEmbeddingForward(indices, weights, output, c.padding, {});
        EXPECT_STREQ(strategyOf(*plan), c.strategy);
        EXPECT_EQ(plan->elements_per_lane, c.elementsPerLane);
        EXPECT_EQ(plan->has_padding_index, c.padding.has_value());
        launchPreparedEmbeddingForward(*plan, indices, weights, output, Stream(0), {});
        EXPECT_EQ(VexaTest::readTensor<unsigned char>(output),
                  hostGather(indexValues, weightBytes, rowBytes, c.padding, numIndices));
    }
}

TEST(EmbeddingForward, OneShotEntryPointGathersWithPadding) {
    // The 3 by 3 indices are nine lookups in row-major order, so the host gather takes them flat.
    // A row is 12 FP32 values, or 48 bytes.
    const std::vector<uint64_t> indexValues = lookupIndices(9, DataType::UINT32);
    const std::vector<unsigned char> weightBytes = randomBytes(kVocabulary * 12 * 4, 3);
    Tensor indices = deviceTensor(DataType::UINT32, {3, 3}, indexBytes(indexValues, DataType::UINT32));
    Tensor weights = deviceTensor(DataType::FP32, {kVocabulary, 12}, weightBytes);
    Tensor output = guardedOutput(DataType::FP32, {3, 3, 12});
    launchEmbeddingForward(indices, weights, output, 3, Stream(0));
    EXPECT_EQ(VexaTest::readTensor<unsigned char>(output), hostGather(indexValues, weightBytes, 48, 3, 9));

}

template <typename T>
T toValue(float value);
template <>
float toValue<float>(float value) { return value; }
template <>
__half toValue<__half>(float value) { return __float2half(value); }
template <>
__nv_bfloat16 toValue<__nv_bfloat16>(float value) { return __float2bfloat16(value); }

/// output = 2 * v + arg0, with small integers so every type computes it exactly; padding and
/// out-of-table tokens see v = 0 and give arg0.
template <typename T>
void checkEpilogue(DataType dtype, uint64_t dim, const char *strategy) {
    SCOPED_TRACE("dim " + std::to_string(dim) + " " + TensorDescriptor::getElementTypeName(dtype));
    const std::vector<uint64_t> indexValues = lookupIndices(21, DataType::UINT16);
    // Weights run from -6 to 6 and arguments from -3 to 3, so results stay between -15 and 15,
    // whole numbers that FP16 and BF16 hold exactly. That is why the check below can ask for
    // equality.
    std::vector<T> weightValues(kVocabulary * dim), argValues(indexValues.size() * dim);
    for (size_t i = 0; i < weightValues.size(); ++i)
        weightValues[i] = toValue<T>(static_cast<float>(static_cast<int>(i % 13) - 6));
    for (size_t i = 0; i < argValues.size(); ++i)
        argValues[i] = toValue<T>(static_cast<float>(static_cast<int>(i % 7) - 3));
    Tensor indices = deviceTensor(DataType::UINT16, {indexValues.size()}, indexBytes(indexValues, DataType::UINT16));
    Tensor weights = deviceTensor(dtype, {kVocabulary, dim}, weightValues);
    Tensor arg = deviceTensor(dtype, {indexValues.size(), dim}, argValues);
    Tensor output = guardedOutput(dtype, {indexValues.size(), dim});
    // `v` is the gathered weight and arg0[linear] the extra tensor's element at the output's flat
    // position. The dtype list has one entry per extra tensor, and the launch must pass as many.
    EmbeddingForwardEpilogue epilogue{"(v * ValueT(2.0f) + arg0[linear])", {dtype}};
    const auto plan = prepareEmbeddingForward(indices, weights, output, 3, epilogue);
    EXPECT_STREQ(strategyOf(*plan), strategy);
    launchPreparedEmbeddingForward(*plan, indices, weights, output, Stream(0), {arg});
    const std::vector<T> result = VexaTest::readTensor<T>(output);
    for (size_t t = 0; t < indexValues.size(); ++t) {
        const uint64_t row = indexValues[t];
        const bool zero = row >= kVocabulary || row == 3;
        for (size_t d = 0; d < dim; ++d) {
            // The epilogue also runs on zeroed lookups: for a padding token with an argument of -3
            // the result is -3, not 0.
            const float v = zero ? 0.0f : static_cast<float>(weightValues[row * dim + d]);
            ASSERT_EQ(static_cast<float>(result[t * dim + d]), 2.0f * v + static_cast<float>(argValues[t * dim + d]))
                << "token " << t << " element " << d;
        }
    }
}

TEST(EmbeddingForward, EpiloguesApplyOnEveryGeneratedForm) {
    // 64 and 256 elements take the exact form, 20 and 16 the tiny one. The scalar kernel is absent
    // because preparation refuses an epilogue for a width such as 33.
    checkEpilogue<float>(DataType::FP32, 64, "exact");
    checkEpilogue<__half>(DataType::FP16, 20, "tiny");
    checkEpilogue<__nv_bfloat16>(DataType::BF16, 16, "tiny");
    checkEpilogue<__half>(DataType::FP16, 256, "exact");
}

// Copies only as many bytes as the count's dtype has, from the low end of `value`. The tensor
// arrives by value, so the test relies on copies sharing one device allocation.
void writeCount(Tensor count, uint64_t value) {
    ASSERT_EQ(cudaMemcpy(count.getMemPtr<void>(), &value, bytesOf(count.getDataType()), cudaMemcpyHostToDevice),
              cudaSuccess);
}

TEST(EmbeddingForward, RaggedPlansFollowTheDeviceCountWithoutBeingPreparedAgain) {
    // 8 values of 4 lookups; the count is read on the GPU at every launch of one plan.
    const std::vector<uint64_t> dims = {8, 33, 64};
    for (DataType countType : {DataType::UINT32, DataType::UINT64}) {
        // One width per strategy: 8 is tiny, 33 scalar and 64 exact.
        for (uint64_t dim : dims) {
            SCOPED_TRACE("dim " + std::to_string(dim) + " count " + TensorDescriptor::getElementTypeName(countType));
            const size_t rowBytes = dim * 2;
            const std::vector<uint64_t> indexValues = lookupIndices(32, DataType::UINT32);
            const std::vector<unsigned char> weightBytes = randomBytes(kVocabulary * rowBytes, 5);
            Tensor indices = deviceTensor(DataType::UINT32, {8, 4}, indexBytes(indexValues, DataType::UINT32));
            Tensor weights = deviceTensor(DataType::FP16, {kVocabulary, dim}, weightBytes);
            Tensor output = guardedOutput(DataType::FP16, {8, 4, dim});
            // 8 values of 4 lookups must come to the 32 physical indices, or preparation refuses
            // the extent.
            RaggedRuntimeExtent extent{Tensor(gpu0(), TensorDescriptor(countType, {1})), 8, 4};
            const auto plan = prepareEmbeddingForwardRagged(indices, weights, output, 0, extent, {});
            // 3 active values cover 12 lookups, 0 none and 8 all 32. The counts 20 and ~0 exceed
            // the capacity of 8 and must act like 8.
            for (uint64_t activeValues : {3ull, 0ull, 8ull, 20ull, ~0ull}) {
                SCOPED_TRACE("active " + std::to_string(activeValues));
                if (countType == DataType::UINT32 && activeValues == ~0ull)
                    activeValues = 0xFFFFFFFFull;
                // Refilled for each launch, since rows written by the launch before would pass for
                // rows written by this one.
                ASSERT_EQ(cudaMemset(output.getMemPtr<void>(), kGuardByte, output.getArraySizeInBytes()), cudaSuccess);
                writeCount(extent.activeValueCount, activeValues);
                ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
                launchPreparedEmbeddingForward(*plan, indices, weights, output, Stream(0), {});
                // The clamp comes before the multiplication: min(20, 8) * 4 gives 32, while ~0
                // times 4 would wrap.
                const size_t active = std::min<uint64_t>(activeValues, 8) * 4;
                EXPECT_EQ(VexaTest::readTensor<unsigned char>(output), hostGather(indexValues, weightBytes, rowBytes, 0, active));
            }
        }
    }
}

TEST(EmbeddingForward, PlansOfOneSourceShareTheCachedKernel) {
    Tensor indices = deviceTensor(DataType::UINT32, {4}, std::vector<uint32_t>{0, 1, 2, 3});
    Tensor weights(gpu0(), TensorDescriptor(DataType::FP32, {kVocabulary, 64}));
    Tensor output(gpu0(), TensorDescriptor(DataType::FP32, {4, 64}));
    const auto first = prepareEmbeddingForward(indices, weights, output, std::nullopt, {});
    const auto second = prepareEmbeddingForward(indices, weights, output, std::nullopt, {});
    // Each call returns its own plan, and only the compiled kernel is shared. A padding index
    // yields another kernel, so the cache has to keep padded and unpadded lookups apart.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->generated_kernel, second->generated_kernel);
    const auto padded = prepareEmbeddingForward(indices, weights, output, 1, {});
    EXPECT_NE(padded->generated_kernel, first->generated_kernel);
}

TEST(EmbeddingForward, LessAlignedLaunchTensorsRunTheScalarKernel) {
    // Prepared for 16-byte vectors; the launch's weights start one element into their allocation.
    const std::vector<uint64_t> indexValues = lookupIndices(9, DataType::UINT32);
    const std::vector<unsigned char> weightBytes = randomBytes(kVocabulary * 128 * 4, 9);
    // One FP32 element of zeros goes in front, so the table starts 4 bytes into the allocation, at
    // the view's offset of 1. A kernel that ignored the offset would read rows shifted by one
    // element and fail the comparison.
    std::vector<unsigned char> shifted(4, 0);
    shifted.insert(shifted.end(), weightBytes.begin(), weightBytes.end());
    Tensor indices = deviceTensor(DataType::UINT32, {9}, indexBytes(indexValues, DataType::UINT32));
    Tensor weights = deviceTensor(DataType::FP32, {kVocabulary, 128}, weightBytes);
    Tensor storage = deviceTensor(DataType::FP32, {kVocabulary * 128 + 1}, shifted);
    Tensor offsetWeights = storage.aliasView({kVocabulary, 128}, {128, 1}, 1);
    Tensor output = guardedOutput(DataType::FP32, {9, 128});
    const auto plan = prepareEmbeddingForward(indices, weights, output, std::nullopt, {});
    // 128 elements over 32 lanes are 4 FP32 values, or 16 bytes, per lane. With narrower vectors
    // the offset table might be aligned well enough and the fallback would go untested.
    ASSERT_EQ(plan->elements_per_lane, 4u);
    launchPreparedEmbeddingForward(*plan, indices, offsetWeights, output, Stream(0), {});
    EXPECT_EQ(VexaTest::readTensor<unsigned char>(output), hostGather(indexValues, weightBytes, 512, std::nullopt, 9));

    // The expression "v" changes no value but still counts as an epilogue, so the launch refuses
    // the offset weights instead of turning to the scalar kernel.
    EmbeddingForwardEpilogue epilogue{"v", {}};
    const auto fused = prepareEmbeddingForward(indices, weights, output, std::nullopt, epilogue);
    EXPECT_EQ(thrownText([&] { launchPreparedEmbeddingForward(*fused, indices, offsetWeights, output, Stream(0), {}); }),
              "Prepared EmbeddingLookup with an epilogue requires weights and output aligned to 16 bytes.");
}

TEST(EmbeddingForward, PreparationRefusals) {
    auto gpuTensor = [](DataType dtype, std::vector<uint64_t> dims) {
        return Tensor(gpu0(), TensorDescriptor(dtype, std::move(dims)));
    };
    Tensor indices = gpuTensor(DataType::UINT32, {4, 7});
    Tensor weights = gpuTensor(DataType::FP32, {1000, 64});
    Tensor output = gpuTensor(DataType::FP32, {4, 7, 64});
    Tensor hostIndices(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::UINT32, {4, 7}));
    struct Refusal {
        std::function<void()> call;
        std::string message;
    };
    const auto prepare = [](const Tensor &i, const Tensor &w, const Tensor &o, EmbeddingForwardEpilogue e = {}) {
        // Captures by copy, because the calls run in the loop at the end, when temporaries passed
        // as arguments are long gone.
        return [=] { prepareEmbeddingForward(i, w, o, std::nullopt, e); };
    };
    // Cases keep the other arguments consistent so that the intended rule is the one that refuses:
    // FP64 weights come with an FP64 output, for example. The 28 by 64 output has as many elements
    // as 4 by 7 by 64 and fails on shape alone. The alias view is refused although its strides of
    // 64 and 1 are those of a dense table.
    const std::vector<Refusal> refusals = {
        {prepare(hostIndices, weights, output), "Embedding forward tensors must all live on GPU."},
        {prepare(gpuTensor(DataType::INT32, {4, 7}), weights, output),
         "Embedding indices dtype must be uint8, uint16, uint32, or uint64. Got int32."},
        {prepare(indices, gpuTensor(DataType::FP64, {1000, 64}), gpuTensor(DataType::FP64, {4, 7, 64})),
         "Embedding weights dtype must be fp16, bf16, or fp32. Got fp64."},
        {prepare(indices, gpuTensor(DataType::BF16, {1000, 64}), output),
         "Embedding output dtype must match weights dtype in this backend slice."},
        {prepare(indices, gpuTensor(DataType::FP32, {10, 10, 10}), output),
         "Embedding weights tensor must have shape [vocabulary_size, embedding_dim]."},
        {prepare(indices, weights, gpuTensor(DataType::FP32, {28, 64})),
         "Embedding output dimensions must equal indices dimensions with embedding_dim appended."},
        {prepare(indices, weights.aliasView({1000, 64}, {64, 1}, 0), output),
         "Embedding weights tensor must be dense contiguous in this backend slice."},
        {prepare(indices, weights, output, {"v", std::vector<DataType>(17, DataType::FP32)}),
         "Embedding epilogue supports at most 16 extra tensor inputs."},
        {prepare(indices, weights, output, {"", {DataType::FP32}}),
         "Embedding epilogue input dtype list must be empty when no epilogue expression is provided."},
        {prepare(indices, weights, output, {"v", {DataType::FP16}}),
         "Embedding epilogue tensor input dtypes must match the output dtype."},
        {prepare(indices, gpuTensor(DataType::FP32, {1000, 33}), gpuTensor(DataType::FP32, {4, 7, 33}), {"v", {}}),
         "EmbeddingLookup root fusion currently requires an exact generated embedding row width."},
        {[&] {
             // 7 values of 4 lookups match the 28 indices, so only the signed count type is left
             // to refuse.
             prepareEmbeddingForwardRagged(indices, weights, output, std::nullopt,
                                           {gpuTensor(DataType::INT32, {1}), 7, 4}, {});
         },
         "Ragged Embedding active-value count must use uint32 or uint64 storage."},
        {[&] {
             prepareEmbeddingForwardRagged(indices, weights, output, std::nullopt,
                                           {gpuTensor(DataType::UINT32, {2}), 7, 4}, {});
         },
         "Ragged Embedding active-value count must be a scalar tensor."},
        {[&] {
             prepareEmbeddingForwardRagged(indices, weights, output, std::nullopt,
                                           {gpuTensor(DataType::UINT32, {1}), 8, 4}, {});
         },
         "Ragged Embedding runtime extent capacity must match the physical indices tensor element count."},
        {[&] {
             // 2^62 times 8 is 2^65, which wraps to 0 in 64 bits. Such an extent has to end in the
             // same refusal as 8 times 4 against 28 indices.
             prepareEmbeddingForwardRagged(indices, weights, output, std::nullopt,
                                           {gpuTensor(DataType::UINT32, {1}), 1ull << 62, 8}, {});
         },
         "Ragged Embedding runtime extent capacity must match the physical indices tensor element count."},
    };
    for (const Refusal &refusal : refusals)
        EXPECT_EQ(thrownText(refusal.call), refusal.message);
}

TEST(EmbeddingForward, LaunchRefusesTensorsThatDoNotFitThePlan) {
    auto gpuTensor = [](DataType dtype, std::vector<uint64_t> dims) {
        return Tensor(gpu0(), TensorDescriptor(dtype, std::move(dims)));
    };
    Tensor indices = gpuTensor(DataType::UINT32, {6});
    Tensor weights = gpuTensor(DataType::FP32, {kVocabulary, 64});
    Tensor output = gpuTensor(DataType::FP32, {6, 64});
    const auto plan = prepareEmbeddingForward(indices, weights, output, std::nullopt, {"(v + arg0[linear])", {DataType::FP32}});
    Tensor arg = gpuTensor(DataType::FP32, {6, 64});
    Stream stream(0);
    const auto launch = [&](const Tensor &i, const Tensor &w, Tensor o, std::vector<Tensor> args) {
        return thrownText([&] { launchPreparedEmbeddingForward(*plan, i, w, o, stream, args); });
    };
    // Each refused call changes one argument of a launch that is otherwise valid, as the accepted
    // call after them shows.
    EXPECT_EQ(launch(gpuTensor(DataType::UINT32, {7}), weights, output, {arg}),
              "Prepared EmbeddingLookup indices must have the prepared dtype and element count.");
    EXPECT_EQ(launch(gpuTensor(DataType::UINT8, {6}), weights, output, {arg}),
              "Prepared EmbeddingLookup indices must have the prepared dtype and element count.");
    EXPECT_EQ(launch(indices, gpuTensor(DataType::FP32, {kVocabulary + 1, 64}), output, {arg}),
              "Prepared EmbeddingLookup weights must have the prepared dtype and element count.");
    EXPECT_EQ(launch(indices, weights, gpuTensor(DataType::FP16, {6, 64}), {arg}),
              "Prepared EmbeddingLookup output must have the prepared dtype and element count.");
    EXPECT_EQ(launch(indices, weights, output, {}),
              "Prepared EmbeddingLookup epilogue received the wrong number of tensor inputs.");
    EXPECT_EQ(launch(indices, weights, output, {gpuTensor(DataType::FP32, {5, 64})}),
              "Prepared EmbeddingLookup epilogue inputs must have the output's dtype, element count and GPU.");
    // The plan still launches after the refusals. The indices were never filled, which does not
    // matter here: one outside the table gives a zero row, and the output is not compared.
    EXPECT_EQ(launch(indices, weights, output, {arg}), "<no exception>");

    PreparedEmbeddingForward missing;
    // A plan built by hand has no launch function. That is an error only when there is something
    // to look up; with no indices, as set below, the launch returns without needing it.
    missing.num_indices = 1;
    EXPECT_EQ(thrownText([&] { launchPreparedEmbeddingForward(missing, indices, weights, output, stream, {}); }),
              "PreparedEmbeddingForward is missing its launch function.");
    missing.num_indices = 0;
    EXPECT_NO_THROW(launchPreparedEmbeddingForward(missing, indices, weights, output, stream, {}));
}

TEST(EmbeddingForward, GeometryAndStrategyFunctions) {
    struct GridCase {
        uint64_t n;
        uint32_t group;
        uint32_t blocks;
    };
    // The figures fit 256 threads per block and `group` threads per lookup: 17 lookups of 16 need
    // 272 threads and 9 of 32 need 288, so both take 2 blocks. No lookups still give one block.
    for (const GridCase &c : std::vector<GridCase>{{0, 16, 1}, {17, 16, 2}, {16, 16, 1}, {256, 1, 1}, {257, 1, 2}, {9, 32, 2}})
        EXPECT_EQ(gridForTinyEmbedding(c.n, c.group), c.blocks) << c.n << " " << c.group;
    // A group has to be a power of two from 1 to 32. The lookup count of 0 shows that the group is
    // checked even when there is no work.
    for (uint32_t bad : {0u, 3u, 12u, 64u})
        EXPECT_EQ(thrownText([&] { gridForTinyEmbedding(0, bad); }), "Tiny EmbeddingLookup group size must divide the warp size.");
    EXPECT_EQ(gridForWarps(0), 1u);
    // Eight warps fill a block, so the ninth opens a second. 1048577 warps would need 131073
    // blocks, one more than the cap of 131072 that the next two checks expect.
    EXPECT_EQ(gridForWarps(9), 2u);
    EXPECT_EQ(gridForWarps(1048577), 131072u);
    EXPECT_EQ(gridForWarps(1ull << 40), 131072u);
    EXPECT_EQ(thrownText([] { gridForDeviceOccupancy(0, 0); }),
              "EmbeddingLookup occupancy query returned no active blocks per multiprocessor.");
    EXPECT_EQ(gridForDeviceOccupancy(0, 1 << 30), 131072u);
    // The second argument is the widest vector allowed, in elements. 4096 / 32 = 128 per lane
    // divides by 8 and by 4, so that limit decides; 96 / 32 = 3 leaves single elements; 33 is no
    // multiple of 32, and 0 says that there is no exact form.
    EXPECT_EQ(selectExactElementsPerLane(4096, 8), 8u);
    EXPECT_EQ(selectExactElementsPerLane(4096, 4), 4u);
    EXPECT_EQ(selectExactElementsPerLane(96, 8), 1u);
    EXPECT_EQ(selectExactElementsPerLane(33, 8), 0u);
    // The group size chosen for each tiny width must leave at least one element per lane. This
    // figure is separate from a plan's elements_per_lane, which stays 0 for tiny plans.
    for (uint64_t d = 1; d <= 32; ++d)
        EXPECT_GE(tinyEmbeddingElementsPerLane(d, tinyEmbeddingGroupSize(d)), 1u) << d;
}

}  // namespace

// The ragged gather on the emulated GPU: forward copies and backward sums against host references
// over rows of length 0, 1, odd and long, every copy width and index width; malformed device offsets
// stay inside the tensors; argument refusals; the device switch; the launch probes.
#include "RaggedGatherTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/TensorOperations/Ragged/RaggedGather.h"

#include <VexaEmulation/TestHooks.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cmath>
#include <functional>

namespace RaggedGatherTest {
namespace {

using VexaTest::thrownText;

// Fill of the output before a forward launch. forwardReference starts from the same bytes, so a
// token the gather should not write has to come back as 0xAB.
constexpr unsigned char kGuardByte = 0xAB;

/// The forward result on the host: bytes of the output tensor given its previous bytes.
std::vector<unsigned char> forwardReference(const RaggedBatch &batch, const std::vector<unsigned char> &source,
                                            std::vector<unsigned char> output, uint64_t tokenBytes) {
    for (uint64_t r = 0; r < batch.rows(); ++r) {
        const uint64_t begin = batch.sourceOffsets[r], length = batch.sourceOffsets[r + 1] - begin;
        // p numbers the packed indices and the output tokens alike: output token p is the one
        // chosen by indices[p].
        for (uint64_t p = batch.indicesOffsets[r]; p < batch.indicesOffsets[r + 1]; ++p) {
            // The index counts from the start of its own row, not of the tensor. At or past the
            // row's length it selects nothing and the token becomes zero bytes, so a row without
            // source tokens yields only zeros.
            const uint64_t index = batch.indices[p];
            for (uint64_t b = 0; b < tokenBytes; ++b)
                output[p * tokenBytes + b] = index < length ? source[(begin + index) * tokenBytes + b] : 0;
        }
    }
    return output;
}

// trailing holds the dimensions after the token dimension and is empty for rank 1. A forced width
// or lane count of 0 leaves that choice to the launch.
struct ForwardCase {
    const char *name;
    DataType type;
    std::vector<uint64_t> trailing;
    DataType sourceOffsetType, indicesOffsetType, indicesType;
    unsigned int forcedCopyWidth, forcedLanes;
};

TEST_F(RaggedGatherFixture, ForwardMatchesHostGatherForEveryWidthAndIndexType) {
    // The unit in a name follows from the token size: five fp32 make 20 bytes, which 4-byte units
    // divide and 8-byte units do not; seven int8 leave single bytes. The three index types vary
    // independently, so that mixed 32-bit and 64-bit arguments are covered. With three 4-byte
    // units and 32 lanes, 29 lanes have nothing to copy.
    const ForwardCase cases[] = {
        {"fp32 x64, 16-byte units", DataType::FP32, {64}, DataType::UINT32, DataType::UINT32, DataType::UINT32, 0, 0},
        {"fp32 x5, 4-byte units", DataType::FP32, {5}, DataType::UINT64, DataType::UINT32, DataType::UINT64, 0, 0},
        {"fp16 x3, 2-byte units", DataType::FP16, {3}, DataType::UINT32, DataType::UINT64, DataType::UINT32, 0, 0},
        {"fp64 rank 1, 8-byte units", DataType::FP64, {}, DataType::UINT64, DataType::UINT64, DataType::UINT64, 0, 0},
        {"int8 x7, 1-byte units", DataType::INT8, {7}, DataType::UINT32, DataType::UINT32, DataType::UINT64, 0, 0},
        {"bf16 [2,4] forced 4-byte units, 1 lane", DataType::BF16, {2, 4}, DataType::UINT64, DataType::UINT32,
         DataType::UINT32, 4, 1},
        {"fp32 x40 forced 32 lanes", DataType::FP32, {40}, DataType::UINT32, DataType::UINT32, DataType::UINT32, 0, 32},
        {"fp32 x3 forced 32 lanes (idle lanes)", DataType::FP32, {3}, DataType::UINT32, DataType::UINT32,
         DataType::UINT32, 0, 32},
    };
    // Rows of source length 0, 1, odd and long; index counts 0, 1, odd and above 256 (several passes
    // of a block's token slots).
    const RaggedBatch batch = RaggedBatch::random({0, 1, 7, 300, 5, 2}, {3, 1, 0, 600, 9, 1}, 11);
    for (const ForwardCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The source has three tokens beyond its last offset, which no row may read. The output
        // has one token per index.
        std::vector<uint64_t> sourceDims{batch.sourceOffsets.back() + 3}, outputDims{batch.indices.size()};
        // The same trailing dimensions go to both tensors, since the launch refuses tokens of
        // different shape.
        sourceDims.insert(sourceDims.end(), c.trailing.begin(), c.trailing.end());
        outputDims.insert(outputDims.end(), c.trailing.begin(), c.trailing.end());
        Tensor source(gpu(0), TensorDescriptor(c.type, sourceDims));
        Tensor output(gpu(0), TensorDescriptor(c.type, outputDims));
        // The first dimension counts tokens, so dividing by it gives the bytes of one token for
        // any trailing shape.
        const uint64_t tokenBytes = source.getArraySizeInBytes() / sourceDims[0];
        std::vector<unsigned char> sourceBytes(source.getArraySizeInBytes());
        // Random bytes may form NaN patterns in the floating types. That does no harm because the
        // gather copies bits and the comparison below is made on bytes.
        std::mt19937 generator(5);
        for (unsigned char &byte : sourceBytes)
            byte = static_cast<unsigned char>(generator());
        const std::vector<unsigned char> guard(output.getArraySizeInBytes(), kGuardByte);
        writeValues(source, sourceBytes);
        writeValues(output, guard);
        Tensor sourceOffsets = indexTensor(batch.sourceOffsets, c.sourceOffsetType);
        Tensor indicesOffsets = indexTensor(batch.indicesOffsets, c.indicesOffsetType);
        Tensor indices = indexTensor(batch.indices, c.indicesType);
        Stream stream(0);
        // The benchmark entry is used for every case because it takes the forced width and lanes;
        // the zeros in most rows keep the launch's own choice.
        launchRaggedGatherForBenchmark(source, sourceOffsets, indices, indicesOffsets, output, batch.rows(),
                                       c.forcedCopyWidth, c.forcedLanes, stream);
        // guard is handed over by value as the previous output, so the reference edits a copy of
        // what the tensor held before the launch.
        EXPECT_EQ(readValues<unsigned char>(output, guard.size()),
                  forwardReference(batch, sourceBytes, guard, tokenBytes));
    }
}

TEST_F(RaggedGatherFixture, ForwardLeavesTokensOutsideTheIndexRangesAndCoversMoreRowsThanBlocks) {
    // First index offset 2: output tokens 0 and 1 belong to no row and keep their bytes. 70000 rows
    // exceed the 65535-block grid, so blocks serve several rows.
    RaggedBatch batch;
    // Set before the rows are added, so that their index ranges begin at 2 and the last one ends
    // at 70002.
    batch.indicesOffsets = {2};
    for (uint64_t r = 0; r < 70000; ++r)
        batch.addRow(1, {r % 2});  // index 1 is past a one-token row: zeros
    // Two entries that no row owns are put in front. They move the index of row r to position r +
    // 2, where its offset already points.
    batch.indices.insert(batch.indices.begin(), {0, 0});
    Tensor source(gpu(0), TensorDescriptor(DataType::FP32, {70000}));
    std::vector<float> values(70000);
    // The added 0.5 keeps each value away from 0, which stands for an index past the row, and
    // float holds numbers of this size with a half exactly.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(i) + 0.5f;
    writeValues(source, values);
    Tensor output(gpu(0), TensorDescriptor(DataType::FP32, {70002}));
    // -7 appears neither among the source values nor as a cleared token, so finding it means the
    // token was not written.
    writeValues(output, std::vector<float>(70002, -7.0f));
    Tensor sourceOffsets = indexTensor(batch.sourceOffsets, DataType::UINT32);
    Tensor indicesOffsets = indexTensor(batch.indicesOffsets, DataType::UINT32);
    Tensor indices = indexTensor(batch.indices, DataType::UINT32);
    Stream stream(0);
    launchRaggedGather(source, sourceOffsets, indices, indicesOffsets, output, batch.rows(), stream);
    const std::vector<float> result = readValues<float>(output, 70002);
    EXPECT_EQ(result[0], -7.0f);
    EXPECT_EQ(result[1], -7.0f);
    // Even rows ask for index 0, their own single token; odd rows ask for index 1, which is past
    // it. A failing row stops the loop instead of printing thousands of lines.
    for (uint64_t r = 0; r < 70000; ++r)
        ASSERT_EQ(result[r + 2], r % 2 == 0 ? values[r] : 0.0f) << "row " << r;
}

/// The backward result on the host, in double, for gradients read as doubles.
std::vector<double> backwardReference(const RaggedBatch &batch, const std::vector<double> &outputGradient,
                                      std::vector<double> sourceGradient, uint64_t elements) {
    // Each row is cleared before its own gradients are added. The rows do not overlap, so clearing
    // one cannot erase the sums of another.
    for (uint64_t r = 0; r < batch.rows(); ++r) {
        const uint64_t begin = batch.sourceOffsets[r], length = batch.sourceOffsets[r + 1] - begin;
        // The clearing does not depend on the row having indices: a row nobody gathered from ends
        // at zero. Tokens outside every row keep their previous value.
        for (uint64_t i = begin * elements; i < (begin + length) * elements; ++i)
            sourceGradient[i] = 0.0;
        // Repeated indices add up on the same source token, while an index at or past the row's
        // length contributes nothing, matching the zeros the forward wrote for it.
        for (uint64_t p = batch.indicesOffsets[r]; p < batch.indicesOffsets[r + 1]; ++p)
            if (batch.indices[p] < length)
                for (uint64_t e = 0; e < elements; ++e)
                    sourceGradient[(begin + batch.indices[p]) * elements + e] += outputGradient[p * elements + e];
    }
    return sourceGradient;
}

// The 16-bit types go through float, which represents each of their values exactly, so the
// conversion adds no error to the comparison.
template <typename Elem>
double toDouble(Elem value) {
    if constexpr (std::is_same_v<Elem, __half>)
        return __half2float(value);
    else if constexpr (std::is_same_v<Elem, __nv_bfloat16>)
        return __bfloat162float(value);
    else
        return value;
}
// Rounds to float first and then to the nearest 16-bit value. Elem has to be one of the three
// gradient types, since any other would be taken as float.
template <typename Elem>
Elem fromDouble(double value) {
    if constexpr (std::is_same_v<Elem, __half>)
        return __float2half_rn(static_cast<float>(value));
    else if constexpr (std::is_same_v<Elem, __nv_bfloat16>)
        return __float2bfloat16_rn(static_cast<float>(value));
    else
        return static_cast<float>(value);
}
// Pairs the host element type with the tensor type. Whatever is not one of the 16-bit types is
// labelled FP32.
template <typename Elem>
DataType dataTypeOf() {
    if constexpr (std::is_same_v<Elem, __half>)
        return DataType::FP16;
    else if constexpr (std::is_same_v<Elem, __nv_bfloat16>)
        return DataType::BF16;
    else
        return DataType::FP32;
}

/// Runs the backward on `batch` with random output gradients and compares with the host sums.
template <typename Elem>
void checkBackward(const RaggedBatch &batch, uint64_t elements, DataType offsetType, DataType indexType,
                   unsigned int forcedLanes, double tolerance) {
    const uint64_t sourceTokens = batch.sourceOffsets.back() + 2;  // two tokens outside every row
    // One output token per index, as the launch requires.
    Tensor outputGradient(gpu(0), TensorDescriptor(dataTypeOf<Elem>(), {batch.indices.size(), elements}));
    Tensor sourceGradient(gpu(0), TensorDescriptor(dataTypeOf<Elem>(), {sourceTokens, elements}));
    std::mt19937 generator(3);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<Elem> gradient(batch.indices.size() * elements), previous(sourceTokens * elements);
    for (Elem &value : gradient)
        value = fromDouble<Elem>(uniform(generator));
    // The old gradient is 9 everywhere. A row that was not cleared would be off by 9, and the two
    // tokens outside the rows must still hold 9 afterwards.
    for (Elem &value : previous)
        value = fromDouble<Elem>(9.0);
    writeValues(outputGradient, gradient);
    writeValues(sourceGradient, previous);
    Tensor sourceOffsets = indexTensor(batch.sourceOffsets, offsetType);
    Tensor indicesOffsets = indexTensor(batch.indicesOffsets, offsetType);
    Tensor indices = indexTensor(batch.indices, indexType);
    Stream stream(0);
    // Takes the forced lane count; 0 leaves it to the launch.
    launchRaggedGatherBackwardForBenchmark(sourceOffsets, indices, indicesOffsets, outputGradient, sourceGradient,
                                           batch.rows(), forcedLanes, stream);
    // The reference starts from the gradients as stored in Elem, not from the doubles that were
    // drawn. Rounding the inputs to 16 bits is therefore not counted as an error of the sum.
    std::vector<double> gradientDoubles, previousDoubles;
    for (Elem value : gradient)
        gradientDoubles.push_back(toDouble(value));
    for (Elem value : previous)
        previousDoubles.push_back(toDouble(value));
    const std::vector<double> expected = backwardReference(batch, gradientDoubles, previousDoubles, elements);
    const std::vector<Elem> result = readValues<Elem>(sourceGradient, expected.size());
    // The allowance is absolute near zero and grows with the sum: at 4e-3 an expected value of 3
    // may be off by 0.016. That suits sums whose terms cancel as well as large ones.
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(toDouble(result[i]), expected[i], tolerance * (1.0 + std::fabs(expected[i]))) << "element " << i;
}

TEST_F(RaggedGatherFixture, BackwardSumsEveryContributionForEachGradientType) {
    // Long rows with repeated indices (atomic sums), single-index rows (plain copies), rows without
    // indices (only cleared) and without sources; 3 and 40 elements per token.
    const RaggedBatch batch = RaggedBatch::random({3, 0, 9, 1, 250, 4}, {5, 2, 1, 1, 700, 0}, 17);
    // 3 elements is a small odd token; 40 is more than the 32 lanes a token can have, so lanes
    // must take more than one element.
    for (uint64_t elements : {uint64_t{3}, uint64_t{40}}) {
        SCOPED_TRACE(elements);
        // The tolerances widen as the stored type gets coarser, from float through fp16 to bf16.
        // The bf16 call also forces 8 lanes, and the three calls mix the widths of offsets and
        // indices.
        checkBackward<float>(batch, elements, DataType::UINT32, DataType::UINT64, 0, 1e-5);
        checkBackward<__half>(batch, elements, DataType::UINT64, DataType::UINT32, 0, 4e-3);
        checkBackward<__nv_bfloat16>(batch, elements, DataType::UINT32, DataType::UINT32, 8, 2e-2);
    }
    // A row of 100 tokens of 50 elements (5000 elements) is accumulated in more than one tile.
    RaggedBatch wide = RaggedBatch::random({100}, {400}, 23);
    checkBackward<__half>(wide, 50, DataType::UINT32, DataType::UINT32, 0, 4e-3);
    checkBackward<__nv_bfloat16>(wide, 50, DataType::UINT64, DataType::UINT64, 0, 2e-2);
}

TEST_F(RaggedGatherFixture, BackwardAccumulatesSixteenBitGradientsInFp32) {
    // 1000 positions naming one token with gradient 1.0: a 16-bit running sum would stop at 2048
    // (fp16) or 256 (bf16); the sum must be exactly 1000.
    RaggedBatch batch;
    // One row of two source tokens whose 1000 indices all name token 1.
    batch.addRow(2, std::vector<uint64_t>(1000, 1));
    auto run = [&]<typename Elem>() {
        Tensor outputGradient(gpu(0), TensorDescriptor(dataTypeOf<Elem>(), {1000}));
        // The old gradient is not filled in here, so the 0 expected for token 0 has to come from
        // the launch clearing the row.
        Tensor sourceGradient(gpu(0), TensorDescriptor(dataTypeOf<Elem>(), {2}));
        writeValues(outputGradient, std::vector<Elem>(1000, fromDouble<Elem>(1.0)));
        Tensor sourceOffsets = indexTensor(batch.sourceOffsets, DataType::UINT32);
        Tensor indicesOffsets = indexTensor(batch.indicesOffsets, DataType::UINT32);
        Tensor indices = indexTensor(batch.indices, DataType::UINT32);
        Stream stream(0);
        launchRaggedGatherBackward(sourceOffsets, indices, indicesOffsets, outputGradient, sourceGradient, 1, stream);
        const std::vector<Elem> result = readValues<Elem>(sourceGradient, 2);
        EXPECT_EQ(toDouble(result[0]), 0.0);
        // Exact equality is possible because 1000 = 125 * 8 needs just 7 significant bits, which
        // even bf16 can hold.
        EXPECT_EQ(toDouble(result[1]), 1000.0);
    };
    // Elem appears in no parameter of the lambda, so it cannot be deduced and has to be given
    // through an explicit operator() call.
    run.template operator()<__half>();
    run.template operator()<__nv_bfloat16>();
    run.template operator()<float>();
}

// Adding -0.0 to a cleared +0.0 gives +0.0, so the sign can survive only if the single
// contribution is stored as it is. A change that sends such rows through the summing path would
// fail here.
TEST_F(RaggedGatherFixture, BackwardCopiesSingleIndexRowsBitForBit) {
    RaggedBatch batch;
    // Two source tokens and one index, so token 1 takes the gradient and token 0 receives none.
    batch.addRow(2, {1});
    Tensor outputGradient(gpu(0), TensorDescriptor(DataType::FP32, {1, 2}));
    Tensor sourceGradient(gpu(0), TensorDescriptor(DataType::FP32, {2, 2}));
    writeValues(outputGradient, std::vector<float>{-0.0f, 3.0f});
    // The non-zero fill shows that token 0 is cleared even though no index names it.
    writeValues(sourceGradient, std::vector<float>(4, 5.0f));
    Tensor sourceOffsets = indexTensor(batch.sourceOffsets, DataType::UINT64);
    Tensor indicesOffsets = indexTensor(batch.indicesOffsets, DataType::UINT64);
    Tensor indices = indexTensor(batch.indices, DataType::UINT64);
    Stream stream(0);
    launchRaggedGatherBackward(sourceOffsets, indices, indicesOffsets, outputGradient, sourceGradient, 1, stream);
    const std::vector<float> result = readValues<float>(sourceGradient, 4);
    EXPECT_EQ(result[0], 0.0f);
    EXPECT_EQ(result[1], 0.0f);
    // signbit is needed because -0.0 == 0.0 holds and an ordinary comparison would accept either
    // sign.
    EXPECT_TRUE(std::signbit(result[2])) << "-0.0 must arrive unchanged";
    EXPECT_EQ(result[3], 3.0f);
}

TEST_F(RaggedGatherFixture, MalformedDeviceOffsetsNeverReachOutsideTheTensors) {
    // Each tensor is a view in the middle of a larger allocation whose guard elements must survive:
    // decreasing pairs, offsets past the capacities and a row ending far beyond them. The index rows
    // of one launch never share an output position (blocks writing one position would race), so the
    // decreasing index pair, whose next row would start inside an earlier one, has a launch of its own.
    struct Offsets {
        // Both arrays hold batchSize + 1 entries; neighbouring entries form the range of one row.
        std::vector<uint64_t> source, indices;
        unsigned long batchSize;
    };
    // In the first launch the source pairs are (3, 1), (1, 1000), (1000, 4) and (4, 2000000000),
    // so each either decreases or ends past the 4 tokens. Its index pairs never decrease, but the
    // third runs from 2 to 1000 and the fourth lies wholly beyond the 4 positions. The second
    // launch pairs a sound source row with the decreasing index pair (2, 1).
    const Offsets launches[] = {{{3, 1, 1000, 4, 2000000000}, {0, 1, 2, 1000, 3000000000}, 4},
                                {{0, 4}, {2, 1}, 1}};
    // 64 guard elements lie on each side of the 4-element views, so both underruns and overruns
    // can be seen.
    constexpr uint64_t tokens = 4, positions = 4, guard = 64;
    Tensor sourceBase(gpu(0), TensorDescriptor(DataType::FP32, {tokens + 2 * guard}));
    Tensor outputBase(gpu(0), TensorDescriptor(DataType::FP32, {positions + 2 * guard}));
    // The two allocations get different fills, so a source value written into the output's guard
    // would not look like the guard itself.
    writeValues(sourceBase, std::vector<float>(tokens + 2 * guard, 1.0f));
    writeValues(outputBase, std::vector<float>(positions + 2 * guard, 2.0f));
    // Only the view's shape tells the launch how large the tensor is; the memory around it is
    // accessible, so a stray write changes a guard instead of faulting.
    Tensor source = sourceBase.aliasView({tokens}, {1}, guard);
    Tensor output = outputBase.aliasView({positions}, {1}, guard);
    Tensor indices = indexTensor({0, 1, 2, 3}, DataType::UINT32);
    Stream stream(0);
    for (const Offsets &offsets : launches) {
        Tensor sourceOffsetsTensor = indexTensor(offsets.source, DataType::UINT64);
        Tensor indicesOffsetsTensor = indexTensor(offsets.indices, DataType::UINT64);
        launchRaggedGather(source, sourceOffsetsTensor, indices, indicesOffsetsTensor, output, offsets.batchSize,
                           stream);
        // The roles swap: output is now the gradient that is read and source the one that is
        // written, so both views have been a target by the end.
        launchRaggedGatherBackward(sourceOffsetsTensor, indices, indicesOffsetsTensor, output, source,
                                   offsets.batchSize, stream);
        // Waits for the two launches and checks that neither ended in an error on the device.
        EXPECT_EQ(cudaStreamSynchronize(stream.getStream()), cudaSuccess);
    }
    const std::vector<float> sourceAll = readValues<float>(sourceBase, tokens + 2 * guard);
    const std::vector<float> outputAll = readValues<float>(outputBase, positions + 2 * guard);
    // Just the guards are compared. What the views themselves hold after malformed offsets is left
    // open by this test.
    for (uint64_t i = 0; i < guard; ++i) {
        ASSERT_EQ(sourceAll[i], 1.0f);
        ASSERT_EQ(sourceAll[guard + tokens + i], 1.0f);
        ASSERT_EQ(outputAll[i], 2.0f);
        ASSERT_EQ(outputAll[guard + positions + i], 2.0f);
    }
}

/// Valid forward arguments that one case at a time spoils.
struct ForwardArguments {
    // Six tokens of two floats, 8 bytes each, matching the last source offset of 6.
    Tensor source{gpu(0), TensorDescriptor(DataType::FP32, {6, 2})};
    // Three entries for the batch of 2: row 0 has two source tokens and row 1 has four. The index
    // offsets below give the rows one and two indices.
    Tensor sourceOffsets = indexTensor({0, 2, 6}, DataType::UINT32);
    // Three indices for three output tokens. The last one, 3, is the highest that row 1 with its
    // four tokens allows.
    Tensor indices = indexTensor({0, 1, 3}, DataType::UINT64);
    Tensor indicesOffsets = indexTensor({0, 1, 3}, DataType::UINT32);
    Tensor output{gpu(0), TensorDescriptor(DataType::FP32, {3, 2})};
    unsigned long batchSize = 2;
    // 0 leaves both choices to the launch.
    unsigned int forcedCopyWidth = 0, forcedLanes = 0;
    // Goes through the benchmark entry so that a case can also spoil the forced width or lanes.
    void run() {
        Stream stream(0);
        launchRaggedGatherForBenchmark(source, sourceOffsets, indices, indicesOffsets, output, batchSize,
                                       forcedCopyWidth, forcedLanes, stream);
    }
};

TEST_F(RaggedGatherFixture, ForwardRefusesBadArgumentsWithTheirMessages) {
    // Each lambda changes a single member and leaves the rest valid, so the message belongs to
    // that change. A batch size of 3 would need four entries in both offset tensors; the source
    // offsets are the ones reported. A forced width of 16 is an accepted number but cannot divide
    // the 8-byte tokens.
    const std::vector<std::pair<std::function<void(ForwardArguments &)>, std::string>> cases = {
        {[](ForwardArguments &a) { a.batchSize = 3; },
         "RaggedGather source offsets must have shape [batch_size + 1]."},
        {[](ForwardArguments &a) { a.indicesOffsets = Tensor(gpu(0), TensorDescriptor(DataType::INT32, {3})); },
         "RaggedGather indices offsets must use UINT32 or UINT64 offsets."},
        {[](ForwardArguments &a) { a.sourceOffsets = Tensor(host(), TensorDescriptor(DataType::UINT32, {3})); },
         "RaggedGather source offsets must use GPU placement."},
        {[](ForwardArguments &a) { a.source = Tensor(gpu(1), TensorDescriptor(DataType::FP32, {6, 2})); },
         "RaggedGather source values/offsets must share one placement."},
        {[](ForwardArguments &a) { a.indices = indexTensor({0, 1, 3}, DataType::INT64); },
         "RaggedGather indices values must use UINT32 or UINT64 dtype."},
        {[](ForwardArguments &a) { a.output = Tensor(gpu(0), TensorDescriptor(DataType::FP16, {3, 2})); },
         "RaggedGather source/output values must share dtype and trailing rank."},
        {[](ForwardArguments &a) { a.output = Tensor(gpu(0), TensorDescriptor(DataType::FP32, {3, 3})); },
         "RaggedGather source/output values must share identical trailing dimensions."},
        {[](ForwardArguments &a) { a.output = Tensor(gpu(0), TensorDescriptor(DataType::FP32, {4, 2})); },
         "RaggedGather indices must be scalar packed values with the same capacity as output values."},
        {[](ForwardArguments &a) {
             // Takes 2 of every 4 floats: the row stride of 4 leaves gaps between the tokens, so
             // they are not packed although the shape is the expected {6, 2}.
             Tensor base(gpu(0), TensorDescriptor(DataType::FP32, {6, 4}));
             a.source = base.aliasView({6, 2}, {4, 1}, 0);
         },
         "RaggedGather source values must be a densely packed tensor."},
        {[](ForwardArguments &a) { a.forcedCopyWidth = 3; },
         "RaggedGather benchmark forced copy width must be 0, 1, 2, 4, 8, or 16 bytes."},
        {[](ForwardArguments &a) { a.forcedCopyWidth = 16; },
         "RaggedGather benchmark forced copy width is incompatible with value bytes or tensor alignment."},
        {[](ForwardArguments &a) { a.forcedLanes = 6; },
         "RaggedGather benchmark forced lanes-per-token must be 0 or a power of two in [1,32]."},
    };
    // Fresh arguments for each case, so one change cannot carry over into the next.
    for (const auto &[spoil, message] : cases) {
        ForwardArguments arguments;
        spoil(arguments);
        EXPECT_EQ(thrownText([&] { arguments.run(); }), message);
        // Checked after every refusal, including the one whose source tensor sits on GPU 1.
        int device = -1;
        EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
        EXPECT_EQ(device, 0) << message;
    }
}

TEST_F(RaggedGatherFixture, BackwardRefusesBadArgumentsWithTheirMessages) {
    // One row with two source tokens and two indices, valid for every call below.
    Tensor sourceOffsets = indexTensor({0, 2}, DataType::UINT32);
    Tensor indicesOffsets = indexTensor({0, 2}, DataType::UINT32);
    Tensor indices = indexTensor({0, 1}, DataType::UINT32);
    Stream stream(0);
    // The tensors are taken by value so that the cases can pass temporaries. Offsets and batch
    // size stay fixed and valid.
    auto backward = [&](Tensor outputGradient, Tensor sourceGradient, Tensor indexValues) {
        return thrownText([&] {
            launchRaggedGatherBackward(sourceOffsets, indexValues, indicesOffsets, outputGradient, sourceGradient, 1,
                                       stream);
        });
    };
    auto gradient = [](DataType type, std::vector<uint64_t> dims) { return Tensor(gpu(0), TensorDescriptor(type, dims)); };
    // Both gradients are FP64 with equal shapes, so nothing but the element type can be refused.
    EXPECT_EQ(backward(gradient(DataType::FP64, {2, 3}), gradient(DataType::FP64, {2, 3}), indices),
              "RaggedGather backward supports only FP16, BF16, and FP32 feature gradients.");
    EXPECT_EQ(backward(gradient(DataType::FP32, {2, 3}), gradient(DataType::FP32, {2, 4}), indices),
              "RaggedGather backward gradients must share dtype and trailing dimensions.");
    EXPECT_EQ(backward(gradient(DataType::FP32, {2, 3}), gradient(DataType::FP32, {2, 3}),
                       indexTensor({0, 1}, DataType::UINT16)),
              "RaggedGather backward indices values must use UINT32 or UINT64 dtype.");
    // Three output tokens against two indices.
    EXPECT_EQ(backward(gradient(DataType::FP32, {3, 3}), gradient(DataType::FP32, {2, 3}), indices),
              "RaggedGather backward indices/output gradient packed capacities must match.");
    // A row stride of 0 makes both tokens share the same memory. The shape is right, but the
    // launch would clear and sum two tokens in one place, so the view is refused as not packed.
    EXPECT_EQ(backward(gradient(DataType::FP32, {2, 3}), gradient(DataType::FP32, {2, 3}).aliasView({2, 3}, {0, 1}, 0),
                       indices),
              "RaggedGather source gradient must be a densely packed tensor.");
}

TEST_F(RaggedGatherFixture, RunsOnTheStreamsGpuAndRestoresTheCallersDevice) {
    Tensor source(gpu(1), TensorDescriptor(DataType::FP32, {2}));
    writeValues(source, std::vector<float>{4.0f, 8.0f});
    Tensor output(gpu(1), TensorDescriptor(DataType::FP32, {2}));
    // The row has two source tokens and two indices, so one offsets tensor serves as both
    // arguments. The last argument places it on GPU 1 with the values.
    Tensor offsets = indexTensor({0, 2}, DataType::UINT32, 1);
    // Indices 1 and 0 swap the two tokens, so {4, 8} must come back as {8, 4} and an unchanged
    // copy would fail.
    Tensor indices = indexTensor({1, 0}, DataType::UINT32, 1);
    Stream stream(1);
    launchRaggedGather(source, offsets, indices, offsets, output, 1, stream);
    // The caller was on device 0 while the stream belongs to GPU 1, so the launch has to switch
    // devices and switch back.
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 0);
    // Device 1 is made current for the read of its tensor, and device 0 is restored before the
    // refusal is tried.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(readValues<float>(output, 2), (std::vector<float>{8.0f, 4.0f}));
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    // A refusal beneath the dispatch also leaves device 0 active.
    EXPECT_NE(thrownText([&] { launchRaggedGatherForBenchmark(source, offsets, indices, offsets, output, 1, 0, 3, stream); }),
              "<no exception>");
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 0);
}

TEST_F(RaggedGatherFixture, LaunchFailureIsReportedWithTheRuntimeText) {
    // Valid arguments, so the exception can come from nothing but the injected error.
    ForwardArguments arguments;
    VexaEmulation::injectFailure("cudaGetLastError", cudaErrorLaunchOutOfResources);
    const std::string text = thrownText([&] { arguments.run(); });
    // thrownText catches the exception, so this line is reached even though the launch throws.
    // Without it the injected error could reach later launches of the same program.
    VexaEmulation::clearInjectedFailures();
    // Compared by substring, since what stands before the call name and after the error number is
    // not fixed here.
    EXPECT_TRUE(VexaTest::contains(text, ": cudaGetLastError() failed with cudaErrorLaunchOutOfResources (701): "))
        << text;
}

TEST_F(RaggedGatherFixture, ProbesReportTheLaunchGeometry) {
    struct Case {
        DataType type;
        std::vector<uint64_t> dims;
        unsigned long batchSize;
        unsigned int forcedWidth, forcedLanes;
        // Each row lists blocks, copy width, lanes per token, tokens per block and items per
        // token.
        RaggedGatherForwardLaunchInfo expected;
    };
    // Items are the token bytes divided by the copy width, and lanes are the items rounded up to a
    // power of two, at most 32: three fp16 make 6 bytes, 3 items and 4 lanes. Lanes times tokens
    // per block is 256 in each row. An empty batch still reports one block, 65536 rows are cut to
    // 65535 blocks, and 4294967296 rows, which would be 0 in 32 bits, give 65535 too.
    const Case cases[] = {
        {DataType::FP32, {4, 64}, 0, 0, 0, {1, 16, 16, 16, 16}},
        {DataType::FP16, {4, 3}, 65536, 0, 0, {65535, 2, 4, 64, 3}},
        {DataType::FP64, {4}, 65535, 0, 0, {65535, 8, 1, 256, 1}},
        {DataType::FP32, {4, 64}, 1, 4, 0, {1, 4, 32, 8, 64}},
        {DataType::FP32, {4, 1}, 4294967296ul, 0, 32, {65535, 4, 32, 8, 1}},
    };
    for (const Case &c : cases) {
        // The same tensor is passed as source and output. It is never filled, since the geometry
        // follows from its type, shape and address.
        Tensor values(gpu(0), TensorDescriptor(c.type, c.dims));
        const RaggedGatherForwardLaunchInfo info =
            raggedGatherForwardLaunchInfoForBenchmark(values, values, c.batchSize, c.forcedWidth, c.forcedLanes);
        EXPECT_EQ(info.blocks, c.expected.blocks);
        EXPECT_EQ(info.copyWidth, c.expected.copyWidth);
        EXPECT_EQ(info.lanesPerToken, c.expected.lanesPerToken);
        EXPECT_EQ(info.tokensPerBlock, c.expected.tokensPerBlock);
        EXPECT_EQ(info.itemsPerToken, c.expected.itemsPerToken);
    }
    // A view at an odd byte address takes 1-byte units.
    Tensor bytes(gpu(0), TensorDescriptor(DataType::INT8, {64}));
    // Seven tokens of 8 bytes, packed, starting at byte 1 of the 64. The token size alone would
    // allow 8-byte units, so it is the address that forces the width down to 1.
    Tensor odd = bytes.aliasView({7, 8}, {8, 1}, 1);
    EXPECT_EQ(raggedGatherForwardLaunchInfoForBenchmark(odd, odd, 1, 0, 0).copyWidth, 1u);
    // The shapes, the width 3 and the lane count 6 are all wrong here, and the shape mismatch is
    // reported first. With matching tensors, the next call shows the width being checked before
    // the lanes.
    EXPECT_EQ(thrownText([&] { raggedGatherForwardLaunchInfoForBenchmark(odd, bytes, 1, 3, 6); }),
              "RaggedGather benchmark source/output values must share dtype and trailing dimensions.");
    EXPECT_EQ(thrownText([&] { raggedGatherForwardLaunchInfoForBenchmark(odd, odd, 1, 3, 6); }),
              "RaggedGather benchmark forced copy width must be 0, 1, 2, 4, 8, or 16 bytes.");

    // Lanes follow the elements per token in the same way as in the forward: 7 elements give 8
    // lanes and 32 tokens per block, {4, 4} counts as 16 elements, and 100 elements stop at 32
    // lanes and 8 tokens.
    const std::pair<std::vector<uint64_t>, RaggedGatherBackwardLaunchInfo> backwardCases[] = {
        {{5, 7}, {1, 8, 32, 7}}, {{5}, {1, 1, 256, 1}}, {{5, 4, 4}, {1, 16, 16, 16}}, {{5, 100}, {1, 32, 8, 100}}};
    for (const auto &[dims, expected] : backwardCases) {
        Tensor gradient(gpu(0), TensorDescriptor(DataType::FP32, dims));
        const RaggedGatherBackwardLaunchInfo info = raggedGatherBackwardLaunchInfoForBenchmark(gradient, 3, 0);
        EXPECT_EQ(info.lanesPerToken, expected.lanesPerToken);
        EXPECT_EQ(info.tokensPerBlock, expected.tokensPerBlock);
        EXPECT_EQ(info.elementsPerToken, expected.elementsPerToken);
        // The batch of 3 gets one block per row whatever the token shape, so this is compared with
        // the batch size and not with the table.
        EXPECT_EQ(info.blocks, 3u);
    }
    Tensor gradient(gpu(0), TensorDescriptor(DataType::FP32, {5, 100}));
    // The forced 16 replaces the 32 lanes that 100 elements get by default.
    EXPECT_EQ(raggedGatherBackwardLaunchInfoForBenchmark(gradient, 3, 16).lanesPerToken, 16u);
    // 33 is both above the limit of 32 and not a power of two.
    EXPECT_EQ(thrownText([&] { raggedGatherBackwardLaunchInfoForBenchmark(gradient, 3, 33); }),
              "RaggedGather benchmark forced lanes-per-token must be 0 or a power of two in [1,32].");
    // The probe also checks placement, so a gradient on the host is refused although no launch
    // takes place.
    Tensor hostGradient(host(), TensorDescriptor(DataType::FP32, {5, 100}));
    EXPECT_EQ(thrownText([&] { raggedGatherBackwardLaunchInfoForBenchmark(hostGradient, 3, 0); }),
              "RaggedGather source gradient must use GPU placement.");
}

}  // namespace
}  // namespace RaggedGatherTest

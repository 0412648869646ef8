// The device-resident batch kernels: direct fields out of records, named row gathers and ragged value
// gathers, against host references for several rows-per-block choices and alignments; invalid rows
// are cleared and reported; the checks refuse bad tensors.
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentDirectMaterializationKernel.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedGatherKernel.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentRaggedMaterializationKernel.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentRowCopy.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::deviceTensor;
using VexaTest::readTensor;
using VexaTest::thrownText;

// A fixed seed gives the same bytes on each run, so a failure can be repeated. The cast keeps the
// low 8 bits of each generator output.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(n);
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// The word must start at zero and be new for each launch. The tests compare it for equality, so a
// bit left from an earlier launch would hide a missing report or look like a false one.
Tensor errorWord() { return deviceTensor(DataType::UINT32, {1}, std::vector<uint32_t>{0}); }

TEST(DeviceResidentRowKernels, DefaultRowsPerBlockRule) {
    // The choice falls with longer rows and rises with more of them. At 4 bytes, 1000 rows give 4
    // and 65536 rows give 128; at 512 bytes, going from 4096 to 8192 rows moves it from 2 to 4.
    // Rows of 1500 and 4096 bytes get a block each, the latter even with 1048576 rows.
    const struct {
        uint64_t bytes, rows;
        uint32_t expected;
    } cases[] = {{4, 1000, 4},   {4, 65536, 128}, {1, 131072, 256}, {16, 1048576, 64}, {64, 16384, 16},
                 {300, 8192, 2}, {512, 4096, 2},  {512, 8192, 4},   {600, 8192, 2},    {600, 16384, 4},
                 {1024, 4096, 2}, {1024, 16384, 4}, {2048, 16384, 2}, {4096, 1048576, 1}, {1500, 8192, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(DeviceResidentRowCopy::defaultRowsPerBlock(c.bytes, c.rows), c.expected)
            << c.bytes << " bytes, " << c.rows << " rows";
}

TEST(DeviceResidentRowKernels, EmulatedGeometryGivesEachThreadWholeRowsUpTo16KiB) {
    // Whatever the GPU rule chose, rows up to 16 KiB get one thread each; longer rows the fewest
    // threads that keep each share within 16 KiB.
    const struct {
        // The expected value is 256 threads divided by the threads per row, which is rounded up to
        // a power of two. 16385 bytes need 2 threads, so 128 rows; 65536 bytes are exactly 4
        // shares, so 64 rows; 65537 bytes need 5 shares, rounded to 8, so 32 rows. 4 MiB is 256
        // shares and leaves one row, which is also the floor for anything longer. The varied
        // gpuChoice values must not change the result.
        uint32_t gpuChoice;
        uint64_t bytes;
        uint32_t expected;
    } cases[] = {{4, 1, 256},       {16, 64, 256},      {1, 4096, 256},          {1, 16384, 256},
                 {1, 16385, 128},   {4, 65536, 64},     {1, 65537, 32},          {1, 4ull << 20, 1},
                 {1, 1ull << 40, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(DeviceResidentRowCopy::rowsPerBlockOnThisPlatform(c.gpuChoice, c.bytes), c.expected)
            << c.bytes << " bytes";
}

TEST(DeviceResidentRowKernels, DirectFieldsMatchTheRecords) {
    // Fields at aligned, misaligned and odd places of 32-byte and 17-byte records.
    const struct {
        uint64_t recordBytes, offset, fieldBytes;
    } fields[] = {{32, 0, 12}, {32, 2, 4}, {32, 0, 32}, {17, 3, 5}, {17, 0, 17}};
    for (const auto &f : fields)
        for (uint32_t rowsPerCta : {0u, 1u, 8u, 256u}) {
            SCOPED_TRACE(::testing::Message() << f.recordBytes << "/" << f.offset << "/" << f.fieldBytes << " rows "
                                              << rowsPerCta);
            // Only 6 of the 7 destination rows are logical. The seventh has a usable index, 1, yet
            // must not be written.
            const uint64_t examples = 9, capacity = 7, logicalRows = 6;
            const std::vector<uint8_t> records = randomBytes(examples * f.recordBytes, 3);
            // Duplicates, the last record, and one index past the records.
            const std::vector<uint64_t> indices = {4, 0, 8, 4, 9, 2, 1};
            Stream stream(0);
            const Tensor recordStorage = deviceTensor(DataType::UINT8, {records.size()}, records);
            const Tensor rowIndices = deviceTensor(DataType::UINT64, {indices.size()}, indices);
            // Filling with 0xEE keeps three outcomes apart: a copied row, a row cleared to zero
            // and a row never touched.
            Tensor destination = deviceTensor(DataType::UINT8, {capacity, f.fieldBytes},
                                              std::vector<uint8_t>(capacity * f.fieldBytes, 0xEE));
            Tensor word = errorWord();
            launchDeviceResidentDirectMaterializationKernelWithRowsPerCtaForBenchmark(
                recordStorage, examples, f.recordBytes, f.offset, f.fieldBytes, logicalRows, destination, rowIndices,
                rowsPerCta, stream, &word);
            // The reference starts from the same fill, so the row past logicalRows is expected
            // unchanged. For 17-byte records with a 5-byte field at offset 3, row 0 has index 4
            // and reads bytes 71 to 75, while row 4 has index 9, equal to the record count, and
            // becomes zeros.
            std::vector<uint8_t> expected(capacity * f.fieldBytes, 0xEE);
            for (uint64_t r = 0; r < logicalRows; ++r)
                for (uint64_t b = 0; b < f.fieldBytes; ++b)
                    expected[r * f.fieldBytes + b] =
                        indices[r] < examples ? records[indices[r] * f.recordBytes + f.offset + b] : 0;
            EXPECT_EQ(readTensor<uint8_t>(destination), expected);
            // Equality, not a bit test: the one bad index must set its bit and nothing else may
            // set another.
            EXPECT_EQ(readTensor<uint32_t>(word), std::vector<uint32_t>{DeviceResidentRowCopy::InvalidRowIndex});
        }
}

TEST(DeviceResidentRowKernels, NamedGatherCopiesWholeRows) {
    // Row sizes of 4 and 96 bytes divide into 32-bit words, 6 only into 16-bit ones and 33 only
    // into bytes, so copies of different widths are exercised.
    for (uint64_t rowBytes : {4ull, 6ull, 33ull, 96ull})
        for (uint32_t rowsPerCta : {0u, 2u, 32u, 256u}) {
            SCOPED_TRACE(::testing::Message() << rowBytes << " bytes, rows " << rowsPerCta);
            const uint64_t sourceRows = 5, capacity = 6, logicalRows = 5;
            const std::vector<uint8_t> source = randomBytes(sourceRows * rowBytes, 5);
            // Index 3 occurs twice, as one source row may feed several batch rows. Index 7 lies
            // past the 5 source rows and has to clear row 3. The last index belongs to the row
            // beyond logicalRows.
            const std::vector<uint64_t> indices = {3, 3, 0, 7, 4, 1};
            Stream stream(0);
            const Tensor sourceTensor = deviceTensor(DataType::UINT8, {sourceRows, rowBytes}, source);
            const Tensor rowIndices = deviceTensor(DataType::UINT64, {capacity}, indices);
            Tensor destination =
                deviceTensor(DataType::UINT8, {capacity, rowBytes}, std::vector<uint8_t>(capacity * rowBytes, 0xEE));
            Tensor word = errorWord();
            launchDeviceResidentNamedGatherKernelWithRowsPerCtaForBenchmark(sourceTensor, destination, rowIndices,
                                                                            logicalRows, rowsPerCta, stream, &word);
            // As with direct fields, rows past logicalRows keep their fill and a row with a bad
            // index is zeroed over its full width.
            std::vector<uint8_t> expected(capacity * rowBytes, 0xEE);
            for (uint64_t r = 0; r < logicalRows; ++r)
                for (uint64_t b = 0; b < rowBytes; ++b)
                    expected[r * rowBytes + b] = indices[r] < sourceRows ? source[indices[r] * rowBytes + b] : 0;
            EXPECT_EQ(readTensor<uint8_t>(destination), expected);
            EXPECT_EQ(readTensor<uint32_t>(word), std::vector<uint32_t>{DeviceResidentRowCopy::InvalidRowIndex});
        }
}

TEST(DeviceResidentRowKernels, ManyRowsBeyondTheGridCap) {
    // One row per block is requested for 200000 rows. If the launch uses fewer blocks than that,
    // they have to go on to further rows, or the tail of the destination stays unwritten.
    const uint64_t rows = 200000;
    std::vector<float> source(rows);
    std::vector<uint64_t> indices(rows);
    for (uint64_t i = 0; i < rows; ++i) {
        source[i] = static_cast<float>(i);
        // The reversed order makes each row's value depend on its index, so copying row i to row i
        // would fail. The row numbers stay below 2^24 and are therefore exact as floats.
        indices[i] = rows - 1 - i;
    }
    Stream stream(0);
    const Tensor sourceTensor = deviceTensor(DataType::FP32, {rows}, source);
    // No source value is negative, so a remaining -1 marks a row that was not written.
    Tensor destination = deviceTensor(DataType::FP32, {rows}, std::vector<float>(rows, -1));
    // No error word is passed here; the argument may be left out.
    launchDeviceResidentNamedGatherKernelWithRowsPerCtaForBenchmark(
        sourceTensor, destination, deviceTensor(DataType::UINT64, {rows}, indices), rows, 1, stream);
    const std::vector<float> gathered = readTensor<float>(destination);
    // The stride of 997 keeps the loop short and last lands on row 199400. The final row is
    // therefore checked on its own below: its index is 0, so it must hold 0.
    for (uint64_t i = 0; i < rows; i += 997) ASSERT_EQ(gathered[i], static_cast<float>(rows - 1 - i)) << i;
    EXPECT_EQ(gathered.back(), 0.0f);
}

/// Records whose 16-byte reference (first value, count) sits at `referenceOffset`.
std::vector<uint8_t> recordsWithReferences(uint64_t recordBytes, uint64_t referenceOffset,
                                           const std::vector<std::pair<uint64_t, uint64_t>> &references) {
    // The bytes around the references are random, so a reference read from a wrong offset gives a
    // nonsense start and count instead of harmless zeros. The caller must leave referenceOffset +
    // 16 within recordBytes.
    std::vector<uint8_t> records = randomBytes(recordBytes * references.size(), 9);
    for (size_t e = 0; e < references.size(); ++e) {
        // memcpy is needed because the reference may be unaligned: with 17-byte records and offset
        // 1, record 1 has its reference at byte 18.
        std::memcpy(&records[e * recordBytes + referenceOffset], &references[e].first, 8);
        std::memcpy(&records[e * recordBytes + referenceOffset + 8], &references[e].second, 8);
    }
    return records;
}

TEST(DeviceResidentRowKernels, RaggedValuesFollowTheReferences) {
    // Five examples over 20 stored 3-byte values; example 4's run lies past the stored values.
    const std::vector<std::pair<uint64_t, uint64_t>> references = {{0, 4}, {4, 0}, {4, 7}, {11, 9}, {18, 5}};
    // The run {11, 9} ends exactly at value 20 and is still valid, while {18, 5} would end at 23.
    // Only the second may be refused.
    const uint64_t valueBytes = 3, stored = 20;
    const std::vector<uint8_t> packed = randomBytes(stored * valueBytes, 11);
    // Batch rows show examples 3, 0, 1 (empty), 2, 9 (no such example), 4 (outside the values).
    const std::vector<uint64_t> indices = {3, 0, 1, 2, 9, 4};
    // For valid rows these must equal the counts in the references: example 3 has 9, example 0 has
    // 4, example 1 has 0, example 2 has 7. The missing example gets 2 values and the outside run
    // 5, so both own destination space whose clearing can be seen.
    const std::vector<uint64_t> counts = {9, 4, 0, 7, 2, 5};
    std::vector<uint64_t> offsets{0};
    // The running sums are 0, 9, 13, 13, 20, 22, 27. The repeated 13 is the empty row.
    for (uint64_t c : counts) offsets.push_back(offsets.back() + c);
    // Two values beyond the last offset act as a guard and must keep their 0xEE fill.
    const uint64_t destinationValues = offsets.back() + 2;
    std::vector<uint8_t> expected(destinationValues * valueBytes, 0xEE);
    // Rows 4 and 5 are expected as zeros. Testing r >= 4 first also keeps index 9 from being
    // looked up among the five references. Row 0 shows example 3, whose 27 bytes start at packed
    // byte 11 * 3 = 33.
    for (size_t r = 0; r < indices.size(); ++r)
        for (uint64_t b = 0; b < counts[r] * valueBytes; ++b)
            expected[offsets[r] * valueBytes + b] =
                r >= 4 ? 0 : packed[references[indices[r]].first * valueBytes + b];
    // 20-byte records with the reference at 4 read it in 32-bit words, 17-byte ones byte by byte,
    // snapshot references (16 bytes at 0) in 64-bit words.
    for (const auto &[recordBytes, referenceOffset] : {std::pair<uint64_t, uint64_t>{20, 4}, {17, 1}, {16, 0}})
        for (DataType offsetType : {DataType::UINT32, DataType::UINT64})
            for (uint32_t rowsPerBlock : {0u, 1u, 16u, 256u}) {
                SCOPED_TRACE(::testing::Message() << recordBytes << "-byte records, offsets "
                                                  << static_cast<int>(offsetType) << ", rows " << rowsPerBlock);
                const std::vector<uint8_t> records = recordsWithReferences(recordBytes, referenceOffset, references);
                Stream stream(0);
                const Tensor recordStorage = deviceTensor(DataType::UINT8, {records.size()}, records);
                const Tensor packedValues = deviceTensor(DataType::UINT8, {stored, valueBytes}, packed);
                // Both widths carry the same offsets. The largest is 27, so the narrowing to 32
                // bits loses nothing.
                const Tensor offsetsTensor =
                    offsetType == DataType::UINT32
                        ? deviceTensor(offsetType, {offsets.size()}, std::vector<uint32_t>(offsets.begin(), offsets.end()))
                        : deviceTensor(offsetType, {offsets.size()}, offsets);
                Tensor destination = deviceTensor(DataType::UINT8, {destinationValues, valueBytes},
                                                  std::vector<uint8_t>(destinationValues * valueBytes, 0xEE));
                Tensor word = errorWord();
                launchDeviceResidentRaggedMaterializationKernelWithRowsPerCtaForBenchmark(
                    recordStorage, packedValues, references.size(), recordBytes, referenceOffset, stored, valueBytes,
                    indices.size(), destination, offsetsTensor, deviceTensor(DataType::UINT64, {indices.size()}, indices),
                    rowsPerBlock, stream, &word);
                EXPECT_EQ(readTensor<uint8_t>(destination), expected);
                // Two different rows report into one word: row 4 for its index and row 5 for its
                // run. Both bits must survive, so one report may not overwrite the other.
                EXPECT_EQ(readTensor<uint32_t>(word),
                          std::vector<uint32_t>{DeviceResidentRowCopy::InvalidRowIndex |
                                                DeviceResidentRowCopy::ValueRunOutsideSource});
            }
}

TEST(DeviceResidentRowKernels, ChecksRefuseBadArguments) {
    Stream stream(0);
    // 1000 bytes of records, 8 indices and 8 destination rows of 12 bytes are the fixed setting;
    // the calls below vary only the geometry described to the kernel.
    const Tensor records = deviceTensor(DataType::UINT8, {1000}, std::vector<uint8_t>(1000));
    const Tensor indices = deviceTensor(DataType::UINT64, {8}, std::vector<uint64_t>(8));
    Tensor destination(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, {8, 3}));
    // Each call is meant to reach one particular check, so its other arguments must satisfy the
    // checks made before it.
    auto direct = [&](uint64_t examples, uint64_t recordBytes, uint64_t offset, uint64_t fieldBytes, uint32_t rows) {
        return thrownText([&] {
            launchDeviceResidentDirectMaterializationKernelWithRowsPerCtaForBenchmark(
                records, examples, recordBytes, offset, fieldBytes, 8, destination, indices, rows, stream);
        });
    };
    // 1000 is not a multiple of 24; the remainder is 16.
    EXPECT_TRUE(VexaTest::isFailedCheck(direct(41, 24, 0, 12, 0), "recordStorage.getArraySizeInBytes() % recordSizeBytes == 0"));
    // The offset needs its own check before the size check: with unsigned values, 10 - 11 would
    // wrap to a huge number and let the field size through.
    EXPECT_TRUE(VexaTest::isFailedCheck(direct(100, 10, 11, 1, 0), "fieldOffsetBytes <= recordSizeBytes"));
    // A field at offset 4 of a 10-byte record has 6 bytes left, one too few for 7.
    EXPECT_TRUE(VexaTest::isFailedCheck(direct(100, 10, 4, 7, 0), "fieldBytes <= recordSizeBytes - fieldOffsetBytes"));
    // The destination holds 96 bytes, so 8-byte fields would make 12 rows where there are 8.
    EXPECT_TRUE(VexaTest::isFailedCheck(direct(50, 20, 0, 8, 0), "destination.getArraySizeInBytes() / fieldBytes == batchCapacity"));
    // The 12-byte field fits the destination, which leaves the rows per block as the only wrong
    // argument: 3 is not a power of two.
    EXPECT_TRUE(VexaTest::isFailedCheck(direct(50, 20, 0, 12, 3),
                                        "rowsPerCta == 0 || (rowsPerCta <= 256 && (rowsPerCta & (rowsPerCta - 1)) == 0)"));
    // Seven indices do not match a destination of 8 rows. The call is refused although only 4
    // logical rows are asked for, so the sizes must agree for the full capacity.
    const Tensor shortIndices = deviceTensor(DataType::UINT64, {7}, std::vector<uint64_t>(7));
    EXPECT_TRUE(VexaTest::isFailedCheck(thrownText([&] {
                                            launchDeviceResidentNamedGatherKernel(destination, destination, shortIndices,
                                                                                  4, stream);
                                        }),
                                        "indexDims.at(0) == destDims.at(0)"));
    const Tensor values = deviceTensor(DataType::UINT8, {30}, std::vector<uint8_t>(30));
    // Nine offsets are the right number for 8 rows, so only the signed type is wrong.
    const Tensor signedOffsets = deviceTensor(DataType::INT64, {9}, std::vector<int64_t>(9));
    EXPECT_EQ(thrownText([&] {
                  // Offset 4 is the last place where a 16-byte reference fits a 20-byte record, so
                  // the range check passes and the offset type is what gets refused.
                  launchDeviceResidentRaggedMaterializationKernel(records, values, 50, 20, 4, 10, 3, 8, destination,
                                                                  signedOffsets, indices, stream);
              }),
              "Device resident ragged offsets must use canonical UINT32 or UINT64 dtype.");
    EXPECT_TRUE(VexaTest::isFailedCheck(thrownText([&] {
                                            // At offset 5 the reference would end at byte 21. The
                                            // signed offsets are passed here too, yet the range
                                            // failure is expected, so that check must come before
                                            // the one on the type.
                                            launchDeviceResidentRaggedMaterializationKernel(
                                                records, values, 50, 20, 5, 10, 3, 8, destination, signedOffsets,
                                                indices, stream);
                                        }),
                                        "referenceOffsetBytes <= recordSizeBytes - 2 * sizeof(uint64_t)"));
}

}  // namespace

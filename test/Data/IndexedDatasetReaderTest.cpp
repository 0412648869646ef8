/*
 * Writes small datasets with DatasetWriter and reads them back through IndexedDatasetReader
 * sessions, checking both the bytes that arrive and the statistics that tell how they were read. A
 * load names a dataset row and a batch slot, and takes base pointers for dense tensors, windows,
 * masks and ragged references. Loads may still be pending when they return, so the tests call
 * drain() or takeStats() before looking at the buffers. Later tests damage the files or the
 * manifest and compare the refusal, and the last one checks the bits used as window padding.
 */
#include "Utilities/Data/Readers/IndexedDatasetReader.h"
#include "Utilities/Data/Readers/WindowPadValue.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include "DataTestFolder.h"
#include "Support/DenseAndRaggedRows.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>

using VexaImplementation::DataType;
using VexaTest::thrownText;
using nlohmann::json;
using Mode = DatasetLayout::WindowedTensorReferenceMode;

namespace {

// Selects the I/O backend through a process-wide environment variable for the length of a scope.
// The tests create it before the reader and session, so it is also destroyed after them. The
// destructor removes the variable and does not bring back a value set earlier.
class ScopedBackend {
   public:
    // The final 1 makes setenv replace a value that is already set.
    explicit ScopedBackend(const char *value) { ::setenv("VEXA_DATASET_IO_BACKEND", value, 1); }
    ~ScopedBackend() { ::unsetenv("VEXA_DATASET_IO_BACKEND"); }
};

// Ten rows of a: int32 [2] (row*10, row*10+1), b: uint8 [1] (row), and a ragged fp32 r with row % 3
// values, in shards of four rows.
std::filesystem::path writeDenseAndRagged(const std::filesystem::path &directory) {
    // Ten rows at four per shard give shards of 4, 4 and 2 rows, starting at rows 0, 4 and 8.
    // Tests below count on these boundaries.
    const DatasetLayout layout = DatasetLayout::fromTensorShapes(
        {{"a", {2}, DataType::INT32}, {"b", {1}, DataType::UINT8}}, {{"r", {}, DataType::FP32}});
    DatasetWriter writer(directory, layout, 4, std::nullopt, false);
    const VexaTest::DenseAndRaggedRows rows;
    writer.writeIndexedExamples(rows.dense(), rows.ragged());
    // Finishes the dataset before the caller gets the path and opens it.
    writer.close();
    return directory;
}

}  // namespace

// Rows read in a scrambled order through a session of queue depth 2 (so loads wait for slots) land
// in their batch slots on both the io_uring and the pread backend, and the ragged references lead
// to the right values.
TEST(IndexedDatasetReader, DenseAndRaggedRoundTripOnBothBackends) {
    VexaTest::TemporaryFolder folder;
    const auto directory = writeDenseAndRagged(folder.path() / "d");
    for (const char *backend : {"uring_direct", "pread_buffered"}) {
        SCOPED_TRACE(backend);
        ScopedBackend scoped(backend);
        const auto reader = IndexedDatasetReader::openDataset(directory);
        EXPECT_EQ(reader->getNumExamples(), 10u);
        // Destination pointers are placed by layout ordinal, so the ordinals are looked up by name
        // and not assumed.
        const uint64_t a = reader->getLayoutTensorOrdinal("a"), b = reader->getLayoutTensorOrdinal("b");
        // No row here directly follows the one before it, so no two loads can be joined. The rows
        // fall in shards 2, 0, 1, 0, 2, 0, 1: three first visits and four returns, which are the
        // context misses and hits expected below.
        const uint64_t rows[] = {9, 0, 5, 3, 8, 1, 7};
        std::vector<int32_t> aOut(2 * 7);
        std::vector<uint8_t> bOut(7);
        std::vector<IndexedRaggedTensorReference> references(7);
        std::vector<uint8_t *> tensors(2);
        tensors[a] = reinterpret_cast<uint8_t *>(aOut.data());
        tensors[b] = bOut.data();
        auto session = reader->createSession(2);
        for (uint64_t slot = 0; slot < 7; ++slot)
            session->loadExampleInto(rows[slot], slot, tensors, {}, {}, {references.data()});
        // No drain() comes before this call, yet the buffers are checked right after it, so
        // takeStats() has to complete the pending reads.
        const IndexedDatasetReader::Session::Stats stats = session->takeStats();
        for (uint64_t slot = 0; slot < 7; ++slot) {
            const uint64_t row = rows[slot];
            EXPECT_EQ(aOut[2 * slot], int32_t(row * 10));
            EXPECT_EQ(aOut[2 * slot + 1], int32_t(row * 10 + 1));
            EXPECT_EQ(bOut[slot], row);
            // A reference holds a start and a count into the values file, not the values. Row 8
            // has 8 % 3 = 2 values, 8.0 and 8.25; rows 9, 0 and 3 have none.
            ASSERT_EQ(references[slot].valueCount, row % 3);
            std::vector<float> values(row % 3);
            // The first argument is the ordinal of the ragged tensor; r is the sole one, so it is
            // 0. A count of zero is passed through here too.
            session->loadRaggedValuesInto(0, references[slot].startValue, references[slot].valueCount, values.data());
            for (uint64_t v = 0; v < values.size(); ++v)
                EXPECT_EQ(values[v], float(row) + 0.25f * float(v));
        }
        EXPECT_EQ(stats.readCallsSubmitted, 7u);
        EXPECT_EQ(stats.readCallsCompleted, 7u);
        EXPECT_EQ(stats.readBytesCompleted, 7u * reader->getRecordSizeBytes());
        EXPECT_EQ(stats.shardOpens, 3u);
        EXPECT_EQ(stats.contextMisses, 3u);
        EXPECT_EQ(stats.contextHits, 4u);
        // The name must be that of the requested backend, so a session that fell back to another
        // one fails the test.
        EXPECT_EQ(stats.resolvedIoBackends, std::vector<std::string>{std::string(backend) + "_readv"});
        // Taking the statistics resets them. The ragged value loads made since the first call do
        // not count as submitted reads.
        const auto again = session->takeStats();
        EXPECT_EQ(again.readCallsSubmitted, 0u);
        EXPECT_TRUE(again.resolvedIoBackends.empty());

        // The counts 0, 1, 2, 0, 1, 2, 0, 1, 2, 0 add up to 9 values, so index 9 is the first one
        // outside.
        EXPECT_EQ(thrownText([&] { session->loadRaggedValuesInto(0, 9, 1, nullptr); }),
                  "IndexedDatasetReader ragged tensor 'r' reference is outside its values sidecar.");
        // Zero values at a valid start are accepted even with a null destination.
        session->loadRaggedValuesInto(0, 0, 0, nullptr);
        EXPECT_EQ(thrownText([&] { session->loadExampleInto(10, 0, tensors, {}, {}, {references.data()}); }),
                  "IndexedDatasetReader load index is outside dataset row count.");
        EXPECT_EQ(thrownText([&] { session->loadExampleInto(0, 0, tensors); }),
                  "IndexedDatasetReader::Session ragged layouts require ragged reference destination pointers.");
        // The direct path has no parameter for ragged references here, so a layout with a ragged
        // tensor is turned away.
        EXPECT_EQ(thrownText([&] { session->loadDirectExampleInto(0, 0, tensors); }),
                  "IndexedDatasetReader::Session direct loads do not materialize ragged fields; use the indexed batch "
                  "assembler.");
        EXPECT_EQ(thrownText([&] { session->loadExampleInto(0, 0, {tensors[0], nullptr}, {}, {}, {references.data()}); }),
                  "IndexedDatasetReader::Session received a null destination tensor pointer.");
        EXPECT_EQ(thrownText([&] { reader->getLayoutTensorOrdinal("r"); }),
                  "IndexedDatasetReader tensor not found in layout: r");
        // A depth of 2^32 is one more than a 32-bit unsigned can hold. The load is chained on so
        // that the refusal may come from creating the session or from using it.
        EXPECT_EQ(thrownText([&] { reader->createSession(uint64_t(1) << 32)->loadExampleInto(0, 0, tensors, {}, {}, {references.data()}); }),
                  "IndexedDatasetReader queue depth is outside unsigned range.");
    }
}

// Rows that follow each other in a shard and go to consecutive batch slots are read together; a
// shard boundary, a row out of order, a skipped slot or a full vector starts a new read. Every row
// lands in its slot on both backends, a one-slot session included, and the counts stay per row.
TEST(IndexedDatasetReader, ConsecutiveRowsShareOneRead) {
    VexaTest::TemporaryFolder folder;
    const auto directory = writeDenseAndRagged(folder.path() / "d");
    // 600 rows of a: uint16 [1] and b: uint8 [1], two pieces a row: 512 rows fill a vector.
    constexpr uint64_t kLong = 600;
    std::vector<uint16_t> a(kLong);
    std::vector<uint8_t> b(kLong);
    // Row times 3 stays below 65536 and is unique. Row times 7 wraps at 256, so b repeats after
    // 256 rows, and a is the column that tells distant rows apart.
    for (uint64_t row = 0; row < kLong; ++row) {
        a[row] = uint16_t(row * 3);
        b[row] = uint8_t(row * 7);
    }
    {
        // The shard size equals the row count, so no shard boundary splits the run and the vector
        // limit is the sole reason for a second read.
        DatasetWriter writer(folder.path() / "long",
                             DatasetLayout::fromTensorShapes({{"a", {1}, DataType::UINT16}, {"b", {1}, DataType::UINT8}}),
                             kLong, std::nullopt, false);
        writer.writeIndexedExamples({{"a", {DataType::UINT16, {kLong, 1}, a.data(), 2 * kLong}},
                                     {"b", {DataType::UINT8, {kLong, 1}, b.data(), kLong}}});
        writer.close();
    }
    for (const char *backend : {"uring_direct", "pread_buffered"}) {
        ScopedBackend scoped(backend);
        // With depth 1, each new read needs the slot of the one before it; with depth 8 the five
        // reads fit side by side.
        for (const uint64_t depth : {1, 8}) {
            SCOPED_TRACE(std::string(backend) + " depth " + std::to_string(depth));
            // Shards of four rows: reads {0..3}, {4, 5}, {2}, {3} (slot skipped), {9}.
            const auto reader = IndexedDatasetReader::openDataset(directory);
            const uint64_t rows[] = {0, 1, 2, 3, 4, 5, 2, 3, 9};
            // Slot 7 is left out: row 3 follows row 2 in the shard, but its slot is 8 and not 7,
            // so the two cannot share a read.
            const uint64_t slots[] = {0, 1, 2, 3, 4, 5, 6, 8, 9};
            // The fill values cannot come from the data, where a is never negative and b is at
            // most 9. A slot that was not written therefore stays recognisable.
            std::vector<int32_t> aOut(2 * 10, -1);
            std::vector<uint8_t> bOut(10, 255);
            std::vector<IndexedRaggedTensorReference> references(10);
            std::vector<uint8_t *> tensors(2);
            tensors[reader->getLayoutTensorOrdinal("a")] = reinterpret_cast<uint8_t *>(aOut.data());
            tensors[reader->getLayoutTensorOrdinal("b")] = bOut.data();
            auto session = reader->createSession(depth);
            for (size_t i = 0; i < std::size(rows); ++i)
                session->loadExampleInto(rows[i], slots[i], tensors, {}, {}, {references.data()});
            const IndexedDatasetReader::Session::Stats stats = session->takeStats();
            for (size_t i = 0; i < std::size(rows); ++i) {
                EXPECT_EQ(aOut[2 * slots[i]], int32_t(rows[i] * 10));
                EXPECT_EQ(aOut[2 * slots[i] + 1], int32_t(rows[i] * 10 + 1));
                EXPECT_EQ(bOut[slots[i]], rows[i]);
                EXPECT_EQ(references[slots[i]].valueCount, rows[i] % 3);
            }
            // The skipped slot must still hold its fill value, so no read ran across the gap.
            EXPECT_EQ(bOut[7], 255);
            EXPECT_EQ(stats.readCallsSubmitted, 9u);
            EXPECT_EQ(stats.readCallsCompleted, 9u);
            EXPECT_EQ(stats.readBytesCompleted, 9u * reader->getRecordSizeBytes());
            // The per-row counters say 9, while this one counts the joined reads: five, as listed
            // above.
            EXPECT_EQ(stats.drainCompletions, 5u);

            const auto longReader = IndexedDatasetReader::openDataset(folder.path() / "long");
            std::vector<uint16_t> aLong(kLong);
            std::vector<uint8_t> bLong(kLong);
            std::vector<uint8_t *> longTensors(2);
            longTensors[longReader->getLayoutTensorOrdinal("a")] = reinterpret_cast<uint8_t *>(aLong.data());
            longTensors[longReader->getLayoutTensorOrdinal("b")] = bLong.data();
            auto longSession = longReader->createSession(depth);
            for (uint64_t row = 0; row < kLong; ++row)
                longSession->loadExampleInto(row, row, longTensors);
            // 600 rows at 512 per vector make two reads, one of 512 rows and one of 88.
            EXPECT_EQ(longSession->takeStats().drainCompletions, 2u);
            EXPECT_EQ(aLong, a);
            EXPECT_EQ(bLong, b);
        }
    }
}

// A shard cut short after the reader opened it fails at drain, naming the shard, on both backends;
// once the file is whole again the same session (one slot deep) reads on, and is destroyed without
// hanging.
TEST(IndexedDatasetReader, TruncatedShardFailsWithItsPath) {
    for (const char *backend : {"uring_direct", "pread_buffered"}) {
        SCOPED_TRACE(backend);
        ScopedBackend scoped(backend);
        VexaTest::TemporaryFolder folder;
        const auto directory = writeDenseAndRagged(folder.path() / "d");
        const auto reader = IndexedDatasetReader::openDataset(directory);
        // The first shard holds rows 0 to 3, and the test reads row 3, the last one, so the cut
        // takes away the end that it needs.
        const std::filesystem::path shard = directory / "dataset_records_000000.shard";
        const std::string whole = VexaTest::readWholeFile(shard);
        std::vector<int32_t> aOut(2);
        std::vector<uint8_t> bOut(1);
        IndexedRaggedTensorReference reference;
        auto session = reader->createSession(1);
        // Order follows the layout, a before b. These buffers and the reference have to outlive
        // the drain, because a load may write to them after it returns.
        const std::vector<uint8_t *> destinations = {reinterpret_cast<uint8_t *>(aOut.data()), bOut.data()};
        session->loadExampleInto(3, 0, destinations, {}, {}, {&reference});
        session->drain();
        // Keeps the values of a good read, 30 and 31, to compare with after the repair.
        const std::vector<int32_t> expected = aOut;
        std::filesystem::resize_file(shard, 100);
        // This load stands outside thrownText, so it must not throw; the failure belongs to the
        // drain that follows.
        session->loadExampleInto(3, 0, destinations, {}, {}, {&reference});
        const std::string message = thrownText([&] { session->drain(); });
        // rfind with position 0 is a test for a prefix. The rest of the message is left open,
        // since the cause may be worded differently by each backend.
        EXPECT_EQ(message.rfind("IndexedDatasetReader async readv failed for shard '" + shard.string() + "': ", 0), 0u)
            << message;
        VexaTest::writeWholeFile(shard, whole);
        // Clears the earlier result, so that the final comparison proves a new read took place.
        aOut.assign(2, 0);
        session->loadExampleInto(3, 0, destinations, {}, {}, {&reference});
        session->drain();
        EXPECT_EQ(aOut, expected);
    }
}

// Windows cut from a sequence with steps 10 to 19: partly before it, inside it, after it; pads and
// masks follow, and the start index of an int32 reference is sign-extended.
TEST(IndexedDatasetReader, IndexedWindowsWithPadsAndMasks) {
    // Each window spans five steps, is padded with 7.5, and has a mask with 1 for a real step and
    // 0 for padding.
    const DatasetLayout layout = DatasetLayout::fromTensorShapes(
        {{"x", {1}, DataType::UINT8}}, {{"s", {}, DataType::FP32, DataType::INT32}},
        {{"w", {5}, "s", DataType::INT32, 7.5, std::string("w_mask"), Mode::Indexed}});
    VexaTest::TemporaryFolder folder;
    const auto directory = folder.path() / "d";
    {
        DatasetWriter writer(directory, layout, 8, std::nullopt, false);
        std::vector<float> steps(10);
        std::iota(steps.begin(), steps.end(), 10.0f);
        const int32_t key = 7, other = 8;
        // The third value, 10, is the number of the first step. Steps 10 to 19 hold 10.0 to 19.0,
        // so a window value equals its step number for key 7.
        writer.writeWindowSource("s", {DataType::FP32, &key, 10, {10}, steps.data(), 40});
        // Key 8 starts at step 0 with the values 10, 11 and 12, so here step and value differ by
        // 10.
        writer.writeWindowSource("s", {DataType::FP32, &other, 0, {3}, steps.data(), 12});
        const uint8_t xs[] = {1, 2, 3, 4};
        const int32_t keys[] = {7, 7, 7, 8};
        // Start 8 gives two pads, then 10, 11, 12. Start 12 lies wholly inside. Start 25 is past
        // step 19, so it is all padding. Start -1 gives one pad, three values and one pad; read as
        // an unsigned 32-bit number it would lie far past the end and give padding alone.
        const int32_t starts[] = {8, 12, 25, -1};
        writer.writeIndexedExamples({{"x", {DataType::UINT8, {4, 1}, xs, 4}}},
                                    {{"w", {DataType::INT32, DataType::INT32, keys, starts, 4}}});
        writer.close();
    }
    const auto reader = IndexedDatasetReader::openDataset(directory);
    // Four rows of five steps make 20 elements, for the window and the mask alike.
    std::vector<uint8_t> x(4), mask(20);
    std::vector<float> window(20);
    auto session = reader->createSession(1);
    for (uint64_t row = 0; row < 4; ++row)
        session->loadExampleInto(row, row, {x.data()}, {reinterpret_cast<uint8_t *>(window.data())}, {mask.data()});
    session->drain();
    const float p = 7.5f;
    EXPECT_EQ(window, (std::vector<float>{p, p, 10, 11, 12, 12, 13, 14, 15, 16, p, p, p, p, p, p, 10, 11, 12, p}));
    EXPECT_EQ(mask, (std::vector<uint8_t>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0}));
    EXPECT_EQ(x, (std::vector<uint8_t>{1, 2, 3, 4}));
    const auto stats = session->takeStats();
    // The row that starts at 25 touches no stored step, so it costs no read. The others read only
    // the steps that exist, 3, 5 and 3 of them at 4 bytes each.
    EXPECT_EQ(stats.windowSourceReads, 3u);
    EXPECT_EQ(stats.windowSourceReadBytes, 4u * (3 + 5 + 3));
    EXPECT_EQ(thrownText([&] { session->loadExampleInto(0, 0, {x.data()}); }),
              "IndexedDatasetReader::Session windowed layouts require windowed tensor destination pointers.");
}

// A row whose window key names no sequence is refused on its own: its read slot is handed back, so
// the rows after it in the shard still read.
TEST(IndexedDatasetReader, BadWindowKeyRefusesOnlyItsRow) {
    const DatasetLayout layout =
        DatasetLayout::fromTensorShapes({{"x", {1}, DataType::UINT8}}, {{"s", {}, DataType::FP32, DataType::INT32}},
                                        {{"w", {2}, "s", DataType::INT32, 0.0, std::nullopt, Mode::Indexed}});
    VexaTest::TemporaryFolder folder;
    const auto directory = folder.path() / "d";
    {
        DatasetWriter writer(directory, layout, 16, std::nullopt, false);
        // Eleven steps, 10 to 20, let the last row's window, which starts at 19, find both of its
        // steps.
        std::vector<float> steps(11);
        std::iota(steps.begin(), steps.end(), 10.0f);
        const int32_t key = 7;
        writer.writeWindowSource("s", {DataType::FP32, &key, 10, {11}, steps.data(), 44});
        std::vector<uint8_t> xs(10);
        std::vector<int32_t> keys(10, 7), starts(10);
        std::iota(xs.begin(), xs.end(), uint8_t(0));
        std::iota(starts.begin(), starts.end(), 10);
        // Only key 7 was written, so row 3 points at a sequence that does not exist. The writer
        // accepts this, and the reader finds it at load time.
        keys[3] = 99;
        writer.writeIndexedExamples({{"x", {DataType::UINT8, {10, 1}, xs.data(), 10}}},
                                    {{"w", {DataType::INT32, DataType::INT32, keys.data(), starts.data(), 10}}});
        writer.close();
    }
    const auto reader = IndexedDatasetReader::openDataset(directory);
    // With a single slot, a refused row that kept its slot would leave none for row 4.
    auto session = reader->createSession(1);
    for (uint64_t row = 0; row < 10; ++row) {
        SCOPED_TRACE(row);
        uint8_t x = 0;
        // The fill value -1 is not among the steps, so a window that was not written would show.
        std::vector<float> window(2, -1.0f);
        // Load and drain run together inside the capture, so the refusal counts whichever of the
        // two raises it.
        const std::string text = thrownText([&] {
            // The layout declares no mask, yet the window still gets its entry in the mask list,
            // as a null pointer.
            session->loadExampleInto(row, 0, {&x}, {reinterpret_cast<uint8_t *>(window.data())}, {nullptr});
            session->drain();
        });
        if (row == 3) {
            EXPECT_EQ(text, "IndexedDatasetReader windowed tensor 'w' reference key has no sequence in source 's'.");
            continue;
        }
        // The text thrownText gives when nothing was thrown.
        EXPECT_EQ(text, "<no exception>");
        EXPECT_EQ(x, row);
        // Row r starts at step 10 + r, and the steps hold their own numbers, so row 4 reads 14 and
        // 15.
        EXPECT_EQ(window, (std::vector<float>{10.0f + row, 11.0f + row}));
    }
}

// Affine windows: a row of the second segment starts at that segment's base + stride × (row - its
// first row) + field_offset; a dataset without record bytes is read without any shard.
TEST(IndexedDatasetReader, AffineWindowsWithAndWithoutRecords) {
    for (bool withRecords : {true, false}) {
        SCOPED_TRACE(withRecords ? "records" : "no records");
        // Without a dense tensor the layout has no record bytes, since an affine window is
        // computed from its segment and stores nothing per row.
        std::vector<DatasetLayout::TensorShape> dense;
        if (withRecords)
            dense.push_back({"d", {1}, DataType::UINT8});
        const DatasetLayout layout = DatasetLayout::fromTensorShapes(
            dense, {{"s", {}, DataType::INT16, DataType::INT64}},
            {{"w", {3}, "s", DataType::INT64, -2.0, std::nullopt, Mode::Affine}});
        VexaTest::TemporaryFolder folder;
        const auto directory = folder.path() / "d";
        {
            DatasetWriter writer(directory, layout, 100, std::nullopt, false);
            std::vector<int16_t> steps(64);
            // Each step holds its own number, 0 to 63, so the window contents show directly where
            // the window began.
            std::iota(steps.begin(), steps.end(), int16_t(0));
            const int64_t key = 3;
            writer.writeWindowSource("s", {DataType::INT16, &key, 0, {64}, steps.data(), 128});
            const std::vector<uint8_t> d(4, 5);
            DatasetWriter::TensorBatchViews tensors;
            if (withRecords)
                tensors = {{"d", {DataType::UINT8, {2, 1}, d.data(), 2}}};
            writer.writeAffineExamples(2, tensors, {{"w", {DataType::INT64, &key, 0, 1, 0}}});
            // The numbers after the key are base, stride and field offset. Row 2 is the first of
            // this segment, so it starts at 50 + 4 × 0 + 10 = 60. Counting from the start of the
            // dataset would give 50 + 4 × 2 + 10 = 68 and nothing but padding.
            writer.writeAffineExamples(2, tensors, {{"w", {DataType::INT64, &key, 50, 4, 10}}});
            writer.close();
        }
        const auto reader = IndexedDatasetReader::openDataset(directory);
        ASSERT_EQ(reader->getNumExamples(), 4u);
        std::vector<int16_t> window(3);
        std::vector<uint8_t> d(1);
        auto session = reader->createSession(2);
        // Stays empty without records, to match the number of dense tensors in the layout.
        std::vector<uint8_t *> tensors;
        if (withRecords)
            tensors.push_back(d.data());
        session->loadExampleInto(3, 0, tensors, {reinterpret_cast<uint8_t *>(window.data())}, {nullptr});
        session->drain();
        // Row 3 is the second row of the segment starting at row 2: 50 + 4 × 1 + 10 = 64, past the
        // sequence's last step (63), so the whole window is padding.
        EXPECT_EQ(window, (std::vector<int16_t>{-2, -2, -2}));
        session->loadExampleInto(2, 0, tensors, {reinterpret_cast<uint8_t *>(window.data())}, {nullptr});
        session->drain();
        EXPECT_EQ(window, (std::vector<int16_t>{60, 61, 62}));
        // With records, both loads fall in the one shard of up to 100 rows, which is opened once
        // although a drain lies between them.
        EXPECT_EQ(session->takeStats().shardOpens, withRecords ? 1u : 0u);
    }
}

// The manifest is outside input: each broken promise is refused with its own message.
TEST(IndexedDatasetReader, RefusesInconsistentManifests) {
    VexaTest::TemporaryFolder folder;
    const auto directory = writeDenseAndRagged(folder.path() / "d");
    const std::string original = VexaTest::readWholeFile(directory / "manifest.json");
    using Edit = std::function<void(json &)>;
    // Each edit breaks one thing. The first shard holds rows 0 to 3, so the second must start at 4
    // and a start of 5 leaves a gap. The shards cover 10 rows, so a total of 11 does not add up.
    const std::pair<Edit, std::string> cases[] = {
        {[](json &m) { m["storage_mode"] = "split"; },
         "IndexedDatasetReader rejected legacy dataset storage_mode='split'. Rewrite the dataset with DatasetWriter and "
         "provide splits through DatasetSplitManifest."},
        {[](json &m) { m.erase("storage_mode"); },
         "IndexedDatasetReader rejected a legacy split dataset manifest without storage_mode. Rewrite the dataset with "
         "DatasetWriter and provide splits through DatasetSplitManifest."},
        {[](json &m) { m["shards"][1]["global_start"] = 5; },
         "IndexedDatasetReader indexed shard global_start values are not contiguous."},
        {[](json &m) { m["num_examples"] = 11; },
         "IndexedDatasetReader shard coverage does not match manifest num_examples."},
        {[](json &m) { m["shards"][0]["file"] = "../elsewhere.shard"; },
         "IndexedDatasetReader manifest file name '../elsewhere.shard' must be a relative path inside the dataset "
         "directory."},
    };
    for (const auto &[edit, message] : cases) {
        // Parsed anew for each case, so an edit does not carry over to the next.
        json manifest = json::parse(original);
        edit(manifest);
        VexaTest::writeWholeFile(directory / "manifest.json", manifest.dump(2));
        const std::string thrown = thrownText([&] { IndexedDatasetReader::openDataset(directory); });
        // Compares the beginning alone, which lets the reader append details to a message; the
        // full text is printed on failure.
        EXPECT_EQ(thrown.substr(0, message.size()), message) << thrown;
    }
    // A sidecar one byte longer than the manifest says.
    VexaTest::writeWholeFile(directory / "manifest.json", original);
    // The file name is taken from the manifest, so the test does not depend on how the writer
    // names its files.
    const std::filesystem::path sidecar =
        directory / json::parse(original)["ragged_tensors"]["r"]["storage"]["file"].get<std::string>();
    VexaTest::writeWholeFile(sidecar, VexaTest::readWholeFile(sidecar) + "x");
    EXPECT_EQ(thrownText([&] { IndexedDatasetReader::openDataset(directory); }),
              "IndexedDatasetReader ragged values sidecar size does not match manifest: " + sidecar.string());
    // Takes the extra byte off again; otherwise the next open would fail on the sidecar size and
    // say nothing about shard order.
    std::filesystem::resize_file(sidecar, std::filesystem::file_size(sidecar) - 1);
    // Shards listed out of order still open.
    json reordered = json::parse(original);
    // The list now starts at rows 8, 4 and 0. Opening it shows that the contiguity check does not
    // rely on the listed order.
    std::swap(reordered["shards"][0], reordered["shards"][2]);
    VexaTest::writeWholeFile(directory / "manifest.json", reordered.dump(2));
    EXPECT_EQ(IndexedDatasetReader::openDataset(directory)->getNumExamples(), 10u);
}

// Pad values become the same element bits the device-resident windows use, including values the
// element type cannot hold.
TEST(IndexedDatasetReader, WindowPadBits) {
    // One conversion: the element type, the pad value as a double, and the expected bits in the
    // low end of a 64-bit word. Narrow types leave the upper bits zero, so a negative INT16 is not
    // sign-extended.
    struct Case {
        DataType type;
        double value;
        uint64_t bits;
    };
    // Integers drop the fraction: -129.2 becomes -129, or 0xFF7F. For FP8_E4M3, 500 is limited to
    // the largest finite value, 448, while FP8_E5M2 rounds it to 512. The FP16 and BF16 sums lie
    // just above the midpoint between two neighbours and must round up; going through FP32 first
    // would lose the 2^-30 and then round the tie down to 1.0. Negative zero comes out as plain
    // zero bits.
    const Case cases[] = {
        {DataType::INT32, 1.5, 1},
        {DataType::BOOLEAN, 1.5, 1},
        {DataType::FP8_E4M3, 500.0, 0x7E},
        {DataType::FP8_E5M2, 500.0, 0x60},
        {DataType::FP32, -0.0, 0},
        {DataType::FP16, 1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -30), 0x3C01},
        {DataType::BF16, 1.0 + std::ldexp(1.0, -8) + std::ldexp(1.0, -30), 0x3F81},
        {DataType::INT32, std::nan(""), 0x80000000u},
        {DataType::INT8, 1e10, 0},
        {DataType::UINT8, 255.7, 0xFF},
        {DataType::INT16, -129.2, 0xFF7F},
        {DataType::UINT32, -1.0, 0xFFFFFFFFu},
        {DataType::INT64, 1e30, uint64_t(1) << 63},
        {DataType::UINT64, 9223372036854775808.0, uint64_t(1) << 63},
        {DataType::UINT64, 1e30, 0},
        {DataType::FP16, std::nan(""), 0x7FFF},
        {DataType::FP8_E5M2, std::nan(""), 0x7E},
    };
    for (const Case &c : cases) {
        // The start value 99 is not an expected result, so a call that returned true without
        // writing the bits would be noticed.
        uint64_t bits = 99;
        EXPECT_TRUE(VexaImplementation::windowPadBits(c.type, c.value, bits));
        EXPECT_EQ(bits, c.bits) << int(c.type) << " " << c.value;
    }
    uint64_t bits = 0;
    // TF32 has no conversion for 1.0 and the call reports that by returning false, but zero is
    // still accepted for the same type.
    EXPECT_FALSE(VexaImplementation::windowPadBits(DataType::TF32, 1.0, bits));
    EXPECT_TRUE(VexaImplementation::windowPadBits(DataType::TF32, 0.0, bits));
}

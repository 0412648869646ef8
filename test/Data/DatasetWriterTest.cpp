/*
 * Writes small datasets into temporary folders and checks the files left on disk. Rows go in as
 * views on the caller's memory, one at a time or in batches; close() finishes the files and writes
 * the manifest, and the tests then read manifest and shard records back. Sequences of a window
 * source must be written before the rows whose ragged references point at them, whereas affine
 * references are checked at close. A close that fails leaves the writer open, so the tests also
 * check its state after an error.
 */
#include "Utilities/Data/Storage/DatasetWriter.h"

#include "DataTestFolder.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <limits>
#include <numeric>

#include <signal.h>
#include <sys/resource.h>

using VexaImplementation::DataType;
using namespace VexaTest;
using nlohmann::json;
using Mode = DatasetLayout::WindowedTensorReferenceMode;

namespace {

// Dense a: int32 [2] at 0, b: uint8 [1] at 8; a record of 9 bytes.
DatasetLayout denseLayout() { return DatasetLayout::fromTensorShapes({{"a", {2}, DataType::INT32}, {"b", {1}, DataType::UINT8}}); }

// Source data in which every row is different, so a misplaced record shows up in a comparison. Row
// i holds a = {100 + 2i, 101 + 2i} and b = i + 1; row 3, for example, is {106, 107} and 4.
struct DenseRows {
    std::vector<int32_t> a;
    std::vector<uint8_t> b;
    explicit DenseRows(uint64_t n) : a(2 * n), b(n) {
        std::iota(a.begin(), a.end(), 100);
        std::iota(b.begin(), b.end(), 1);
    }
    // The views point into the vectors, so this object has to outlive the write that uses them.
    // The 8 bytes of a are two int32 values.
    DatasetWriter::TensorViews row(uint64_t i) const {
        return {{"a", {DataType::INT32, {2}, &a[2 * i], 8}}, {"b", {DataType::UINT8, {1}, &b[i], 1}}};
    }
    // Describes rows start to start + n - 1 without copying. Both tensors get the row count as a
    // leading dimension, and a begins at element 2 * start because each row has two values.
    DatasetWriter::TensorBatchViews batch(uint64_t start, uint64_t n) const {
        return {{"a", {DataType::INT32, {n, 2}, &a[2 * start], 8 * n}}, {"b", {DataType::UINT8, {n, 1}, &b[start], n}}};
    }
};

// Parses the file again on each call, so the checks see what reached the disk and not the writer's
// own state.
json readManifest(const DatasetWriter &writer) { return json::parse(readWholeFile(writer.manifestPath())); }

// The records of every shard of a finished dataset, in row order.
std::vector<std::vector<uint8_t>> readAllRecords(const std::filesystem::path &directory) {
    // Goes by the manifest's shard list, so a shard file the manifest leaves out would show up as
    // missing records.
    const json manifest = json::parse(readWholeFile(directory / "manifest.json"));
    std::vector<std::vector<uint8_t>> records;
    for (const json &entry : manifest["shards"]) {
        DatasetShard shard;
        shard.openShard((directory / entry["file"].get<std::string>()).string());
        // The bound comes from the shard itself, so a last shard that is partly filled yields just
        // its written rows.
        for (uint64_t i = 0; i < shard.getNumExamples(ExampleType::TRAIN); ++i) {
            std::vector<uint8_t> record(shard.getExampleSizeInBytes());
            // loadExample needs somewhere to put a label and a name; the tests compare the record
            // bytes alone.
            std::string label, name;
            shard.loadExample(record.data(), label, name, ExampleType::TRAIN, i);
            records.push_back(std::move(record));
        }
    }
    return records;
}

}  // namespace

// Ten rows at four per shard have to split into 4, 4 and 2, whichever way they are written.
TEST(DatasetWriter, ShardsByExampleCountAndRecordsReadBack) {
    const DenseRows rows(10);
    // Runs the same checks for single rows and for one batch. The batch crosses two shard borders,
    // so the writer has to split it itself.
    for (bool asOneBatch : {false, true}) {
        TemporaryFolder folder;
        // Neither of the two directory levels exists yet, so the writer has to create the parent
        // as well.
        const auto directory = folder.path() / "nested" / "dataset";
        DatasetWriter writer(directory, denseLayout(), 4, std::nullopt, false);
        if (asOneBatch)
            writer.writeIndexedExamples(rows.batch(0, 10));
        else
            for (uint64_t i = 0; i < 10; ++i)
                writer.writeIndexedExample(rows.row(i));
        writer.close();
        // A second close has no effect and must not throw.
        writer.close();
        EXPECT_EQ(thrownText([&] { writer.writeIndexedExample(rows.row(0)); }), "DatasetWriter is closed.");

        const json manifest = readManifest(writer);
        ASSERT_EQ(manifest["shards"].size(), 3u);
        const uint64_t starts[] = {0, 4, 8}, counts[] = {4, 4, 2};
        for (int k = 0; k < 3; ++k) {
            const json &shard = manifest["shards"][k];
            EXPECT_EQ(shard["file"], "dataset_records_00000" + std::to_string(k) + ".shard");
            EXPECT_EQ(shard["global_start"], starts[k]);
            EXPECT_EQ(shard["num_examples"], counts[k]);
            // The last shard holds 2 rows but still reports room for 4, because no total was
            // announced. Its num_bytes counts the written rows alone: 2 * 9 = 18.
            EXPECT_EQ(shard["capacity_examples"], 4u);
            EXPECT_EQ(shard["num_bytes"], counts[k] * 9);
        }
        EXPECT_EQ(manifest["num_examples"], 10u);
        EXPECT_EQ(manifest["storage_mode"], "indexed");
        EXPECT_EQ(manifest["preallocated"], false);
        EXPECT_FALSE(manifest.contains("expected_num_examples"));
        EXPECT_NO_THROW(Vexa::DatasetId(manifest["dataset_id"].get<std::string>()));
        EXPECT_EQ(DatasetLayout::fromJson(manifest).recordSizeBytes(), 9u);

        const auto records = readAllRecords(directory);
        ASSERT_EQ(records.size(), 10u);
        for (uint64_t i = 0; i < 10; ++i) {
            // Follows the dense layout: the 8 bytes of a come first and b is the byte at offset 8.
            EXPECT_EQ(std::memcmp(records[i].data(), &rows.a[2 * i], 8), 0) << i;
            EXPECT_EQ(records[i][8], rows.b[i]) << i;
        }
    }
}

// An announced total of 10 acts as an upper limit on each write and as an exact requirement at
// close.
TEST(DatasetWriter, ExpectedExampleCount) {
    TemporaryFolder folder;
    const DenseRows rows(11);
    DatasetWriter writer(folder.path() / "d", denseLayout(), 4, 10, true);
    writer.writeIndexedExamples(rows.batch(0, 9));
    // Nine rows plus two would make 11. The whole batch is refused, including the one row that
    // would still have fitted.
    EXPECT_EQ(thrownText([&] { writer.writeIndexedExamples(rows.batch(0, 2)); }),
              "DatasetWriter write would exceed expected_num_examples.");
    EXPECT_EQ(writer.numExamples(), 9u) << "a refused write writes nothing";
    // Closing one row short fails but leaves the writer usable, which the next write depends on to
    // bring the total to 10.
    EXPECT_EQ(thrownText([&] { writer.close(); }), "DatasetWriter wrote 9 examples but expected_num_examples was 10.");
    writer.writeIndexedExample(rows.row(9));
    EXPECT_EQ(thrownText([&] { writer.writeIndexedExample(rows.row(10)); }),
              "DatasetWriter write would exceed expected_num_examples.");
    writer.close();
    const json manifest = readManifest(writer);
    EXPECT_EQ(manifest["expected_num_examples"], 10u);
    EXPECT_EQ(manifest["preallocated"], true);
    ASSERT_EQ(manifest["shards"].size(), 3u);
    // With the total known and preallocation on, the last shard is sized for what remains: 10 - 2
    // * 4 = 2 rows, not 4.
    EXPECT_EQ(manifest["shards"][2]["capacity_examples"], 2u);
    EXPECT_EQ(readAllRecords(writer.path()).size(), 10u);
}

// Bad constructor arguments come first, then views that don't fit the layout, and last a valid row
// that shows the refused ones left nothing behind.
TEST(DatasetWriter, ConstructionAndViewChecks) {
    TemporaryFolder folder;
    writeWholeFile(folder.path() / "file", "x");
    // The directory holds nothing but an empty subdirectory, and that already counts as not empty.
    std::filesystem::create_directories(folder.path() / "full" / "x");
    EXPECT_EQ(thrownText([&] { DatasetWriter(folder.path() / "a", denseLayout(), 0, std::nullopt, false); }),
              "DatasetWriter examples_per_shard must be non-zero.");
    EXPECT_EQ(thrownText([&] { DatasetWriter(folder.path() / "a", denseLayout(), 4, std::nullopt, true); }),
              "DatasetWriter preallocate=true requires expected_num_examples.");
    EXPECT_EQ(thrownText([&] { DatasetWriter(folder.path() / "file", denseLayout(), 4, std::nullopt, false); }),
              "DatasetWriter path exists but is not a directory: " + (folder.path() / "file").string());
    EXPECT_EQ(thrownText([&] { DatasetWriter(folder.path() / "full", denseLayout(), 4, std::nullopt, false); }),
              "DatasetWriter dataset directory must be empty: " + (folder.path() / "full").string());

    // A gap between the two tensors stays zero in the record.
    const DatasetLayout gapped(12, {{"a", DataType::INT32, {1}, 0, 4}, {"b", DataType::INT32, {1}, 8, 4}});
    // Records are 12 bytes: a in bytes 0 to 3, a gap in 4 to 7, b in 8 to 11.
    DatasetWriter writer(folder.path() / "w", gapped, 4, std::nullopt, false);
    const int32_t a = -1, b = -2;
    // Keeps b valid and varies a alone, so the message has to be about a.
    auto views = [&](DatasetWriter::TensorView first) {
        return DatasetWriter::TensorViews{{"a", first}, {"b", {DataType::INT32, {1}, &b, 4}}};
    };
    // Each view differs from a correct one in a single property. UINT32 has the same size as INT32
    // and [1,1] the same number of values as [1], so neither can be caught by the byte count.
    const std::vector<std::pair<DatasetWriter::TensorViews, std::string>> rowCases = {
        {{{"a", {DataType::INT32, {1}, &a, 4}}}, "DatasetWriter tensor count 1 does not match layout tensor count 2."},
        {views({DataType::INT32, {1}, nullptr, 4}), "DatasetWriter tensor 'a' has null data."},
        {views({DataType::UINT32, {1}, &a, 4}), "DatasetWriter tensor 'a' has wrong dtype."},
        {views({DataType::INT32, {1, 1}, &a, 4}), "DatasetWriter tensor 'a' shape [1,1] does not match layout shape [1]."},
        {views({DataType::INT32, {1}, &a, 3}), "DatasetWriter tensor 'a' byte count 3 does not match layout byte count 4."},
    };
    for (const auto &[tensorViews, message] : rowCases)
        EXPECT_EQ(thrownText([&] { writer.writeIndexedExample(tensorViews); }), message);
    // Eight values cover the largest batch below, which claims four int32 rows, so no view reaches
    // past its memory.
    const std::vector<int32_t> many(8, 7);
    EXPECT_EQ(thrownText([&] {
                  writer.writeIndexedExamples({{"a", {DataType::INT32, {3, 1}, many.data(), 12}},
                                               {"b", {DataType::INT32, {4, 1}, many.data(), 16}}});
              }),
              "DatasetWriter tensor batches must have the same leading dimension.");
    // Twelve bytes is the right size for three rows, but the shape lacks the layout's own
    // dimension. The correct form is [3, 1], as b has it.
    EXPECT_EQ(thrownText([&] {
                  writer.writeIndexedExamples({{"a", {DataType::INT32, {3}, many.data(), 12}},
                                               {"b", {DataType::INT32, {3, 1}, many.data(), 12}}});
              }),
              "DatasetWriter tensor batch 'a' shape [3] must be [N, *layout_shape].");
    writer.writeIndexedExample(views({DataType::INT32, {1}, &a, 4}));
    writer.close();
    const auto records = readAllRecords(writer.path());
    // One record in total: none of the refused writes above stored a row.
    ASSERT_EQ(records.size(), 1u);
    // a is -1, so all its bytes are 0xFF, and data spilling into the gap would not look like
    // zeros.
    EXPECT_EQ(std::vector<uint8_t>(records[0].begin() + 4, records[0].begin() + 8), std::vector<uint8_t>(4, 0));
}

// Writes the same three rows singly and as a batch and expects identical references. Ragged
// tensors with their own values get a sidecar file, while r2 points into the file of source s.
TEST(DatasetWriter, RaggedValuesSidecarsAndReferences) {
    // r1 (sidecar), r2 (from source s), r3 (sidecar).
    const DatasetLayout layout = DatasetLayout::fromTensorShapes(
        {{"x", {1}, DataType::UINT8}}, {{"s", {}, DataType::FP32, DataType::INT32}},
        {}, {{"r1", {}, DataType::FP32}, {"r3", {}, DataType::FP32}}, {{"r2", "s", DataType::INT64}});
    const float values[] = {1, 2, 3, 4, 5};
    const uint8_t x = 9;
    const int32_t key = 7;
    const int64_t start = 0;
    const uint64_t length = 1;
    // Builds a view that names a stretch of a source by key, start and length instead of carrying
    // values. The pointers are kept in the view, so their targets must live until the write.
    auto window = [&](const int32_t *k, const int64_t *s, const uint64_t *l) {
        DatasetWriter::RaggedTensorView view;
        view.kind = DatasetWriter::RaggedTensorViewKind::SourceWindow;
        view.keyDataType = DataType::INT32;
        view.key = k;
        view.start = s;
        view.length = l;
        return view;
    };
    // With n = 0 the shape is {0} and the byte count 0, which is how a row without values is
    // expressed.
    auto valuesView = [&](const float *data, uint64_t n) {
        DatasetWriter::RaggedTensorView view;
        view.dataType = DataType::FP32;
        view.shape = {n};
        view.data = data;
        view.numBytes = 4 * n;
        return view;
    };
    for (bool batched : {false, true}) {
        TemporaryFolder folder;
        DatasetWriter writer(folder.path() / "d", layout, 8, std::nullopt, false);
        // Stores two floats under key 7. This has to come before the rows, since their r2 windows
        // refer to that key.
        writer.writeWindowSource("s", {DataType::FP32, &key, 0, {2}, values, 8});
        if (!batched) {
            // Lengths 2, 0 and 3 use up the five values; the empty row in the middle checks that
            // the next one starts at the right place.
            const uint64_t rowLengths[] = {2, 0, 3};
            uint64_t offset = 0;
            for (uint64_t rowLength : rowLengths) {
                writer.writeIndexedExample({{"x", {DataType::UINT8, {1}, &x, 1}}},
                                           {{"r1", valuesView(values + offset, rowLength)},
                                            {"r2", window(&key, &start, &length)},
                                            {"r3", valuesView(values, 0)}});
                offset += rowLength;
            }
        } else {
            const std::vector<uint8_t> xs(3, x);
            // Offsets have one entry more than there are rows, and row i covers offsets[i] to
            // offsets[i + 1]. So 0, 2, 2, 5 gives lengths 2, 0 and 3, the same as in the
            // single-row branch.
            const uint32_t offsets[] = {0, 2, 2, 5}, none[] = {0, 0, 0, 0};
            const int32_t keys[] = {7, 7, 7};
            const int64_t starts[] = {0, 0, 0};
            const uint64_t lengths[] = {1, 1, 1};
            DatasetWriter::RaggedTensorBatchView r1, r2, r3;
            r1.dataType = r3.dataType = DataType::FP32;
            r1.shape = {5};
            r1.data = values;
            r1.numBytes = 20;
            r1.offsetsDataType = r3.offsetsDataType = DataType::UINT32;
            r1.offsets = offsets;
            r1.numExamples = r2.numExamples = r3.numExamples = 3;
            // r3 has no values in any row, so its data pointer is left unset and all its offsets
            // are zero.
            r3.shape = {0};
            r3.offsets = none;
            r2.kind = DatasetWriter::RaggedTensorViewKind::SourceWindow;
            r2.keyDataType = DataType::INT32;
            r2.keys = keys;
            r2.starts = starts;
            r2.lengths = lengths;
            const DatasetWriter::TensorBatchViews dense = {{"x", {DataType::UINT8, {3, 1}, xs.data(), 3}}};
            // Each list breaks one rule for five values in three rows: the first falls from 3 to
            // 2, the second starts at 1, and the third ends at 4 and would leave a value without a
            // row.
            const std::vector<std::pair<std::vector<uint32_t>, std::string>> badOffsets = {
                {{0, 3, 2, 5}, "offsets must be monotonic."},
                {{1, 2, 2, 5}, "offsets[0] must be zero."},
                {{0, 2, 2, 4}, "final offset does not match total_values."},
            };
            // Works on a copy of r1 and leaves the other tensors valid. The good batch afterwards
            // must still begin at value 0, so a refused batch may not have stored values.
            for (const auto &[bad, message] : badOffsets) {
                DatasetWriter::RaggedTensorBatchView broken = r1;
                broken.offsets = bad.data();
                EXPECT_EQ(thrownText([&] { writer.writeIndexedExamples(dense, {{"r1", broken}, {"r2", r2}, {"r3", r3}}); }),
                          "DatasetWriter ragged tensor batch 'r1' " + message);
            }
            writer.writeIndexedExamples(dense, {{"r1", r1}, {"r2", r2}, {"r3", r3}});
        }
        writer.close();

        const auto records = readAllRecords(writer.path());
        ASSERT_EQ(records.size(), 3u);
        // Each pair is the position of the row's first value and its length. Positions are running
        // sums of the lengths: 0, then 0 + 2 = 2, then 2 + 0 = 2 again, because the middle row
        // adds nothing.
        const uint64_t expected[3][2] = {{0, 2}, {2, 0}, {2, 3}};
        const auto &r1Spec = layout.raggedTensor("r1");
        for (int i = 0; i < 3; ++i) {
            uint64_t reference[2];
            // A stored reference is two 64-bit numbers, 16 bytes, at the offset the layout gives.
            // memcpy avoids reading them through a pointer that may not be aligned.
            std::memcpy(reference, records[i].data() + r1Spec.reference_offset_bytes, 16);
            EXPECT_EQ(reference[0], expected[i][0]) << i;
            EXPECT_EQ(reference[1], expected[i][1]) << i;
        }
        const json manifest = readManifest(writer);
        const json &r1 = manifest["ragged_tensors"]["r1"]["storage"];
        EXPECT_EQ(r1, json({{"file", "ragged_values/ragged_values_000000.bin"}, {"num_bytes", 20}, {"num_values", 5}}));
        // r3 gets sidecar number 1 although r2 is also ragged: r2 has no sidecar and takes up no
        // number. The file exists even with no values in it.
        EXPECT_EQ(manifest["ragged_tensors"]["r3"]["storage"],
                  json({{"file", "ragged_values/ragged_values_000001.bin"}, {"num_bytes", 0}, {"num_values", 0}}));
        // r2 reports the storage of its source, two floats in 8 bytes, not the values its windows
        // cover.
        EXPECT_EQ(manifest["ragged_tensors"]["r2"]["storage"],
                  json({{"file", "window_sources/window_source_000000.bin"}, {"num_bytes", 8}, {"num_values", 2}}));
        EXPECT_EQ(std::filesystem::file_size(writer.path() / "ragged_values/ragged_values_000000.bin"), 20u);
        EXPECT_TRUE(std::filesystem::exists(writer.path() / "ragged_values/ragged_values_000001.bin"));
        EXPECT_EQ(DatasetLayout::fromJson(manifest).raggedTensor("r1").storedValueCount(), 5u);
    }
}

// Covers two ways to refer to a source in one record: w keeps the key and start as given, while q
// is resolved to a position in the source file when the row is written.
TEST(DatasetWriter, WindowSourcesAndSourceWindows) {
    const DatasetLayout layout = DatasetLayout::fromTensorShapes(
        {{"x", {1}, DataType::UINT8}}, {{"s", {2}, DataType::FP32, DataType::INT32}},
        {{"w", {3, 2}, "s", DataType::INT32, 0.0, std::nullopt, Mode::Indexed}}, {}, {{"q", "s", DataType::INT32}});
    TemporaryFolder folder;
    DatasetWriter writer(folder.path() / "d", layout, 8, std::nullopt, false);
    std::vector<float> steps(20);
    std::iota(steps.begin(), steps.end(), 0.0f);
    const int32_t seven = 7, eight = 8, nine = 9;
    // Ten steps of two floats, numbered from -5, so valid indices are -5 to 4 and the exclusive
    // end is 5.
    writer.writeWindowSource("s", {DataType::FP32, &seven, -5, {10, 2}, steps.data(), 80});
    EXPECT_EQ(thrownText([&] { writer.writeWindowSource("s", {DataType::FP32, &seven, 0, {1, 2}, steps.data(), 8}); }),
              "DatasetWriter window source 's' duplicate key.");
    EXPECT_EQ(thrownText([&] { writer.writeWindowSource("s", {DataType::FP32, &eight, 0, {1, 3}, steps.data(), 12}); }),
              "DatasetWriter window source 's' shape [1,3] does not match step shape [2].");
    // Even a single step fails at the largest int64 start, because the exclusive end would be one
    // more than the type can hold.
    EXPECT_EQ(thrownText([&] {
                  writer.writeWindowSource("s", {DataType::FP32, &eight, std::numeric_limits<int64_t>::max(), {1, 2},
                                                 steps.data(), 8});
              }),
              "DatasetWriter windowed tensor 's' source index range overflows int64.");
    // Key 8 was used in the two refused calls above and is still free, so a failed check does not
    // claim the key.
    writer.writeWindowSource("s", {DataType::FP32, &eight, 0, {1, 2}, steps.data(), 8});

    const uint8_t x = 1;
    const int32_t windowStart = 2;
    // start and length are parameters, and their addresses are valid only during this call. That
    // is enough, because the row is written before the lambda returns.
    auto write = [&](const int32_t *key, int32_t start, uint64_t length) {
        DatasetWriter::RaggedTensorView q;
        q.kind = DatasetWriter::RaggedTensorViewKind::SourceWindow;
        q.keyDataType = DataType::INT32;
        q.indexDataType = DataType::INT32;
        q.key = key;
        q.start = &start;
        q.length = &length;
        writer.writeIndexedExample({{"x", {DataType::UINT8, {1}, &x, 1}}},
                                   {{"w", {DataType::INT32, DataType::INT32, &seven, &windowStart}}}, {{"q", q}});
    };
    write(&seven, -3, 4);
    // Start 5 is the exclusive end of the sequence. It is accepted as long as the length is 0.
    write(&seven, 5, 0);
    write(&eight, 0, 1);
    // Start 6 is past the end, which is refused even for an empty window.
    EXPECT_EQ(thrownText([&] { write(&seven, 6, 0); }), "DatasetWriter ragged tensor 'q' start is outside source sequence bounds.");
    // The start is fine but 3 + 3 = 6 passes the end at 5.
    EXPECT_EQ(thrownText([&] { write(&seven, 3, 3); }), "DatasetWriter ragged tensor 'q' length extends past the source sequence.");
    EXPECT_EQ(thrownText([&] { write(&nine, 0, 1); }),
              "DatasetWriter ragged tensor 'q' references a key that was not written to source 's'.");
    writer.close();

    const json manifest = readManifest(writer);
    const json &storage = manifest["window_sources"]["s"]["storage"];
    EXPECT_EQ(storage["file"], "window_sources/window_source_000000.bin");
    // Both sequences share one file: 10 steps of 8 bytes plus 1 step of 8 bytes is 88, and the
    // second starts at byte 80.
    EXPECT_EQ(storage["num_bytes"], 88u);
    EXPECT_EQ(storage["sequences"][0], json({{"key_hex", "07000000"}, {"start_index", -5}, {"end_index_exclusive", 5},
                                             {"offset_bytes", 0}, {"num_steps", 10}, {"num_bytes", 80}}));
    EXPECT_EQ(storage["sequences"][1]["offset_bytes"], 80u);
    EXPECT_EQ(readWholeFile(writer.path() / "window_sources/window_source_000000.bin").size(), 88u);

    const auto records = readAllRecords(writer.path());
    ASSERT_EQ(records.size(), 3u);
    const auto &qSpec = layout.raggedTensor("q");
    const auto &wSpec = layout.windowedTensor("w");
    // A position counts steps of two floats. Start -3 in a sequence that begins at -5 is step 2,
    // start 5 is step 10, and key 8 begins after the 10 steps of key 7, so its index 0 is step 10
    // as well.
    const uint64_t expected[3][2] = {{2, 4}, {10, 0}, {10, 1}};  // values counted from the file's start
    for (int i = 0; i < 3; ++i) {
        uint64_t reference[2];
        std::memcpy(reference, records[i].data() + qSpec.reference_offset_bytes, 16);
        EXPECT_EQ(reference[0], expected[i][0]) << i;
        EXPECT_EQ(reference[1], expected[i][1]) << i;
        // An indexed window stores the raw key followed by the raw start, four bytes each. They
        // are the same in every row because the write helper passes the same two values each time.
        int32_t keyAndStart[2];
        std::memcpy(keyAndStart, records[i].data() + wSpec.reference_offset_bytes, 8);
        EXPECT_EQ(keyAndStart[0], 7);
        EXPECT_EQ(keyAndStart[1], 2);
    }
    EXPECT_EQ(DatasetWriter::bytesToHex(&seven, 4), "07000000");
    // Hex follows the order of the bytes in memory, so on a little-endian machine the low byte 0b
    // comes first.
    const int16_t shortKey = 0x0A0B;
    EXPECT_EQ(DatasetWriter::bytesToHex(&shortKey, 2), "0b0a");
}

// An affine reference describes a whole run of rows by a base and a stride. Calls that carry on
// exactly where the last one stopped are joined into one segment in the manifest.
TEST(DatasetWriter, AffineSegmentsMergeWhenTheyContinue) {
    const DatasetLayout layout = DatasetLayout::fromTensorShapes(
        {{"d", {1}, DataType::UINT8}}, {{"s", {}, DataType::FP32, DataType::INT64}},
        {{"w", {4}, "s", DataType::INT64, 0.0, std::nullopt, Mode::Affine}});
    TemporaryFolder folder;
    // A shard takes 100 rows, far more than are written, so segments can be split only by their
    // references.
    DatasetWriter writer(folder.path() / "d", layout, 100, std::nullopt, false);
    const int64_t key = 3, otherKey = 4;
    const std::vector<float> steps(64, 1.0f);
    writer.writeWindowSource("s", {DataType::FP32, &key, 0, {64}, steps.data(), 256});
    // Twenty bytes are enough for the largest count passed to the helper, the call with 20 rows
    // that must overflow.
    const std::vector<uint8_t> dense(20, 5);
    // Within a call, row r has its window at base + r * stride; five rows from base 5 with stride
    // 1 start at 5, 6, 7, 8 and 9.
    auto write = [&](uint64_t count, const int64_t *k, int64_t base, int64_t stride = 1) {
        writer.writeAffineExamples(count, {{"d", {DataType::UINT8, {count, 1}, dense.data(), count}}},
                                   {{"w", {DataType::INT64, k, base, stride, 0}}});
    };
    // After five rows from base 0 the next expected base is 5, and after those it is 10, so the
    // first three calls form one run of 13 rows. The fourth would have to start at 13 to join them
    // but starts at 20.
    write(5, &key, 0);
    write(5, &key, 5);
    write(3, &key, 10);
    write(2, &key, 20);
    // Base 22 is just where the run from 20 would continue after two rows, so the changed stride
    // is the one thing that keeps this call apart.
    write(1, &key, 22, 2);
    EXPECT_EQ(thrownText([&] { write(0, &key, 0); }), "DatasetWriter writeAffineExamples count must be >= 1.");
    EXPECT_EQ(thrownText([&] { write(1, &key, 0, 0); }), "DatasetWriter affine window reference 'w' stride must be >= 1.");
    // Starting 10 below the maximum, the 20th row would lie at base + 19, which is 9 past the
    // largest int64.
    const int64_t nearTop = std::numeric_limits<int64_t>::max() - 10;
    EXPECT_EQ(thrownText([&] { write(20, &key, nearTop); }), "DatasetWriter affine window reference 'w' overflows int64.");
    // The empty argument is given its type so that the overload taking windowed references is
    // chosen; a bare {} would not say which one is meant.
    EXPECT_EQ(thrownText([&] {
                  writer.writeIndexedExamples({{"d", {DataType::UINT8, {1, 1}, dense.data(), 1}}},
                                              DatasetWriter::WindowedReferenceBatchViews{});
              }),
              "DatasetWriter affine window layouts require writeAffineExamples.");
    writer.close();
    const json segments = readManifest(writer)["affine_window_reference_segments"];
    // The refused calls in between added neither segments nor rows: the counts 13, 2 and 1 match
    // the accepted calls.
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0]["row_start"], 0u);
    EXPECT_EQ(segments[0]["count"], 13u);
    // The merged segment keeps the base of its first call. The key is an int64, so its hex form
    // has 16 digits with the low byte first.
    EXPECT_EQ(segments[0]["references"]["w"],
              json({{"key_hex", "0300000000000000"}, {"base", 0}, {"stride", 1}, {"field_offset", 0}}));
    EXPECT_EQ(segments[1]["row_start"], 13u);
    EXPECT_EQ(segments[1]["count"], 2u);
    EXPECT_EQ(segments[2]["row_start"], 15u) << "a new stride never merges";

    // A reference to a key the source never received is refused at close; the writer stays open.
    TemporaryFolder other;
    DatasetWriter unwritten(other.path() / "d", layout, 100, std::nullopt, false);
    unwritten.writeAffineExamples(1, {{"d", {DataType::UINT8, {1, 1}, dense.data(), 1}}},
                                  {{"w", {DataType::INT64, &otherKey, 0, 1, 0}}});
    EXPECT_EQ(thrownText([&] { unwritten.close(); }),
              "DatasetWriter affine reference for 'w' uses a key that was not written to its source.");
    EXPECT_FALSE(unwritten.isClosed());
    EXPECT_FALSE(std::filesystem::exists(unwritten.manifestPath()));

    // Affine windowed tensors only: no record bytes and no shard, but the rows still count.
    const DatasetLayout affineOnly = DatasetLayout::fromTensorShapes(
        {}, {{"s", {}, DataType::FP32, DataType::INT64}}, {{"w", {4}, "s", DataType::INT64, 0.0, std::nullopt, Mode::Affine}});
    TemporaryFolder third;
    DatasetWriter windowsOnly(third.path() / "d", affineOnly, 100, std::nullopt, false);
    windowsOnly.writeWindowSource("s", {DataType::FP32, &key, 0, {64}, steps.data(), 256});
    // The layout has no dense tensors, so the row count comes entirely from the first argument.
    windowsOnly.writeAffineExamples(7, {}, {{"w", {DataType::INT64, &key, 0, 1, 0}}});
    windowsOnly.close();
    EXPECT_EQ(windowsOnly.numExamples(), 7u);
    EXPECT_TRUE(readManifest(windowsOnly)["shards"].empty());
}

// A dataset closed without a single write still has to be complete and readable, with empty lists
// in the manifest where readers look for entries.
TEST(DatasetWriter, EmptyDatasetManifest) {
    const DatasetLayout layout = DatasetLayout::fromTensorShapes(
        {}, {{"s", {}, DataType::FP32, DataType::INT64}}, {{"w", {4}, "s", DataType::INT64, 0.0, std::nullopt, Mode::Affine}});
    TemporaryFolder folder;
    {
        // The inner block ends the writer's life before the manifest is read, since nothing here
        // calls close() directly.
        DatasetWriter writer(folder.path() / "d", layout, 4, std::nullopt, false);
    }  // the destructor closes it
    const json manifest = json::parse(readWholeFile(folder.path() / "d" / "manifest.json"));
    EXPECT_EQ(manifest["num_examples"], 0u);
    EXPECT_EQ(manifest["shards"], json::array());
    EXPECT_EQ(manifest["affine_window_reference_segments"], json::array());
    EXPECT_EQ(manifest["window_sources"]["s"]["storage"]["sequences"], json::array());
    // The source file is created even though no sequence was written, so the path in the manifest
    // leads to a real file.
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "d" / "window_sources" / "window_source_000000.bin"));
}

// close() compares the size of each sidecar on disk with the bytes it counted, and must not write
// a manifest when they disagree.
TEST(DatasetWriter, CloseChecksSidecarsAgainstWhatWasWritten) {
    const DatasetLayout layout = DatasetLayout::fromTensorShapes({{"x", {1}, DataType::UINT8}}, {{"r", {}, DataType::FP32}});
    TemporaryFolder folder;
    DatasetWriter writer(folder.path() / "d", layout, 4, std::nullopt, false);
    const uint8_t x = 1;
    const float values[] = {1, 2};
    DatasetWriter::RaggedTensorView row;
    row.dataType = DataType::FP32;
    row.shape = {2};
    row.data = values;
    row.numBytes = 8;
    // Stores two floats, so the writer expects a sidecar of 8 bytes at close.
    writer.writeIndexedExample({{"x", {DataType::UINT8, {1}, &x, 1}}}, {{"r", row}});
    const auto sidecar = writer.path() / "ragged_values" / "ragged_values_000000.bin";
    // Removing the file loses those 8 bytes. close() then finds an empty file where it expects 8
    // bytes, and the size check fails.
    std::filesystem::remove(sidecar);
    EXPECT_EQ(thrownText([&] { writer.close(); }),
              "DatasetWriter ragged values sidecar size does not match bytes written: " + sidecar.string());
    EXPECT_FALSE(writer.isClosed());
    EXPECT_TRUE(std::filesystem::exists(sidecar)) << "recreated empty";
    EXPECT_FALSE(std::filesystem::exists(writer.manifestPath()));
}

// A window source whose write failed part-way may hold stray bytes: later sequences would land at
// offsets the manifest does not describe, so the source takes no further writes.
TEST(DatasetWriter, WindowSourceIsRetiredAfterAFailedWrite) {
    const DatasetLayout layout = DatasetLayout::fromTensorShapes(
        {{"x", {1}, DataType::UINT8}}, {{"s", {}, DataType::FP32, DataType::INT32}},
        {{"w", {4}, "s", DataType::INT32, 0.0, std::nullopt, Mode::Indexed}});
    TemporaryFolder folder;
    DatasetWriter writer(folder.path() / "d", layout, 4, std::nullopt, false);
    // 4096 floats take 16384 bytes, four times the limit set below, so the write is bound to stop
    // before its end.
    const std::vector<float> steps(4096, 1.0f);
    const int32_t first = 1, second = 2;

    // Files may not grow past 4 KiB while the first sequence (16 KiB) is written.
    struct sigaction ignore {}, previous {};
    // By default this signal ends the process when a file would grow past the limit. With it
    // ignored, the write fails with an error instead, which the writer can report.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    // Keeps the old limits for restoring. Only the soft limit is lowered, since an ordinary
    // process may raise that again up to the hard limit.
    const rlimit original = limit;
    limit.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &limit);
    // The message is stored and checked later, because the limit covers the whole process and
    // should be lifted before anything else writes to a file.
    const std::string failure = thrownText(
        [&] { writer.writeWindowSource("s", {DataType::FP32, &first, 0, {4096}, steps.data(), 4 * 4096}); });
    // The limit goes back before the signal handler; the other way round, a large write in between
    // could end the process.
    setrlimit(RLIMIT_FSIZE, &original);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_TRUE(startsWith(failure, "DatasetWriter failed while writing window source: ")) << failure;
    // This sequence is valid in itself: its key is new, it is just 16 bytes, and the limit is
    // gone. The refusal can come only from the earlier failure.
    EXPECT_EQ(thrownText([&] { writer.writeWindowSource("s", {DataType::FP32, &second, 0, {4}, steps.data(), 16}); }),
              "DatasetWriter window source 's' cannot be written after a failed write.");
}

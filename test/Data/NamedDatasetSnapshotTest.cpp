// Describing datasets for device residency, the snapshot support test, the manifest reader and the
// canonical host snapshot of a written dataset (fixed-size fields, windows and their masks).
#include "DataTestFolder.h"
#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Implementation/Data/Materialization/DatasetMaterializationDescription.h"
#include "DeepLearning/Implementation/Data/Materialization/NamedDatasetMaterializer.h"
#include "Support/ThrownText.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace Vexa;
using namespace VexaImplementation;
using VexaTest::TemporaryFolder;
using VexaTest::thrownText;

/// A dataset of `examples` rows: "a" fp32 [3], "b" int32 [1], and optionally a window "w" of 4 fp32
/// steps from source "s" with mask "m".
std::shared_ptr<FileDataset> writeDataset(const std::filesystem::path &directory, uint64_t examples, bool windowed) {
    // The pad value -1.0 and the mask "m" exist only in the windowed layout. The plain one leaves
    // a dataset with just the two fixed-size fields.
    const DatasetLayout layout =
        windowed ? DatasetLayout::fromTensorShapes(
                       {{"a", {3}, DataType::FP32}, {"b", {1}, DataType::INT32}},
                       {{"s", {}, DataType::FP32, DataType::INT32}},
                       {{"w", {4}, "s", DataType::INT32, -1.0, std::string("m"),
                         DatasetLayout::WindowedTensorReferenceMode::Indexed}},
                       {})
                 : DatasetLayout::fromTensorShapes({{"a", {3}, DataType::FP32}, {"b", {1}, DataType::INT32}});
    DatasetWriter writer(directory, layout, 4, std::nullopt, false);
    const int32_t key = 7;
    const float steps[6] = {10, 11, 12, 13, 14, 15};
    // The sequence has six steps and is stored under key 7. Each example's window refers to it by
    // that same key, so the windows differ only in where they start.
    if (windowed) writer.writeWindowSource("s", {DataType::FP32, &key, 0, {6}, steps, sizeof steps});
    for (uint64_t e = 0; e < examples; ++e) {
        // Values depend on the row, so a row landing in the wrong place shows up. Row 2 holds {2,
        // 2.5, -2} in "a" and 102 in "b".
        const float a[3] = {float(e), float(e) + 0.5f, -float(e)};
        const int32_t b = static_cast<int32_t>(100 + e);
        const int32_t start = static_cast<int32_t>(e) - 1;  // the first window starts before the sequence
        // The views point at locals of this iteration, so they must be used by the write call
        // below before those locals go away.
        DatasetWriter::TensorViews tensors{{"a", {DataType::FP32, {3}, a, sizeof a}}, {"b", {DataType::INT32, {1}, &b, 4}}};
        if (windowed)
            writer.writeIndexedExample(tensors, {{"w", {DataType::INT32, DataType::INT32, &key, &start}}});
        else
            writer.writeIndexedExample(tensors);
    }
    // The writer is finished before the same directory is opened for reading.
    writer.close();
    return FileDataset::open(directory);
}

// Checks the description taken from a real dataset, then alters copies of it one way at a time.
// The support check sees nothing but the description, so no further datasets have to be written.
TEST(NamedDatasetSnapshot, DescriptionAndSupport) {
    TemporaryFolder folder;
    const auto dataset = writeDataset(folder.path() / "d", 5, false);
    const DatasetMaterializationDescription description = describeDatasetMaterialization(*dataset);
    EXPECT_EQ(description.datasetPath, folder.path() / "d");
    EXPECT_EQ(description.numExamples, 5u);
    EXPECT_EQ(description.source, DatasetMaterializationSource::File);
    const NamedDatasetSnapshotSupport supported = checkNamedDatasetSnapshotMaterializationSupport(description);
    EXPECT_TRUE(supported.supported);
    EXPECT_EQ(supported.reason, "");

    auto reasonFor = [](DatasetMaterializationDescription d) {
        return checkNamedDatasetSnapshotMaterializationSupport(d).reason;
    };
    // Both the path and the row count are bad here, which pins the order of the checks: the
    // missing path is reported ahead of the empty dataset.
    DatasetMaterializationDescription noPath = description;
    noPath.datasetPath.clear();
    noPath.numExamples = 0;
    EXPECT_EQ(reasonFor(noPath), "missing_dataset_path");
    DatasetMaterializationDescription empty = description;
    empty.numExamples = 0;
    EXPECT_EQ(reasonFor(empty), "empty_dataset");
    // Only the layout is swapped, while path and row count stay valid, so the ragged field "r" is
    // the sole cause of the refusal.
    DatasetMaterializationDescription ragged = description;
    ragged.layout = DatasetLayout::fromTensorShapes({{"a", {3}, DataType::FP32}}, {}, {}, {{"r", {2}, DataType::FP16}});
    EXPECT_EQ(reasonFor(ragged), "file_ragged_snapshot_requires_compact_materialization");

    EXPECT_EQ(readDatasetManifest(description.datasetPath)["num_examples"], 5);
    // Only the start of the message is compared; what follows the colon is left open.
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { readDatasetManifest(folder.path() / "none"); }),
                                     "Failed to open compact resident dataset manifest: "));
}

// Writes five windowed rows and reads them back from host memory, checking shapes, values, masks,
// the byte total and the lookups by name and by id.
TEST(NamedDatasetSnapshot, EveryExampleLandsInItsRow) {
    TemporaryFolder folder;
    const auto dataset = writeDataset(folder.path() / "d", 5, true);
    const MaterializedNamedDatasetSnapshot snapshot = NamedDatasetRuntimeAccess::materializeSnapshot(*dataset, 4);
    EXPECT_EQ(snapshot.numExamples, 5u);
    const Tensor &a = snapshot.tensor("a");
    EXPECT_EQ(a.getDimensions(), (std::vector<uint64_t>{5, 3}));
    // Rows lie one after another with the example dimension first, so row e of "a" begins at
    // element e * 3.
    const float *aValues = a.getMemPtr<float>();
    for (uint64_t e = 0; e < 5; ++e) {
        EXPECT_EQ(aValues[e * 3], float(e));
        EXPECT_EQ(aValues[e * 3 + 2], -float(e));
        EXPECT_EQ(snapshot.tensor("b").getMemPtr<int32_t>()[e], static_cast<int32_t>(100 + e));
    }
    // Window e starts at step e - 1 of the sequence 10..15: the first starts with a pad step.
    const Tensor &w = snapshot.tensor("w");
    const Tensor &m = snapshot.tensor("m");
    EXPECT_EQ(w.getDimensions(), (std::vector<uint64_t>{5, 4}));
    EXPECT_EQ(m.getDimensions(), (std::vector<uint64_t>{5, 4}));
    // The first eight floats are rows 0 and 1. Row 0 starts at step -1, giving the pad -1 and then
    // 10, 11, 12; row 1 starts at step 0 and gives 10 to 13.
    EXPECT_EQ(std::vector<float>(w.getMemPtr<float>(), w.getMemPtr<float>() + 8),
              (std::vector<float>{-1, 10, 11, 12, 10, 11, 12, 13}));
    // The mask has one byte per window step, 0 for a padded step and 1 for a real one.
    EXPECT_EQ(std::vector<uint8_t>(m.getMemPtr<uint8_t>(), m.getMemPtr<uint8_t>() + 4), (std::vector<uint8_t>{0, 1, 1, 1}));
    // Bytes per row are 12 for three floats in "a", 4 for "b", 16 for four floats in "w" and 4 for
    // the mask, so 36 per row and 180 in total.
    EXPECT_EQ(snapshot.totalBytes(), 5u * (12 + 4 + 16 + 4));
    EXPECT_TRUE(snapshot.hasField("m"));
    EXPECT_FALSE(snapshot.hasField("nothing"));
    EXPECT_FALSE(snapshot.hasRaggedField("a"));
    // "a" exists, but as a fixed-size field, so asking for it as ragged throws just as an unknown
    // name would.
    EXPECT_EQ(thrownText([&] { snapshot.raggedTensor("a"); }), "Materialized named dataset snapshot is missing ragged field id.");
    EXPECT_EQ(thrownText([&] { snapshot.field(99); }), "Materialized named dataset snapshot is missing field id.");
}

TEST(NamedDatasetSnapshot, EachDatasetOwnsAnEmptyResidencyCache) {
    TemporaryFolder folder;
    const auto dataset = writeDataset(folder.path() / "d", 2, false);
    DeviceDatasetResidencyCache &cache = NamedDatasetRuntimeAccess::residencyCache(*dataset);
    // Equal addresses show that repeated calls hand out one cache kept for the dataset, not a
    // fresh one each time.
    EXPECT_EQ(&cache, &NamedDatasetRuntimeAccess::residencyCache(*dataset));
    const DeviceDatasetResidencyCache::Telemetry telemetry = cache.getTelemetry();
    // The counters are unsigned, so a sum of zero means that looking up the cache started no
    // construction.
    EXPECT_EQ(telemetry.hits + telemetry.constructionsStarted + telemetry.joins, 0u);
    EXPECT_NE(NamedDatasetRuntimeAccess::describeMaterialization(*dataset), nullptr);
    // A default-constructed lease holds nothing, and both ways of reaching the dataset throw
    // instead of yielding null.
    const DeviceDatasetLease empty;
    EXPECT_EQ(thrownText([&] { empty.get(); }), "DeviceDatasetLease is empty.");
    EXPECT_EQ(thrownText([&] { (void)empty.operator->(); }), "DeviceDatasetLease is empty.");
}

TEST(NamedDatasetSnapshot, Refusals) {
    TemporaryFolder folder;
    const auto dataset = writeDataset(folder.path() / "d", 3, false);
    DatasetMaterializationDescription description = describeDatasetMaterialization(*dataset);
    EXPECT_EQ(thrownText([&] { materializeNamedDatasetSnapshot(description, 0); }),
              "NamedDatasetMaterializer reader_queue_depth must be >= 1.");
    // The dataset on disk has three rows. A description claiming four is treated as out of date
    // and refused.
    DatasetMaterializationDescription changed = description;
    changed.numExamples = 4;
    EXPECT_EQ(thrownText([&] { materializeNamedDatasetSnapshot(changed, 2); }),
              "NamedDatasetMaterializer dataset row count changed after the description was created.");
    // A count of 0 also disagrees with the three rows on disk, yet the message carries the support
    // check's reason, so that check comes ahead of the row count comparison.
    DatasetMaterializationDescription empty = description;
    empty.numExamples = 0;
    EXPECT_EQ(thrownText([&] { materializeNamedDatasetSnapshot(empty, 2); }),
              "NamedDatasetMaterializer cannot materialize dataset snapshot: empty_dataset");
    EXPECT_EQ(thrownText([] { prependExampleDimension(0, {3}); }), "Cannot materialize a zero-row named dataset.");
    // Zero bytes is no error here: the result is an uninitialized tensor, unlike the zero row
    // count above, which throws.
    EXPECT_FALSE(cpuByteTensor(0).isInitialized());
}

}  // namespace

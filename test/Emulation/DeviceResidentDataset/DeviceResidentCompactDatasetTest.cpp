// The compact device copy of a file dataset: what each field selection uploads (records, ragged
// values, window sources read once), the host window plans, the byte estimate against the built
// copy, the field queries and the refusals.
#include "Data/CompactDatasetFixtures.h"
#include "Data/DataTestFolder.h"
#include "DeepLearning/Implementation/Data/Materialization/DatasetMaterializationDescription.h"
#include "DeepLearning/Implementation/Data/Residency/CompactFileDatasetReading.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace Vexa;
using namespace VexaImplementation;
using VexaTest::gpu0;
using VexaTest::readTensor;
using VexaTest::TemporaryFolder;
using VexaTest::thrownText;

// Builds compact device copies from small file datasets and compares what reached the GPU with the
// same data read on the host. The chosen field names decide which parts are uploaded: the records,
// the ragged values and the window sources. Window plans stay on the host and are checked row by
// row. Byte totals are compared with both hand-counted sizes and the estimate made without
// building, so a change to what a selection uploads has to be made in the build and in the
// estimate alike.
std::vector<uint8_t> hostBytes(const Tensor &tensor) {
    const uint8_t *bytes = tensor.getMemPtr<uint8_t>();
    return std::vector<uint8_t>(bytes, bytes + tensor.getArraySizeInBytes());
}

// Copies the 32-bit row plans, member by member, into the plan type the expected values are
// written in, so that whole lists can be compared.
std::vector<HostWindowRowPlan> widened(const DeviceResidentNamedDataset::CompactWindowPlanStorage &storage) {
    std::vector<HostWindowRowPlan> plans;
    for (const auto &plan : storage.plans32) plans.push_back({plan.sourceByteOffset, plan.validStepBegin, plan.validStepCount});
    return plans;
}

TEST(DeviceResidentCompactDataset, EveryFieldOfAnIndexedDataset) {
    TemporaryFolder folder;
    const DatasetMaterializationDescription description = VexaTest::writeIndexed(folder.path() / "d");
    // An empty set of names selects every field rather than none.
    const auto dataset = DeviceResidentNamedDataset::fromCompactFileDataset(description, gpu0(), {});
    ASSERT_TRUE(dataset->isCompact());
    const uint64_t recordBytes = description.layout.recordSizeBytes();

    // The expected bytes come from the host reading functions, so this comparison covers the
    // upload and not the file format.
    const Tensor hostRecords = readCompactRecords(description, readDatasetManifest(description.datasetPath));
    EXPECT_EQ(readTensor<uint8_t>(dataset->getCompactRecords()), hostBytes(hostRecords));
    const auto &ragged = dataset->compactRaggedField("r");
    // The rows hold 0 + 1 + 2 + 3 + 4 = 10 values of 4 bytes each, which gives the 40 bytes in the
    // totals below. The first row is empty and must still have its entry.
    EXPECT_EQ(ragged.rowValueCounts, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(readTensor<uint8_t>(ragged.values), hostBytes(readRaggedValuesBytes(description, ragged.spec)));
    const auto accesses = dataset->compactWindowSourceAccesses();
    ASSERT_EQ(accesses.size(), 1u);
    EXPECT_EQ(accesses[0].sourceName, "s");
    EXPECT_EQ(accesses[0].numBytes, 24u);

    // The window and its mask share one plan; the mask reads no source.
    EXPECT_EQ(dataset->compactWindowPlanNames(), std::vector<std::string>{"w"});
    EXPECT_EQ(dataset->compactWindowPlanNameForField("m"), std::optional<std::string>("w"));
    EXPECT_FALSE(dataset->compactWindowSourceAccessForField("m").has_value());
    // The access is found by tensor id, so the field leads to the one uploaded source and not to a
    // second copy of it.
    EXPECT_EQ(dataset->compactWindowSourceAccessForField("w")->tensorId, accesses[0].tensorId);
    EXPECT_EQ(dataset->compactWindowPlanBytesPerRow("w"), 16u);
    // Each plan gives the byte offset in the source, the first valid step and the number of valid
    // steps. A full row has 4. The first row starts at step 1 with 3 valid steps, so its step 0
    // has no value; the last starts at step 0 with 3, so its step 3 has none.
    EXPECT_EQ(widened(dataset->compactWindowPlan("w")),
              (std::vector<HostWindowRowPlan>{{0, 1, 3}, {0, 0, 4}, {4, 0, 4}, {8, 0, 4}, {12, 0, 3}}));

    // The window plans are missing from this sum because they take no device memory.
    EXPECT_EQ(dataset->totalBytes(), 5 * recordBytes + 40 + 24);
    EXPECT_EQ(dataset->compactRecordBytes(), 5 * recordBytes);
    // Ragged values count as source bytes along with the window source, so this and the record
    // bytes add up to the total.
    EXPECT_EQ(dataset->compactSourceBytes(), 40u + 24u);
    EXPECT_EQ(DeviceResidentNamedDataset::estimateCompactFileDatasetBytes(description, {}), dataset->totalBytes());

    const uint64_t aId = description.schema.getField("a").id;
    // A field can be present and still have no tensor to hand out: a direct field such as "a"
    // lives inside the records, so asking for its tensor throws.
    EXPECT_TRUE(dataset->hasField(aId));
    EXPECT_TRUE(dataset->hasCompactDirectField("a"));
    EXPECT_EQ(thrownText([&] { dataset->field(aId); }),
              "Compact resident fields are materialized by reference and have no canonical tensor.");
}

TEST(DeviceResidentCompactDataset, SelectionDecidesWhatIsUploaded) {
    TemporaryFolder folder;
    const DatasetMaterializationDescription indexed = VexaTest::writeIndexed(folder.path() / "i");
    const DatasetMaterializationDescription affine = VexaTest::writeAffine(folder.path() / "a");
    // `records` tells whether the records must be on the GPU, and `bytes` is the expected total,
    // which also shows that nothing beyond the selection was uploaded.
    struct Case {
        const DatasetMaterializationDescription *description;
        std::set<std::string> fields;
        bool records;
        uint64_t bytes;
    };
    const uint64_t indexedRecords = 5 * indexed.layout.recordSizeBytes();
    const Case cases[] = {
        {&indexed, {"w"}, false, 24},                      // indexed plans read the records on the host only
        {&indexed, {"m"}, false, 0},                       // a mask alone needs its plan and nothing on the GPU
        {&indexed, {"r"}, true, indexedRecords + 40},      // ragged values and the references in the records
        {&indexed, {"a", "w"}, true, indexedRecords + 24},
        {&affine, {"w"}, false, 400},                      // affine plans come from the manifest
        {&affine, {"d", "w"}, true, 8 * affine.layout.recordSizeBytes() + 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(*c.fields.begin() + std::to_string(c.fields.size()) + (c.description == &affine ? " affine" : " indexed"));
        const auto dataset = DeviceResidentNamedDataset::fromCompactFileDataset(*c.description, gpu0(), c.fields);
        // Records that aren't needed leave an uninitialized tensor, so code that reads them must
        // check for that first.
        EXPECT_EQ(dataset->getCompactRecords().isInitialized(), c.records);
        EXPECT_EQ(dataset->totalBytes(), c.bytes);
        EXPECT_EQ(DeviceResidentNamedDataset::estimateCompactFileDatasetBytes(*c.description, c.fields), c.bytes);
        for (const std::string &name : c.fields) EXPECT_TRUE(dataset->hasCompactField(name)) << name;
    }
    const auto affineDataset = DeviceResidentNamedDataset::fromCompactFileDataset(affine, gpu0(), {"w"});
    // The sixth of the eight rows starts at byte 210 of the 400-byte source and has only 3 valid
    // steps, which shows that short rows can also occur away from the ends of the dataset.
    EXPECT_EQ(widened(affineDataset->compactWindowPlan("w"))[5], (HostWindowRowPlan{210, 0, 3}));
}

TEST(DeviceResidentCompactDataset, Refusals) {
    TemporaryFolder folder;
    const DatasetMaterializationDescription description = VexaTest::writeIndexed(folder.path() / "d");
    DatasetMaterializationDescription empty = description;
    empty.numExamples = 0;
    EXPECT_EQ(thrownText([&] { DeviceResidentNamedDataset::fromCompactFileDataset(empty, gpu0(), {}); }),
              "Compact device residency requires at least one example.");
    // A CPU placement is stopped by an internal check, whose text names the failed condition, and
    // not by a worded message like the other refusals.
    EXPECT_TRUE(VexaTest::isFailedCheck(
        thrownText([&] {
            DeviceResidentNamedDataset::fromCompactFileDataset(description, TensorPlacement(TensorPlacement::MemDevices::CPU, 0), {});
        }),
        "devicePlacement.getMemDevice() == TensorPlacement::MemDevices::GPU"));
    // "a" is a direct field, and a selection without any window or ragged field is refused even
    // though the dataset has both.
    EXPECT_EQ(thrownText([&] { DeviceResidentNamedDataset::fromCompactFileDataset(description, gpu0(), {"a"}); }),
              "Compact device residency must expose at least one windowed or ragged field.");
    // The estimate reads the manifest from disk as well, so a description in memory isn't enough
    // for it.
    DatasetMaterializationDescription missing = description;
    missing.datasetPath = folder.path() / "none";
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { DeviceResidentNamedDataset::estimateCompactFileDatasetBytes(missing, {}); }),
                                     "Failed to open compact resident dataset manifest: "));
    // A source file cut short after the manifest was written fails the build, not a later batch.
    std::filesystem::resize_file(description.datasetPath / *description.layout.windowedTensorSource("s").file, 8);
    // The source now holds 8 of its 24 bytes. This case has to stay last, because it damages the
    // dataset on disk that the cases above share.
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { DeviceResidentNamedDataset::fromCompactFileDataset(description, gpu0(), {"w"}); }),
                                     "Compact resident window source size does not match its manifest: "));
}

}  // namespace

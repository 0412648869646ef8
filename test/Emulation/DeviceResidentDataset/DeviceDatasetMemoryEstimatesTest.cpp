// The memory estimates of device-resident datasets: the storage figure equals the device memory a
// built copy really takes (spare bytes and block rounding included), the batch rings per active
// split, and the refusals.
#include "Data/CompactDatasetFixtures.h"
#include "Data/DataTestFolder.h"
#include "DeepLearning/Api/Data/DeviceDatasetSessionDescription.h"
#include "DeepLearning/Implementation/Data/Materialization/NamedDatasetMaterializer.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceDatasetMemoryEstimates.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensorDescriptor.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <limits>

namespace {

using namespace Vexa;
using namespace VexaImplementation;
using VexaTest::gpu0;
using VexaTest::TemporaryFolder;
using VexaTest::thrownText;

// Checks the predicted device memory of a dataset copy against what building it really takes, for
// compact datasets and for canonical ones with one tensor per field. The prediction has two
// layers: the storage of the copy itself, and the batch rings that a session adds for its active
// splits. Storage is tested by reading the free memory of device 0 before and after a build, so
// the copy must still be alive at the second reading and nothing else may allocate on that device
// in between. The ring figures are tested by arithmetic alone, from split rows, batch size and
// queue depth.
uint64_t freeDeviceBytes() {
    size_t freeBytes = 0, totalBytes = 0;
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaMemGetInfo(&freeBytes, &totalBytes), cudaSuccess);
    return freeBytes;
}

/// A session over `description` with the given train / validation / test rows.
DeviceDatasetSessionDescription sessionOf(const DatasetMaterializationDescription &description, std::vector<uint64_t> train,
                                          std::vector<uint64_t> validate, std::vector<uint64_t> test, uint64_t batchSize,
                                          std::map<uint64_t, DatasetFieldMaterializationRequirement> requirements = {}) {
    // The three row lists decide which splits are active: an empty list makes its split inactive,
    // and the tests use that to switch rings on and off.
    DatasetSplitManifest manifest(description.datasetId, description.numExamples, ExampleIndexSet(std::move(train)),
                                  {{"validate", ExampleIndexSet(std::move(validate))}}, "validate",
                                  ExampleIndexSet(std::move(test)));
    return describeDeviceDatasetSession(manifest, BatchPolicy(batchSize, false, std::nullopt), requirements,
                                        WindowedDeviceCache::Auto);
}

TEST(DeviceDatasetMemoryEstimates, AllocationBytesCountSpareBytesAndBlocks) {
    // The sizes follow from adding 128 spare bytes and rounding up to blocks of 256: 128 + 128 =
    // 256 fills one block, 129 + 128 = 257 needs two, and 385 + 128 = 513 needs three. Zero bytes
    // is the exception and takes no block at all.
    const std::pair<uint64_t, uint64_t> cases[] = {{0, 0}, {1, 256}, {128, 256}, {129, 512}, {384, 512}, {385, 768}};
    for (const auto &[bytes, allocated] : cases) EXPECT_EQ(deviceTensorAllocationBytes(bytes), allocated) << bytes;
    // Only 100 below the largest 64-bit value, so adding the spare bytes would wrap round to a
    // small size; the sum must be refused instead.
    EXPECT_EQ(thrownText([] { deviceTensorAllocationBytes(std::numeric_limits<uint64_t>::max() - 100); }),
              "Device dataset allocation bytes overflow while adding.");
}

TEST(DeviceDatasetMemoryEstimates, StorageMatchesTheMemoryABuiltCopyTakes) {
    TemporaryFolder folder;
    // Compact: the mandatory fields of the indexed fixture (records, ragged values, one source).
    const DatasetMaterializationDescription compact = VexaTest::writeIndexed(folder.path() / "c");
    EXPECT_EQ(mandatoryCompactFieldNames(compact.layout), (std::set<std::string>{"m", "r", "w"}));
    const uint64_t compactEstimate = estimateDeviceResidentNamedDatasetStorageBytes(compact);
    {
        const uint64_t before = freeDeviceBytes();
        // The copy is held in a variable because a temporary would give its memory back before the
        // second reading.
        const auto dataset =
            DeviceResidentNamedDataset::fromCompactFileDataset(compact, gpu0(), mandatoryCompactFieldNames(compact.layout));
        EXPECT_EQ(before - freeDeviceBytes(), compactEstimate);
        EXPECT_GT(compactEstimate, dataset->totalBytes()) << "the tensors' own sizes undercount";
    }

    // Canonical: one tensor per dense field of a snapshot.
    const DatasetMaterializationDescription dense = [&] {
        // One row of "a" is 3 x 4 = 12 bytes and one of "b" is 40 x 4 = 160. Over seven rows that
        // is 84 bytes, which fits one block of 256 with its spare bytes, and 1120, which becomes
        // 1248 and then 1280.
        const DatasetLayout layout = DatasetLayout::fromTensorShapes({{"a", {3}, DataType::FP32}, {"b", {40}, DataType::INT32}});
        DatasetWriter writer(folder.path() / "d", layout, 4, std::nullopt, false);
        const std::vector<float> a(3, 1.0f);
        const std::vector<int32_t> b(40, 2);
        for (int e = 0; e < 7; ++e)
            writer.writeIndexedExample({{"a", {DataType::FP32, {3}, a.data(), 12}}, {"b", {DataType::INT32, {40}, b.data(), 160}}});
        writer.close();
        return describeDatasetMaterialization(*FileDataset::open(folder.path() / "d"));
    }();
    const uint64_t denseEstimate = estimateDeviceResidentNamedDatasetStorageBytes(dense);
    EXPECT_EQ(denseEstimate, 256u + 1280u);  // 7 x 12 and 7 x 160 bytes
    const MaterializedNamedDatasetSnapshot snapshot = materializeNamedDatasetSnapshot(dense, 2);
    // Read after the snapshot has been made, so that the difference covers the upload alone.
    const uint64_t before = freeDeviceBytes();
    const auto dataset = DeviceResidentNamedDataset::fromSnapshot(snapshot, gpu0());
    EXPECT_EQ(before - freeDeviceBytes(), denseEstimate);
}

TEST(DeviceDatasetMemoryEstimates, RequiredBytesAddTheRingsOfActiveSplits) {
    TemporaryFolder folder;
    const DatasetMaterializationDescription compact = VexaTest::writeIndexed(folder.path() / "c");
    const uint64_t storage = estimateDeviceResidentNamedDatasetStorageBytes(compact);
    // Train and validation active, test empty: 2 splits x depth 2 = 4 slots of batch 3. Per slot
    // one selection tensor (24 bytes) and one plan tensor (48 bytes), 256 bytes each.
    EXPECT_EQ(estimateDeviceResidentNamedDatasetRequiredBytes(compact, sessionOf(compact, {0, 1, 2}, {3}, {}, 3), 2),
              storage + 4 * 256 + 4 * 256);
    // A ragged requirement adds its values and offsets tensors to every slot: 3 x 8 uint16 pairs
    // (96 bytes) and 4 uint32 offsets.
    const uint64_t raggedId = compact.schema.getField("r").id;
    // The values tensor is 24 x 2 x 2 = 96 bytes and the offsets tensor 4 x 4 = 16. Each takes a
    // block of its own, which is the 512 bytes added per slot below.
    const RaggedTensorDescriptor raggedBatch(TensorDescriptor(DataType::UINT16, {24, 2}),
                                             RowPartitionDescriptor(3, 24, 8, DataType::UINT32));
    const auto withRagged = sessionOf(compact, {0, 1, 2}, {3}, {}, 3, {{raggedId, {raggedId, raggedBatch}}});
    EXPECT_EQ(estimateDeviceResidentNamedDatasetRequiredBytes(compact, withRagged, 2), storage + 4 * 256 + 4 * 256 + 4 * 512);
    // No active split: nothing but the storage.
    EXPECT_EQ(estimateDeviceResidentNamedDatasetRequiredBytes(compact, sessionOf(compact, {}, {}, {}, 3, {{raggedId, {raggedId, raggedBatch}}}), 2),
              storage);
    EXPECT_EQ(thrownText([&] { estimateDeviceResidentNamedDatasetRequiredBytes(compact, withRagged, 0); }),
              "Device dataset batch_queue_depth must be >= 1.");

    // Canonical: every field's batch tensor per slot (400 bytes), one row-index tensor per split (800).
    DatasetMaterializationDescription dense = compact;
    // The five rows of one INT32 are 20 bytes, so storage is a single block of 256. The rings are
    // sized by the batch of 100, not by the one or two rows in each split: 400 bytes become 768
    // per slot, for 3 splits x 2 slots, and 800 bytes become 1024 once per split, whatever the
    // depth.
    dense.layout = DatasetLayout::fromTensorShapes({{"a", {1}, DataType::INT32}});
    const auto session = sessionOf(compact, {0, 1}, {2}, {3}, 100, {});
    EXPECT_EQ(estimateDeviceResidentNamedDatasetRequiredBytes(dense, session, 2), 256u + 3 * 2 * 768 + 3 * 1024);
    EXPECT_EQ(thrownText([&] { estimateDeviceResidentNamedDatasetRequiredBytes(dense, session, 0); }),
              "Device dataset batch_queue_depth must be >= 1.");

    DatasetMaterializationDescription inMemory = compact;
    // Changing the source alone turns the layout that was sized above into one that is refused, so
    // the estimate depends on where the rows come from as well as on their shape.
    inMemory.source = static_cast<DatasetMaterializationSource>(1);
    EXPECT_EQ(thrownText([&] { estimateDeviceResidentNamedDatasetStorageBytes(inMemory); }),
              "Canonical ragged device residency size requires a materialized dataset snapshot.");
}

TEST(DeviceDatasetMemoryEstimates, WindowedDeviceCacheNames) {
    for (WindowedDeviceCache cache : {WindowedDeviceCache::Off, WindowedDeviceCache::Auto, WindowedDeviceCache::Required})
        EXPECT_EQ(windowedDeviceCacheFromName(windowedDeviceCacheName(cache)), cache);
    EXPECT_EQ(windowedDeviceCacheName(WindowedDeviceCache::Required), "required");
    // Names are matched with their case: "auto" is accepted, "Auto" is not.
    EXPECT_EQ(thrownText([] { windowedDeviceCacheFromName("Auto"); }),
              "windowed_device_cache must be one of: 'off', 'auto', 'required'.");
    EXPECT_EQ(thrownText([] { windowedDeviceCacheName(static_cast<WindowedDeviceCache>(3)); }), "Unknown WindowedDeviceCache value.");
}

}  // namespace

// The device-resident copy of a dataset built from a host snapshot: dense fields copied whole,
// ragged fields as 16-byte references plus packed values, the field queries, the byte accounting and
// the refusals of inconsistent ragged snapshots.
#include "Data/DataTestFolder.h"
#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Implementation/Data/Materialization/NamedDatasetMaterializer.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace Vexa;
using namespace VexaImplementation;
using VexaTest::TemporaryFolder;
using VexaTest::thrownText;

// This placement serves both sides of the tests: the tensors a snapshot is built from live here,
// and it is also the target that fromSnapshot has to refuse.
TensorPlacement host() { return TensorPlacement(TensorPlacement::MemDevices::CPU, 0); }

template <typename T>
Tensor hostTensor(DataType type, std::vector<uint64_t> dims, const std::vector<T> &values) {
    // The tensor is sized from the dims and type alone, while the copy below is sized from the
    // vector, so the dims must hold at least values.size() elements of sizeof(T) bytes. T need not
    // be the tensor's element type by name: fp16 data comes in as uint16_t bit patterns.
    Tensor tensor(host(), TensorDescriptor(type, std::move(dims)));
    std::memcpy(tensor.getMemPtr<void>(), values.data(), values.size() * sizeof(T));
    return tensor;
}

/// A written dataset of 4 examples with field "a" (int32 [2]); its snapshot.
MaterializedNamedDatasetSnapshot denseSnapshot(const std::filesystem::path &directory) {
    {
        // The inner scope ends the writer's life before the directory is opened for reading below.
        DatasetWriter writer(directory, DatasetLayout::fromTensorShapes({{"a", {2}, DataType::INT32}}), 4, std::nullopt,
                             false);
        for (int32_t e = 0; e < 4; ++e) {
            // Example e stores {e, -e}, so the rows are {0, 0}, {1, -1}, {2, -2}, {3, -3}. A row
            // or column copied to the wrong place shows up as a wrong number or sign.
            const int32_t a[2] = {e, -e};
            writer.writeIndexedExample({{"a", {DataType::INT32, {2}, a, sizeof a}}});
        }
        writer.close();
    }
    // The snapshot is read back through FileDataset, so its schema and field ids are those of the
    // written dataset and not made up by the test.
    return NamedDatasetRuntimeAccess::materializeSnapshot(*FileDataset::open(directory), 2);
}

/// The schema and layout of a dataset with one ragged fp16 field "r" of value shape [2].
struct RaggedContract {
    // Schema and layout travel together because a hand-built snapshot needs both, and the schema
    // also gives the id under which "r" is stored.
    DatasetSchema schema;
    DatasetLayout layout;
};

RaggedContract raggedContract(const std::filesystem::path &directory) {
    const DatasetLayout layout =
        DatasetLayout::fromTensorShapes({{"a", {1}, DataType::UINT8}}, {}, {}, {{"r", {2}, DataType::FP16}});
    {
        // The writer is closed without writing an example. The directory exists only so that the
        // schema and layout can be read back from it; the ragged data itself comes from
        // raggedSnapshot.
        DatasetWriter writer(directory, layout, 4, std::nullopt, false);
        writer.close();
    }
    const auto dataset = FileDataset::open(directory);
    return {dataset->getSchema(), VexaImplementation::FileDatasetRuntimeAccess::layout(*dataset)};
}

MaterializedNamedDatasetSnapshot raggedSnapshot(const RaggedContract &contract, const std::vector<uint32_t> &offsets,
                                                uint64_t storedValues) {
    // Each stored value has shape [2], so it takes two fp16 elements: 5 stored values give 10
    // elements with the distinct bit patterns 0x3C00 to 0x3C09.
    std::vector<uint16_t> values(storedValues * 2);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(0x3C00 + i);
    // One offset more than there are examples is expected, so {0, 2, 2, 5} makes 3 examples. An
    // empty offsets vector would wrap the unsigned subtraction. The offsets are not compared with
    // storedValues here, which lets a caller build an inconsistent snapshot on purpose.
    MaterializedNamedDatasetSnapshot snapshot{DatasetId::fromStableMaterial("ragged-test"),
                                              contract.schema, contract.layout, offsets.size() - 1, {}, {}, 0.0};
    // The values tensor comes first and the offsets second, under the field's schema id. Only "r"
    // is filled in; the layout's dense field "a" gets no data.
    snapshot.raggedFields.emplace(contract.schema.getField("r").id,
                                  RaggedTensor(hostTensor(DataType::FP16, {storedValues, 2}, values),
                                               hostTensor(DataType::UINT32, {offsets.size()}, offsets)));
    return snapshot;
}

TEST(DeviceResidentNamedDataset, DenseSnapshotFieldsLiveOnTheGpu) {
    TemporaryFolder folder;
    const MaterializedNamedDatasetSnapshot snapshot = denseSnapshot(folder.path() / "d");
    const auto resident = DeviceResidentNamedDataset::fromSnapshot(snapshot, VexaTest::gpu0());
    EXPECT_FALSE(resident->isCompact());
    EXPECT_EQ(resident->getNumExamples(), 4u);
    EXPECT_TRUE(resident->hasTensor("a"));
    EXPECT_TRUE(resident->hasField(snapshot.schema.getField("a").id));
    // The flattened tensor keeps example order, two int32 per example.
    EXPECT_EQ(VexaTest::readTensor<int32_t>(resident->tensor("a")), (std::vector<int32_t>{0, 0, 1, -1, 2, -2, 3, -3}));
    // 4 examples of 2 int32 elements take 4 * 2 * 4 = 32 bytes.
    EXPECT_EQ(resident->totalBytes(), 32u);
    // A snapshot-built dataset is not compact, so the byte counts for compact storage have to add
    // up to zero.
    EXPECT_EQ(resident->compactRecordBytes() + resident->compactSourceBytes() + resident->compactMetadataBytes(), 0u);
    EXPECT_EQ(thrownText([&] { resident->field(77); }), "DeviceResidentNamedDataset does not contain requested field id.");
    // The placement is a precondition and fails as a check, whereas the unknown field id above
    // gives a worded message.
    EXPECT_TRUE(VexaTest::isFailedCheck(
        thrownText([&] { DeviceResidentNamedDataset::fromSnapshot(snapshot, host()); }),
        "devicePlacement.getMemDevice() == TensorPlacement::MemDevices::GPU"));
}

TEST(DeviceResidentNamedDataset, RaggedSnapshotFieldsBecomeReferences) {
    TemporaryFolder folder;
    const RaggedContract contract = raggedContract(folder.path() / "d");
    // The offsets cut the 5 stored values into rows [0, 2), [2, 2) and [2, 5), so the middle
    // example is empty.
    const auto resident = DeviceResidentNamedDataset::fromSnapshot(raggedSnapshot(contract, {0, 2, 2, 5}, 5),
                                                                   VexaTest::gpu0());
    const auto &field = resident->snapshotRaggedField("r");
    EXPECT_EQ(field.rowValueCounts, (std::vector<uint64_t>{2, 0, 3}));
    EXPECT_EQ(field.storedValueCount, 5u);
    // Bytes of one value, not of one element: two fp16 elements make 4.
    EXPECT_EQ(field.valueBytes, 4u);
    // Each 16-byte reference reads as two 64-bit words, first value and count. The pairs are (0,
    // 2), (2, 0) and (2, 3); the empty row still records where it would start.
    const std::vector<uint64_t> references = VexaTest::readTensor<uint64_t>(field.references);
    EXPECT_EQ(references, (std::vector<uint64_t>{0, 2, 2, 0, 2, 3}));
    EXPECT_EQ(VexaTest::readTensor<uint16_t>(field.values).size(), 10u);
    // 3 references of 16 bytes plus 5 values of 4 bytes: 48 + 20.
    EXPECT_EQ(resident->totalBytes(), 48u + 20u);
    EXPECT_TRUE(resident->hasField(contract.schema.getField("r").id));

    // Each case breaks one rule against 5 stored values: a start other than 0, a decrease from 3
    // to 2, an offset of 6 beyond the values, and an end at 4 that leaves one value unclaimed.
    // Ending too far and ending too early give different messages.
    const struct {
        std::vector<uint32_t> offsets;
        const char *message;
    } refusals[] = {
        {{1, 2, 2, 5}, "Materialized ragged snapshot offsets must start at zero for field 'r'."},
        {{0, 3, 2, 5}, "Materialized ragged snapshot offsets are invalid for field 'r'."},
        {{0, 2, 2, 6}, "Materialized ragged snapshot offsets are invalid for field 'r'."},
        {{0, 2, 2, 4}, "Materialized ragged snapshot final offset does not match packed values for field 'r'."},
    };
    for (const auto &r : refusals)
        EXPECT_EQ(thrownText([&] {
                      DeviceResidentNamedDataset::fromSnapshot(raggedSnapshot(contract, r.offsets, 5), VexaTest::gpu0());
                  }),
                  r.message);
}

}  // namespace

/*
 * Covers the dataset front end: the rules a DatasetSchema must obey, the checks on per-field
 * materialization requirements, and opening a directory through FileDataset. Datasets are written
 * with DatasetWriter into a temporary folder first, so the manifest under test is a real one. The
 * refusal tests then edit that manifest or pass bad arguments and compare the exact message. A
 * writer has to be finished before its manifest is read, which is why writers sit in their own
 * blocks.
 */
#include "DeepLearning/Api/Data/FileDataset.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include "DataTestFolder.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace Vexa;
using namespace VexaTest;
using VexaImplementation::DataType;
using nlohmann::json;

TEST(DatasetSchema, FieldsAndLookups) {
    // The ids 5 and 1 are out of order and need not start at 0. The ragged field has no
    // dimensions, which is accepted here, while a dense field without dimensions is refused below.
    const DatasetSchema schema({{5, "a", DataType::FP32, {2}, DatasetFieldKind::DENSE},
                                {1, "r", DataType::INT8, {}, DatasetFieldKind::RAGGED}});
    EXPECT_EQ(schema.getField(uint64_t{1}).name, "r") << "looked up by id, not by position";
    EXPECT_EQ(schema.getField("a").id, 5u);
    EXPECT_TRUE(schema.contains("r"));
    // A field does exist at position 0, but its id is 5, so asking for id 0 must fail.
    EXPECT_EQ(thrownText([&] { schema.getField(uint64_t{0}); }), "DatasetSchema has no field with the requested id.");
    EXPECT_EQ(thrownText([&] { schema.getField("b"); }), "DatasetSchema has no field named: b");
    // Each entry breaks one rule, so the message shows which check fired. A repeated name and a
    // repeated id are separate faults: the two duplicate cases keep the other value distinct.
    const std::vector<std::pair<std::vector<DatasetField>, std::string>> cases = {
        {{}, "DatasetSchema must contain at least one field."},
        {{{0, "", DataType::FP32, {1}, DatasetFieldKind::DENSE}}, "DatasetSchema field names must not be empty."},
        {{{0, "a", DataType::FP32, {1, 0}, DatasetFieldKind::DENSE}}, "DatasetSchema field dimensions must be positive: a"},
        {{{0, "a", DataType::FP32, {}, DatasetFieldKind::DENSE}}, "DatasetSchema field dimensions must not be empty: a"},
        {{{0, "a", DataType::FP32, {1}, DatasetFieldKind::DENSE}, {1, "a", DataType::FP32, {1}, DatasetFieldKind::DENSE}},
         "DatasetSchema contains duplicate field name: a"},
        {{{0, "a", DataType::FP32, {1}, DatasetFieldKind::DENSE}, {0, "b", DataType::FP32, {1}, DatasetFieldKind::DENSE}},
         "DatasetSchema contains duplicate field id."},
    };
    for (const auto &[fields, message] : cases)
        EXPECT_EQ(thrownText([&] { DatasetSchema{fields}; }), message);
}

// Requirements are keyed by field id, and a ragged field needs a descriptor whose element type and
// batch size fit the schema and the session.
TEST(DatasetSchema, MaterializationRequirements) {
    using VexaImplementation::allFieldRequirementsOrThrow;
    using VexaImplementation::validateFieldRequirements;
    const DatasetSchema schema({{0, "a", DataType::FP32, {2}, DatasetFieldKind::DENSE},
                                {1, "r", DataType::FP32, {3}, DatasetFieldKind::RAGGED}});
    // Asking for all fields has no place to supply a descriptor, so one ragged field is enough to
    // refuse the request, and the message names it.
    EXPECT_EQ(thrownText([&] { allFieldRequirementsOrThrow(schema); }),
              "TrainingData cannot open all fields when the dataset contains ragged field 'r'. Ragged batch "
              "materialization requires a consuming RaggedNetworkInput descriptor.");
    // Type and batch size are the parameters because they are what the failing cases vary. The row
    // width 3 matches the dimension of field r, and 64 is given to both the values tensor and the
    // row partition.
    auto descriptor = [](DataType type, uint64_t batch) {
        return VexaImplementation::RaggedTensorDescriptor(
            VexaImplementation::TensorDescriptor(type, {64, 3}),
            VexaImplementation::RowPartitionDescriptor(batch, 64, 0, DataType::UINT32));
    };
    using Requirements = std::map<uint64_t, DatasetFieldMaterializationRequirement>;
    // The valid case: a dense field without a descriptor, and a ragged one with FP32 values and a
    // batch of 32, equal to the last argument.
    EXPECT_NO_THROW(validateFieldRequirements(schema, Requirements{{0, {0, {}}}, {1, {1, descriptor(DataType::FP32, 32)}}}, 32));
    // Key 4 with id 5 names two fields that do not exist, yet the mismatch is what gets reported,
    // so that check comes before the schema lookup. The two contract cases differ from the valid
    // one in a single property: a batch of 64, or FP16 values.
    const std::vector<std::pair<Requirements, std::string>> cases = {
        {{{4, {5, {}}}}, "Dataset field materialization requirement key/id mismatch."},
        {{{7, {7, {}}}}, "DatasetSchema has no field with the requested id."},
        {{{1, {1, {}}}}, "Ragged dataset field 'r' requires a RaggedTensor materialization descriptor."},
        {{{1, {1, descriptor(DataType::FP32, 64)}}}, "Ragged dataset field materialization contract does not match field 'r'."},
        {{{1, {1, descriptor(DataType::FP16, 32)}}}, "Ragged dataset field materialization contract does not match field 'r'."},
        {{{0, {0, descriptor(DataType::FP32, 32)}}},
         "Non-ragged dataset field 'a' cannot carry a RaggedTensor materialization descriptor."},
    };
    for (const auto &[requirements, message] : cases)
        EXPECT_EQ(thrownText([&] { validateFieldRequirements(schema, requirements, 32); }), message);
}

TEST(FileDataset, OpensAWrittenDirectory) {
    TemporaryFolder folder;
    const auto directory = folder.path() / "d";
    // One field of every kind: two dense tensors, a sequence source s, a window w of four steps
    // with mask m, and a ragged r. The source itself does not become a schema field.
    const DatasetLayout layout = DatasetLayout::fromTensorShapes(
        {{"a", {2}, DataType::FP32}, {"b", {1}, DataType::INT64}}, {{"s", {}, DataType::FP32, DataType::INT32}},
        {{"w", {4}, "s", DataType::INT32, 0.0, std::string("m"), DatasetLayout::WindowedTensorReferenceMode::Indexed}},
        {{"r", {3}, DataType::FP16}});
    std::string id;
    {
        DatasetWriter writer(directory, layout, 4, std::nullopt, false);
        // Opening reads through the indexed reader, which needs every window source to hold a sequence.
        const int32_t key = 1;
        const float steps[4] = {};
        // Four FP32 steps take 16 bytes, the size given last. No example refers to this sequence.
        writer.writeWindowSource("s", {DataType::FP32, &key, 0, {4}, steps, 16});
        writer.close();
        // The id is read from the manifest on disk after close(), so the comparison below does not
        // depend on the writer's own state.
        id = json::parse(readWholeFile(writer.manifestPath()))["dataset_id"];
    }
    const auto dataset = FileDataset::open(directory);
    EXPECT_EQ(dataset->getId().toString(), id);
    EXPECT_EQ(dataset->getNumExamples(), 0u);
    const auto &fields = dataset->getSchema().getFields();
    ASSERT_EQ(fields.size(), 5u);
    // The schema order is dense, ragged, window, then the window's mask, though the layout call
    // above passes windows before ragged tensors. Ids follow that order from 0.
    const std::vector<std::string> names = {"a", "b", "r", "w", "m"};
    for (size_t i = 0; i < fields.size(); ++i) {
        EXPECT_EQ(fields[i].id, i);
        EXPECT_EQ(fields[i].name, names[i]);
    }
    EXPECT_EQ(fields[2].kind, DatasetFieldKind::RAGGED);
    EXPECT_EQ(fields[2].dimensions, std::vector<uint64_t>{3});
    // The mask is a field of its own, with one byte for each of the window's four steps.
    EXPECT_EQ(fields[4].kind, DatasetFieldKind::WINDOW_MASK);
    EXPECT_EQ(fields[4].dataType, DataType::UINT8);
    EXPECT_EQ(fields[4].dimensions, std::vector<uint64_t>{4});
    EXPECT_NO_THROW(dataset->assertSchema(dataset->getSchema()));
    // The swapped fields keep their ids and names, so the two schemas differ in order alone, and
    // that is enough for a refusal.
    std::vector<DatasetField> reordered = fields;
    std::swap(reordered[0], reordered[1]);
    EXPECT_EQ(thrownText([&] { dataset->assertSchema(DatasetSchema(reordered)); }),
              "FileDataset schema does not match the expected schema.");
    const auto description = dataset->describeMaterializationForRuntime();
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->datasetPath, directory);
    EXPECT_EQ(description->layout.recordSizeBytes(), layout.recordSizeBytes());
    // Tensor a holds two FP32 values, so b starts after 2 × 4 = 8 bytes.
    EXPECT_EQ(VexaImplementation::FileDatasetRuntimeAccess::layout(*dataset).tensor("b").offset_bytes, 8u);

    const DatasetSplitManifest splits(*dataset, ExampleIndexSet::contiguous(0, 0), ExampleIndexSet::contiguous(0, 0),
                                      std::nullopt);
    // Built on the stack from the same parts as the opened dataset, so no std::shared_ptr owns it.
    // The splits are valid and empty, which leaves ownership as the reason for the refusal.
    const FileDataset unowned(directory, dataset->getId(), dataset->getSchema(),
                              std::make_unique<FileDataset::Runtime>(FileDataset::Runtime{layout, 0}));
    EXPECT_EQ(thrownText([&] { unowned.openBatchSession(splits, BatchPolicy(1, false, {}), DatasetAccessPolicy{}, 1, {}); }),
              "FileDataset must be owned by std::shared_ptr before opening a session.");
}

TEST(FileDataset, RefusesLegacyAndIncompleteManifests) {
    TemporaryFolder folder;
    const auto directory = folder.path() / "d";
    {
        // No close() is called here; the manifest is on disk once the writer's scope ends.
        DatasetWriter writer(directory, DatasetLayout::fromTensorShapes({{"a", {1}, DataType::UINT8}}), 4, std::nullopt, false);
    }
    const json original = json::parse(readWholeFile(directory / "manifest.json"));
    // Applies one edit to a fresh copy of the original manifest, writes it back and returns the
    // text of the refusal. Starting from the original keeps edits from adding up across calls.
    auto withManifest = [&](std::function<void(json &)> change) {
        json document = original;
        change(document);
        writeWholeFile(directory / "manifest.json", document.dump());
        return thrownText([&] { FileDataset::open(directory); });
    };
    EXPECT_EQ(withManifest([](json &d) { d["storage_mode"] = "affine"; }),
              "FileDataset rejected legacy split dataset storage_mode='affine'. Rewrite the dataset with DatasetWriter and "
              "provide splits through DatasetSplitManifest.");
    EXPECT_EQ(withManifest([](json &d) { d.erase("storage_mode"); }),
              "FileDataset rejected a legacy split dataset manifest without storage_mode. Rewrite the dataset with "
              "DatasetWriter and provide splits through DatasetSplitManifest.");
    EXPECT_EQ(withManifest([](json &d) { d.erase("dataset_id"); }),
              "FileDataset manifest is missing required dataset_id. Rewrite or explicitly migrate this pre-identity "
              "dataset with DatasetWriter.");
    // The shards array gets one entry whose name climbs out of the dataset directory. The
    // complaint is about the name itself, not about a file that failed to open.
    EXPECT_EQ(withManifest([](json &d) { d["shards"] = {{{"file", "../../etc/passwd"}}}; }),
              "FileDataset manifest file name '../../etc/passwd' must be a relative path inside the dataset directory.");
    EXPECT_EQ(thrownText([&] { FileDataset::open(folder.path() / "none"); }),
              "FileDataset failed to open manifest: " + (folder.path() / "none" / "manifest.json").string());
    // The constructor refuses a null runtime, so a FileDataset without one cannot come into being.
    EXPECT_EQ(thrownText([] { FileDataset("x", DatasetId("00000000-0000-0000-0000-000000000000"),
                                          DatasetSchema({{0, "a", DataType::UINT8, {1}, DatasetFieldKind::DENSE}}), nullptr); }),
              "FileDataset requires runtime state.");
}

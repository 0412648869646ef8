// Reading a written file dataset for its compact device copy: field selection, records across
// shards, ragged counts and values, window sources, keys and the indexed and affine window plans.
#include "CompactDatasetFixtures.h"
#include "DataTestFolder.h"
#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Implementation/Data/Materialization/DatasetMaterializationDescription.h"
#include "DeepLearning/Implementation/Data/Residency/CompactFileDatasetReading.h"
#include "Support/ThrownText.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace {

using namespace Vexa;
using namespace VexaImplementation;
using VexaTest::TemporaryFolder;
using VexaTest::thrownText;
using VexaTest::writeAffine;
using VexaTest::writeIndexed;

// An empty request resolves to all four fields of the fixture, with the window's mask counted as a
// field of its own. Each refusal changes either the request or a copy of the description, so its
// message belongs to one rule.
TEST(CompactFileDatasetReading, FieldSelection) {
    TemporaryFolder folder;
    const DatasetMaterializationDescription description = writeIndexed(folder.path() / "d");
    const auto all = resolveRequestedCompactFields(description, {});
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.at("a").kind, RequestedCompactField::Kind::Direct);
    EXPECT_EQ(all.at("r").kind, RequestedCompactField::Kind::Ragged);
    EXPECT_EQ(all.at("w").kind, RequestedCompactField::Kind::Windowed);
    EXPECT_FALSE(all.at("w").mask);
    EXPECT_TRUE(all.at("m").mask);
    // The mask's entry points at its window's spec inside this description's layout rather than at
    // a copy, so the description has to outlive the resolved fields.
    EXPECT_EQ(all.at("m").windowedTensor, &description.layout.windowedTensors()[0]);
    // A mask satisfies the need for a windowed or ragged field even when its window is not
    // requested.
    EXPECT_EQ(resolveRequestedCompactFields(description, {"a", "m"}).size(), 2u);

    EXPECT_EQ(thrownText([&] { resolveRequestedCompactFields(description, {"a"}); }),
              "Compact device residency must expose at least one windowed or ragged field.");
    EXPECT_EQ(thrownText([&] { resolveRequestedCompactFields(description, {"x"}); }),
              "Compact device residency requested unknown field 'x'.");
    // The copy is still a file dataset but has only a dense field, so this refusal concerns what
    // the dataset offers; the {"a"} request above fails for what the caller selected.
    DatasetMaterializationDescription dense = description;
    dense.layout = DatasetLayout::fromTensorShapes({{"a", {1}, DataType::INT32}});
    EXPECT_EQ(thrownText([&] { resolveRequestedCompactFields(dense, {}); }),
              "Compact device residency requires at least one windowed or ragged field.");
    DatasetMaterializationDescription memory = description;
    memory.source = static_cast<DatasetMaterializationSource>(1);  // an in-memory backend
    EXPECT_EQ(thrownText([&] { resolveRequestedCompactFields(memory, {}); }),
              "Compact device residency currently requires a file dataset.");
}

// Records are read first because the ragged counts and the window plans are both decoded from
// reference bytes inside them. The ragged values and the window source come from their own files
// and take no records.
TEST(CompactFileDatasetReading, RecordsRaggedValuesAndIndexedPlans) {
    TemporaryFolder folder;
    const DatasetMaterializationDescription description = writeIndexed(folder.path() / "d");
    const nlohmann::json manifest = readDatasetManifest(description.datasetPath);
    ASSERT_EQ(manifest["shards"].size(), 3u);
    const Tensor records = readCompactRecords(description, manifest);
    const uint64_t recordBytes = description.layout.recordSizeBytes();
    // A record is 28 bytes: 4 for "a", 8 for the window's int32 key and start, 16 for the ragged
    // start and count. The shards of 2, 2 and 1 rows are joined without gaps, so row e begins at e
    // * recordBytes.
    ASSERT_EQ(records.getDescriptor().getArraySizeInBytes(), 5 * recordBytes);
    const DatasetLayout::TensorSpec &a = description.layout.tensor("a");
    for (uint64_t e = 0; e < 5; ++e) {
        int32_t value;
        std::memcpy(&value, records.getMemPtr<uint8_t>() + e * recordBytes + a.offset_bytes, 4);
        EXPECT_EQ(value, static_cast<int32_t>(100 + e)) << "row " << e;
    }

    const auto fields = resolveRequestedCompactFields(description, {});
    const auto counts = readAndValidateRaggedValueCounts(description, fields, records);
    EXPECT_EQ(counts.at("r"), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    const Tensor values = readRaggedValuesBytes(description, description.layout.raggedTensor("r"));
    // The rows hold 0 + 1 + 2 + 3 + 4 = 10 values of two uint16 each. Row 0 stores nothing, so row
    // 1 begins at byte 0; the last number is 1000 * 4 + 7 = 4007 at byte 38.
    ASSERT_EQ(values.getDescriptor().getArraySizeInBytes(), 10u * 4u);
    uint16_t firstValue, lastValue;
    std::memcpy(&firstValue, values.getMemPtr<uint8_t>(), 2);
    std::memcpy(&lastValue, values.getMemPtr<uint8_t>() + 38, 2);
    EXPECT_EQ(firstValue, 1000u) << "row 1's first value leads the file";
    EXPECT_EQ(lastValue, 4007u);

    const Tensor source = readSourceBytes(description, description.layout.windowedTensorSource("s"));
    ASSERT_EQ(source.getDescriptor().getArraySizeInBytes(), 24u);
    float lastStep;
    std::memcpy(&lastStep, source.getMemPtr<uint8_t>() + 20, 4);
    EXPECT_EQ(lastStep, 15.0f);

    // Windows of 4 over steps [0, 6), starting at -1, 0, 1, 2, 3.
    const auto plans = buildIndexedWindowRowPlans(description, description.layout.windowedTensor("w"), records);
    // A plan is the byte offset of the first copied step, the count of padded steps before it and
    // the count of copied steps. Row 0 starts at -1: one padded step, then steps 0 to 2 from byte
    // 0. Row 4 starts at 3 and wants steps 3 to 6, but step 6 does not exist, so three are copied
    // from byte 12.
    const std::vector<HostWindowRowPlan> expected{{0, 1, 3}, {0, 0, 4}, {4, 0, 4}, {8, 0, 4}, {12, 0, 3}};
    EXPECT_EQ(plans, expected);

    EXPECT_TRUE(VexaTest::isFailedCheck(thrownText([&] { readAndValidateRaggedValueCounts(description, fields, Tensor()); }),
                                        "records.isInitialized()"));
}

TEST(CompactFileDatasetReading, CorruptManifestsAndFilesAreRefused) {
    TemporaryFolder folder;
    const DatasetMaterializationDescription description = writeIndexed(folder.path() / "d");
    const nlohmann::json manifest = readDatasetManifest(description.datasetPath);
    // Each case edits a fresh copy of the manifest, so damage does not carry over from one case to
    // the next.
    auto recordsWith = [&](const std::function<void(nlohmann::json &)> &edit) {
        nlohmann::json changed = manifest;
        edit(changed);
        return thrownText([&] { readCompactRecords(description, changed); });
    };
    EXPECT_EQ(recordsWith([](nlohmann::json &m) { m.erase("shards"); }), "Compact resident dataset manifest is missing shards.");
    EXPECT_EQ(recordsWith([](nlohmann::json &m) { m["shards"][1]["global_start"] = 3; }),
              "Compact resident shard coverage is not contiguous.");
    EXPECT_EQ(recordsWith([](nlohmann::json &m) { m["shards"].erase(2); }),
              "Compact resident shard coverage does not match num_examples.");
    // A shard claiming more rows than the dataset holds must not write past the records.
    EXPECT_EQ(recordsWith([](nlohmann::json &m) { m["shards"][2]["num_examples"] = 4; }),
              "Compact resident shard coverage does not match num_examples.");
    // Dropping the middle shard and moving the last one to row 2 gives ranges [0, 2) and [2, 4),
    // contiguous and within the five rows. The last shard was written with one row but now claims
    // two, and that is reported before the total of 4 is compared with 5.
    EXPECT_EQ(recordsWith([](nlohmann::json &m) {
                  m["shards"][2]["num_examples"] = 2;
                  m["shards"].erase(1);
                  m["shards"][1]["global_start"] = 2;
              }),
              "Compact resident shard metadata does not match the dataset layout.");

    const Tensor records = readCompactRecords(description, manifest);
    const auto fields = resolveRequestedCompactFields(description, {});
    // Row 3 of the ragged field points one value past its file.
    Tensor corrupt = records.clone();
    std::memcpy(corrupt.getMemPtr<uint8_t>(), records.getMemPtr<uint8_t>(), 5 * description.layout.recordSizeBytes());
    const DatasetLayout::RaggedTensorSpec &ragged = description.layout.raggedTensor("r");
    const uint64_t recordBytes = description.layout.recordSizeBytes();
    // A reference is a start value and a value count, both uint64. The file holds 10 values, and 8
    // + 3 = 11 goes one beyond them.
    uint64_t reference[2] = {8, 3};
    std::memcpy(corrupt.getMemPtr<uint8_t>() + 3 * recordBytes + ragged.reference_offset_bytes, reference, 16);
    EXPECT_EQ(thrownText([&] { readAndValidateRaggedValueCounts(description, fields, corrupt); }),
              "Compact resident ragged reference for field 'r' row 3 is outside its values sidecar.");
    // The bound is inclusive for the end of a row: 10 + 0 = 10 still fits, although no value 10
    // exists.
    reference[0] = 10;
    reference[1] = 0;  // empty at the very end of the file is fine
    std::memcpy(corrupt.getMemPtr<uint8_t>() + 3 * recordBytes + ragged.reference_offset_bytes, reference, 16);
    EXPECT_EQ(readAndValidateRaggedValueCounts(description, fields, corrupt).at("r")[3], 0u);

    // An unknown key in row 4 of the window.
    const DatasetLayout::WindowedTensorSpec &window = description.layout.windowedTensor("w");
    // The source holds key 7 only. The key comes first in the reference, so these 4 bytes leave
    // the row's start index intact and the lookup alone fails.
    const int32_t unknownKey = 8;
    std::memcpy(corrupt.getMemPtr<uint8_t>() + 4 * recordBytes + window.reference_offset_bytes, &unknownKey, 4);
    EXPECT_EQ(thrownText([&] { buildIndexedWindowRowPlans(description, window, corrupt); }),
              "Compact resident indexed reference for field 'w' row 4 has no matching source sequence.");

    // A source file shorter than the manifest, and a source whose sequences run past its file.
    const std::filesystem::path sourcePath = description.datasetPath / *description.layout.windowedTensorSource("s").file;
    std::filesystem::resize_file(sourcePath, 20);
    EXPECT_EQ(thrownText([&] { readSourceBytes(description, description.layout.windowedTensorSource("s")); }),
              "Compact resident window source size does not match its manifest: " + sourcePath.string());
    // A manifest claiming 1 TiB is refused against the file before any memory is reserved for it.
    DatasetLayout::WindowedTensorSourceSpec huge = description.layout.windowedTensorSource("s");
    huge.num_bytes = uint64_t(1) << 40;
    EXPECT_EQ(thrownText([&] { readSourceBytes(description, huge); }),
              "Compact resident window source size does not match its manifest: " + sourcePath.string());
    DatasetLayout::WindowedTensorSourceSpec small = description.layout.windowedTensorSource("s");
    // Zero also differs from the file's 20 bytes, so this message shows that the empty check comes
    // before the size comparison.
    small.num_bytes = 0;
    EXPECT_EQ(thrownText([&] { readSourceBytes(description, small); }), "Compact resident window source is empty.");
    const std::filesystem::path valuesPath = description.datasetPath / *ragged.file;
    std::filesystem::resize_file(valuesPath, 4);
    EXPECT_EQ(thrownText([&] { readRaggedValuesBytes(description, ragged); }),
              "Compact resident ragged values size does not match its manifest for field 'r'.");
    DatasetLayout::RaggedTensorSpec emptyValues = ragged;
    emptyValues.values_num_bytes = 4;
    emptyValues.file = "";
    EXPECT_EQ(thrownText([&] { readRaggedValuesBytes(description, emptyValues); }),
              "Compact resident ragged field 'r' has no values filename.");
}

// A key's hex lists its bytes low byte first, so "0100" is 1 and "0001" is 256. Narrow keys are
// widened without their sign: int8 "ff" gives 255, not 64 set bits.
TEST(CompactFileDatasetReading, KeysAndSequences) {
    EXPECT_EQ(keyBitsFromHex("0100", DataType::UINT16), 1u);
    EXPECT_EQ(keyBitsFromHex("0001", DataType::UINT16), 256u);
    EXPECT_EQ(keyBitsFromHex("fFfFfFfFfFfFfFfF", DataType::INT64), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(keyBitsFromHex("ff", DataType::INT8), 255u) << "zero-extended";
    // Two digits are needed per byte of the key type, four for uint16. "01g0" passes that width
    // check and fails on its third digit.
    EXPECT_EQ(thrownText([] { keyBitsFromHex("1", DataType::UINT16); }), "Compact resident window key has unexpected hex width.");
    EXPECT_EQ(thrownText([] { keyBitsFromHex("01g0", DataType::UINT16); }), "Compact resident window key contains non-hex data.");
    EXPECT_EQ(thrownText([] { keyBitsFromHex("01", static_cast<DataType>(9)); }), "Unsupported compact resident scalar data type.");

    DatasetLayout::WindowedTensorSourceSpec source;
    source.key_data_type = DataType::UINT16;
    // The numbers after the key are start index, exclusive end, byte offset, step count and byte
    // count. Equal bounds (5, 5) are accepted as an empty sequence; decreasing ones are refused
    // below.
    source.sequences = {{"0100", 5, 5, 0, 0, 0}, {"0200", -3, 2, 16, 5, 20}};
    const auto sequences = hostWindowSourceSequences(source);
    ASSERT_EQ(sequences.size(), 2u);
    EXPECT_EQ(sequences.at(2).startIndex, -3);
    EXPECT_EQ(sequences.at(2).byteOffset, 16u);
    source.sequences.push_back({"0200", 0, 1, 0, 1, 4});
    EXPECT_EQ(thrownText([&] { hostWindowSourceSequences(source); }), "Compact resident window source contains duplicate keys.");
    source.sequences = {{"0300", 4, 3, 0, 0, 0}};
    EXPECT_EQ(thrownText([&] { hostWindowSourceSequences(source); }),
              "Compact resident window source sequence has decreasing bounds.");
}

// The window [start, start + 5) is cut to the sequence. Steps before 10 become leading padding and
// steps from 20 on are dropped from the count. Start 8 gives two padded steps and three copied
// from byte 100; start 12 copies five from 100 + 2 * 4 = 108.
TEST(CompactFileDatasetReading, WindowPlanOfOneRow) {
    // Steps [10, 20) at byte 100, windows of 5 steps of 4 bytes.
    const HostWindowSourceSequence sequence{10, 20, 100};
    struct Case {
        int64_t start;
        HostWindowRowPlan plan;
    };
    // A window that misses the sequence on either side gives an all-zero plan. Start 5 ends
    // exactly at 10 and is empty, while start 6 still reaches step 10 after four padded steps.
    const Case cases[] = {{8, {100, 2, 3}}, {12, {108, 0, 5}}, {18, {132, 0, 2}}, {20, {0, 0, 0}},
                          {3, {0, 0, 0}},   {-2, {0, 0, 0}},   {5, {0, 0, 0}},    {6, {100, 4, 1}}};
    for (const Case &c : cases) EXPECT_EQ(resolveWindowRowPlan(sequence, c.start, 5, 4, 140, "w"), c.plan) << "start " << c.start;

    // The five steps from byte 108 end at 128, so 127 bytes of storage are one too few.
    EXPECT_EQ(thrownText([&] { resolveWindowRowPlan(sequence, 12, 5, 4, 127, "w"); }),
              "Compact resident window source plan is outside source storage for field 'w'.");
    const int64_t top = std::numeric_limits<int64_t>::max();
    // The end, top - 3 + 5, does not fit in int64. The window is refused rather than treated as
    // one that misses the sequence.
    EXPECT_EQ(thrownText([&] { resolveWindowRowPlan(sequence, top - 3, 5, 4, 140, "w"); }),
              "Compact resident window range overflows int64 for field 'w'.");
    EXPECT_EQ(thrownText([&] { validateWindowEnd(0, uint64_t(top) + 1, "w"); }),
              "Compact resident window range overflows int64 for field 'w'.");
    // The first step would lie at 2^64 - 3 + 4, which wraps to 1 and would then seem to fit in the
    // 140 bytes, so the addition itself has to be checked.
    const HostWindowSourceSequence far{0, 10, std::numeric_limits<uint64_t>::max() - 2};
    EXPECT_EQ(thrownText([&] { resolveWindowRowPlan(far, 1, 5, 4, 140, "w"); }),
              "Compact resident window source byte offset overflow while adding.");

    // The start is base + stride * row + offset, with the offset passed before the row: -5 + 3 * 4
    // + 2 = 9.
    EXPECT_EQ(checkedAffineStart(-5, 3, 2, 4, "w"), 9);
    EXPECT_EQ(checkedAffineStart(top, 1, -top, 0, "w"), 0) << "exact even when base + stride overflows";
    EXPECT_EQ(thrownText([&] { checkedAffineStart(top - 5, 2, 0, 3, "w"); }),
              "Compact resident affine reference overflows int64 for field 'w'.");
}

TEST(CompactFileDatasetReading, AffinePlans) {
    TemporaryFolder folder;
    const DatasetMaterializationDescription description = writeAffine(folder.path() / "d");
    const nlohmann::json manifest = readDatasetManifest(description.datasetPath);
    const DatasetLayout::WindowedTensorSpec &window = description.layout.windowedTensor("w");
    const auto plans = buildAffineWindowRowPlans(description, manifest, window);
    // Steps are int16, so a byte offset is twice the step index. Row 0 starts at -1 and has one
    // padded step. The second segment counts rows from its own beginning: row 5 starts at 100 + 1
    // * 0 + 5 = 105, byte 210.
    const std::vector<HostWindowRowPlan> expected{{0, 1, 2},   {2, 0, 3},   {6, 0, 3},   {10, 0, 3},
                                                  {14, 0, 3}, {210, 0, 3}, {212, 0, 3}, {214, 0, 3}};
    EXPECT_EQ(plans, expected);

    auto plansWith = [&](const std::function<void(nlohmann::json &)> &edit) {
        nlohmann::json changed = manifest;
        edit(changed);
        return thrownText([&] { buildAffineWindowRowPlans(description, changed, window); });
    };
    auto &segments = "affine_window_reference_segments";
    EXPECT_EQ(plansWith([&](nlohmann::json &m) { m.erase(segments); }),
              "Compact resident affine dataset is missing reference segments.");
    EXPECT_EQ(plansWith([&](nlohmann::json &m) { m[segments][0]["references"]["w"]["stride"] = 0; }),
              "Compact resident affine stride must be positive.");
    EXPECT_EQ(plansWith([&](nlohmann::json &m) { m[segments][0]["row_start"] = 1; }),
              "Compact resident affine segments must be contiguous and non-empty.");
    EXPECT_EQ(plansWith([&](nlohmann::json &m) { m[segments].erase(1); }),
              "Compact resident affine segments do not cover dataset rows.");
    EXPECT_EQ(plansWith([&](nlohmann::json &m) { m[segments][1]["references"].erase("w"); }),
              "Compact resident affine segment is missing field 'w'.");
    // Read low byte first this is key 4, while the source was written under key 3.
    EXPECT_EQ(plansWith([&](nlohmann::json &m) { m[segments][1]["references"]["w"]["key_hex"] = "0400000000000000"; }),
              "Compact resident affine reference for field 'w' has no matching source sequence.");
    EXPECT_EQ(plansWith([&](nlohmann::json &m) {
                  m[segments][1]["references"]["w"]["base"] = std::numeric_limits<int64_t>::max();
              }),
              "Compact resident affine reference overflows int64 for field 'w'.");
    // The second segment starts at row 5 of 8, so a count of 4 exceeds the 3 rows left. An
    // internal check catches this, not a worded refusal.
    EXPECT_TRUE(VexaTest::isFailedCheck(plansWith([&](nlohmann::json &m) { m[segments][1]["count"] = 4; }),
                                        "count <= description.numExamples - rowStart"));
}

}  // namespace

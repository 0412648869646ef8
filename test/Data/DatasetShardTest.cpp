/*
 * Checks the binary shard format from both sides: shards are written through DatasetShard, then
 * examined as raw bytes at fixed offsets and read back through a second DatasetShard. A writer
 * creates the file, adds examples and calls shrinkToFit, which puts the metadata in place; until
 * then openShard refuses the file. Compact shards reserve payload room by capacity and store one
 * offset and count per example type, while explicit shards keep a record for each example with its
 * label and name. The later tests damage or shorten finished files and expect a precise error.
 * Byte offsets here depend on the 88-byte header, so a format change means recomputing them.
 */
#include "Utilities/Data/Storage/DatasetShard.h"

#include "DataTestFolder.h"
#include "Support/ThrownText.h"
#include "TarFile/TarFileTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

using VexaImplementation::DataType;
using namespace VexaTest;

namespace {

// Copies the bytes because offsets such as 161 are not aligned for a uint64_t. The value is taken
// in the machine's own byte order, and there is no bounds check, so callers assert the file size
// first.
uint64_t u64At(const std::string &bytes, size_t offset) {
    uint64_t value;
    std::memcpy(&value, bytes.data() + offset, 8);
    return value;
}

}  // namespace

// Fixes the position of the compact format's parts. The metadata starts at 88 + 4 * 16 = 152,
// counted from the capacity of 4 and not from the 2 examples written, so bytes 120 to 152 are
// reserved but unused. It takes 8 bytes for the class name length, 1 for "a" and 6 * 8 for the
// numbers, 57 in all, which gives a file of 209 bytes.
TEST(DatasetShard, CompactShardFileLayout) {
    TemporaryFolder folder;
    const std::string file = (folder.path() / "s.shard").string();
    std::vector<uint8_t> examples(32);
    for (size_t i = 0; i < examples.size(); ++i)
        examples[i] = static_cast<uint8_t>(i + 1);
    // Preallocation may change how the file is built but not what ends up in it, so both passes
    // share the same expected bytes. The second pass creates its shard over the file of the first.
    for (bool preallocate : {false, true}) {
        DatasetShard shard;
        shard.createCompactShard(file, 4, 0, 0, 16, DataType::UINT8, {"a"}, preallocate);
        shard.writeExamplesContiguous(examples.data(), 1, ExampleType::TRAIN);
        shard.writeExamplesContiguous(examples.data() + 16, 1, ExampleType::TRAIN);
        // With 2 of 4 places used, 3 more do not fit. The check has to come before any copying,
        // since the buffer holds 32 bytes and 3 examples would need 48. The count of 2 and the
        // payload bytes compared below show that the refused call left nothing behind.
        EXPECT_TRUE(isFailedCheck(thrownText([&] { shard.writeExamplesContiguous(examples.data(), 3, ExampleType::TRAIN); }),
                                  "numExamples <= capacity - *count"));
        shard.shrinkToFit();
        shard.shrinkToFit();  // a second call does nothing
        EXPECT_TRUE(shard.isOpen());

        const std::string bytes = readWholeFile(file);
        ASSERT_EQ(bytes.size(), 209u);
        // The explicit length of 16 is needed because the magic ends in two zero bytes, at which a
        // plain C string would stop.
        EXPECT_EQ(bytes.substr(0, 16), std::string("VEXA_RAW_SHARD\0\0", 16));
        EXPECT_EQ(u64At(bytes, 40), 2u);   // train count
        EXPECT_EQ(u64At(bytes, 72), 152u); // metadata offset
        EXPECT_EQ(u64At(bytes, 80), 57u);  // metadata size
        EXPECT_EQ(bytes.substr(88, 32), std::string(examples.begin(), examples.end()));
        // Three pairs of payload offset and example count, one per example type. The first starts
        // at 88 with 2 examples; the other two have no capacity, so both start at 152, where the
        // reserved payload area ends. They are read from byte 161, right after the class name, up
        // to the end of the file at 209.
        const std::vector<uint64_t> metadataValues = {88, 2, 152, 0, 152, 0};
        EXPECT_EQ(u64At(bytes, 152), 1u);
        EXPECT_EQ(bytes[160], 'a');
        for (size_t i = 0; i < metadataValues.size(); ++i)
            EXPECT_EQ(u64At(bytes, 161 + 8 * i), metadataValues[i]);

        DatasetShard reader;
        reader.openShard(file);
        EXPECT_EQ(reader.getNumExamples(ExampleType::TRAIN), 2u);
        std::vector<uint8_t> loaded(16);
        std::string label, name;
        reader.loadExample(loaded.data(), label, name, ExampleType::TRAIN, 1);
        EXPECT_EQ(std::memcmp(loaded.data(), examples.data() + 16, 16), 0);
        EXPECT_EQ(label, "a") << "a compact shard labels every example with its first class";
        // Index 2 lies within the capacity of 4 but was never written, so the limit is the stored
        // count and not the reserved room.
        EXPECT_TRUE(isFailedCheck(thrownText([&] { reader.getExampleReadRequest(ExampleType::TRAIN, 2); }),
                                  "exampleIndex < compactCountFor(exampleType)"));
        EXPECT_TRUE(isFailedCheck(thrownText([&] { reader.getExampleReadRequest(ExampleType::TEST, 0); }),
                                  "exampleIndex < compactCountFor(exampleType)"));
    }
}

// Starts with a shard without examples, which is just the 88-byte header with a metadata offset of
// 88 and size 0, then reuses the path for a shard with records.
TEST(DatasetShard, ExplicitShardRoundTrip) {
    TemporaryFolder folder;
    const std::string file = (folder.path() / "e.shard").string();
    {
        DatasetShard empty;
        empty.createShard(file, 0, 0, 0, 4, DataType::FP32, {});
        empty.shrinkToFit();
        const std::string bytes = readWholeFile(file);
        ASSERT_EQ(bytes.size(), 88u);
        EXPECT_EQ(u64At(bytes, 72), 88u);
        EXPECT_EQ(u64At(bytes, 80), 0u);
    }
    DatasetShard shard;
    // The counts given here are no upper limits for an explicit shard: one VALIDATE example is
    // announced, yet two are written and both can be read.
    shard.createShard(file, 1, 1, 1, 4, DataType::FP32, {"x", "y"});
    const float values[] = {1.0f, 2.0f, 3.0f};
    shard.writeExample(&values[0], "l0", "n0", ExampleType::VALIDATE);
    shard.writeExample(&values[1], "l1", "n1", ExampleType::TRAIN);
    shard.writeExample(&values[2], "", "", ExampleType::VALIDATE);
    shard.shrinkToFit();
    EXPECT_TRUE(isFailedCheck(thrownText([&] { shard.writeExample(&values[0], "", "", ExampleType::TRAIN); }),
                              "!metadataFinalized"));

    DatasetShard reader;
    reader.openShard(file);
    EXPECT_EQ(reader.getDataType(), DataType::FP32);
    EXPECT_EQ(reader.getAllClasses(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(reader.getNumExamples(ExampleType::VALIDATE), 2u);
    float loaded = 0;
    std::string label, name;
    // Indexes count within one example type, in the order of writing. VALIDATE 1 is therefore the
    // third example written, 3.0f, although a TRAIN example came between the two.
    reader.loadExample(&loaded, label, name, ExampleType::VALIDATE, 1);
    EXPECT_EQ(loaded, 3.0f);
    reader.loadExample(&loaded, label, name, ExampleType::TRAIN, 0);
    EXPECT_EQ(loaded, 2.0f);
    EXPECT_EQ(label, "l1");
    EXPECT_EQ(name, "n1");
    EXPECT_TRUE(isFailedCheck(thrownText([&] { reader.getExampleReadRequest(ExampleType::TEST, 0); }),
                              "exampleIndex < records.size()"));
}

// Payload reads run on the backend VEXA_DATASET_IO_BACKEND names (a bad name is refused), and a
// file that ends inside a payload is an error on every backend, after which the shard still reads.
TEST(DatasetShard, PayloadReadsGoThroughTheChosenIoBackend) {
    TemporaryFolder folder;
    const std::string file = (folder.path() / "b.shard").string();
    // Payloads start at 88, 5088 and 10088, none of them on a 512-byte boundary. The pattern
    // repeats every 256 bytes and 5000 is no multiple of that, so the payloads begin with 3, 187
    // and 115, and reading the wrong one is noticed.
    std::vector<uint8_t> examples(3 * 5000);
    for (size_t i = 0; i < examples.size(); ++i)
        examples[i] = static_cast<uint8_t>(i * 7 + 3);
    {
        DatasetShard shard;
        shard.createCompactShard(file, 3, 0, 0, 5000, DataType::UINT8, {}, false);
        shard.writeExamplesContiguous(examples.data(), 3, ExampleType::TRAIN);
        shard.shrinkToFit();
    }
    {
        // The bad name is only reported by the first payload read; openShard, which runs outside
        // thrownText, must succeed with it. Offset 88 is the start of the first payload.
        EnvSetting backend("VEXA_DATASET_IO_BACKEND", "fast");
        DatasetShard reader;
        reader.openShard(file);
        std::vector<uint8_t> loaded(5000);
        EXPECT_EQ(thrownText([&] { reader.readExamplePayloadCached(loaded.data(), 88); }),
                  "Unsupported VEXA_DATASET_IO_BACKEND='fast'. Supported values: auto, uring_direct, pread_direct, "
                  "pread_buffered.");
    }
    // A full copy taken before the loop, because each pass cuts the file short and has to put it
    // back for the next backend.
    const std::string whole = readWholeFile(file);
    const std::string truncated = "cached io_uring read failed for shard '" + file + "': Input/output error";
    const std::string noProgress = "UringDirect: io_uring made no progress with 1000 bytes remaining for exact-I/O request";
    const std::pair<const char *, std::string> backends[] = {
        {"pread_buffered", truncated}, {"pread_direct", truncated}, {"uring_direct", noProgress}};
    for (const auto &[name, endedEarly] : backends) {
        SCOPED_TRACE(name);
        EnvSetting general("VEXA_IO_BACKEND", "auto");
        EnvSetting backend("VEXA_DATASET_IO_BACKEND", name);
        DatasetShard reader;
        reader.openShard(file);
        std::vector<uint8_t> loaded(5000);
        std::string label, exampleName;
        // Reading out of order makes each load depend on its own offset and not on where the
        // previous read ended.
        for (uint64_t index : {2u, 0u, 1u}) {
            reader.loadExample(loaded.data(), label, exampleName, ExampleType::TRAIN, index);
            EXPECT_TRUE(std::equal(loaded.begin(), loaded.end(), examples.begin() + long(index * 5000))) << index;
        }
        // The file loses the last 1000 bytes of the last payload after it was opened.
        std::filesystem::resize_file(file, 88 + 3 * 5000 - 1000);
        // The file now ends at 14088, so the payload that starts at 10088 has 4000 of its 5000
        // bytes left, hence the 1000 remaining in the uring_direct message. The cut also removed
        // the metadata, so the reader has to work from what it loaded when opening.
        EXPECT_EQ(thrownText([&] { reader.loadExample(loaded.data(), label, exampleName, ExampleType::TRAIN, 2); }),
                  endedEarly);
        reader.loadExample(loaded.data(), label, exampleName, ExampleType::TRAIN, 1);
        EXPECT_TRUE(std::equal(loaded.begin(), loaded.end(), examples.begin() + 5000));
        std::ofstream(file, std::ios::binary).write(whole.data(), std::streamsize(whole.size()));
    }
}

// A damaged file is reported as that file's fault, naming it, before anything is sized from its counts.
TEST(DatasetShard, MalformedFilesAreRefusedByName) {
    TemporaryFolder folder;
    const std::filesystem::path good = folder.path() / "good.shard";
    {
        DatasetShard shard;
        shard.createShard(good.string(), 0, 0, 0, 4, DataType::UINT8, {"abc"});
        const uint8_t example[4] = {1, 2, 3, 4};
        shard.writeExample(example, "", "", ExampleType::TRAIN);
        shard.shrinkToFit();
    }
    const std::string original = readWholeFile(good);
    // Returns a changed copy and leaves the original as it is. Only the first width bytes of the
    // value are copied, so widths below 8 rely on a little-endian machine. The caller must keep
    // offset plus width inside the file.
    auto patched = [&](size_t offset, uint64_t value, size_t width = 8) {
        std::string bytes = original;
        std::memcpy(bytes.data() + offset, &value, width);
        return bytes;
    };
    // Each damaged file is paired with the condition it must fail, quoted as it appears in the
    // message. In the good file the payload is at 88, the metadata at 92 with the class name
    // length, "abc" at 100 and the record, led by its payload offset, at 103. An offset of 92
    // leaves 0 bytes for a 4-byte example. An offset of 93 must be caught by the comparison with
    // the metadata offset first, since the unsigned subtraction 92 - 93 would wrap to a huge
    // number and pass.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {patched(15, 1, 1), "magicMatches"},
        {patched(0, 0x58, 1), "magicMatches"},
        {patched(16, 2, 4), "header.formatVersion == SHARD_FORMAT_VERSION"},
        {patched(36, 7, 4), "header.metadataLayout == SHARD_METADATA_LAYOUT_EXPLICIT || header.metadataLayout == SHARD_METADATA_LAYOUT_COMPACT"},
        {patched(72, 0), "header.metadataOffsetBytes >= SHARD_HEADER_BYTES"},
        {patched(64, ~0ull), "classCount <= metadataBytes / 8"},
        {patched(40, 1ull << 60), "trainCount <= maximumRecords && validateCount <= maximumRecords - trainCount && testCount <= maximumRecords - trainCount - validateCount"},
        {patched(92, 1ull << 40), "size <= fileSizeBytes"},
        {original.substr(0, 40), "fileSizeBytes >= SHARD_HEADER_BYTES"},
        // The record's payload must lie between the header and the metadata block at byte 92.
        {patched(103, 0), "record.fileOffsetBytes >= SHARD_HEADER_BYTES"},
        {patched(103, 92), "exampleSizeInBytes <= metadataOffsetBytes - record.fileOffsetBytes"},
        {patched(103, 93), "record.fileOffsetBytes <= metadataOffsetBytes"},
    };
    const std::filesystem::path bad = folder.path() / "bad.shard";
    for (const auto &[bytes, condition] : cases) {
        writeWholeFile(bad, bytes);
        DatasetShard shard;
        EXPECT_EQ(thrownText([&] { shard.openShard(bad.string()); }),
                  "DatasetShard file '" + bad.string() + "' is not a valid record shard: " + condition + " does not hold.");
    }
    // Two records may not share a payload: the second one's offset (at byte 131) names the first's.
    {
        DatasetShard shard;
        shard.createShard(good.string(), 0, 0, 0, 4, DataType::UINT8, {"abc"});
        const uint8_t example[4] = {1, 2, 3, 4};
        shard.writeExample(example, "", "", ExampleType::TRAIN);
        shard.writeExample(example, "", "", ExampleType::TRAIN);
        shard.shrinkToFit();
    }
    // With two payloads at 88 and 92 the metadata moves to 96 and the first record to 107. Setting
    // the second record's offset to 88 keeps it within the payload area, so only the check for
    // overlapping payloads can refuse it.
    std::string repeated = readWholeFile(good);
    const uint64_t firstPayload = 88;
    std::memcpy(repeated.data() + 131, &firstPayload, 8);
    writeWholeFile(bad, repeated);
    DatasetShard repeatedReader;
    EXPECT_EQ(thrownText([&] { repeatedReader.openShard(bad.string()); }),
              "DatasetShard file '" + bad.string() + "' is not a valid record shard: payloadsDisjoint does not hold.");

    // This writer stays open and is never given shrinkToFit, so its header does not yet hold a
    // valid metadata offset when the reader looks at it.
    DatasetShard unfinished;
    unfinished.createCompactShard(bad.string(), 2, 0, 0, 4, DataType::UINT8, {}, false);
    DatasetShard reader;
    EXPECT_TRUE(contains(thrownText([&] { reader.openShard(bad.string()); }),
                         "header.metadataOffsetBytes >= SHARD_HEADER_BYTES"))
        << "a shard that was never finalised cannot be opened";
}

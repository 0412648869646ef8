// One record shard file: fixed-size examples in train, validate and test sets, class names, metadata.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Data/Storage/ExampleType.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

/// One example of an explicit shard: where its payload lies and its two texts.
namespace VexaImplementation {
class UringDirect;
}

struct DatasetShardRecord {
    uint64_t fileOffsetBytes = 0;
    std::string label;
    std::string exampleName;
};

/// Where one example's payload lies, and its texts.
struct ExampleReadRequest {
    uint64_t fileOffsetBytes = 0;
    uint64_t numBytes = 0;
    std::string label;
    std::string exampleName;
};

/// The 88-byte header every shard file begins with (little-endian, native on x86-64).
struct DatasetShardHeader {
    std::array<char, 16> magic;
    uint32_t formatVersion;
    uint32_t headerBytes;
    uint64_t exampleSizeInBytes;
    uint32_t dataType;
    uint32_t metadataLayout;
    uint64_t trainCount;
    uint64_t validateCount;
    uint64_t testCount;
    uint64_t classCount;
    uint64_t metadataOffsetBytes;
    uint64_t metadataBytes;
};
static_assert(sizeof(DatasetShardHeader) == 88);
static_assert(offsetof(DatasetShardHeader, exampleSizeInBytes) == 24);
static_assert(offsetof(DatasetShardHeader, dataType) == 32);
static_assert(offsetof(DatasetShardHeader, trainCount) == 40);
static_assert(offsetof(DatasetShardHeader, classCount) == 64);
static_assert(offsetof(DatasetShardHeader, metadataBytes) == 80);

/// Creates, fills, finalises, opens and reads one shard. Explicit shards append examples one by one
/// with a record each; compact shards reserve one region per set at creation and store no
/// per-example record. Not copyable or movable.
///
/// Writes (writeExample, writeExamplesContiguous, shrinkToFit) are serialised by a write mutex and
/// payload reads by a read mutex; create, open, the read requests and the accessors take no lock and
/// must not run concurrently with writes or reads of the same shard.
class DatasetShard {
   public:
    static constexpr uint64_t SHARD_HEADER_BYTES = 88;
    static constexpr uint32_t SHARD_FORMAT_VERSION = 1;
    static constexpr uint32_t SHARD_METADATA_LAYOUT_EXPLICIT = 0;
    static constexpr uint32_t SHARD_METADATA_LAYOUT_COMPACT = 1;
    static constexpr std::array<char, 16> SHARD_MAGIC = {'V', 'E', 'X', 'A', '_', 'R', 'A', 'W',
                                                         '_', 'S', 'H', 'A', 'R', 'D', '\0', '\0'};

    DatasetShard();
    ~DatasetShard();
    DatasetShard(const DatasetShard &) = delete;
    DatasetShard &operator=(const DatasetShard &) = delete;

    /// Creates (truncates) an explicit shard; the reserves only presize the record lists.
    void createShard(const std::string &filename, uint64_t trainReserve, uint64_t validateReserve, uint64_t testReserve,
                     uint64_t exampleSizeInBytes, VexaImplementation::DataType dataType,
                     const std::vector<std::string> &classes);
    /// Creates (truncates) a compact shard with a fixed capacity per set; `preallocate` allocates
    /// the final file size at once.
    void createCompactShard(const std::string &filename, uint64_t trainCapacity, uint64_t validateCapacity,
                            uint64_t testCapacity, uint64_t exampleSizeInBytes, VexaImplementation::DataType dataType,
                            const std::vector<std::string> &classes, bool preallocate);

    /// Appends one example of `exampleSizeInBytes` bytes to an explicit shard.
    void writeExample(const void *buffer, const std::string &label, const std::string &exampleName,
                      ExampleType exampleType);
    /// Writes `numExamples` consecutive examples into a compact shard's set.
    void writeExamplesContiguous(const void *buffer, uint64_t numExamples, ExampleType exampleType);
    /// Writes the metadata and the final header, cuts the file and closes the write stream; the shard
    /// stays open for reading. A second call does nothing.
    void shrinkToFit();

    /// Opens a finalised shard for reading. A malformed file throws std::runtime_error naming it.
    void openShard(const std::string &filename);

    ExampleReadRequest getExampleReadRequest(ExampleType exampleType, uint64_t exampleIndex) const;
    /// Reads `exampleSizeInBytes` bytes at `fileOffsetBytes` into `buffer` (blocking).
    void readExamplePayloadCached(void *buffer, uint64_t fileOffsetBytes);
    void loadExample(void *buffer, std::string &label, std::string &exampleName, ExampleType exampleType,
                     uint64_t exampleIndex);

    uint64_t getNumExamples(ExampleType exampleType) const;
    uint64_t getExampleSizeInBytes() const { return exampleSizeInBytes; }
    VexaImplementation::DataType getDataType() const { return dataType; }
    bool isOpen() const { return opened; }
    std::string getFilename() const { return filename; }
    const std::vector<std::string> &getAllClasses() const { return allClasses; }

   private:
    struct CompactSet {
        uint64_t baseOffsetBytes = 0;
        uint64_t count = 0;
        uint64_t capacity = 0;
        uint64_t payloadBytes = 0;
    };

    const std::vector<DatasetShardRecord> &recordsFor(ExampleType exampleType) const;
    std::vector<DatasetShardRecord> &mutableRecordsFor(ExampleType exampleType);
    const CompactSet &compactSetFor(ExampleType exampleType, const char *function) const;
    CompactSet &mutableCompactSetFor(ExampleType exampleType, const char *function);
    uint64_t compactCountFor(ExampleType exampleType) const;
    uint64_t compactOffsetFor(ExampleType exampleType) const;
    uint64_t compactBytesFor(ExampleType exampleType) const;

    void resetForCreate(const std::string &filename, uint64_t exampleSizeInBytes, VexaImplementation::DataType dataType,
                        const std::vector<std::string> &classes);
    void closeWriteStreamAndEngine();
    void openWriteStream();
    void writeHeader(uint32_t metadataLayout, uint64_t metadataOffsetBytes, uint64_t metadataBytes);
    void seekWrite(uint64_t position);
    void writeMetadata();
    void readMetadata(uint32_t metadataLayout, uint64_t metadataOffsetBytes, uint64_t metadataBytes, uint64_t trainCount,
                      uint64_t validateCount, uint64_t testCount, uint64_t classCount);

    std::string filename;
    uint64_t exampleSizeInBytes = 0;
    VexaImplementation::DataType dataType = VexaImplementation::DataType::UINT8;
    bool opened = false;
    bool metadataFinalized = false;
    std::fstream shardFile;
    // The position the write stream stands at, so consecutive writes need no seek (a seek flushes
    // the stream's buffer).
    uint64_t writePosition = 0;
    std::vector<DatasetShardRecord> trainExamples;
    std::vector<DatasetShardRecord> validateExamples;
    std::vector<DatasetShardRecord> testExamples;
    std::vector<std::string> allClasses;
    bool compactMetadata = false;
    CompactSet compactTrain;
    CompactSet compactValidate;
    CompactSet compactTest;
    std::mutex writeMutex;
    std::mutex readMutex;
    // Payload reads: an I/O engine created on the first read, kept until the next create or open.
    std::unique_ptr<VexaImplementation::UringDirect> readEngine;
    std::unique_ptr<char[]> writeBuffer;
};

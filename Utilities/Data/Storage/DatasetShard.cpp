// See DatasetShard.h for the operations; the file format is:
//   header (88 bytes) | payloads | metadata block (to the end of the file)
// explicit payloads are appended in write order from byte 88; compact sets own one region each,
// reserved for their capacity (train, validate, test, in that order). The metadata block holds the
// class names (u64 length + bytes each), then either the records of the three sets (offset, label,
// example name) or, for compact shards, six u64 values (base offset and count per set).
#include "Utilities/Data/Storage/DatasetShard.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Data/CheckedArithmetic.h"
#include "Utilities/Data/Storage/UringDirect.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

using VexaImplementation::DataType;

namespace {

// Equals 1,048,576 bytes. The size is used both to allocate the buffer and to hand it to the
// stream, so the two cannot drift apart.
constexpr size_t WRITE_STREAM_BUFFER_BYTES = 1 << 20;
constexpr uint64_t MINIMUM_EXPLICIT_RECORD_BYTES = 24;  // offset, and two empty texts' lengths
// Three sets with two 8-byte values each, base offset and count, as writeMetadata() writes them.
constexpr uint64_t COMPACT_METADATA_VALUES_BYTES = 48;
// The largest read the I/O engine takes in one request (its completion code is a signed 32-bit count).
constexpr uint64_t PAYLOAD_READ_CHUNK_BYTES = (uint64_t(1) << 31) - 1;
constexpr uint32_t PAYLOAD_READ_QUEUE_DEPTH = 64;

// Files are outside input: a malformed one is the caller's fault, not an internal one.
[[noreturn]] void throwInvalidShard(const std::string &filename, const char *condition) {
    throw std::runtime_error("DatasetShard file '" + filename + "' is not a valid record shard: " + condition +
                             " does not hold.");
}

// Needs a `filename` in scope, which is the member of DatasetShard or of ShardReader. The text of
// the condition becomes part of the error, so conditions should read well as written. The do/while
// form makes the macro behave as one statement, also after an unbraced if.
#define SHARD_FILE_CHECK(condition)                          \
    do {                                                     \
        if (!(condition)) [[unlikely]]                       \
            throwInvalidShard(filename, #condition);         \
    } while (0)

// Splits the data so that a 64-bit length never exceeds the signed count that the stream accepts.
// Zero bytes write nothing and succeed. Because the stream is buffered, some failures show up only
// at a later flush, which is why callers check again after flushing.
void writeExact(std::ostream &stream, const void *data, uint64_t n) {
    const char *bytes = static_cast<const char *>(data);
    while (n > 0) {
        const uint64_t chunk = std::min<uint64_t>(n, static_cast<uint64_t>(std::numeric_limits<std::streamsize>::max()));
        stream.write(bytes, static_cast<std::streamsize>(chunk));
        VEXA_CHECK(stream.good());
        bytes += chunk;
        n -= chunk;
    }
}

// Writes the bytes as they lie in memory, in the machine's own byte order. ShardReader::readU64()
// reads them back the same way.
void writeU64(std::ostream &stream, uint64_t value) { writeExact(stream, &value, sizeof(value)); }

// The length goes first so that the reader knows how much to take. The text has no terminator and
// may be empty, in which case it takes 8 bytes.
void writeString(std::ostream &stream, const std::string &text) {
    writeU64(stream, text.size());
    writeExact(stream, text.data(), text.size());
}

}  // namespace

DatasetShard::DatasetShard() = default;

DatasetShard::~DatasetShard() {
    if (shardFile.is_open())
        shardFile.close();  // a failing close only marks the stream
}

const std::vector<DatasetShardRecord> &DatasetShard::recordsFor(ExampleType exampleType) const {
    switch (exampleType) {
        case ExampleType::TRAIN: return trainExamples;
        case ExampleType::VALIDATE: return validateExamples;
        case ExampleType::TEST: return testExamples;
    }
    VEXA_UNREACHABLE();
}

std::vector<DatasetShardRecord> &DatasetShard::mutableRecordsFor(ExampleType exampleType) {
    switch (exampleType) {
        case ExampleType::TRAIN: return trainExamples;
        case ExampleType::VALIDATE: return validateExamples;
        case ExampleType::TEST: return testExamples;
    }
    VEXA_UNREACHABLE();
}

// The three accessors below pass their own name as `function`, so that an invalid set value is
// reported under the name of the accessor that was called.
const DatasetShard::CompactSet &DatasetShard::compactSetFor(ExampleType exampleType, const char *function) const {
    switch (exampleType) {
        case ExampleType::TRAIN: return compactTrain;
        case ExampleType::VALIDATE: return compactValidate;
        case ExampleType::TEST: return compactTest;
    }
    VexaImplementation::VexaError::throwUnreachable(__FILE__, __LINE__, function);
}

DatasetShard::CompactSet &DatasetShard::mutableCompactSetFor(ExampleType exampleType, const char *function) {
    // Reuses the const lookup so that the mapping from set to member exists once. Casting const
    // away is valid because this method runs on a non-const object.
    return const_cast<CompactSet &>(std::as_const(*this).compactSetFor(exampleType, function));
}

uint64_t DatasetShard::compactCountFor(ExampleType exampleType) const {
    return compactSetFor(exampleType, "compactCountFor").count;
}

uint64_t DatasetShard::compactOffsetFor(ExampleType exampleType) const {
    return compactSetFor(exampleType, "compactOffsetFor").baseOffsetBytes;
}

uint64_t DatasetShard::compactBytesFor(ExampleType exampleType) const {
    return compactSetFor(exampleType, "compactBytesFor").payloadBytes;
}

// A compact shard keeps no per-example records, so its record vectors are empty and the count has
// to come from the set.
uint64_t DatasetShard::getNumExamples(ExampleType exampleType) const {
    return compactMetadata ? compactCountFor(exampleType) : recordsFor(exampleType).size();
}

// Leaves the object ready to be bound to another file. The read engine is dropped as it was
// registered with the old filename, and the next read builds a new one.
void DatasetShard::closeWriteStreamAndEngine() {
    if (shardFile.is_open())
        shardFile.close();
    // Clears error flags left by earlier writes or a failed close, which would otherwise make
    // checks on the next file fail.
    shardFile.clear();
    readEngine.reset();
}

// Both create methods start here, so nothing from an earlier shard leaks into the new one. The
// example size must not be zero, because offsets are multiples of it and other code divides by it.
void DatasetShard::resetForCreate(const std::string &newFilename, uint64_t newExampleSizeInBytes, DataType newDataType,
                                  const std::vector<std::string> &classes) {
    closeWriteStreamAndEngine();
    VEXA_CHECK(newExampleSizeInBytes > 0);
    filename = newFilename;
    exampleSizeInBytes = newExampleSizeInBytes;
    dataType = newDataType;
    allClasses = classes;
    trainExamples.clear();
    validateExamples.clear();
    testExamples.clear();
    compactMetadata = false;
    compactTrain = compactValidate = compactTest = CompactSet{};
}

void DatasetShard::openWriteStream() {
    // A large stream buffer: many small consecutive records reach the file in few system calls.
    if (!writeBuffer)
        writeBuffer = std::make_unique<char[]>(WRITE_STREAM_BUFFER_BYTES);
    // The buffer is handed over while the file is closed, since common library implementations
    // take a new one only before opening. It is a member and is kept for later shards, so the
    // stream never uses freed memory while it is open.
    shardFile.rdbuf()->pubsetbuf(writeBuffer.get(), WRITE_STREAM_BUFFER_BYTES);
    // Truncation discards what a file of this name held before. Opening for both reading and
    // writing lets the stream move back to fill in the header later.
    shardFile.open(filename, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    VEXA_CHECK(shardFile.is_open());
    writePosition = 0;
}

// Skips the seek when the stream is already in place. A seek flushes the buffer, so seeking before
// each of many small consecutive batches would undo the gain of the large buffer. This relies on
// writePosition matching the stream's real position, which is why the code that writes also
// updates it.
void DatasetShard::seekWrite(uint64_t position) {
    if (position == writePosition)
        return;
    shardFile.seekp(static_cast<std::streamoff>(position));
    VEXA_CHECK(shardFile.good());
    writePosition = position;
}

// Runs twice in a shard's life: at creation with metadata offset and size 0, and from
// writeMetadata() with the real values and counts. It always writes at the start of the file and
// leaves the position just after the header.
void DatasetShard::writeHeader(uint32_t metadataLayout, uint64_t metadataOffsetBytes, uint64_t metadataBytes) {
    DatasetShardHeader header{};
    header.magic = SHARD_MAGIC;
    header.formatVersion = SHARD_FORMAT_VERSION;
    header.headerBytes = static_cast<uint32_t>(SHARD_HEADER_BYTES);
    header.exampleSizeInBytes = exampleSizeInBytes;
    header.dataType = static_cast<uint32_t>(dataType);
    header.metadataLayout = metadataLayout;
    // Counts come from the place that the layout uses: the compact sets, or the sizes of the
    // record vectors.
    if (metadataLayout == SHARD_METADATA_LAYOUT_COMPACT) {
        header.trainCount = compactTrain.count;
        header.validateCount = compactValidate.count;
        header.testCount = compactTest.count;
    } else {
        VEXA_CHECK(metadataLayout == SHARD_METADATA_LAYOUT_EXPLICIT);
        header.trainCount = trainExamples.size();
        header.validateCount = validateExamples.size();
        header.testCount = testExamples.size();
    }
    header.classCount = allClasses.size();
    header.metadataOffsetBytes = metadataOffsetBytes;
    header.metadataBytes = metadataBytes;
    shardFile.seekp(0);
    VEXA_CHECK(shardFile.good());
    writeExact(shardFile, &header, sizeof(header));
    writePosition = SHARD_HEADER_BYTES;
}

// Creates an explicit shard, where each example has its own offset, label and name. The three
// reserve values only size vectors in advance. They are no limit, and nothing is set aside in the
// file.
void DatasetShard::createShard(const std::string &newFilename, uint64_t trainReserve, uint64_t validateReserve,
                               uint64_t testReserve, uint64_t newExampleSizeInBytes, DataType newDataType,
                               const std::vector<std::string> &classes) {
    resetForCreate(newFilename, newExampleSizeInBytes, newDataType, classes);
    trainExamples.reserve(trainReserve);
    validateExamples.reserve(validateReserve);
    testExamples.reserve(testReserve);
    openWriteStream();
    // A placeholder until shrinkToFit(). Its metadata offset of 0 lies before the end of the
    // header, so openShard() rejects a shard that was never finalised.
    writeHeader(SHARD_METADATA_LAYOUT_EXPLICIT, 0, 0);
    shardFile.flush();
    VEXA_CHECK(shardFile.good());
    opened = true;
    metadataFinalized = false;
}

// Creates a shard with one fixed region per set, so examples need no stored offsets. With 100-byte
// examples and capacities 10, 2 and 3, train starts at 88, validate at 1088 and test at 1288, and
// the payloads end at 1588. Sums and products are checked, so absurd capacities throw before the
// file is opened.
void DatasetShard::createCompactShard(const std::string &newFilename, uint64_t trainCapacity, uint64_t validateCapacity,
                                      uint64_t testCapacity, uint64_t newExampleSizeInBytes, DataType newDataType,
                                      const std::vector<std::string> &classes, bool preallocate) {
    resetForCreate(newFilename, newExampleSizeInBytes, newDataType, classes);
    // Has to follow resetForCreate(), which sets the flag to false and clears the three sets.
    compactMetadata = true;
    compactTrain.capacity = trainCapacity;
    compactValidate.capacity = validateCapacity;
    compactTest.capacity = testCapacity;
    compactTrain.baseOffsetBytes = SHARD_HEADER_BYTES;
    compactValidate.baseOffsetBytes = VexaImplementation::checkedAdd(
        compactTrain.baseOffsetBytes,
        VexaImplementation::checkedMul(trainCapacity, exampleSizeInBytes, "DatasetShard compact train capacity"),
        "DatasetShard compact validate offset");
    compactTest.baseOffsetBytes = VexaImplementation::checkedAdd(
        compactValidate.baseOffsetBytes,
        VexaImplementation::checkedMul(validateCapacity, exampleSizeInBytes, "DatasetShard compact validate capacity"),
        "DatasetShard compact test offset");
    const uint64_t payloadCapacityEnd = VexaImplementation::checkedAdd(
        compactTest.baseOffsetBytes,
        VexaImplementation::checkedMul(testCapacity, exampleSizeInBytes, "DatasetShard compact test capacity"),
        "DatasetShard compact payload capacity");
    // Adds up exactly what writeMetadata() will emit: 48 bytes plus, for each class, an 8-byte
    // length and the name. Classes "cat" and "horse" give 48 + 11 + 13 = 72. A change to the
    // metadata format has to be made here too.
    uint64_t metadataReserve = COMPACT_METADATA_VALUES_BYTES;
    for (const std::string &name : allClasses)
        metadataReserve = VexaImplementation::checkedAdd(
            metadataReserve, VexaImplementation::checkedAdd(8, name.size(), "DatasetShard compact metadata reserve"),
            "DatasetShard compact metadata reserve");
    const uint64_t preallocationSize =
        VexaImplementation::checkedAdd(payloadCapacityEnd, metadataReserve, "DatasetShard compact preallocation size");

    openWriteStream();
    writeHeader(SHARD_METADATA_LAYOUT_COMPACT, 0, 0);
    shardFile.flush();
    VEXA_CHECK(shardFile.good());

    if (preallocate) {
        // A second descriptor is needed because the standard stream does not offer its own. The
        // file already exists, created by openWriteStream(), so no create flag is passed.
        const int fd = ::open(filename.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("failed to open shard for preallocation '" + filename + "': " + std::strerror(errno));
        // Reserves disk space up front, so a lack of space shows now and not halfway through the
        // writes. The header already written is kept. The call returns the error number instead of
        // setting errno, and the descriptor is closed before the result is tested so that a throw
        // does not leak it.
        const int result = ::posix_fallocate(fd, 0, static_cast<off_t>(preallocationSize));
        ::close(fd);
        if (result != 0)
            throw std::runtime_error("failed to preallocate shard '" + filename + "': " + std::strerror(result));
    }
    // Set only after the steps above succeeded, so an exception in them does not mark the new
    // shard as open.
    opened = true;
    metadataFinalized = false;
}

// Appends one example to an explicit shard and remembers where it went. `buffer` must hold
// exampleSizeInBytes bytes. The lock keeps the seek, the write and the new record together, so
// that concurrent calls cannot mix their payloads.
void DatasetShard::writeExample(const void *buffer, const std::string &label, const std::string &exampleName,
                                ExampleType exampleType) {
    VEXA_CHECK(buffer != nullptr);
    VEXA_CHECK(isOpen());
    VEXA_CHECK(!metadataFinalized);
    std::lock_guard<std::mutex> lock(writeMutex);
    VEXA_CHECK(shardFile.is_open());
    std::vector<DatasetShardRecord> &records = mutableRecordsFor(exampleType);
    shardFile.seekp(0, std::ios::end);
    VEXA_CHECK(shardFile.good());
    // The end of the file before the write is the offset of this example. The first one lands
    // right after the header, at 88.
    const std::streamoff payloadOffset = shardFile.tellp();
    VEXA_CHECK(payloadOffset >= 0);
    writeExact(shardFile, buffer, exampleSizeInBytes);
    writePosition = static_cast<uint64_t>(payloadOffset) + exampleSizeInBytes;
    // Added after the write, so a failed write leaves no record that points to missing data.
    records.push_back({static_cast<uint64_t>(payloadOffset), label, exampleName});
}

// Writes a block of examples to the next free slots of one set. Calls for different sets may
// alternate, because each set keeps its own count and region. Compact shards only.
void DatasetShard::writeExamplesContiguous(const void *buffer, uint64_t numExamples, ExampleType exampleType) {
    VEXA_CHECK(buffer != nullptr);
    VEXA_CHECK(numExamples > 0);
    VEXA_CHECK(isOpen());
    VEXA_CHECK(!metadataFinalized);
    VEXA_CHECK(compactMetadata);
    std::lock_guard<std::mutex> lock(writeMutex);
    VEXA_CHECK(shardFile.is_open());
    CompactSet &set = mutableCompactSetFor(exampleType, "writeExamplesContiguous");
    const uint64_t *count = &set.count;
    const uint64_t capacity = set.capacity;
    VEXA_CHECK(*count <= capacity);
    // Compares with the room left instead of adding to the count, so a huge numExamples cannot
    // overflow. With capacity 10 and count 8, 2 more examples fit and 3 do not. The check above
    // keeps the subtraction from going below zero.
    VEXA_CHECK(numExamples <= capacity - *count);
    // The next free slot is the region's start plus the examples already written. A validate
    // region at 1088 with one 100-byte example continues at 1188.
    const uint64_t position = VexaImplementation::checkedAdd(
        set.baseOffsetBytes,
        VexaImplementation::checkedMul(set.count, exampleSizeInBytes, "DatasetShard compact write offset"),
        "DatasetShard compact write offset");
    const uint64_t length =
        VexaImplementation::checkedMul(numExamples, exampleSizeInBytes, "DatasetShard compact write bytes");
    seekWrite(position);
    writeExact(shardFile, buffer, length);
    writePosition = position + length;
    // Advanced only after the write, so a block that failed does not count as stored and the next
    // call starts at the same place.
    set.count += numExamples;
    set.payloadBytes =
        VexaImplementation::checkedMul(set.count, exampleSizeInBytes, "DatasetShard compact payload bytes");
}

// Finalises the shard by writing the metadata and the real header, then closing the stream.
// Without this call the file cannot be opened again. A second call returns at once, as does a call
// on a shard loaded by openShard(). After it, both write methods refuse to run.
void DatasetShard::shrinkToFit() {
    std::lock_guard<std::mutex> lock(writeMutex);
    if (metadataFinalized)
        return;
    VEXA_CHECK(shardFile.is_open());
    writeMetadata();
    shardFile.flush();
    VEXA_CHECK(shardFile.good());
    shardFile.close();
    metadataFinalized = true;
}

// shrinkToFit() calls this with writeMutex held and the stream open. It writes the metadata block
// first and the header last, so until then the file still carries the placeholder header that
// openShard() rejects.
void DatasetShard::writeMetadata() {
    uint64_t metadataOffset;
    // Compact metadata goes after the full capacity of the three regions, however few examples
    // were written. With capacities 10, 2 and 3 at 100 bytes it starts at 1588 even if the test
    // set is empty, so unused slots stay in the file.
    if (compactMetadata) {
        const char *label = "DatasetShard compact metadata offset";
        metadataOffset = VexaImplementation::checkedAdd(
            SHARD_HEADER_BYTES, VexaImplementation::checkedMul(compactTrain.capacity, exampleSizeInBytes, label),
            label);
        metadataOffset = VexaImplementation::checkedAdd(
            metadataOffset, VexaImplementation::checkedMul(compactValidate.capacity, exampleSizeInBytes, label), label);
        metadataOffset = VexaImplementation::checkedAdd(
            metadataOffset, VexaImplementation::checkedMul(compactTest.capacity, exampleSizeInBytes, label), label);
        // This may lie beyond the current end of the file. Writing there extends the file, and the
        // skipped part reads as zeros.
        shardFile.seekp(static_cast<std::streamoff>(metadataOffset));
    } else {
        shardFile.seekp(0, std::ios::end);
        const std::streamoff end = shardFile.tellp();
        VEXA_CHECK(end >= 0);
        metadataOffset = static_cast<uint64_t>(end);
    }
    VEXA_CHECK(shardFile.good());
    VEXA_CHECK(metadataOffset >= SHARD_HEADER_BYTES);

    // Class names come first in both layouts. readMetadata() reads in exactly this order, so the
    // two methods must be changed together.
    for (const std::string &name : allClasses)
        writeString(shardFile, name);
    if (compactMetadata) {
        for (const CompactSet *set : {&compactTrain, &compactValidate, &compactTest}) {
            writeU64(shardFile, set->baseOffsetBytes);
            writeU64(shardFile, set->count);
        }
    } else {
        // Sets follow each other with no marker between them. The reader splits them by the counts
        // in the header.
        for (const std::vector<DatasetShardRecord> *records : {&trainExamples, &validateExamples, &testExamples})
            for (const DatasetShardRecord &record : *records) {
                writeU64(shardFile, record.fileOffsetBytes);
                writeString(shardFile, record.label);
                writeString(shardFile, record.exampleName);
            }
    }
    const std::streamoff metadataEndPosition = shardFile.tellp();
    VEXA_CHECK(metadataEndPosition >= 0);
    const uint64_t metadataEnd = static_cast<uint64_t>(metadataEndPosition);
    VEXA_CHECK(metadataEnd >= metadataOffset);
    writePosition = metadataEnd;

    // The size of the block is the distance between the positions before and after it was written,
    // so it cannot disagree with what was written.
    writeHeader(compactMetadata ? SHARD_METADATA_LAYOUT_COMPACT : SHARD_METADATA_LAYOUT_EXPLICIT, metadataOffset,
                metadataEnd - metadataOffset);
    const std::streamoff headerEnd = shardFile.tellp();
    VEXA_CHECK(headerEnd == static_cast<std::streamoff>(SHARD_HEADER_BYTES));
    // The file is resized by its path, behind the stream's back, so bytes still in the stream's
    // buffer have to reach the file first.
    shardFile.flush();
    VEXA_CHECK(shardFile.good());
    // Makes the file end where the metadata ends.
    std::filesystem::resize_file(filename, metadataEnd);
}

namespace {

// Reads values back in the form that writeU64() and writeString() wrote them. It holds references
// to the stream and the filename, so both must outlive it. SHARD_FILE_CHECK picks up the
// `filename` member for its messages.
struct ShardReader {
    std::ifstream &input;
    const std::string &filename;
    uint64_t fileSizeBytes;

    void readExact(void *data, uint64_t n) {
        input.read(static_cast<char *>(data), static_cast<std::streamsize>(n));
        // A short read sets the stream's failure flags and throws here. Reading exactly up to the
        // last byte does not, so a block that ends with the file is accepted.
        SHARD_FILE_CHECK(input.good());
    }
    uint64_t readU64() {
        uint64_t value = 0;
        readExact(&value, sizeof(value));
        return value;
    }
    std::string readString() {
        const uint64_t size = readU64();
        // The length comes from the file, so it is bounded before the string is allocated. A
        // damaged length then gives a clear error instead of a huge allocation.
        SHARD_FILE_CHECK(size <= fileSizeBytes);
        std::string text(size, '\0');
        readExact(text.data(), size);
        return text;
    }
};

}  // namespace

// Replaces the object's state with that of an existing file. The header's own fields are checked
// first, then readMetadata() reads the block they point to. Payloads are not read here.
void DatasetShard::openShard(const std::string &newFilename) {
    closeWriteStreamAndEngine();
    trainExamples.clear();
    validateExamples.clear();
    testExamples.clear();
    allClasses.clear();
    compactMetadata = false;
    compactTrain = compactValidate = compactTest = CompactSet{};
    filename = newFilename;

    std::ifstream input(filename, std::ios::binary);
    if (!input.is_open())
        throw std::runtime_error("DatasetShard failed to open shard file '" + filename + "'.");
    std::error_code sizeError;
    const uint64_t fileSizeBytes = std::filesystem::file_size(filename, sizeError);
    if (sizeError)
        throw std::runtime_error("DatasetShard failed to read the size of shard file '" + filename +
                                 "': " + sizeError.message());
    SHARD_FILE_CHECK(fileSizeBytes >= SHARD_HEADER_BYTES);
    DatasetShardHeader header{};
    ShardReader reader{input, filename, fileSizeBytes};
    reader.readExact(&header, sizeof(header));
    // Held in a named bool because the macro prints the condition, so the error says "magicMatches
    // does not hold".
    const bool magicMatches = header.magic == SHARD_MAGIC;
    SHARD_FILE_CHECK(magicMatches);
    SHARD_FILE_CHECK(header.formatVersion == SHARD_FORMAT_VERSION);
    SHARD_FILE_CHECK(header.headerBytes == SHARD_HEADER_BYTES);
    exampleSizeInBytes = header.exampleSizeInBytes;
    dataType = static_cast<DataType>(header.dataType);
    SHARD_FILE_CHECK(header.metadataLayout == SHARD_METADATA_LAYOUT_EXPLICIT ||
                     header.metadataLayout == SHARD_METADATA_LAYOUT_COMPACT);
    // Must hold before readMetadata() runs, as that method divides by the example size.
    SHARD_FILE_CHECK(exampleSizeInBytes > 0);
    SHARD_FILE_CHECK(header.metadataOffsetBytes >= SHARD_HEADER_BYTES);
    SHARD_FILE_CHECK(header.metadataOffsetBytes <= fileSizeBytes);
    // Written as a subtraction, which the check before it keeps from wrapping. Adding two large
    // values from the file could wrap and pass. In a 1000-byte file with metadata at 900, at most
    // 100 bytes are accepted.
    SHARD_FILE_CHECK(header.metadataBytes <= fileSizeBytes - header.metadataOffsetBytes);
    input.close();

    readMetadata(header.metadataLayout, header.metadataOffsetBytes, header.metadataBytes, header.trainCount,
                 header.validateCount, header.testCount, header.classCount);

    if (compactMetadata) {
        SHARD_FILE_CHECK(compactTrain.count == header.trainCount);
        SHARD_FILE_CHECK(compactValidate.count == header.validateCount);
        SHARD_FILE_CHECK(compactTest.count == header.testCount);
    } else {
        SHARD_FILE_CHECK(trainExamples.size() == header.trainCount);
        SHARD_FILE_CHECK(validateExamples.size() == header.validateCount);
        SHARD_FILE_CHECK(testExamples.size() == header.testCount);
    }
    SHARD_FILE_CHECK(allClasses.size() == header.classCount);
    opened = true;
    // Makes the opened shard read-only: the write methods require this flag to be false, and
    // shrinkToFit() returns early without needing a write stream.
    metadataFinalized = true;
}

// Fills allClasses and either the record vectors or the compact sets. It appends, so openShard()
// has to clear them first. Numbers from the file are tested before they are used as sizes or
// offsets.
void DatasetShard::readMetadata(uint32_t metadataLayout, uint64_t metadataOffsetBytes, uint64_t metadataBytes,
                                uint64_t trainCount, uint64_t validateCount, uint64_t testCount, uint64_t classCount) {
    std::error_code sizeError;
    const uint64_t fileSizeBytes = std::filesystem::file_size(filename, sizeError);
    if (sizeError)
        throw std::runtime_error("DatasetShard failed to read the size of shard file '" + filename +
                                 "': " + sizeError.message());
    SHARD_FILE_CHECK(metadataOffsetBytes <= fileSizeBytes);
    SHARD_FILE_CHECK(metadataBytes <= fileSizeBytes - metadataOffsetBytes);

    std::ifstream input(filename, std::ios::binary);
    if (!input.is_open())
        throw std::runtime_error("DatasetShard failed to open shard file '" + filename + "'.");
    input.seekg(static_cast<std::streamoff>(metadataOffsetBytes));
    SHARD_FILE_CHECK(input.good());
    ShardReader reader{input, filename, fileSizeBytes};

    // Counts come from the file: bound them by the metadata block before anything is sized from them.
    SHARD_FILE_CHECK(classCount <= metadataBytes / 8);
    // Each name takes at least its 8-byte length, so an 80-byte block can hold no more than 10
    // names. The check above thus also limits this reservation.
    allClasses.reserve(classCount);
    for (uint64_t i = 0; i < classCount; ++i)
        allClasses.push_back(reader.readString());

    if (metadataLayout == SHARD_METADATA_LAYOUT_COMPACT) {
        compactMetadata = true;
        const char *labels[] = {"DatasetShard compact train payload bytes", "DatasetShard compact validate payload bytes",
                                "DatasetShard compact test payload bytes"};
        CompactSet *sets[] = {&compactTrain, &compactValidate, &compactTest};
        for (int i = 0; i < 3; ++i) {
            sets[i]->baseOffsetBytes = reader.readU64();
            sets[i]->count = reader.readU64();
            // Dividing the file size avoids an overflow that multiplying the count could cause.
            // Once this holds, the product two lines below cannot exceed the file size.
            SHARD_FILE_CHECK(sets[i]->count <= fileSizeBytes / exampleSizeInBytes);
            // The file does not store the capacity it was created with, so a loaded set is simply
            // treated as full.
            sets[i]->capacity = sets[i]->count;
            sets[i]->payloadBytes = VexaImplementation::checkedMul(sets[i]->count, exampleSizeInBytes, labels[i]);
        }
        SHARD_FILE_CHECK(compactTrain.count == trainCount);
        SHARD_FILE_CHECK(compactValidate.count == validateCount);
        SHARD_FILE_CHECK(compactTest.count == testCount);
        for (const CompactSet *set : sets) {
            const uint64_t offsetBytes = set->baseOffsetBytes;
            const uint64_t payloadBytes = set->payloadBytes;
            SHARD_FILE_CHECK(offsetBytes <= fileSizeBytes);
            SHARD_FILE_CHECK(payloadBytes <= fileSizeBytes - offsetBytes);
            // The sum cannot wrap, as the two checks before it keep it within the file size. The
            // region must end before the metadata starts.
            SHARD_FILE_CHECK(offsetBytes + payloadBytes <= metadataOffsetBytes);
        }
    } else {
        SHARD_FILE_CHECK(metadataLayout == SHARD_METADATA_LAYOUT_EXPLICIT);
        const uint64_t maximumRecords = metadataBytes / MINIMUM_EXPLICIT_RECORD_BYTES;
        // Each test subtracts only what the earlier ones proved to fit, so nothing wraps even with
        // huge counts. A 240-byte block allows 10 records: counts of 7, 2 and 1 pass, and 7, 2 and
        // 2 fail.
        SHARD_FILE_CHECK(trainCount <= maximumRecords && validateCount <= maximumRecords - trainCount &&
                         testCount <= maximumRecords - trainCount - validateCount);
        // The order must match the order in which writeMetadata() writes the sets, because only
        // the counts tell where one set ends and the next begins.
        const std::pair<std::vector<DatasetShardRecord> *, uint64_t> groups[] = {
            {&trainExamples, trainCount}, {&validateExamples, validateCount}, {&testExamples, testCount}};
        for (const auto &[records, count] : groups) {
            records->reserve(count);
            for (uint64_t i = 0; i < count; ++i) {
                DatasetShardRecord record;
                record.fileOffsetBytes = reader.readU64();
                // The writer appends every payload between the header and the metadata block.
                SHARD_FILE_CHECK(record.fileOffsetBytes >= SHARD_HEADER_BYTES);
                SHARD_FILE_CHECK(record.fileOffsetBytes <= metadataOffsetBytes);
                // The whole payload has to end before the metadata, not just start before it. The
                // check above keeps the subtraction from wrapping.
                SHARD_FILE_CHECK(exampleSizeInBytes <= metadataOffsetBytes - record.fileOffsetBytes);
                record.label = reader.readString();
                record.exampleName = reader.readString();
                records->push_back(std::move(record));
            }
        }
        // Nor does it write one payload twice: records that overlap (or all name one payload) would
        // let a small file stand for any amount of data once read.
        std::vector<uint64_t> offsets;
        // Offsets of the three sets are pooled, so an overlap between, say, a train and a test
        // example is found too. The sum is small enough to reserve, since the counts were bounded
        // above.
        offsets.reserve(trainCount + validateCount + testCount);
        for (const auto &[records, count] : groups)
            for (const DatasetShardRecord &record : *records)
                offsets.push_back(record.fileOffsetBytes);
        std::sort(offsets.begin(), offsets.end());
        bool payloadsDisjoint = true;
        // In sorted order it is enough to compare neighbours, and the unsigned difference cannot
        // go below zero. With 100-byte examples, offsets 88 and 188 pass, 88 and 150 fail, and two
        // equal offsets give 0 and fail.
        for (size_t i = 1; i < offsets.size() && payloadsDisjoint; ++i)
            payloadsDisjoint = offsets[i] - offsets[i - 1] >= exampleSizeInBytes;
        SHARD_FILE_CHECK(payloadsDisjoint);
    }
    const std::streamoff metadataEnd = input.tellg();
    // tellg() returns -1 on a failed stream, which must be ruled out before the cast below.
    SHARD_FILE_CHECK(metadataEnd >= 0);
    // The block must be used up exactly. This catches bytes left over as well as strings that ran
    // past its end, since the string check compares with the file size only.
    SHARD_FILE_CHECK(static_cast<uint64_t>(metadataEnd) == metadataOffsetBytes + metadataBytes);
}

// Turns a set and an index into a byte range plus label and name, without reading the payload.
// Explicit shards look the offset up in the record. Compact shards calculate it from the set's
// base offset.
ExampleReadRequest DatasetShard::getExampleReadRequest(ExampleType exampleType, uint64_t exampleIndex) const {
    VEXA_CHECK(isOpen());
    ExampleReadRequest request;
    request.numBytes = exampleSizeInBytes;
    if (!compactMetadata) {
        const std::vector<DatasetShardRecord> &records = recordsFor(exampleType);
        VEXA_CHECK(exampleIndex < records.size());
        request.fileOffsetBytes = records[exampleIndex].fileOffsetBytes;
        request.label = records[exampleIndex].label;
        request.exampleName = records[exampleIndex].exampleName;
        return request;
    }
    VEXA_CHECK(exampleIndex < compactCountFor(exampleType));
    const uint64_t baseOffsetBytes = compactOffsetFor(exampleType);
    // The usual overflow test for base + index * size, rearranged so that the test itself cannot
    // overflow.
    VEXA_CHECK(exampleIndex <= (std::numeric_limits<uint64_t>::max() - baseOffsetBytes) / exampleSizeInBytes);
    request.fileOffsetBytes = baseOffsetBytes + exampleIndex * exampleSizeInBytes;
    VEXA_CHECK(request.fileOffsetBytes >= baseOffsetBytes);
    VEXA_CHECK(exampleSizeInBytes <= compactBytesFor(exampleType));
    // The example must end inside the set's payload. With 100-byte examples and 300 payload bytes,
    // index 2 starts at 200, which is the last start allowed. The check before it keeps the
    // subtraction from going below zero.
    VEXA_CHECK(request.fileOffsetBytes - baseOffsetBytes <= compactBytesFor(exampleType) - exampleSizeInBytes);
    // Compact shards store no label per example, so each one gets the first class name. Without
    // classes the label stays as the request was created, and the example name is not set in this
    // layout.
    if (!allClasses.empty())
        request.label = allClasses.front();
    return request;
}

// Reads one payload of exampleSizeInBytes into `buffer`. The lock lets one thread at a time use
// the shared engine, and the completion handling below depends on that.
void DatasetShard::readExamplePayloadCached(void *buffer, uint64_t fileOffsetBytes) {
    VEXA_CHECK(isOpen());
    VEXA_CHECK(buffer != nullptr);
    std::lock_guard<std::mutex> lock(readMutex);
    using VexaImplementation::UringDirect;
    // The engine is made on the first read. It is stored only after the file has been registered,
    // so if that throws, the member stays null and the next call tries again.
    if (readEngine == nullptr) {
        auto engine = std::make_unique<UringDirect>(PAYLOAD_READ_QUEUE_DEPTH,
                                                    UringDirect::ioBackendFromEnv("VEXA_DATASET_IO_BACKEND"));
        engine->registerLoadFileImpl(filename, false);
        readEngine = std::move(engine);
    }
    char *bytes = static_cast<char *>(buffer);
    uint64_t done = 0;
    // A read may return fewer bytes than asked for, so the loop continues from where the last one
    // stopped. The chunk limit matters for very large examples: 3,000,000,000 bytes take at least
    // two requests, of 2,147,483,647 and 852,516,353 bytes.
    while (done < exampleSizeInBytes) {
        const uint64_t chunkBytes = std::min(exampleSizeInBytes - done, PAYLOAD_READ_CHUNK_BYTES);
        // When the engine does not accept the request, what is already queued is submitted and the
        // request is tried again.
        while (!readEngine->submitReadCached(fileOffsetBytes + done, bytes + done, chunkBytes))
            readEngine->submit();
        readEngine->submit();
        // Each request is waited for before the next is made, so this completion belongs to the
        // chunk just submitted.
        const UringDirect::Completion completion = readEngine->waitCompletionInOrder();
        // A negative response code is a negated errno value.
        if (completion.responseCode < 0)
            throw std::runtime_error("cached io_uring read failed for shard '" + filename +
                                     "': " + std::strerror(-completion.responseCode));
        // Zero means the end of the file came before the payload was complete. Without this check
        // the loop would make no progress and never end.
        VEXA_CHECK(completion.responseCode > 0);
        VEXA_CHECK(static_cast<uint64_t>(completion.responseCode) <= chunkBytes);
        done += static_cast<uint64_t>(completion.responseCode);
    }
}

// Combines the lookup and the read. Label and name are assigned only after the read succeeded, so
// an exception leaves the caller's strings as they were, though `buffer` may already be partly
// filled.
void DatasetShard::loadExample(void *buffer, std::string &label, std::string &exampleName, ExampleType exampleType,
                               uint64_t exampleIndex) {
    ExampleReadRequest request = getExampleReadRequest(exampleType, exampleIndex);
    readExamplePayloadCached(buffer, request.fileOffsetBytes);
    label = std::move(request.label);
    exampleName = std::move(request.exampleName);
}

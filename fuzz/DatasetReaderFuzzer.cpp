// A dataset folder through IndexedDatasetReader: opened, then its first rows read into buffers the
// layout sizes. An input is a packed folder: records of a 2-byte little-endian name length, the
// relative file name, a 4-byte little-endian size and the file's bytes.
#include "FuzzSupport.h"

#include "Utilities/Data/Readers/IndexedDatasetReader.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include "test/Support/DenseAndRaggedRows.h"

#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <vector>

namespace VexaFuzz {

namespace {

using VexaImplementation::DataType;
using Mode = DatasetLayout::WindowedTensorReferenceMode;

constexpr uint64_t kRowsRead = 12;
// Layouts that ask for more per row are refused by the harness, not read: the buffers are its own.
constexpr uint64_t kMaxBufferBytes = 1ull << 20;

void appendLittleEndian(std::string &packed, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        packed.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string packedRecord(const std::string &name, const std::string &bytes) {
    std::string packed;
    appendLittleEndian(packed, name.size(), 2);
    packed += name;
    appendLittleEndian(packed, bytes.size(), 4);
    packed += bytes;
    return packed;
}

std::string packFolder(const std::filesystem::path &folder) {
    std::string packed;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            packed += packedRecord(std::filesystem::relative(entry.path(), folder).string(), readText(entry.path()));
    return packed;
}

// Names any file system here takes: components of up to 255 bytes, and room in a path for the
// scratch folder before the name.
constexpr size_t kMaxNameComponentBytes = 255;
constexpr size_t kMaxNameBytes = 1024;

/// Whether `name` is a relative path of plain components ('/'-separated, each of letters, digits
/// and "._-", none empty, "." or "..").
bool plainRelativeName(const std::string &name) {
    if (name.size() > kMaxNameBytes)
        return false;
    size_t start = 0;
    while (true) {
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string component = name.substr(start, end - start);
        if (component.empty() || component.size() > kMaxNameComponentBytes || component == "." || component == "..")
            return false;
        for (char c : component)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
                return false;
        if (end == name.size())
            return true;
        start = end + 1;
    }
}

/// The files of a packed folder, by name; none when the input is not a packed folder. A packed
/// folder is one the harness can write whatever the names say: every name plain, and no name both
/// a file and a folder of others. A later record of the same name replaces the earlier one.
std::optional<std::map<std::string, std::string>> unpackedFiles(const uint8_t *data, size_t size) {
    size_t at = 0;
    const auto read = [&](int bytes, uint64_t &value) {
        if (size - at < static_cast<size_t>(bytes))
            return false;
        value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= static_cast<uint64_t>(data[at + i]) << (8 * i);
        at += bytes;
        return true;
    };
    std::map<std::string, std::string> files;
    std::set<std::string> folders;
    while (at < size) {
        uint64_t nameSize = 0, fileSize = 0;
        if (!read(2, nameSize) || size - at < nameSize)
            return std::nullopt;
        const std::string name(reinterpret_cast<const char *>(data + at), nameSize);
        at += nameSize;
        if (!read(4, fileSize) || size - at < fileSize || !plainRelativeName(name) || folders.count(name) != 0)
            return std::nullopt;
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            const std::string folder = name.substr(0, slash);
            if (files.count(folder) != 0)
                return std::nullopt;
            folders.insert(folder);
        }
        files[name] = std::string(reinterpret_cast<const char *>(data + at), fileSize);
        at += fileSize;
    }
    return files;
}

uint64_t elementCount(const std::vector<uint64_t> &shape) {
    uint64_t count = 1;
    for (uint64_t dimension : shape) {
        if (dimension != 0 && count > kMaxBufferBytes / dimension)
            return kMaxBufferBytes + 1;
        count *= dimension;
    }
    return count;
}

void readRows(const std::filesystem::path &folder) {
    const std::shared_ptr<IndexedDatasetReader> reader = IndexedDatasetReader::openDataset(folder);
    const DatasetLayout &layout = reader->getLayout();
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<uint8_t *> tensors, windows, masks;
    const auto buffer = [&](uint64_t bytes) -> uint8_t * {
        if (bytes > kMaxBufferBytes)
            return nullptr;
        buffers.emplace_back(std::max<uint64_t>(bytes, 1));
        return buffers.back().data();
    };
    for (const auto &spec : layout.tensors())
        tensors.push_back(buffer(spec.num_bytes));
    for (const auto &spec : layout.windowedTensors()) {
        const uint64_t count = elementCount(spec.shape);
        windows.push_back(count > kMaxBufferBytes ? nullptr : buffer(count * 8));
        masks.push_back(spec.mask_name.has_value() ? buffer(count) : nullptr);
    }
    for (uint8_t *pointer : tensors)
        if (pointer == nullptr)
            return;
    for (uint8_t *pointer : windows)
        if (pointer == nullptr)
            return;
    std::vector<IndexedRaggedTensorReference> references(layout.raggedTensors().size());
    std::vector<IndexedRaggedTensorReference *> ragged;
    for (IndexedRaggedTensorReference &reference : references)
        ragged.push_back(&reference);
    const auto readRow = [&](IndexedDatasetReader::Session &session, uint64_t row) {
        bool read = false;
        refusalsAllowed([&] {
            session.loadExampleInto(row, 0, tensors, windows, masks, ragged);
            session.drain();
            for (uint64_t r = 0; r < references.size(); ++r) {
                const uint64_t count = std::min<uint64_t>(references[r].valueCount, 64);
                const uint64_t valueBytes = elementCount(layout.raggedTensors()[r].value_shape) * 8;
                if (count == 0 || valueBytes > kMaxBufferBytes / 64)
                    continue;
                std::vector<uint8_t> values(count * valueBytes);
                session.loadRaggedValuesInto(r, references[r].startValue, count, values.data());
            }
            read = true;
        });
        return read;
    };
    auto session = reader->createSession(2);
    bool refusedBefore = false;
    for (uint64_t row = 0; row < std::min(kRowsRead, reader->getNumExamples()); ++row) {
        if (readRow(*session, row))
            continue;
        // A refused row is refused on its own: a fresh session must not read a row the session
        // that refused an earlier one can no longer read.
        if (refusedBefore && readRow(*reader->createSession(2), row))
            throw std::logic_error("A refused row left its session unable to read row " + std::to_string(row) + ".");
        refusedBefore = true;
    }
    refusalsAllowed([&] { session->drain(); });
}

/// The ten dense and ragged rows of DenseAndRaggedRows and an indexed window w of 2 steps (with its mask) of one
/// sequence of ten fp32 steps, in shards of four rows; with `badKeyInRow3`, row 3's window names a sequence that does
/// not exist.
void writeDataset(const std::filesystem::path &folder, bool badKeyInRow3) {
    const DatasetLayout layout = DatasetLayout::fromTensorShapes(
        {{"a", {2}, DataType::INT32}, {"b", {1}, DataType::UINT8}}, {{"s", {}, DataType::FP32, DataType::INT32}},
        {{"w", {2}, "s", DataType::INT32, 0.5, std::string("w_mask"), Mode::Indexed}}, {{"r", {}, DataType::FP32}}, {});
    DatasetWriter writer(folder, layout, 4, std::nullopt, false);
    std::vector<float> steps(10);
    std::iota(steps.begin(), steps.end(), 10.0f);
    const int32_t key = 7;
    writer.writeWindowSource("s", {DataType::FP32, &key, 10, {10}, steps.data(), 40});
    std::vector<int32_t> keys(VexaTest::DenseAndRaggedRows::kRows, key), starts(VexaTest::DenseAndRaggedRows::kRows);
    std::iota(starts.begin(), starts.end(), -1);
    if (badKeyInRow3)
        keys[3] = 99;
    const VexaTest::DenseAndRaggedRows rows;
    writer.writeIndexedExamples(
        rows.dense(), {{"w", {DataType::INT32, DataType::INT32, keys.data(), starts.data(), 10}}}, rows.ragged());
    writer.close();
}

}  // namespace

void writeSeeds(const std::filesystem::path &directory) {
    const std::filesystem::path folder = scratchFolder() / "seed";
    std::filesystem::remove_all(folder);
    writeDataset(folder, false);
    writeText(directory / "dataset.packed", packFolder(folder));
    std::filesystem::remove_all(folder);
    // Its refused row once took its read slot with it, and every later row of the shard failed.
    writeDataset(folder, true);
    writeText(directory / "bad-window-key-row-3.packed", packFolder(folder));
    std::filesystem::remove_all(folder);
    // Names the harness once tried to write, and stopped as if the reader had failed: they are no
    // packed folder.
    writeDataset(folder, false);
    const std::string dataset = packFolder(folder);
    std::filesystem::remove_all(folder);
    const std::vector<std::pair<std::string, std::string>> unwritableNames = {
        {"name-ending-in-slash", packedRecord("extra/", "x")},
        {"name-dot", packedRecord(".", "x")},
        {"name-component-too-long", packedRecord(std::string(kMaxNameComponentBytes + 1, 'a'), "x")},
        {"file-reused-as-folder", packedRecord("extra", "x") + packedRecord("extra/inner", "x")},
        {"folder-reused-as-file", packedRecord("extra/inner", "x") + packedRecord("extra", "x")},
    };
    for (const auto &[name, records] : unwritableNames)
        writeText(directory / (name + ".packed"), dataset + records);
}

void fuzzOne(const uint8_t *data, size_t size) {
    const std::filesystem::path folder = scratchFolder() / "dataset";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::optional<std::map<std::string, std::string>> files = unpackedFiles(data, size);
    if (!files.has_value())
        return;
    // Written outside refusalsAllowed: the names are plain, so a failed write is the harness's own
    // fault (its scratch folder), not the reader's, and ends the run saying so.
    for (const auto &[name, bytes] : *files) {
        std::filesystem::create_directories((folder / name).parent_path());
        writeText(folder / name, bytes);
    }
    refusalsAllowed([&] { readRows(folder); });
}

}  // namespace VexaFuzz

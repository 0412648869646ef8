// Cutting a row's windowed tensors out of their window sources: the window's start from the
// record's reference or the manifest's affine segments, one contiguous read, pad and mask.
#include "Utilities/Data/Readers/IndexedDatasetReaderImpl.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Data/Readers/WindowPadValue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

using namespace VexaImplementation::IndexedReading;
using VexaImplementation::DataType;
using SessionImpl = IndexedDatasetReader::Session::Impl;
using ReaderImpl = IndexedDatasetReader::Impl;

namespace {

// Fills one row's windowed tensors into a batch. For each tensor it obtains a key and a signed
// start, either from the row's reference bytes or from an affine segment, pads the whole
// destination window, then overwrites the steps that the keyed sequence covers with one file read.
// Source descriptors are opened on first need and kept in the session's windowSourceFiles for
// later rows. Problems surface as exceptions, so a failure can leave earlier tensors of the row
// already written.
[[noreturn]] void failIndexedDatasetReaderWindows(const std::string &message) { throw std::runtime_error(message); }

void checkIndexedDatasetReaderWindows(bool condition, const char *text, const char *function) {
    if (!condition)
        VexaImplementation::VexaError::throwFailedCheck(text, "Utilities/Data/Readers/IndexedDatasetReader", __LINE__,
                                                        function);
}

// Two lowercase digits per byte in memory order, high nibble first: 0x3A gives "3a". The result is
// looked up in sequencesByKey, so changing case or byte order here would make keys miss.
std::string hexOf(const uint8_t *bytes, uint64_t count) {
    if (bytes == nullptr)
        failIndexedDatasetReaderWindows("IndexedDatasetReader cannot hex encode a null byte pointer.");
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (uint64_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

// Copies instead of casting the pointer because a reference may sit at an unaligned offset in the
// buffer.
template <typename T>
T loadAs(const uint8_t *p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// Signed types keep their sign, so a start may be negative: byte 0xFF is -1 as int8 but 255 as
// uint8.
int64_t windowStartFrom(const uint8_t *p, DataType indexType) {
    switch (indexType) {
        case DataType::INT8: return loadAs<int8_t>(p);
        case DataType::INT16: return loadAs<int16_t>(p);
        case DataType::INT32: return loadAs<int32_t>(p);
        case DataType::INT64: return loadAs<int64_t>(p);
        case DataType::UINT8: return loadAs<uint8_t>(p);
        case DataType::UINT16: return loadAs<uint16_t>(p);
        case DataType::UINT32: return loadAs<uint32_t>(p);
        case DataType::UINT64: {
            const uint64_t value = loadAs<uint64_t>(p);
            // Anything above 2^63 - 1 would turn negative in the cast below.
            if (value > uint64_t(std::numeric_limits<int64_t>::max()))
                failIndexedDatasetReaderWindows("IndexedDatasetReader window start is outside int64_t range.");
            return int64_t(value);
        }
        default:
            failIndexedDatasetReaderWindows("IndexedDatasetReader window index dtype must be integer.");
    }
}

void padWindow(uint8_t *out, uint64_t windowBytes, const DatasetLayout::WindowedTensorSpec &spec) {
    // True for -0.0 as well, which therefore also becomes all-zero bytes; NaN compares unequal and
    // goes on to the pattern fill.
    if (spec.pad_value == 0.0) {
        std::memset(out, 0, windowBytes);
        return;
    }
    const int32_t code = int32_t(spec.data_type);
    // Refusing other codes here is what allows the result of windowPadBits to be ignored below.
    if (code < 10 || code > 24)
        failIndexedDatasetReaderWindows("IndexedDatasetReader unsupported data type value: " + std::to_string(code));
    const uint64_t elementBytes = checkedWholeByteElementSizeBytes(spec.data_type);
    // The fill loop writes whole elements, so 10 bytes of a 4-byte type would run two bytes past
    // the window.
    if (windowBytes % elementBytes != 0)
        failIndexedDatasetReaderWindows("IndexedDatasetReader window padding byte count is not dtype aligned.");
    uint64_t bits = 0;
    VexaImplementation::windowPadBits(spec.data_type, spec.pad_value, bits);
    // Little-endian: the element's bytes are the low bytes of its pattern.
    if (elementBytes == 1) {
        std::memset(out, int(bits & 0xFF), windowBytes);
        return;
    }
    // An int16 pad of -2 has the pattern 0xFFFE and is written as FE FF for each element.
    for (uint64_t offset = 0; offset < windowBytes; offset += elementBytes)
        std::memcpy(out + offset, &bits, elementBytes);
}

}  // namespace

// Returns the cached descriptor or opens the file read-only and caches it. The map keeps the
// descriptor, so callers must not close it.
int SessionImpl::sourceContextFor(uint64_t sourceOrdinal) {
    const auto found = windowSourceFiles.find(sourceOrdinal);
    if (found != windowSourceFiles.end())
        return found->second.fd;
    checkIndexedDatasetReaderWindows(owner != nullptr, "owner != nullptr", "sourceContextFor");
    const std::string path = owner->implementation().windowSourceReadSpecs.at(sourceOrdinal).path.string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        failIndexedDatasetReaderWindows("IndexedDatasetReader failed to open window source '" + path +
                                        "': " + std::strerror(errno));
    // The lookup above found no entry, so a failed insertion would mean the map changed in
    // between.
    const bool inserted = windowSourceFiles.try_emplace(sourceOrdinal, fd, path).second;
    checkIndexedDatasetReaderWindows(inserted, "inserted", "sourceContextFor");
    return fd;
}

// Both pointer vectors run parallel to windowedTensorReadSpecs and hold batch base addresses;
// batchSlot selects the row's place behind each. The reference buffer is needed only when a tensor
// is in Indexed mode.
void SessionImpl::materializeWindowedTensorsForRow(uint64_t globalIndex, uint64_t batchSlot,
                                                   const std::vector<uint8_t *> &windowedTensorBasePointers,
                                                   const std::vector<uint8_t *> &windowedMaskBasePointers,
                                                   const std::vector<uint8_t> *referenceBuffer) {
    checkIndexedDatasetReaderWindows(owner != nullptr, "owner != nullptr", "materializeWindowedTensorsForRow");
    const ReaderImpl &reader = owner->implementation();
    if (reader.windowedTensorReadSpecs.empty())
        return;
    if (windowedTensorBasePointers.size() != reader.windowedTensorReadSpecs.size())
        failIndexedDatasetReaderWindows(
            "IndexedDatasetReader windowed destination tensor count does not match layout.");
    // Unmasked tensors need an entry here too, though it may be null.
    if (windowedMaskBasePointers.size() != windowedTensorBasePointers.size())
        failIndexedDatasetReaderWindows("IndexedDatasetReader windowed mask destination count does not match layout.");

    const ReaderImpl::AffineWindowReferenceSegment *affineSegment = nullptr;
    uint64_t local = 0;
    // Resolved once per row, because a segment carries the references of the tensors by index k.
    if (reader.layout.hasAffineWindowedTensors()) {
        if (globalIndex >= reader.numExamples || reader.affineSegments.empty())
            failIndexedDatasetReaderWindows("IndexedDatasetReader failed to resolve affine dataset row.");
        // Finds the first segment starting after the row, so the one before it is the candidate;
        // this needs segments sorted by rowStart. With starts 0, 100 and 250, row 120 selects the
        // segment at 100 and local becomes 20.
        const auto after = std::upper_bound(
            reader.affineSegments.begin(), reader.affineSegments.end(), globalIndex,
            [](uint64_t row, const ReaderImpl::AffineWindowReferenceSegment &segment) { return row < segment.rowStart; });
        if (after == reader.affineSegments.begin())
            failIndexedDatasetReaderWindows("IndexedDatasetReader failed to resolve affine dataset row.");
        affineSegment = &*(after - 1);
        local = globalIndex - affineSegment->rowStart;
        // Catches gaps between segments: if the segment at 100 had a count of 15, row 120 would be
        // refused.
        if (local >= affineSegment->count)
            failIndexedDatasetReaderWindows("IndexedDatasetReader affine segment does not cover dataset row.");
    }

    for (uint64_t k = 0; k < reader.windowedTensorReadSpecs.size(); ++k) {
        const ReaderImpl::WindowedTensorReadSpec &tensor = reader.windowedTensorReadSpecs[k];
        const DatasetLayout::WindowedTensorSpec &w = tensor.spec;
        const ReaderImpl::WindowedSourceReadSpec &source = reader.windowSourceReadSpecs.at(tensor.sourceOrdinal);
        uint8_t *dst = windowedTensorBasePointers[k];
        if (dst == nullptr)
            failIndexedDatasetReaderWindows("IndexedDatasetReader received a null windowed tensor destination for: " +
                                            w.name);
        uint8_t *m = windowedMaskBasePointers[k];
        const bool masked = w.mask_name.has_value();
        if (masked && m == nullptr)
            failIndexedDatasetReaderWindows("IndexedDatasetReader received a null windowed mask destination for: " +
                                            w.name);

        std::string keyHex;
        int64_t start = 0;
        if (w.reference_mode == DatasetLayout::WindowedTensorReferenceMode::Indexed) {
            // The null test must come first, since the size test dereferences the pointer.
            if (referenceBuffer == nullptr ||
                referenceBuffer->size() < checkedAdd(tensor.referenceBufferOffset, w.reference_num_bytes,
                                                     "IndexedDatasetReader windowed reference buffer"))
                failIndexedDatasetReaderWindows(
                    "IndexedDatasetReader indexed window reference buffer is missing or truncated.");
            // The key bytes come first and the window index follows directly: with a 4-byte key,
            // the index is read at p + 4.
            const uint8_t *p = referenceBuffer->data() + tensor.referenceBufferOffset;
            keyHex = hexOf(p, w.keyNumBytes());
            start = windowStartFrom(p + w.keyNumBytes(), w.index_data_type);
        } else {
            checkIndexedDatasetReaderWindows(affineSegment != nullptr, "affineSegment != nullptr",
                                             "materializeWindowedTensorsForRow");
            const ReaderImpl::AffineWindowReference &ref = affineSegment->references.at(k);
            keyHex = ref.keyHex;
            start = checkedAffineStart(ref.base, ref.stride, ref.fieldOffset, local, w.name);
        }

        const uint64_t length = w.windowLength();
        // Keeps the int64_t casts of length below from going negative.
        if (length >= (uint64_t(1) << 63))
            failIndexedDatasetReaderWindows("IndexedDatasetReader windowed tensor '" + w.name +
                                            "' length is outside int64_t range.");
        // Written as a subtraction so that the test itself cannot overflow. Negative starts pass
        // and are clipped later.
        if (start > std::numeric_limits<int64_t>::max() - int64_t(length))
            failIndexedDatasetReaderWindows("IndexedDatasetReader windowed tensor '" + w.name +
                                            "' requested range overflows int64_t.");
        const int64_t end = start + int64_t(length);
        const uint64_t stepBytes = w.sourceStepNumBytes();
        const uint64_t windowBytes = expectedNumBytes(w.shape, w.data_type, w.name);
        // Windows of a batch lie back to back: shape [16,4] in fp32 takes 256 bytes, so slot 3
        // starts at byte 768.
        uint8_t *out = dst + checkedMul(batchSlot, windowBytes, "IndexedDatasetReader windowed tensor batch slot");
        // Padding everything first means steps before or after the sequence need no separate
        // handling.
        padWindow(out, windowBytes, w);
        uint8_t *mask = nullptr;
        if (masked) {
            // The mask has one byte per step, not per element, so slot 3 of a 16-step window
            // starts at byte 48.
            mask = m + checkedMul(batchSlot, length, "IndexedDatasetReader windowed mask batch slot");
            std::memset(mask, 0, length);
        }
        const auto sequence = source.sequencesByKey.find(keyHex);
        // An unknown key is an error, whereas a known sequence that the window misses entirely
        // yields pure padding.
        if (sequence == source.sequencesByKey.end())
            failIndexedDatasetReaderWindows("IndexedDatasetReader windowed tensor '" + w.name +
                                            "' reference key has no sequence in source '" + w.source + "'.");
        const DatasetLayout::WindowedTensorSourceSequence &seq = sequence->second;
        // Clips the window to the steps the sequence has: start -3 and length 8 give [-3, 5), and
        // against a sequence [0, 100) that leaves lo 0 and hi 5.
        const int64_t lo = std::max(start, seq.start_index);
        const int64_t hi = std::min(end, seq.end_index_exclusive);
        if (lo >= hi)
            continue;
        // offset_bytes is where step start_index lies, so the distance is counted from there: with
        // 16-byte steps, start_index 10 and lo 12 add 32 bytes.
        const uint64_t srcOffset = checkedAdd(
            seq.offset_bytes,
            checkedMul(uint64_t(lo - seq.start_index), stepBytes, "IndexedDatasetReader windowed source offset"),
            "IndexedDatasetReader windowed source offset");
        // In the clipped example above, lo - start is 3, so the data lands 48 bytes into the
        // window when steps take 16 bytes.
        const uint64_t dstOffset =
            checkedMul(uint64_t(lo - start), stepBytes, "IndexedDatasetReader windowed destination offset");
        const uint64_t bytes = checkedMul(uint64_t(hi - lo), stepBytes, "IndexedDatasetReader windowed source read bytes");
        const int fd = sourceContextFor(tensor.sourceOrdinal);
        preadExact(fd, out + dstOffset, bytes, srcOffset,
                   "IndexedDatasetReader windowed tensor source read for '" + w.name + "'");
        stats.windowSourceReads += 1;
        stats.windowSourceReadBytes += bytes;
        // Set only after the read has returned, so a failed read leaves the mask at zero. In the
        // example, mask bytes 3 to 7 become 1.
        if (masked)
            std::memset(mask + (lo - start), 1, uint64_t(hi - lo));
    }
}

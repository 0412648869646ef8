// The device-resident launch arrays of the concatenate layers: the joined inputs' memories, the
// error outputs' memories and the span-geometry records, with the scratch that stands in for a
// port without an error output.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace VexaImplementation {

/// Each upload allocates its array (freeing an earlier one) and copies into it asynchronously on the
/// given stream, from a host copy kept here until the array is freed, so the copy never reads freed
/// host memory.
class ConcatenateDeviceArrays {
   public:
    /// `owner` ("Concatenate") names the layer when the destructor fails to free an array.
    explicit ConcatenateDeviceArrays(const char *owner) : owner(owner) {}
    /// Frees what is left without throwing.
    ~ConcatenateDeviceArrays();
    ConcatenateDeviceArrays(const ConcatenateDeviceArrays &) = delete;
    ConcatenateDeviceArrays &operator=(const ConcatenateDeviceArrays &) = delete;

    /// The memories of `featureInputs[0 .. count - 1]`, every one present.
    void uploadInputPointers(const std::vector<std::optional<Tensor>> &featureInputs, uint32_t count, Stream stream);
    /// The memories of `errorOutputs[0 .. count - 1]`; a port without an error output still gets
    /// somewhere to write its span (a clone of its feature input), which nothing reads.
    void uploadErrorOutputPointers(const std::vector<std::optional<Tensor>> &errorOutputs,
                                   const std::vector<std::optional<Tensor>> &featureInputs, uint32_t count, Stream stream);
    template <typename Record>
    void uploadSpanGeometry(const std::vector<Record> &records, Stream stream) {
        upload(spanGeometry, records.data(), records.size() * sizeof(Record), stream);
    }

    /// Frees the arrays and the scratch; a failed free throws.
    void free();

    /// Null until uploaded.
    void **inputPointers() const { return static_cast<void **>(inputs.device); }
    void **errorOutputPointers() const { return static_cast<void **>(errorOutputs.device); }
    template <typename Record>
    const Record *spanGeometryRecords() const {
        return static_cast<const Record *>(spanGeometry.device);
    }

   private:
    /// One device array and the host bytes its copy reads.
    struct Array {
        void *device = nullptr;
        std::vector<uint8_t> staged;
    };
    void upload(Array &array, const void *source, uint64_t bytes, Stream stream);
    static void release(Array &array);

    const char *owner;
    Array inputs;
    Array errorOutputs;
    Array spanGeometry;
    std::vector<std::optional<Tensor>> errorOutputScratch;
};

}  // namespace VexaImplementation

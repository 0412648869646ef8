// See ConcatenateDeviceArrays.h.
#include "DeepLearning/Implementation/Layers/Utility/ConcatenateDeviceArrays.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/StatusCheck.h"

#include <cstring>

namespace VexaImplementation {

namespace {

/// The memory a launch reads or writes through; a tensor is a handle, so its copy names the same memory.
void *memoryOf(Tensor tensor) { return tensor.getMemPtr<void>(); }

}  // namespace

// Destructors are noexcept by default, so a throw here would end the program; that is why the
// frees skip the throwing check used in release(). After free() every pointer is null and the loop
// does nothing.
ConcatenateDeviceArrays::~ConcatenateDeviceArrays() {
    for (const Array *array : {&inputs, &errorOutputs, &spanGeometry}) {
        if (array->device != nullptr)
            (void)checkStatusNoThrow(cudaFree(array->device), owner, "cudaFree");
    }
}

// The old array is released first, or cudaMalloc would overwrite its only pointer. Staging matters
// because callers pass local vectors that are gone once they return, while the copy may still be
// pending.
void ConcatenateDeviceArrays::upload(Array &array, const void *source, uint64_t bytes, Stream stream) {
    release(array);
    array.staged.resize(bytes);
    std::memcpy(array.staged.data(), source, bytes);
    VEXA_CHECK_STATUS(cudaMalloc(&array.device, bytes));
    VEXA_CHECK_STATUS(cudaMemcpyAsync(array.device, array.staged.data(), bytes, cudaMemcpyHostToDevice, stream.getStream()));
}

void ConcatenateDeviceArrays::release(Array &array) {
    if (array.device != nullptr) {
        VEXA_CHECK_STATUS(cudaFree(array.device));
        // Reached only after a successful free. A failed one throws with the pointer still set, so
        // the destructor tries it again.
        array.device = nullptr;
    }
    array.staged.clear();
}

void ConcatenateDeviceArrays::uploadInputPointers(const std::vector<std::optional<Tensor>> &featureInputs, uint32_t count,
                                                  Stream stream) {
    VEXA_CHECK(count <= featureInputs.size());
    std::vector<void *> pointers(count);
    for (uint32_t i = 0; i < count; ++i) {
        VEXA_CHECK(featureInputs[i].has_value());
        pointers[i] = memoryOf(*featureInputs[i]);
    }
    upload(inputs, pointers.data(), count * sizeof(void *), stream);
}

void ConcatenateDeviceArrays::uploadErrorOutputPointers(const std::vector<std::optional<Tensor>> &errorOutputs,
                                                        const std::vector<std::optional<Tensor>> &featureInputs,
                                                        uint32_t count, Stream stream) {
    VEXA_CHECK(count <= errorOutputs.size() && count <= featureInputs.size());
    // Drops the clones of an earlier upload and leaves one empty slot per port.
    errorOutputScratch.assign(count, std::nullopt);
    std::vector<void *> pointers(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (errorOutputs[i].has_value()) {
            pointers[i] = memoryOf(*errorOutputs[i]);
        } else {
            // The device array holds only a raw address, so the clone is kept in a member to
            // outlive this call. The port's feature input must be present.
            errorOutputScratch[i] = featureInputs[i]->clone();
            pointers[i] = memoryOf(*errorOutputScratch[i]);
        }
    }
    // The parameter hides the member of the same name, hence the explicit this.
    upload(this->errorOutputs, pointers.data(), count * sizeof(void *), stream);
}

void ConcatenateDeviceArrays::free() {
    release(inputs);
    release(errorOutputs);
    release(spanGeometry);
    // Cleared last, once the device array naming these memories has been freed.
    errorOutputScratch.clear();
}

}  // namespace VexaImplementation

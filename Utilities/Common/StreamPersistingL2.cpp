// Stream members of persisting-L2 control: the stream's window record in front of the free try
// operations; see Stream.h and PersistingL2.h.
#include "Utilities/Common/Stream.h"

#include "Utilities/Common/StreamState.h"

#include <mutex>

namespace VexaImplementation {

namespace {

constexpr int32_t invalidResourceHandleError = 400;  // cudaErrorInvalidResourceHandle

PersistingL2Result uninitializedStream() {
    return PersistingL2Result{PersistingL2Status::InvalidArgument, invalidResourceHandleError, "Stream is uninitialized"};
}

}  // namespace

PersistingL2Result Stream::trySetPersistingL2AccessPolicyWindow(const void *base, size_t bytes, float hitRatio,
                                                                uint64_t sourceTag, uint64_t versionTag) const {
    if (uninitialized())
        return uninitializedStream();
    const std::lock_guard<std::mutex> lock(state->persistingL2Mutex);
    const std::optional<PersistingL2Window> &recorded = state->persistingL2Window;
    // Floats compare as floats, so a NaN hit ratio never matches (and is refused below).
    if (recorded.has_value() && recorded->base == base && recorded->bytes == bytes && recorded->hitRatio == hitRatio &&
        recorded->sourceTag == sourceTag && recorded->versionTag == versionTag)
        return PersistingL2Result{};
    PersistingL2Result result =
        VexaImplementation::trySetPersistingL2AccessPolicyWindow(state->gpuNum, state->cudaStream, base, bytes, hitRatio);
    if (result.status == PersistingL2Status::Applied)
        state->persistingL2Window = PersistingL2Window{base, bytes, hitRatio, sourceTag, versionTag};
    return result;
}

PersistingL2Result Stream::tryClearPersistingL2AccessPolicyWindow() const {
    if (uninitialized())
        return uninitializedStream();
    const std::lock_guard<std::mutex> lock(state->persistingL2Mutex);
    if (!state->persistingL2Window.has_value())
        return PersistingL2Result{};
    PersistingL2Result result = VexaImplementation::tryClearPersistingL2AccessPolicyWindow(state->gpuNum, state->cudaStream);
    if (result.status == PersistingL2Status::Applied)
        state->persistingL2Window.reset();
    return result;
}

}  // namespace VexaImplementation

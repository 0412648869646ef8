// The deferred batch value of a compact direct or window field; see
// DeviceResidentFileNamedBatchSession.h.
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"
#include "DeepLearning/Implementation/Data/Sessions/DeviceResidentFileNamedBatchSession.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace VexaImplementation {

// Produces one non-ragged compact field of a selected batch as a tensor, but only when asked. The
// constructor ties the field to a shared selection state and looks up its window plan, if it has
// one. enqueueMaterialization() later queues the work on the caller's stream, and
// getAccessPolicy() reports the cache window of the shared lease. The selection is read at enqueue
// time, so its ready event must be set by then.
CompactResidentFieldMaterializer::CompactResidentFieldMaterializer(
    std::shared_ptr<const DeviceResidentNamedDataset> residentDataset, std::string field,
    std::shared_ptr<DeviceResidentFileSelectionState> selectionState, TensorDescriptor descriptor,
    std::shared_ptr<Vexa::DeviceWindowL2CacheLease> lease)
    : dataset(std::move(residentDataset)),
      fieldName(std::move(field)),
      selection(std::move(selectionState)),
      outputDescriptor(std::move(descriptor)),
      windowL2Lease(std::move(lease)) {
    VEXA_CHECK(this->dataset != nullptr);
    VEXA_CHECK(this->dataset->hasCompactField(this->fieldName));
    VEXA_CHECK(!this->dataset->hasCompactRaggedField(this->fieldName));
    VEXA_CHECK(this->selection != nullptr);
    VEXA_CHECK(this->selection->rowIndicesDevice.isInitialized());
    windowPlanName = dataset->compactWindowPlanNameForField(fieldName);
    // Only the key is required here: the slot enters every plan name with an empty tensor when it
    // is allocated.
    if (windowPlanName.has_value())
        VEXA_CHECK(this->selection->windowPlansDevice.find(windowPlanName.value()) != this->selection->windowPlansDevice.end());
}

TensorPlacement CompactResidentFieldMaterializer::getOutputPlacement() const { return dataset->getPlacement(); }

std::optional<Vexa::DeviceAccessPolicyWindow> CompactResidentFieldMaterializer::getAccessPolicy() const {
    if (windowL2Lease == nullptr) return std::nullopt;
    // Asked anew on every call, because the hit ratio can change when other sources come or go.
    const Vexa::DeviceWindowL2CacheLeaseSnapshot snapshot = windowL2Lease->snapshot();
    if (snapshot.status != Vexa::DeviceWindowL2CacheStatus::Enabled) return std::nullopt;
    return Vexa::DeviceAccessPolicyWindow{snapshot.deviceNum, snapshot.tensorId, snapshot.base,
                                          snapshot.bytes,     snapshot.hitRatio, snapshot.generation};
}

void CompactResidentFieldMaterializer::enqueueMaterialization(Tensor &destination, Stream &stream) const {
    VEXA_CHECK(destination.isInitialized());
    VEXA_CHECK(destination.getDescriptor() == outputDescriptor);
    VEXA_CHECK(destination.getPlacement() == dataset->getPlacement());
    VEXA_CHECK(selection->rowsReadyEvent.isInitialized());
    // Orders the work after the row indices are ready; otherwise the stream could read them too
    // early.
    stream.waitEvent(selection->rowsReadyEvent);
    // An empty tensor tells the dataset that the field has no window plan.
    const Tensor windowPlanDevice = windowPlanName.has_value() ? selection->windowPlansDevice.at(*windowPlanName) : Tensor();
    dataset->enqueueCompactFieldMaterialization(fieldName, selection->rowIndicesDevice, windowPlanDevice,
                                                selection->validExampleCount, destination, stream);
}

}  // namespace VexaImplementation

// The resident file session's claims on the persisting L2 cache: one lease per distinct window
// source at construction, the summary the storage report copies, and applying a field's window to
// the stream that materialises it; see DeviceResidentFileNamedBatchSession.h.
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"
#include "DeepLearning/Implementation/Data/Sessions/DeviceResidentFileNamedBatchSession.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <limits>

namespace VexaImplementation {

// Claims persisting-L2 leases for the memory behind the session's windowed and ragged fields, then
// hands each field's lease to the stream that will read it. Fields are reduced to distinct sources
// keyed by tensor id; each source gets one lease request, and granted leases stay in a map that
// the per-field lookup reads later. The summary is rebuilt from scratch here, so it describes the
// state at the end of this call. Refusal is recorded in the summary unless the policy is Required,
// which turns it into an exception. Applying a window to a stream is best effort and does not fail
// the batch.
void DeviceResidentFileNamedBatchSession::initializeWindowL2CacheLeases() {
    const bool residentDatasetPresent = lease.dataset != nullptr;
    VEXA_CHECK(residentDatasetPresent);
    const DeviceResidentNamedDataset &dataset = *lease.dataset;
    const TensorPlacement placement = dataset.getPlacement();
    VEXA_CHECK(placement.getMemDevice() == TensorPlacement::MemDevices::GPU);
    const int32_t deviceNum = static_cast<int32_t>(placement.getDeviceNum());

    Vexa::DeviceWindowL2CacheReport &report = windowL2Summary;
    report = Vexa::DeviceWindowL2CacheReport{};
    report.policy = static_cast<int32_t>(sessionDescription.windowedDeviceCache);

    // The distinct sources behind the session's fields; the first field naming one supplies it.
    std::map<uint64_t, DeviceResidentNamedDataset::CompactWindowSourceAccess> sources;
    for (const std::set<std::string> *names : {&compactResidentFieldNames, &raggedFieldNames})
        for (const std::string &name : *names) {
            const auto access = dataset.compactWindowSourceAccessForField(name);
            // Emplace keeps the first entry for a tensor id, so two fields cut from the same
            // source lead to one lease and their bytes are counted once.
            if (access.has_value()) sources.emplace(access->tensorId, *access);
        }
    report.sources = sources.size();
    // The sum saturates instead of wrapping: if the total already stands 10 below the uint64
    // maximum and the next source has 20 bytes, the result is the maximum.
    for (const auto &[id, access] : sources)
        report.sourceBytes = access.numBytes > std::numeric_limits<uint64_t>::max() - report.sourceBytes
                                 ? std::numeric_limits<uint64_t>::max()
                                 : report.sourceBytes + access.numBytes;
    // With nothing to cache, even a Required policy passes, and attempted stays as the fresh
    // report set it.
    if (sources.empty()) return;
    if (sessionDescription.windowedDeviceCache == Vexa::WindowedDeviceCache::Off) {
        report.status = "disabled_by_policy";
        return;
    }

    report.attempted = true;
    Vexa::DeviceWindowL2CacheManager &manager = Vexa::DeviceWindowL2CacheManager::instance();
    std::string reason;
    for (const auto &[id, access] : sources) {
        Vexa::DeviceWindowL2CacheLease granted = manager.acquire({deviceNum, id, access.data, access.numBytes});
        const Vexa::DeviceWindowL2CacheLeaseSnapshot snapshot = granted.snapshot();
        if (snapshot.status == Vexa::DeviceWindowL2CacheStatus::Enabled) {
            windowL2CacheLeases.emplace(id, std::make_shared<Vexa::DeviceWindowL2CacheLease>(std::move(granted)));
            continue;
        }
        // Only the first refusal supplies the reason; later refused sources do not overwrite it,
        // so the status names one cause.
        if (reason.empty()) reason = Vexa::deviceWindowL2CacheStatusReason(snapshot.status);
        if (sessionDescription.windowedDeviceCache == Vexa::WindowedDeviceCache::Required) {
            std::string message = "Required persisting-L2 cache could not be enabled for compact window source '" +
                                  access.sourceName + "': " + reason;
            if (!snapshot.message.empty()) message += ": " + snapshot.message;
            throw Vexa::WindowedDeviceCacheRequiredError(message);
        }
    }

    const Vexa::DeviceWindowL2CacheTelemetry telemetry = manager.telemetry(deviceNum);
    report.budgetBytes = telemetry.budgetBytes;
    report.maxWindowBytes = telemetry.maxWindowBytes;
    report.activeHotBytes = telemetry.activeHotBytes;
    // Starts at 1 so that the minimum over the enabled leases is reported: ratios 0.8 and 0.5 give
    // 0.5.
    float hit = 1.0f;
    for (const auto &[id, granted] : windowL2CacheLeases) {
        const Vexa::DeviceWindowL2CacheLeaseSnapshot snapshot = granted->snapshot();
        // The status is read again because a lease granted in the loop above may no longer be
        // enabled by now.
        if (snapshot.status != Vexa::DeviceWindowL2CacheStatus::Enabled) continue;
        ++report.enabledSources;
        hit = std::min(hit, snapshot.hitRatio);
    }
    report.enabled = report.enabledSources > 0;
    if (report.enabled) {
        report.hitRatio = hit;
        // Three sources with two enabled give "partial_" plus the first refusal's reason; plain
        // "partial" remains for when no request was refused.
        if (report.enabledSources == report.sources)
            report.status = "enabled";
        else
            report.status = reason.empty() ? "partial" : "partial_" + reason;
    } else {
        report.hitRatio = 0.0f;
        report.status = reason.empty() ? "unavailable" : reason;
    }
}

// Returns null both for a field without a compact window source and for a source whose lease was
// not granted, so callers treat the two alike.
std::shared_ptr<Vexa::DeviceWindowL2CacheLease> DeviceResidentFileNamedBatchSession::windowL2CacheLeaseForField(
    const std::string &name) const {
    const auto access = residentDataset().compactWindowSourceAccessForField(name);
    if (!access.has_value()) return nullptr;
    const auto found = windowL2CacheLeases.find(access->tensorId);
    return found == windowL2CacheLeases.end() ? nullptr : found->second;
}

void DeviceResidentFileNamedBatchSession::applyWindowL2CachePolicyForField(const std::string &name,
                                                                           const Stream &stream) const {
    try {
        const std::shared_ptr<Vexa::DeviceWindowL2CacheLease> granted = windowL2CacheLeaseForField(name);
        if (granted != nullptr) {
            const Vexa::DeviceWindowL2CacheLeaseSnapshot snapshot = granted->snapshot();
            // A lease covers memory on one GPU, so it is applied only to a stream of that same
            // device; otherwise control falls through to the clear below.
            if (snapshot.status == Vexa::DeviceWindowL2CacheStatus::Enabled &&
                snapshot.deviceNum == static_cast<int32_t>(stream.getGpuNum())) {
                const PersistingL2Result result = stream.trySetPersistingL2AccessPolicyWindow(
                    snapshot.base, snapshot.bytes, snapshot.hitRatio, snapshot.tensorId, snapshot.generation);
                // When the new window is not applied, the stream is cleared so that it does not
                // keep a window set for an earlier field.
                if (result.status != PersistingL2Status::Applied) (void)stream.tryClearPersistingL2AccessPolicyWindow();
                return;
            }
        }
        (void)stream.tryClearPersistingL2AccessPolicyWindow();
    } catch (...) {
    }
}

}  // namespace VexaImplementation

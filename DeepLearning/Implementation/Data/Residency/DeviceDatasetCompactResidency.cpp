// See DeviceDatasetCompactResidency.h.
#include "DeepLearning/Implementation/Data/Residency/DeviceDatasetCompactResidency.h"

#include "DeepLearning/Api/Data/TrainingData.h"
#include "DeepLearning/Implementation/Data/Materialization/NamedDatasetMaterializer.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceDatasetMemoryEstimates.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceWindowL2CacheManager.h"
#include "DeepLearning/Implementation/Data/Sessions/DeviceResidentFileNamedBatchSession.h"

#include <set>

namespace VexaImplementation {

namespace {

// Tries to hold a compact copy of a file dataset on a device and serve batches from it.
// compactResidency attempts the mandatory fields plus every fixed-size one, then the mandatory
// fields alone. Each attempt takes a lease from the dataset's residency cache, moves it into a new
// session and fills its own copy of the report. A failed attempt returns no selection and leaves
// its reason here, except that a required window cache error goes straight to the caller. The
// caller's report is written only when the last attempt fails; on success the filled copy travels
// in the selection.
struct CompactAttemptFailure {
    std::string reason;
    uint64_t availableBytes = 0;
};

/// Reader reads in flight per shard for direct fields served from the files.
constexpr uint64_t compactReaderQueueDepth = 32;

void copyWindowL2Summary(Vexa::DeviceDatasetStorageReport &report, const Vexa::DeviceWindowL2CacheReport &summary) {
    // Carried over by numeric value, so the two policy enums must number their entries alike.
    report.windowL2Policy = static_cast<Vexa::WindowedDeviceCache>(summary.policy);
    report.windowL2Attempted = summary.attempted;
    report.windowL2Enabled = summary.enabled;
    report.windowL2Status = summary.status;
    report.windowL2Sources = summary.sources;
    report.windowL2EnabledSources = summary.enabledSources;
    report.windowL2SourceBytes = summary.sourceBytes;
    report.windowL2BudgetBytes = summary.budgetBytes;
    report.windowL2MaxWindowBytes = summary.maxWindowBytes;
    report.windowL2ActiveHotBytes = summary.activeHotBytes;
    report.windowL2HitRatio = summary.hitRatio;
}

// Takes the report by value, so fields set before a later step throws are discarded with the copy
// and the next attempt starts from the caller's original.
std::optional<Vexa::DeviceDatasetStorageSelection> compactAttempt(
    const std::shared_ptr<Vexa::BatchSession> &sourceSession, const Vexa::TrainingData &trainingData,
    const Vexa::DatasetMaterializationDescription &description, const Vexa::DeviceDatasetSessionDescription &sessionDescription,
    TensorPlacement placement, uint64_t batchQueueDepth, std::optional<uint64_t> availableBytes,
    const std::string &datasetName, std::chrono::steady_clock::time_point start, const std::set<std::string> &fields,
    uint64_t storageBytes, uint64_t requiredBytes, const std::string &reasonCode, Vexa::DeviceDatasetStorageReport report,
    CompactAttemptFailure &failure) {
    try {
        Vexa::DeviceDatasetResidencyRequest request;
        request.datasetId = description.datasetId.toString();
        request.numExamples = description.numExamples;
        request.placement = placement;
        // The request identifies fields by schema id, while the construct callback keeps the
        // names, which is what the compact copy selects by.
        for (const std::string &name : fields) request.fieldIds.insert(description.schema.getField(name).id);
        request.storageBytes = storageBytes;
        request.requiredBytes = requiredBytes;
        request.requestedStorage = report.requested;
        request.availableBytes = availableBytes;
        // Captures copies, not references, so the callback does not depend on this call's
        // arguments staying alive.
        request.construct = [description, placement, fields]() {
            return DeviceResidentNamedDataset::fromCompactFileDataset(description, placement, fields);
        };
        Vexa::DeviceDatasetLease lease =
            NamedDatasetRuntimeAccess::residencyCache(*trainingData.getDataset()).acquire(request);
        // The lease itself is moved into the session on the next line; this copy is what the
        // report figures are read from afterwards.
        const Vexa::DeviceDatasetLease leaseCopy = lease;
        auto session = std::make_shared<DeviceResidentFileNamedBatchSession>(
            description, sessionDescription, std::move(lease), batchQueueDepth, compactReaderQueueDepth, datasetName);
        // Taken from the source session, so the replacement treats the tail of the batches by the
        // same mode.
        session->setBatchTailModeForRuntime(sourceSession->getBatchTailMode());
        report.used = true;
        report.reason = reasonCode;
        copyWindowL2Summary(report, session->windowL2Report());
        if (leaseCopy.dataset == nullptr) throw std::runtime_error("DeviceDatasetLease is empty.");
        report.examples = leaseCopy->getNumExamples();
        report.requiredBytes = requiredBytes;
        report.residentBytes = storageBytes;
        fillLeaseFigures(report, leaseCopy, availableBytes);
        // Counted from the caller's start, so it includes the time of an earlier attempt that
        // failed.
        report.materializationSeconds = secondsSince(start);
        return Vexa::DeviceDatasetStorageSelection{std::move(session), std::move(report)};
    } catch (const Vexa::WindowedDeviceCacheRequiredError &) {
        // Caught ahead of the general handler and rethrown, because turning it into a failed
        // attempt would let a fallback hide that a required cache is not available.
        throw;
    } catch (const Vexa::DeviceDatasetResidencyAdmissionError &error) {
        // compactResidency compares this exact text to choose its final reason, so the two must
        // change together.
        failure.reason = "insufficient_device_memory";
        // The figure the caller supplied wins; the one carried by the error is used only when
        // there was none.
        failure.availableBytes = availableBytes.value_or(error.availableBytes);
    } catch (const std::exception &error) {
        failure.reason = std::string("device_dataset_materialization_failed:") + error.what();
    }
    return std::nullopt;
}

}  // namespace

// An empty result means both the larger and the smaller selection were ruled out or failed, with
// the cause written to `report`.
std::optional<Vexa::DeviceDatasetStorageSelection> compactResidency(
    const std::shared_ptr<Vexa::BatchSession> &sourceSession, const Vexa::TrainingData &trainingData,
    const Vexa::DatasetMaterializationDescription &description, const Vexa::DeviceDatasetSessionDescription &sessionDescription,
    TensorPlacement placement, uint64_t batchQueueDepth, std::optional<uint64_t> availableBytes,
    const std::string &datasetName, std::chrono::steady_clock::time_point start, Vexa::DeviceDatasetStorageReport &report) {
    const DatasetLayout &layout = description.layout;
    const std::set<std::string> mandatory = mandatoryCompactFieldNames(layout);
    std::set<std::string> full = mandatory;
    // Names already in the mandatory set collapse, so full equals mandatory when no fixed-size
    // field is left to add.
    for (const DatasetLayout::TensorSpec &tensor : layout.tensors()) full.insert(tensor.name);
    // Storage counts the allocations as the device makes them (spare bytes, block rounding).
    const uint64_t mandatoryStorage = estimateCompactStorageAllocationBytes(description, mandatory);
    const uint64_t mandatoryRequired = compactRequiredBytes(mandatoryStorage, description, sessionDescription, batchQueueDepth);

    // With equal sets this attempt would be the same as the one below, so it is skipped;
    // StrictWindowedOnly skips it as well.
    if (report.requested != Vexa::DeviceDatasetStorage::StrictWindowedOnly && full != mandatory) {
        const uint64_t fullStorage = estimateCompactStorageAllocationBytes(description, full);
        const uint64_t fullRequired = compactRequiredBytes(fullStorage, description, sessionDescription, batchQueueDepth);
        // The reason is dropped on purpose of the fallback: failing with all fields just leads to
        // the smaller selection, whose own failure is the one reported.
        CompactAttemptFailure ignored;
        std::optional<Vexa::DeviceDatasetStorageSelection> selection =
            compactAttempt(sourceSession, trainingData, description, sessionDescription, placement, batchQueueDepth,
                           availableBytes, datasetName, start, full, fullStorage, fullRequired, "compact_file_residency",
                           report, ignored);
        if (selection.has_value()) return selection;
    }
    // The general code is used when the mandatory fields are all there is, even under
    // StrictWindowedOnly. Otherwise the code tells that fixed-size fields were left out: ragged if
    // the layout has no windowed tensors, windowed if it has some.
    const std::string reasonCode = full == mandatory          ? "compact_file_residency"
                                   : !layout.hasWindowedTensors() ? "compact_ragged_residency"
                                                                  : "compact_windowed_residency";
    CompactAttemptFailure failure;
    std::optional<Vexa::DeviceDatasetStorageSelection> selection =
        compactAttempt(sourceSession, trainingData, description, sessionDescription, placement, batchQueueDepth,
                       availableBytes, datasetName, start, mandatory, mandatoryStorage, mandatoryRequired, reasonCode,
                       report, failure);
    if (selection.has_value()) return selection;
    report.reason = failure.reason.empty() ? "device_dataset_materialization_failed" : failure.reason;
    // Only the bare memory reason is refined by layout; a materialization failure keeps its
    // appended message.
    if (report.reason == "insufficient_device_memory")
        report.reason = layout.hasWindowedTensors() ? "insufficient_device_memory_for_windowed_dataset"
                                                    : "insufficient_device_memory_for_ragged_dataset";
    // The need of the smaller selection, which is the least memory that was tried.
    report.requiredBytes = mandatoryRequired;
    // Stays 0 when the attempt failed for a reason other than memory, since only the admission
    // handler sets it.
    report.availableBytesAfterModelPlacement = failure.availableBytes;
    report.materializationSeconds = secondsSince(start);
    return std::nullopt;
}

}  // namespace VexaImplementation

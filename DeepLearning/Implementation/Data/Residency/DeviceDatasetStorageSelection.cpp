// The storage decision at training start; see DeviceDatasetStorageSelection.h.
#include "DeepLearning/Implementation/Data/Residency/DeviceDatasetStorageSelection.h"

#include "DeepLearning/Api/Data/DeviceDatasetResidency.h"
#include "DeepLearning/Api/Data/DeviceDatasetSessionDescription.h"
#include "DeepLearning/Implementation/Data/Materialization/DatasetMaterializationDescription.h"
#include "DeepLearning/Implementation/Data/Materialization/NamedDatasetMaterializer.h"
#include "DeepLearning/Implementation/Data/Residency/CanonicalSnapshotMaterialization.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceDatasetMemoryEstimates.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceDatasetCompactResidency.h"
#include "DeepLearning/Implementation/Data/Sessions/DeviceResidentNamedBatchSession.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <chrono>
#include <stdexcept>

namespace VexaImplementation {

// Picks the batch session for a training run and records the choice in one report. The report is
// filled step by step, so an early exit still carries the figures known by then. In-memory
// datasets, and file datasets with neither windowed nor ragged tensors, go to snapshotResidency;
// other file datasets go to compactResidency. Failures handled here end in fallbackSelection,
// which returns the source session or, in the strict modes, throws the text built from the report.
// In that text a byte figure of zero counts as unknown and is left out.
std::string strictFailure(const Vexa::DeviceDatasetStorageReport &report) {
    std::string text = "device_dataset_storage=";
    text += Vexa::deviceDatasetStorageName(report.requested);
    text += " could not materialize device-resident dataset";
    if (!report.reason.empty()) text += ": " + report.reason;
    if (report.requiredBytes != 0) text += " required_bytes=" + std::to_string(report.requiredBytes);
    if (report.availableBytesAfterModelPlacement != 0)
        text += " available_bytes_after_model_placement=" + std::to_string(report.availableBytesAfterModelPlacement);
    text += " required_unused_bytes=2147483648";
    return text;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A figure given by the caller wins, even when it is 0. Without one, a nonzero figure from the
// lease is used; if that is 0 too, the report keeps the value it had.
void fillLeaseFigures(Vexa::DeviceDatasetStorageReport &report, const Vexa::DeviceDatasetLease &lease,
                      std::optional<uint64_t> availableBytes) {
    report.cacheHit = lease.cacheHit;
    report.joinedConstruction = lease.joinedConstruction;
    report.constructed = lease.constructed;
    if (availableBytes.has_value())
        report.availableBytesAfterModelPlacement = *availableBytes;
    else if (lease.availableBytes != 0)
        report.availableBytesAfterModelPlacement = lease.availableBytes;
}

}  // namespace VexaImplementation

namespace Vexa {

using namespace VexaImplementation;

namespace {

bool isFileDataset(const DatasetMaterializationDescription &description) {
    return description.source == DatasetMaterializationSource::File;
}

// The common end of failed attempts. The reason must be in the report before the call, because the
// strict modes put it in the exception text and the other modes return it beside the unchanged
// source session.
DeviceDatasetStorageSelection fallbackSelection(std::shared_ptr<BatchSession> sourceSession,
                                                DeviceDatasetStorageReport report, DeviceDatasetStorage storage) {
    report.requested = storage;
    if (storage == DeviceDatasetStorage::Strict || storage == DeviceDatasetStorage::StrictWindowedOnly)
        throw std::runtime_error(strictFailure(report));
    return DeviceDatasetStorageSelection{std::move(sourceSession), std::move(report)};
}

/// The snapshot residency: a canonical copy of every field served by the resident named session.
/// Failures are reported in the returned report's reason with no session.
std::optional<DeviceDatasetStorageSelection> snapshotResidency(
    const std::shared_ptr<BatchSession> &sourceSession, const TrainingData &trainingData,
    const DatasetMaterializationDescription &description, const DeviceDatasetSessionDescription &sessionDescription,
    std::shared_ptr<const MaterializedNamedDatasetSnapshot> snapshot, TensorPlacement placement, uint64_t batchQueueDepth,
    std::optional<uint64_t> availableBytes, const std::string &datasetName, std::chrono::steady_clock::time_point start,
    DeviceDatasetStorageReport &report) {
    const std::shared_ptr<const NamedDataset> dataset = trainingData.getDataset();
    try {
        // A snapshot that already exists is measured directly; otherwise the size comes from the
        // description, before the construct callback builds anything.
        const uint64_t storageBytes = snapshot != nullptr ? canonicalSnapshotResidentBytes(*snapshot)
                                                          : estimateDeviceResidentNamedDatasetStorageBytes(description);
        DeviceDatasetResidencyRequest request;
        request.datasetId = description.datasetId.toString();
        request.numExamples = description.numExamples;
        request.placement = placement;
        for (const DatasetField &field : description.schema.getFields()) request.fieldIds.insert(field.id);
        request.storageBytes = storageBytes;
        request.requiredBytes = report.requiredBytes;
        request.requestedStorage = report.requested;
        request.availableBytes = availableBytes;
        // The captures are by value, so the callback has its own description and shares ownership
        // of the dataset and the snapshot instead of relying on references held by this call. A
        // ready snapshot is uploaded as it is; otherwise reading the rows is put off until the
        // callback runs.
        request.construct = [dataset, description, placement, snapshot]() {
            if (snapshot != nullptr) return DeviceResidentNamedDataset::fromSnapshot(*snapshot, placement);
            const MaterializedNamedDatasetSnapshot built = materializeCanonicalSnapshot(dataset, description);
            return DeviceResidentNamedDataset::fromSnapshot(built, placement);
        };
        DeviceDatasetLease lease = NamedDatasetRuntimeAccess::residencyCache(*dataset).acquire(request);
        // The lease is moved into the session below, but the report still needs its figures and
        // its dataset, so a copy is kept first.
        const DeviceDatasetLease leaseCopy = lease;
        auto session = std::make_shared<DeviceResidentNamedBatchSession>(std::move(lease), sessionDescription,
                                                                         batchQueueDepth, datasetName);
        // The tail mode is taken over from the replaced session, so a change of storage does not
        // change how the end of the data is batched.
        session->setBatchTailModeForRuntime(sourceSession->getBatchTailMode());
        report.used = true;
        report.reason.clear();
        report.examples = leaseCopy->getNumExamples();
        report.residentBytes = storageBytes;
        fillLeaseFigures(report, leaseCopy, availableBytes);
        report.materializationSeconds = secondsSince(start);
        return DeviceDatasetStorageSelection{std::move(session), report};
    } catch (const DeviceDatasetResidencyAdmissionError &error) {
        // Admission failure has its own handler to give a fixed reason code and to keep the free
        // memory carried by the error. A figure from the caller is reported in its place, as on
        // success.
        report.reason = "insufficient_device_memory";
        report.availableBytesAfterModelPlacement = availableBytes.value_or(error.availableBytes);
    } catch (const std::exception &error) {
        report.reason = std::string("device_dataset_materialization_failed:") + error.what();
    }
    report.materializationSeconds = secondsSince(start);
    return std::nullopt;
}

}  // namespace

DeviceDatasetStorageSelection selectDeviceDatasetStorageSession(std::shared_ptr<BatchSession> sourceSession,
                                                                const TrainingData &trainingData,
                                                                const DatasetSplitManifest &splitManifest,
                                                                TensorPlacement placement, uint64_t batchQueueDepth,
                                                                std::optional<uint64_t> availableBytes) {
    VEXA_CHECK(sourceSession != nullptr);
    const std::shared_ptr<const NamedDataset> &dataset = trainingData.getDataset();
    // Runs before the storage mode is looked at, so a manifest that does not fit the dataset
    // throws even when device storage is off.
    splitManifest.validateAgainst(*dataset);
    const DatasetAccessPolicy &access = trainingData.getAccessPolicy();
    const DeviceDatasetStorage requested = access.deviceStorage;
    DeviceDatasetStorageReport report;
    report.requested = requested;
    report.windowL2Policy = access.windowedDeviceCache;
    if (requested == DeviceDatasetStorage::Off) return DeviceDatasetStorageSelection{std::move(sourceSession), report};

    report.attempted = true;
    // Optional, so that only the describing call sits in the try block while its result lives on
    // for the rest of the function.
    std::optional<DatasetMaterializationDescription> described;
    try {
        described.emplace(describeDatasetMaterialization(trainingData));
    } catch (const std::exception &error) {
        report.reason = std::string("dataset_not_materializable:") + error.what();
        return fallbackSelection(std::move(sourceSession), std::move(report), requested);
    }
    const DatasetMaterializationDescription &description = *described;
    report.examples = description.numExamples;
    const DeviceDatasetSessionDescription sessionDescription =
        describeDeviceDatasetSession(splitManifest, trainingData.getBatchPolicy(),
                                     sourceSession->getDatasetFieldMaterializationRequirements(), access.windowedDeviceCache);
    const bool file = isFileDataset(description);
    const bool windowed = description.layout.hasWindowedTensors();
    const bool ragged = description.layout.hasRaggedTensors();

    // Both conditions are needed: an in-memory dataset with windows fails here, and so does a file
    // dataset with only ragged or fixed-size fields.
    if (requested == DeviceDatasetStorage::StrictWindowedOnly && !(file && windowed)) {
        report.reason = "strict_windowed_only_requires_file_backed_windowed_dataset";
        return fallbackSelection(std::move(sourceSession), std::move(report), DeviceDatasetStorage::StrictWindowedOnly);
    }
    // Row numbers in a split manifest have meaning only for the dataset they were made for, so
    // both the id and the example count must agree. This is settled before a snapshot is built or
    // device memory is requested.
    if (!(splitManifest.getDatasetId() == description.datasetId) || splitManifest.getNumExamples() != description.numExamples) {
        report.reason = "session_dataset_identity_mismatch";
        return fallbackSelection(std::move(sourceSession), std::move(report), requested);
    }
    // Must stay the same condition as the one that picks snapshotResidency further down. An
    // in-memory dataset with windows passes through this support test; a file dataset with ragged
    // tensors skips it because it takes the compact route.
    if (!file || (!windowed && !ragged)) {
        const NamedDatasetSnapshotSupport support = checkNamedDatasetSnapshotMaterializationSupport(description);
        if (!support.supported) {
            report.reason = support.reason.empty() ? "dataset_not_materializable" : support.reason;
            return fallbackSelection(std::move(sourceSession), std::move(report), requested);
        }
    }
    // The description supplies the identity and the dataset object supplies the rows, so the two
    // are compared before rows of one could be stored under the id of the other.
    if (!(dataset->getId() == description.datasetId) || dataset->getNumExamples() != description.numExamples) {
        report.reason = "training_data_dataset_identity_mismatch";
        return fallbackSelection(std::move(sourceSession), std::move(report), requested);
    }
    std::shared_ptr<const MaterializedNamedDatasetSnapshot> snapshot;
    try {
        // An in-memory ragged dataset is materialized here so that its requirement comes from the
        // real snapshot, which snapshotResidency then reuses instead of reading the rows again. In
        // the other cases the snapshot stays null and the description alone gives the figure.
        if (!file && ragged) {
            snapshot = std::make_shared<const MaterializedNamedDatasetSnapshot>(
                materializeCanonicalSnapshot(dataset, description));
            report.requiredBytes = estimateCanonicalSnapshotRequiredBytes(*snapshot, sessionDescription, batchQueueDepth);
        } else {
            report.requiredBytes =
                estimateDeviceResidentNamedDatasetRequiredBytes(description, sessionDescription, batchQueueDepth);
        }
    } catch (const std::exception &error) {
        report.reason = std::string("device_dataset_size_estimate_failed:") + error.what();
        return fallbackSelection(std::move(sourceSession), std::move(report), requested);
    }

    std::string datasetName = sourceSession->getDatasetName();
    if (datasetName.empty()) datasetName = trainingData.getDatasetName();
    // Started after the estimate, so the time for a snapshot built above is not part of
    // materializationSeconds.
    const auto start = std::chrono::steady_clock::now();
    std::optional<DeviceDatasetStorageSelection> selection;
    if (!file || (!windowed && !ragged))
        selection = snapshotResidency(sourceSession, trainingData, description, sessionDescription, std::move(snapshot),
                                      placement, batchQueueDepth, availableBytes, datasetName, start, report);
    else
        selection = compactResidency(sourceSession, trainingData, description, sessionDescription, placement,
                                     batchQueueDepth, availableBytes, datasetName, start, report);
    // An empty selection means the attempt failed with its reason in the report. sourceSession was
    // passed on without a move, so it is still here to be given back.
    if (selection.has_value()) return std::move(*selection);
    return fallbackSelection(std::move(sourceSession), std::move(report), requested);
}

DeviceDatasetStorageSelection selectDeviceDatasetStorageSession(std::shared_ptr<BatchSession> sourceSession,
                                                                const TrainingData &trainingData,
                                                                TensorPlacement placement, uint64_t batchQueueDepth,
                                                                std::optional<uint64_t> availableBytes) {
    return selectDeviceDatasetStorageSession(std::move(sourceSession), trainingData, trainingData.getSplitManifest(),
                                             placement, batchQueueDepth, availableBytes);
}

}  // namespace Vexa

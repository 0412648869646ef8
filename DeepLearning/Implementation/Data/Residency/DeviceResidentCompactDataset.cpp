// The compact device copy of a file dataset: the records, ragged values and window sources that
// the requested fields read, uploaded once, and one window plan per row kept on the host; and the
// byte estimate of that copy. See DeviceResidentNamedDataset.h.
#include "DeepLearning/Implementation/Data/Materialization/DatasetMaterializationDescription.h"
#include "DeepLearning/Implementation/Data/Residency/CompactFileDatasetReading.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Data/CheckedArithmetic.h"

#include <chrono>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Copies to the GPU the parts of a file dataset that a set of fields needs, and computes the size
// of that copy without making it. Loading first sorts the fields by kind to learn what is needed
// on the host and on the device, then reads the data, builds the window plans and queues the
// uploads on one stream, which is waited for before the dataset is returned. Estimating and
// loading both rely on compactStorageTensors, and a finished load is compared with it, so the two
// must change together.
std::string compactOverflowMessageDeviceResidentCompactDataset(std::string_view operation, std::string_view label) {
    std::string text(label);
    text += " overflow while ";
    text += operation;
    text += '.';
    return text;
}

// The copy is only queued here. The device tensor is complete, and the host tensor may be
// released, only once the stream has been synchronized, so the caller must keep the host tensor
// alive until then.
Tensor uploadCompactTensor(const Tensor &host, TensorPlacement placement, Stream &stream) {
    VEXA_CHECK(host.isInitialized());
    Tensor device(placement, host.getDescriptor());
    device.copyFromAsync(host, stream);
    return device;
}

struct CompactTensorBytes {
    uint64_t bytes;
    const char *label;
};

/// The device tensors the compact copy of `fields` holds, by size: the records when a direct or
/// ragged field reads them, each ragged field's own values, and each window source once. Records
/// that only serve to build indexed window plans stay on the host.
std::vector<CompactTensorBytes> compactStorageTensors(const Vexa::DatasetMaterializationDescription &description,
                                                      const std::map<std::string, RequestedCompactField> &fields) {
    std::vector<CompactTensorBytes> tensors;
    bool needRecords = false;
    std::set<std::string> sources;
    for (const auto &[name, field] : fields) {
        switch (field.kind) {
            case RequestedCompactField::Kind::Direct: needRecords = true; break;
            case RequestedCompactField::Kind::Ragged:
                needRecords = true;
                // Values that live in a shared source are counted with that source; only a field
                // with values of its own adds a tensor here. Two ragged fields over one source
                // thus lead to one entry, not two.
                if (field.raggedTensor->source.has_value())
                    sources.insert(*field.raggedTensor->source);
                else
                    tensors.push_back({field.raggedTensor->values_num_bytes, "Compact resident ragged values storage"});
                break;
            case RequestedCompactField::Kind::Windowed:
                // A mask is made from the window plan alone, so it needs no source bytes.
                if (!field.mask) sources.insert(field.windowedTensor->source);
                break;
        }
    }
    // Whole records are held, not just the requested fields, because the kernels find a field by
    // record size and offset. With 1000 examples of 64 bytes this is 64000 bytes, however few of
    // the fields are asked for.
    if (needRecords)
        tensors.push_back(
            {checkedMul(description.numExamples, description.layout.recordSizeBytes(),
                        "Compact resident record storage", compactOverflowMessageDeviceResidentCompactDataset),
             "Compact resident storage"});
    for (const std::string &name : sources)
        tensors.push_back({description.layout.windowedTensorSource(name).num_bytes, "Compact resident source storage"});
    return tensors;
}

uint64_t compactStorageBytes(const Vexa::DatasetMaterializationDescription &description,
                             const std::map<std::string, RequestedCompactField> &fields) {
    uint64_t total = 0;
    for (const CompactTensorBytes &tensor : compactStorageTensors(description, fields))
        total = checkedAdd(total, tensor.bytes, tensor.label, compactOverflowMessageDeviceResidentCompactDataset);
    return total;
}

}  // namespace

std::shared_ptr<const DeviceResidentNamedDataset> DeviceResidentNamedDataset::fromCompactFileDataset(
    const Vexa::DatasetMaterializationDescription &description, TensorPlacement devicePlacement,
    const std::set<std::string> &fieldNames) {
    VEXA_CHECK(devicePlacement.getMemDevice() == TensorPlacement::MemDevices::GPU);
    if (description.numExamples == 0) throw std::runtime_error("Compact device residency requires at least one example.");
    const std::map<std::string, RequestedCompactField> fields = resolveRequestedCompactFields(description, fieldNames);
    const nlohmann::json manifest = readDatasetManifest(description.datasetPath);

    std::shared_ptr<DeviceResidentNamedDataset> dataset(new DeviceResidentNamedDataset(
        description.datasetId, description.schema, description.layout, description.numExamples, devicePlacement));
    dataset->compact = true;
    bool recordsOnDevice = false;
    bool recordsOnHost = false;
    std::set<std::string> neededSources;
    std::map<std::string, RequestedCompactField> raggedFields;
    std::map<std::string, const DatasetLayout::WindowedTensorSpec *> windowedTensors;
    for (const auto &[name, field] : fields) {
        dataset->compactFieldIds.insert(dataset->schema.getField(name).id);
        switch (field.kind) {
            case RequestedCompactField::Kind::Direct:
                dataset->compactDirectFields.emplace(name, CompactDirectFieldStorage{*field.tensor});
                recordsOnDevice = true;
                break;
            case RequestedCompactField::Kind::Ragged:
                raggedFields.emplace(name, field);
                if (field.raggedTensor->source.has_value()) neededSources.insert(*field.raggedTensor->source);
                recordsOnDevice = true;
                break;
            case RequestedCompactField::Kind::Windowed:
                dataset->compactWindowFields.emplace(name, CompactWindowFieldStorage{*field.windowedTensor, field.mask});
                // Keyed by tensor name rather than field name, so a data field and a mask field
                // over the same windowed tensor share one plan; the second emplace changes
                // nothing.
                windowedTensors.emplace(field.windowedTensor->name, field.windowedTensor);
                if (!field.mask) neededSources.insert(field.windowedTensor->source);
                // An indexed plan is built from the records, so they are needed on the host. This
                // field alone does not put them on the device, since its kernel gets only the plan
                // and the source.
                if (field.windowedTensor->reference_mode == DatasetLayout::WindowedTensorReferenceMode::Indexed)
                    recordsOnHost = true;
                break;
        }
    }

    const auto started = std::chrono::steady_clock::now();
    Stream stream(devicePlacement.getDeviceNum());
    // Host sources stay alive until the stream has finished copying them.
    std::vector<Tensor> staging;
    Tensor recordsHost;
    std::map<std::string, std::vector<uint64_t>> raggedCounts;
    // One read serves the ragged counts, the indexed plans and the upload. A ragged field has set
    // recordsOnDevice, so recordsHost is filled before its counts are taken. With only affine
    // windows both flags are false and no records are read.
    if (recordsOnHost || recordsOnDevice) recordsHost = readCompactRecords(description, manifest);
    if (!raggedFields.empty()) raggedCounts = readAndValidateRaggedValueCounts(description, raggedFields, recordsHost);

    for (const auto &[planName, spec] : windowedTensors) {
        const std::vector<HostWindowRowPlan> plans =
            spec->reference_mode == DatasetLayout::WindowedTensorReferenceMode::Affine
                ? buildAffineWindowRowPlans(description, manifest, *spec)
                : buildIndexedWindowRowPlans(description, *spec, recordsHost);
        CompactWindowPlanStorage storage;
        // Step positions within a window fit 32 bits when its length does, so a length of 4096
        // uses plans32 and a length of 4294967296 uses plans64. The checks in the loop guard the
        // narrowing casts, which would otherwise cut off a larger value without notice.
        storage.use32 = spec->windowLength() < (uint64_t{1} << 32);
        if (storage.use32) {
            storage.plans32.reserve(plans.size());
            for (const HostWindowRowPlan &plan : plans) {
                VEXA_CHECK(plan.validStepBegin <= std::numeric_limits<uint32_t>::max());
                VEXA_CHECK(plan.validStepCount <= std::numeric_limits<uint32_t>::max());
                storage.plans32.push_back({plan.sourceByteOffset, static_cast<uint32_t>(plan.validStepBegin),
                                           static_cast<uint32_t>(plan.validStepCount)});
            }
        } else {
            storage.plans64.reserve(plans.size());
            for (const HostWindowRowPlan &plan : plans)
                storage.plans64.push_back({plan.sourceByteOffset, plan.validStepBegin, plan.validStepCount});
        }
        // The plans are in dataset row order with one for each row; stageCompactWindowPlan indexes
        // them by dataset row and checks their number against numExamples.
        dataset->compactWindowPlans.emplace(planName, std::move(storage));
    }

    // Records read only to build indexed plans are not uploaded, in step with
    // compactStorageTensors, which does not count them.
    if (recordsOnDevice) {
        VEXA_CHECK(recordsHost.isInitialized());
        dataset->compactRecords = uploadCompactTensor(recordsHost, devicePlacement, stream);
        staging.push_back(recordsHost);
    }
    for (const auto &[name, field] : raggedFields) {
        // The value counts stay on the host so that a batch can be checked without reading from
        // the device. The values tensor remains uninitialized when the field reads a shared source
        // or when there are no value bytes to upload.
        CompactRaggedFieldStorage storage{*field.raggedTensor, Tensor(), raggedCounts.at(name)};
        if (!field.raggedTensor->source.has_value()) {
            Tensor valuesHost = readRaggedValuesBytes(description, *field.raggedTensor);
            if (valuesHost.isInitialized()) {
                storage.values = uploadCompactTensor(valuesHost, devicePlacement, stream);
                staging.push_back(std::move(valuesHost));
            }
        }
        dataset->compactRaggedFields.emplace(name, std::move(storage));
    }
    for (const std::string &sourceName : neededSources) {
        const DatasetLayout::WindowedTensorSourceSpec &spec = description.layout.windowedTensorSource(sourceName);
        Tensor sourceHost = readSourceBytes(description, spec);
        CompactWindowSourceStorage storage{spec, uploadCompactTensor(sourceHost, devicePlacement, stream)};
        staging.push_back(std::move(sourceHost));
        dataset->compactSources.emplace(sourceName, std::move(storage));
    }
    // Must come before the return: until it finishes, the copies may still be reading the staging
    // tensors, which are released when the function ends, and the dataset would be handed out
    // partly filled.
    stream.synchronize();
    // The clock was started before the records were read, so this time covers host reading and
    // plan building as well as the upload.
    dataset->uploadSeconds =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()) /
        1e9;
    // The sizes must be exactly equal. A new kind of device tensor has to be counted both in
    // totalBytes and in compactStorageTensors, or loading it throws here after the upload is done.
    if (compactStorageBytes(description, fields) != dataset->totalBytes())
        throw std::runtime_error("Compact device residency allocation size did not match its estimate.");
    return dataset;
}

uint64_t DeviceResidentNamedDataset::estimateCompactFileDatasetBytes(const Vexa::DatasetMaterializationDescription &description,
                                                                     const std::set<std::string> &fieldNames) {
    const std::map<std::string, RequestedCompactField> fields = resolveRequestedCompactFields(description, fieldNames);
    // A dataset whose manifest cannot be read cannot be made resident either.
    (void)readDatasetManifest(description.datasetPath);
    return compactStorageBytes(description, fields);
}

// The sizes come in the order own ragged values, records, sources. One ragged field with 4000
// bytes of its own values, 1000 records of 16 bytes and one window source of 500000 bytes give
// 4000, 16000 and 500000.
std::vector<uint64_t> DeviceResidentNamedDataset::estimateCompactFileDatasetTensorBytes(
    const Vexa::DatasetMaterializationDescription &description, const std::set<std::string> &fieldNames) {
    const std::map<std::string, RequestedCompactField> fields = resolveRequestedCompactFields(description, fieldNames);
    (void)readDatasetManifest(description.datasetPath);
    std::vector<uint64_t> sizes;
    // A ragged field without values gets no device tensor, so its zero is not listed; the sum
    // still equals the result of estimateCompactFileDatasetBytes.
    for (const CompactTensorBytes &tensor : compactStorageTensors(description, fields))
        if (tensor.bytes != 0) sizes.push_back(tensor.bytes);
    return sizes;
}

// The key is the name of the windowed tensor, not of the field that reads it. The returned
// reference points into this dataset and is valid only while the dataset lives.
const DeviceResidentNamedDataset::CompactWindowPlanStorage &DeviceResidentNamedDataset::compactWindowPlan(
    const std::string &planName) const {
    const auto found = compactWindowPlans.find(planName);
    if (found == compactWindowPlans.end())
        throw std::runtime_error("DeviceResidentNamedDataset has no compact window plan '" + planName + "'.");
    return found->second;
}

}  // namespace VexaImplementation

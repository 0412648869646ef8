// Dataset descriptions, the snapshot support test and the manifest reader; see
// DatasetMaterializationDescription.h.
#include "DeepLearning/Implementation/Data/Materialization/DatasetMaterializationDescription.h"
#include "Utilities/Common/SavedJsonDocument.h"

#include <fstream>
#include <stdexcept>

namespace Vexa {

// Gets a dataset's description from its backend, decides from such a description whether a host
// snapshot can be built, and parses the manifest in a dataset directory. The overload for training
// data turns a null description into an exception, since a backend may be unable to describe
// itself. The support test reports a refusal as a value with a reason code, which lets a caller
// choose another path, whereas a manifest that cannot be opened or read throws.
DatasetMaterializationDescription describeDatasetMaterialization(const TrainingData &trainingData) {
    std::unique_ptr<DatasetMaterializationDescription> described =
        trainingData.getDataset()->describeMaterializationForRuntime();
    if (described == nullptr)
        throw std::runtime_error("TrainingData dataset backend does not support device materialization.");
    return std::move(*described);
}

DatasetMaterializationDescription describeDatasetMaterialization(const FileDataset &dataset) {
    return std::move(*dataset.describeMaterializationForRuntime());
}

}  // namespace Vexa

namespace VexaImplementation {

// The first failed test returns, so a description with several problems reports just one reason.
NamedDatasetSnapshotSupport checkNamedDatasetSnapshotMaterializationSupport(
    const Vexa::DatasetMaterializationDescription &description) {
    const auto refuse = [](const char *reason) { return NamedDatasetSnapshotSupport{false, reason}; };
    const DatasetLayout &layout = description.layout;
    if (description.source == Vexa::DatasetMaterializationSource::File) {
        if (description.datasetPath.empty()) return refuse("missing_dataset_path");
        if (description.numExamples == 0) return refuse("empty_dataset");
        // A file dataset's ragged values live in side files that only the compact copy reads.
        if (layout.hasRaggedTensors()) return refuse("file_ragged_snapshot_requires_compact_materialization");
    } else if (description.numExamples == 0) {
        return refuse("empty_dataset");
    }
    // Having no fixed-size tensors is a refusal only if there are no windowed and no ragged ones
    // either; a layout made up of windowed tensors alone goes on to the checks below.
    if (!layout.tensors().empty()) {
        for (const DatasetLayout::TensorSpec &tensor : layout.tensors())
            if (tensor.num_bytes == 0) return refuse("zero_sized_tensor");
    } else if (layout.windowedTensors().empty() && layout.raggedTensors().empty()) {
        return refuse("empty_tensor_layout");
    }
    for (const DatasetLayout::RaggedTensorSpec &ragged : layout.raggedTensors())
        if (ragged.valueNumBytes() == 0) return refuse("zero_sized_ragged_value");
    // A window source needs a non-zero step size, a named file and at least one sequence. The
    // optional file is tested for a value before it is dereferenced.
    for (const DatasetLayout::WindowedTensorSourceSpec &source : layout.windowedTensorSources()) {
        if (source.stepNumBytes() == 0) return refuse("zero_sized_window_source");
        if (!source.file.has_value() || source.file->empty()) return refuse("missing_window_source_storage");
        if (source.sequences.empty()) return refuse("missing_window_source_sequences");
    }
    // The reference size matters in Indexed mode alone; in another mode a zero reference_num_bytes
    // is accepted.
    for (const DatasetLayout::WindowedTensorSpec &windowed : layout.windowedTensors())
        if (windowed.outputNumBytes() == 0 || windowed.sourceStepNumBytes() == 0 ||
            (windowed.reference_mode == DatasetLayout::WindowedTensorReferenceMode::Indexed &&
             windowed.reference_num_bytes == 0))
            return refuse("zero_sized_windowed_tensor");
    return NamedDatasetSnapshotSupport{true, ""};
}

nlohmann::json readDatasetManifest(const std::filesystem::path &datasetPath) {
    const std::filesystem::path manifestPath = datasetPath / "manifest.json";
    std::ifstream stream(manifestPath, std::ios::binary);
    if (!stream.is_open())
        throw std::runtime_error("Failed to open compact resident dataset manifest: " + manifestPath.string());
    nlohmann::json document = parseSavedJson("Compact resident dataset manifest " + manifestPath.string(), stream);
    // The stream is examined after parsing. Running into the end of the file can set the fail bit
    // along with the eof bit, which is normal, so a failure counts only without eof, while the bad
    // bit always counts.
    if (stream.bad() || (stream.fail() && !stream.eof()))
        throw std::runtime_error("Failed while reading compact resident dataset manifest: " + manifestPath.string());
    return document;
}

}  // namespace VexaImplementation

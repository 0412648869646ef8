// Describing a dataset for device residency, testing whether a canonical host snapshot of it can be
// built, and reading its manifest for the compact path.
#pragma once

#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Api/Data/NamedDataset.h"
#include "DeepLearning/Api/Data/TrainingData.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace Vexa {

/// The training data's dataset described by its backend; throws std::runtime_error "TrainingData
/// dataset backend does not support device materialization." when the backend cannot describe itself.
DatasetMaterializationDescription describeDatasetMaterialization(const TrainingData &trainingData);
/// A file dataset's description: its directory, identity, schema, the reader's layout and example count.
DatasetMaterializationDescription describeDatasetMaterialization(const FileDataset &dataset);

}  // namespace Vexa

namespace VexaImplementation {

/// Whether a canonical snapshot can be built; when not, a short reason code.
struct NamedDatasetSnapshotSupport {
    bool supported = false;
    std::string reason;
};

/// Reads only the description. Reasons, in the order they are tested: "missing_dataset_path",
/// "empty_dataset", "file_ragged_snapshot_requires_compact_materialization", "zero_sized_tensor",
/// "empty_tensor_layout", "zero_sized_ragged_value", "zero_sized_window_source",
/// "missing_window_source_storage", "missing_window_source_sequences", "zero_sized_windowed_tensor".
NamedDatasetSnapshotSupport checkNamedDatasetSnapshotMaterializationSupport(
    const Vexa::DatasetMaterializationDescription &description);

/// The parsed "manifest.json" of a dataset directory, read anew on every call.
nlohmann::json readDatasetManifest(const std::filesystem::path &datasetPath);

}  // namespace VexaImplementation

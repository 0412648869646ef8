// See FileDataset.h.
#include "DeepLearning/Api/Data/FileDataset.h"

#include "DeepLearning/Implementation/Data/Materialization/NamedDatasetMaterializer.h"

#include "DeepLearning/Implementation/Data/Sessions/IndexedNamedBatchSession.h"
#include "Utilities/Data/Readers/IndexedDatasetReader.h"
#include "Utilities/Data/Storage/DatasetFileNames.h"
#include "Utilities/Common/SavedJsonDocument.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

using nlohmann::json;

namespace Vexa {

namespace {

// Marked noreturn so that callers need no return or fallback value after a failed check.
[[noreturn]] void failFileDataset(const std::string &message) { throw std::runtime_error(message); }

// Builds the field list in the fixed order dense, ragged, windowed, with one running id for all
// groups. With two dense tensors, one ragged and one windowed with a mask, the ids are 0 and 1,
// then 2, then 3 for the windowed field and 4 for its mask. Reordering these loops would renumber
// the fields, and assertSchema() compares ids.
DatasetSchema schemaFromLayout(const DatasetLayout &layout) {
    std::vector<DatasetField> fields;
    uint64_t id = 0;
    for (const auto &tensor : layout.tensors())
        fields.push_back({id++, tensor.name, tensor.data_type, tensor.shape, DatasetFieldKind::DENSE});
    for (const auto &ragged : layout.raggedTensors())
        fields.push_back({id++, ragged.name, ragged.data_type, ragged.value_shape, DatasetFieldKind::RAGGED});
    for (const auto &windowed : layout.windowedTensors()) {
        fields.push_back({id++, windowed.name, windowed.data_type, windowed.shape, DatasetFieldKind::WINDOWED});
        // A mask takes an id only when the layout names one, so a windowed tensor without a mask
        // leaves no gap: the next one gets the following id. The mask is one UINT8 per window
        // position, hence the single dimension windowLength().
        if (windowed.mask_name.has_value())
            fields.push_back({id++, *windowed.mask_name, VexaImplementation::DataType::UINT8, {windowed.windowLength()},
                              DatasetFieldKind::WINDOW_MASK});
    }
    return DatasetSchema(std::move(fields));
}

}  // namespace

// Checks the manifest in stages, from readable file to storage mode, identity and shard names, and
// opens the record reader only after they all pass. A rejected directory therefore never reaches
// IndexedDatasetReader.
std::shared_ptr<FileDataset> FileDataset::open(const std::filesystem::path &root) {
    const std::filesystem::path manifestPath = root / "manifest.json";
    json document;
    {
        // The inner scope closes the manifest stream before the reader opens the directory.
        std::ifstream input(manifestPath, std::ios::binary);
        if (!input.is_open())
            failFileDataset("FileDataset failed to open manifest: " + manifestPath.string());
        document = VexaImplementation::parseSavedJson("FileDataset manifest " + manifestPath.string(), input);
        // Reaching the end of the file sets eof, which makes good() false on a normal read, so a
        // stream that is not good is refused only when eof is not set either.
        if (!input.good() && !input.eof())
            failFileDataset("FileDataset failed while reading manifest: " + manifestPath.string());
    }
    // is_object() comes first so that a manifest whose top level is an array or a plain value gets
    // this message too.
    if (!document.is_object() || !document.contains("storage_mode"))
        failFileDataset("FileDataset rejected a legacy split dataset manifest without storage_mode. Rewrite the dataset with "
             "DatasetWriter and provide splits through DatasetSplitManifest.");
    const std::string storageMode = document.at("storage_mode").get<std::string>();
    if (storageMode != "indexed")
        failFileDataset("FileDataset rejected legacy split dataset storage_mode='" + storageMode +
             "'. Rewrite the dataset with DatasetWriter and provide splits through DatasetSplitManifest.");
    // The identity has no fallback: without dataset_id the open fails, and no id is derived from
    // the path or the contents.
    if (!document.contains("dataset_id"))
        failFileDataset("FileDataset manifest is missing required dataset_id. Rewrite or explicitly migrate this pre-identity "
             "dataset with DatasetWriter.");
    DatasetId id(document.at("dataset_id").get<std::string>());

    // Shard names are joined to the root by whoever reads the records: refuse one that could leave it.
    for (const json &shard : document.at("shards"))
        VexaImplementation::checkedDatasetRelativeFileName(shard.at("file").get<std::string>(), "FileDataset");

    // The layout is copied into the runtime before the schema is derived from it, and both steps
    // must precede the final call, which moves the runtime away.
    auto runtime = std::make_unique<Runtime>();
    runtime->reader = IndexedDatasetReader::openDataset(root);
    runtime->layout = runtime->reader->getLayout();
    runtime->numExamples = runtime->reader->getNumExamples();
    DatasetSchema schema = schemaFromLayout(runtime->layout);
    return std::make_shared<FileDataset>(root, std::move(id), std::move(schema), std::move(runtime));
}

// The parameters are named differently from the members, so the check in the body tests the member
// and not the pointer that was just moved from.
FileDataset::FileDataset(std::filesystem::path rootPath, DatasetId datasetId, DatasetSchema datasetSchema,
                         std::unique_ptr<Runtime> datasetRuntime)
    : root(std::move(rootPath)), id(std::move(datasetId)), schema(std::move(datasetSchema)), runtime(std::move(datasetRuntime)) {
    // getNumExamples() and the materialization methods dereference runtime without a check, so a
    // null one must be stopped here.
    if (!runtime)
        failFileDataset("FileDataset requires runtime state.");
}

std::unique_ptr<DatasetMaterializationDescription> FileDataset::describeMaterializationForRuntime() const {
    // The braces fill the aggregate by position, so these values must follow the member order of
    // DatasetMaterializationDescription. The reader is left out; a consumer gets the root path
    // instead.
    return std::make_unique<DatasetMaterializationDescription>(DatasetMaterializationDescription{
        root, id, schema, runtime->layout, runtime->numExamples, DatasetMaterializationSource::File});
}

// Materializes from the description alone, not from the open reader. The temporary description
// lives until the end of the full expression, so the reference passed stays valid for the whole
// call.
VexaImplementation::MaterializedNamedDatasetSnapshot FileDataset::materializeSnapshotForRuntime(
    uint64_t readerQueueDepth) const {
    return VexaImplementation::materializeNamedDatasetSnapshot(*describeMaterializationForRuntime(), readerQueueDepth);
}

std::shared_ptr<BatchSession> FileDataset::openBatchSession(
    const DatasetSplitManifest &splits, const BatchPolicy &policy, const DatasetAccessPolicy &, uint64_t maxBatchesInFlight,
    const std::map<uint64_t, DatasetFieldMaterializationRequirement> &requirements) const {
    // lock() gives null when no std::shared_ptr owns this object, whereas shared_from_this() would
    // throw std::bad_weak_ptr; this way the caller gets the message below.
    const std::shared_ptr<const NamedDataset> owner = weak_from_this().lock();
    if (owner == nullptr)
        failFileDataset("FileDataset must be owned by std::shared_ptr before opening a session.");
    // The static cast needs no runtime check because the owner was obtained from this very object,
    // which is a FileDataset.
    return VexaImplementation::openIndexedNamedBatchSession(std::static_pointer_cast<const FileDataset>(owner), splits,
                                                            policy, maxBatchesInFlight, requirements);
}

void FileDataset::assertSchema(const DatasetSchema &expected) const {
    const auto &mine = schema.getFields();
    const auto &theirs = expected.getFields();
    // Starting from the size comparison keeps the loop from running at all on lists of different
    // length, so theirs[i] stays in range. The loop also stops at the first differing field.
    bool same = mine.size() == theirs.size();
    for (size_t i = 0; same && i < mine.size(); ++i)
        same = mine[i].id == theirs[i].id && mine[i].name == theirs[i].name && mine[i].dataType == theirs[i].dataType &&
               mine[i].dimensions == theirs[i].dimensions && mine[i].kind == theirs[i].kind;
    if (!same)
        failFileDataset("FileDataset schema does not match the expected schema.");
}

}  // namespace Vexa

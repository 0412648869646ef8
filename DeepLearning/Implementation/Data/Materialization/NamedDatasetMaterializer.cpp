// The canonical snapshot of a file dataset; see NamedDatasetMaterializer.h.
#include "DeepLearning/Implementation/Data/Materialization/NamedDatasetMaterializer.h"

#include "DeepLearning/Implementation/Data/Materialization/DatasetMaterializationDescription.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Data/Readers/IndexedDatasetReader.h"

#include <chrono>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Builds a host copy of a file dataset and answers lookups in it. The build vets the description,
// opens a reader, allocates CPU tensors for the fields and gives their base addresses to a reader
// session, which fills them example by example. The address lists are indexed by the reader's
// ordinals, while the snapshot's maps are keyed by schema field id, so a tensor is entered under
// both. The snapshot is complete only after the session has been drained.
TensorPlacement hostPlacement() { return TensorPlacement(TensorPlacement::MemDevices::CPU, 0); }

uint8_t *bytesOf(Tensor &tensor) { return static_cast<uint8_t *>(tensor.getMemPtr<void>()); }

/// Binds `tensor` at the reader's ordinal, each ordinal once.
void bindOrdinal(std::vector<uint8_t *> &pointers, uint64_t readerOrdinal, Tensor &tensor) {
    VEXA_CHECK(readerOrdinal < pointers.size());
    // A repeated ordinal would replace an earlier tensor's address and leave that tensor unfilled,
    // so the slot must still be null.
    VEXA_CHECK(pointers.at(readerOrdinal) == nullptr);
    pointers.at(readerOrdinal) = bytesOf(tensor);
}

}  // namespace

// True for ragged entries as well as dense ones, so it does not promise that field() succeeds:
// that method searches the dense map only.
bool MaterializedNamedDatasetSnapshot::hasField(uint64_t fieldId) const {
    return fields.count(fieldId) != 0 || raggedFields.count(fieldId) != 0;
}

bool MaterializedNamedDatasetSnapshot::hasRaggedField(uint64_t fieldId) const { return raggedFields.count(fieldId) != 0; }

const Tensor &MaterializedNamedDatasetSnapshot::field(uint64_t fieldId) const {
    const auto found = fields.find(fieldId);
    if (found == fields.end()) throw std::runtime_error("Materialized named dataset snapshot is missing field id.");
    return found->second;
}

const RaggedTensor &MaterializedNamedDatasetSnapshot::raggedField(uint64_t fieldId) const {
    const auto found = raggedFields.find(fieldId);
    if (found == raggedFields.end())
        throw std::runtime_error("Materialized named dataset snapshot is missing ragged field id.");
    return found->second;
}

// The contains test comes first because getField throws for a name the schema lacks; the && then
// turns an unknown name into false.
bool MaterializedNamedDatasetSnapshot::hasField(const std::string &name) const {
    return schema.contains(name) && hasField(schema.getField(name).id);
}

bool MaterializedNamedDatasetSnapshot::hasRaggedField(const std::string &name) const {
    return schema.contains(name) && hasRaggedField(schema.getField(name).id);
}

const Tensor &MaterializedNamedDatasetSnapshot::tensor(const std::string &name) const {
    return field(schema.getField(name).id);
}

const RaggedTensor &MaterializedNamedDatasetSnapshot::raggedTensor(const std::string &name) const {
    return raggedField(schema.getField(name).id);
}

// A ragged field adds its packed values and its row offsets, each only if initialized, because a
// field whose rows are all empty has no values tensor.
uint64_t MaterializedNamedDatasetSnapshot::totalBytes() const {
    uint64_t total = 0;
    for (const auto &[id, tensor] : fields) total += tensor.getArraySizeInBytes();
    for (const auto &[id, ragged] : raggedFields) {
        if (ragged.getValues().isInitialized()) total += ragged.getValues().getArraySizeInBytes();
        if (ragged.getRowPartitionRuntime().getOffsets().isInitialized())
            total += ragged.getRowPartitionRuntime().getOffsets().getArraySizeInBytes();
    }
    return total;
}

// For n = 100, dims {3, 4} give {100, 3, 4} and empty dims give {100}, one scalar per example.
std::vector<uint64_t> prependExampleDimension(uint64_t n, const std::vector<uint64_t> &dims) {
    if (n == 0) throw std::runtime_error("Cannot materialize a zero-row named dataset.");
    std::vector<uint64_t> result{n};
    result.insert(result.end(), dims.begin(), dims.end());
    return result;
}

Tensor cpuByteTensor(uint64_t n) {
    if (n == 0) return Tensor();
    return Tensor(hostPlacement(), TensorDescriptor(DataType::UINT8, {n}));
}

MaterializedNamedDatasetSnapshot materializeNamedDatasetSnapshot(const Vexa::DatasetMaterializationDescription &description,
                                                                 uint64_t readerQueueDepth) {
    if (readerQueueDepth == 0) throw std::runtime_error("NamedDatasetMaterializer reader_queue_depth must be >= 1.");
    // This test runs ahead of the source test below, so an in-memory description without examples
    // is refused as "empty_dataset" and not for its source.
    const NamedDatasetSnapshotSupport support = checkNamedDatasetSnapshotMaterializationSupport(description);
    if (!support.supported)
        throw std::runtime_error("NamedDatasetMaterializer cannot materialize dataset snapshot: " + support.reason);
    if (description.source != Vexa::DatasetMaterializationSource::File)
        throw std::runtime_error(
            "NamedDatasetMaterializer requires the owning dataset backend to materialize an in-memory dataset.");
    // The clock starts before the reader is opened, so materializationSeconds covers opening,
    // allocation and reading, but not the checks above.
    const auto started = std::chrono::steady_clock::now();
    const std::shared_ptr<IndexedDatasetReader> reader =
        IndexedDatasetReader::openDataset(description.datasetPath, description.layout);
    // The tensors are sized and the read loop is bounded by the description's count, so it must
    // agree with what the reader finds on disk.
    if (reader->getNumExamples() != description.numExamples)
        throw std::runtime_error("NamedDatasetMaterializer dataset row count changed after the description was created.");

    // The layout kept is the reader's, not the description's. raggedFields starts empty and stays
    // so, because the support test has already refused file datasets with ragged tensors.
    MaterializedNamedDatasetSnapshot snapshot{description.datasetId, description.schema, reader->getLayout(),
                                              description.numExamples, {}, {}, 0.0};
    const DatasetLayout &layout = snapshot.layout;
    const uint64_t n = snapshot.numExamples;

    // Slots start as null so that bindOrdinal can detect an ordinal bound twice and the loop after
    // the allocations can detect one never bound.
    std::vector<uint8_t *> tensorBasePointers(reader->getTensorCount(), nullptr);
    for (const DatasetLayout::TensorSpec &spec : layout.tensors()) {
        Tensor tensor(hostPlacement(), TensorDescriptor(spec.data_type, prependExampleDimension(n, spec.shape)));
        bindOrdinal(tensorBasePointers, reader->getLayoutTensorOrdinal(spec.name), tensor);
        // The address was taken before this copy goes into the map, so the build relies on tensor
        // copies sharing one memory block: the session writes through the address and readers look
        // through the map.
        snapshot.fields.emplace(snapshot.schema.getField(spec.name).id, tensor);
    }
    std::vector<uint8_t *> windowedTensorBasePointers(reader->getWindowedTensorCount(), nullptr);
    std::vector<uint8_t *> windowedMaskBasePointers(reader->getWindowedTensorCount(), nullptr);
    for (const DatasetLayout::WindowedTensorSpec &spec : layout.windowedTensors()) {
        const uint64_t readerOrdinal = reader->getLayoutWindowedTensorOrdinal(spec.name);
        Tensor tensor(hostPlacement(), TensorDescriptor(spec.data_type, prependExampleDimension(n, spec.shape)));
        bindOrdinal(windowedTensorBasePointers, readerOrdinal, tensor);
        snapshot.fields.emplace(snapshot.schema.getField(spec.name).id, tensor);
        // A mask uses its windowed tensor's ordinal but has its own address list and schema field.
        // It holds one byte per window step: 100 examples with a window length of 8 take 800
        // bytes.
        if (spec.mask_name.has_value()) {
            Tensor mask(hostPlacement(), TensorDescriptor(DataType::UINT8, {n, spec.windowLength()}));
            bindOrdinal(windowedMaskBasePointers, readerOrdinal, mask);
            snapshot.fields.emplace(snapshot.schema.getField(*spec.mask_name).id, mask);
        }
    }
    for (uint8_t *pointer : tensorBasePointers)
        if (pointer == nullptr) throw std::runtime_error("NamedDatasetMaterializer failed to bind every reader tensor ordinal.");
    for (size_t ordinal = 0; ordinal < windowedTensorBasePointers.size(); ++ordinal) {
        if (windowedTensorBasePointers[ordinal] == nullptr)
            throw std::runtime_error("NamedDatasetMaterializer failed to bind every reader windowed tensor ordinal.");
        // A null mask address is an error only where the layout names a mask; otherwise it stays
        // null and is passed to the session like that. The lookup uses the reader's ordinal as a
        // position in the layout's windowed list, so the two orders must agree.
        if (layout.windowedTensors().at(ordinal).mask_name.has_value() && windowedMaskBasePointers[ordinal] == nullptr)
            throw std::runtime_error("NamedDatasetMaterializer failed to bind every reader windowed mask ordinal.");
    }

    const std::unique_ptr<IndexedDatasetReader::Session> session = reader->createSession(readerQueueDepth);
    // Both index arguments are the same number, so the rows of the snapshot keep the order of the
    // dataset.
    for (uint64_t example = 0; example < n; ++example) {
        if (layout.windowedTensors().empty())
            session->loadExampleInto(example, example, tensorBasePointers);
        else
            session->loadExampleInto(example, example, tensorBasePointers, windowedTensorBasePointers,
                                     windowedMaskBasePointers);
    }
    // Reads may still be in flight when the loop ends. Draining must come before the time is taken
    // and the snapshot returned, or rows could be missing from the tensors.
    session->drain();
    snapshot.materializationSeconds =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()) /
        1e9;
    return snapshot;
}

}  // namespace VexaImplementation

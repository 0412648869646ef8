// See CanonicalSnapshotMaterialization.h.
#include "DeepLearning/Implementation/Data/Residency/CanonicalSnapshotMaterialization.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Asks a dataset's backend for its host snapshot and holds the result against the description
// before passing it on, so a backend that returns something else is stopped here with an error
// saying what differs. Identity, example count, schema and layout are settled first, because the
// checks on single fields derive their expected shapes from them. Each field must then be present
// in storage that fits its kind, with the right element type and dimensions.
constexpr uint64_t snapshotReaderQueueDepth = 32;

// Any type other than UINT32 is read as 64-bit, and the memory is read directly, so the caller
// must first have checked that the offsets are host memory of one of the two types.
uint64_t lastOffset(const Tensor &offsets, uint64_t index) {
    if (offsets.getDataType() == DataType::UINT32) return offsets.getMemPtr<uint32_t>()[index];
    return offsets.getMemPtr<uint64_t>()[index];
}

void checkRaggedEntry(const MaterializedNamedDatasetSnapshot &snapshot, const Vexa::DatasetField &field) {
    const RaggedTensor &ragged = snapshot.raggedField(field.id);
    const Tensor &values = ragged.getValues();
    const Tensor &offsets = ragged.getRowPartitionRuntime().getOffsets();
    const DatasetLayout::RaggedTensorSpec &spec = snapshot.layout.raggedTensor(field.name);
    const std::string descriptorError = "NamedDataset materialization returned the wrong ragged descriptor for field '" + field.name + "'.";
    // N rows need N + 1 offsets, since row i runs from offset i to offset i + 1: rows of 2, 0 and
    // 3 values give 0, 2, 2, 5.
    if (!offsets.isInitialized() || offsets.getPlacement().getMemDevice() != TensorPlacement::MemDevices::CPU ||
        offsets.getDimensions() != std::vector<uint64_t>{snapshot.numExamples + 1} ||
        (offsets.getDataType() != DataType::UINT32 && offsets.getDataType() != DataType::UINT64))
        throw std::runtime_error(descriptorError);
    // The size of one value is computed from the schema field and compared with the layout's:
    // 4-byte elements with dimensions {3} make 4 * 3 = 12 bytes.
    uint64_t valueBytes = static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(field.dataType));
    for (uint64_t d : field.dimensions) valueBytes *= d;
    if (spec.data_type != field.dataType || spec.value_shape != field.dimensions || valueBytes != spec.valueNumBytes())
        throw std::runtime_error(descriptorError);
    const uint64_t totalValues = lastOffset(offsets, snapshot.numExamples);
    // The last offset is the total number of values. When it is 0 there must be no values tensor
    // at all, though the offsets are still required and were checked above.
    if (totalValues == 0) {
        if (values.isInitialized())
            throw std::runtime_error("NamedDataset materialization allocated values for all-empty ragged field '" + field.name + "'.");
        return;
    }
    // Values of all rows are packed one after another, so the first dimension is the total and not
    // the row count: offsets ending in 5 with field dimensions {3} require {5, 3}.
    std::vector<uint64_t> expected{totalValues};
    expected.insert(expected.end(), field.dimensions.begin(), field.dimensions.end());
    if (!values.isInitialized() || values.getDataType() != field.dataType || values.getDimensions() != expected)
        throw std::runtime_error("NamedDataset materialization returned the wrong packed values descriptor for field '" + field.name +
                                 "'.");
}

}  // namespace

MaterializedNamedDatasetSnapshot materializeCanonicalSnapshot(const std::shared_ptr<const Vexa::NamedDataset> &dataset,
                                                              const Vexa::DatasetMaterializationDescription &description) {
    VEXA_CHECK(dataset != nullptr);
    MaterializedNamedDatasetSnapshot snapshot = NamedDatasetRuntimeAccess::materializeSnapshot(*dataset, snapshotReaderQueueDepth);
    if (!(snapshot.datasetId == description.datasetId))
        throw std::runtime_error("NamedDataset materialization returned the wrong dataset identity.");
    if (snapshot.numExamples != description.numExamples)
        throw std::runtime_error("NamedDataset materialization returned the wrong example count.");
    const std::vector<Vexa::DatasetField> &fields = snapshot.schema.getFields();
    const std::vector<Vexa::DatasetField> &expectedFields = description.schema.getFields();
    // Fields are compared position by position, so the same fields in another order do not match.
    // Having sameSchema in the loop condition keeps unequal lengths from being indexed and stops
    // at the first difference.
    bool sameSchema = fields.size() == expectedFields.size();
    for (size_t i = 0; sameSchema && i < fields.size(); ++i)
        sameSchema = fields[i].id == expectedFields[i].id && fields[i].name == expectedFields[i].name &&
                     fields[i].dataType == expectedFields[i].dataType && fields[i].dimensions == expectedFields[i].dimensions &&
                     fields[i].kind == expectedFields[i].kind;
    if (!sameSchema) throw std::runtime_error("NamedDataset materialization returned the wrong schema.");
    snapshot.layout.validateRequestedLayoutExact(description.layout);
    // A field stored both dense and ragged counts twice here. Together with the presence test in
    // the loop below, the equal count rules out such doubles and entries whose id the schema does
    // not know.
    if (snapshot.fields.size() + snapshot.raggedFields.size() != fields.size())
        throw std::runtime_error("NamedDataset materialization returned an unexpected field count.");

    for (const Vexa::DatasetField &field : fields) {
        const bool dense = snapshot.hasField(field.id);
        const bool ragged = snapshot.hasRaggedField(field.id);
        if (!dense && !ragged) throw std::runtime_error("NamedDataset materialization omitted field '" + field.name + "'.");
        if (field.kind == Vexa::DatasetFieldKind::RAGGED) {
            if (!ragged)
                throw std::runtime_error("NamedDataset materialization returned dense storage for ragged field '" + field.name + "'.");
            checkRaggedEntry(snapshot, field);
            continue;
        }
        // A field that is not ragged but has only a ragged entry gets past the presence test and
        // fails here, with the error field() throws for a missing id.
        const Tensor &tensor = snapshot.field(field.id);
        std::vector<uint64_t> expected{snapshot.numExamples};
        expected.insert(expected.end(), field.dimensions.begin(), field.dimensions.end());
        if (!tensor.isInitialized() || tensor.getDataType() != field.dataType || tensor.getDimensions() != expected)
            throw std::runtime_error("NamedDataset materialization returned the wrong tensor descriptor for field '" + field.name + "'.");
    }
    return snapshot;
}

}  // namespace VexaImplementation

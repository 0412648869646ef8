// See DatasetSchema.h.
#include "DeepLearning/Api/Data/DatasetSchema.h"

#include <stdexcept>

namespace Vexa {

// Holds a dataset's fields in their given order and checks what consumers ask of them. The
// constructor validates the list and maps each name and id to a position, so both getField()
// overloads return references into the same vector. The two requirement functions keep one rule
// between them: a ragged field needs a descriptor, and any other field must not have one.
DatasetSchema::DatasetSchema(std::vector<DatasetField> fieldList) : fields(std::move(fieldList)) {
    if (fields.empty())
        throw std::runtime_error("DatasetSchema must contain at least one field.");
    for (size_t i = 0; i < fields.size(); ++i) {
        const DatasetField &field = fields[i];
        if (field.name.empty())
            throw std::runtime_error("DatasetSchema field names must not be empty.");
        for (uint64_t dimension : field.dimensions)
            if (dimension == 0)
                throw std::runtime_error("DatasetSchema field dimensions must be positive: " + field.name);
        // A ragged field may have no dimensions, which means that each of its values is a scalar.
        if (field.dimensions.empty() && field.kind != DatasetFieldKind::RAGGED)
            throw std::runtime_error("DatasetSchema field dimensions must not be empty: " + field.name);
        // emplace() leaves an existing entry alone and reports the repeat, so a duplicate cannot
        // silently redirect a lookup.
        if (!positionByName.emplace(field.name, i).second)
            throw std::runtime_error("DatasetSchema contains duplicate field name: " + field.name);
        if (!positionById.emplace(field.id, i).second)
            throw std::runtime_error("DatasetSchema contains duplicate field id.");
    }
}

// The map's transparent comparator lets it search by string_view without building a string. The
// returned reference lives as long as the schema.
const DatasetField &DatasetSchema::getField(std::string_view name) const {
    const auto found = positionByName.find(name);
    if (found == positionByName.end())
        throw std::runtime_error("DatasetSchema has no field named: " + std::string(name));
    return fields[found->second];
}

// An id is not a position: a field with id 7 may be the first in the list, so indexing the vector
// with the id would be wrong.
const DatasetField &DatasetSchema::getField(uint64_t id) const {
    const auto found = positionById.find(id);
    if (found == positionById.end())
        throw std::runtime_error("DatasetSchema has no field with the requested id.");
    return fields[found->second];
}

bool DatasetSchema::contains(std::string_view name) const { return positionByName.find(name) != positionByName.end(); }

}  // namespace Vexa

namespace VexaImplementation {

std::map<uint64_t, Vexa::DatasetFieldMaterializationRequirement> allFieldRequirementsOrThrow(
    const Vexa::DatasetSchema &schema) {
    std::map<uint64_t, Vexa::DatasetFieldMaterializationRequirement> requirements;
    for (const Vexa::DatasetField &field : schema.getFields()) {
        if (field.kind == Vexa::DatasetFieldKind::RAGGED)
            throw std::runtime_error("TrainingData cannot open all fields when the dataset contains ragged field '" +
                                     field.name +
                                     "'. Ragged batch materialization requires a consuming RaggedNetworkInput descriptor.");
        requirements[field.id] = {field.id, std::nullopt};
    }
    return requirements;
}

// Only the given requirements are examined; fields without one are not reported, so a consumer may
// ask for a subset.
void validateFieldRequirements(const Vexa::DatasetSchema &schema,
                               const std::map<uint64_t, Vexa::DatasetFieldMaterializationRequirement> &requirements,
                               uint64_t batchSize) {
    for (const auto &[key, requirement] : requirements) {
        // The id is stored both as key and in the value, and the two must agree.
        if (key != requirement.fieldId)
            throw std::runtime_error("Dataset field materialization requirement key/id mismatch.");
        const Vexa::DatasetField &field = schema.getField(requirement.fieldId);
        if (field.kind == Vexa::DatasetFieldKind::RAGGED) {
            if (!requirement.raggedDescriptor.has_value())
                throw std::runtime_error("Ragged dataset field '" + field.name +
                                         "' requires a RaggedTensor materialization descriptor.");
            const RaggedTensorDescriptor &descriptor = *requirement.raggedDescriptor;
            // The batch size must match exactly: a descriptor for 16 rows is refused when batches
            // have 32.
            if (descriptor.getValuesDescriptor().getDataType() != field.dataType ||
                descriptor.getTrailingDimensions() != field.dimensions ||
                descriptor.getRowPartition().getBatchSize() != batchSize)
                throw std::runtime_error("Ragged dataset field materialization contract does not match field '" +
                                         field.name + "'.");
        } else if (requirement.raggedDescriptor.has_value()) {
            throw std::runtime_error("Non-ragged dataset field '" + field.name +
                                     "' cannot carry a RaggedTensor materialization descriptor.");
        }
    }
}

}  // namespace VexaImplementation

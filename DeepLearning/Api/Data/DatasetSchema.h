// The named fields a dataset presents, independent of how its records are stored.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensorDescriptor.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vexa {

enum class DatasetFieldKind : uint32_t {
    DENSE = 0,        ///< a fixed-shape tensor stored in every record
    WINDOWED = 1,     ///< a window of steps of a window source; the first dimension is the window length
    WINDOW_MASK = 2,  ///< the uint8 validity mask of a windowed field, one byte per window step
    RAGGED = 3,       ///< a variable number of values per example; dimensions are one value's shape
};

struct DatasetField {
    uint64_t id = 0;
    std::string name;
    VexaImplementation::DataType dataType = VexaImplementation::DataType::UINT8;
    std::vector<uint64_t> dimensions;
    DatasetFieldKind kind = DatasetFieldKind::DENSE;
};

/// The fields in order, with lookups by name and by id. Immutable after construction.
class DatasetSchema {
   public:
    /// Throws std::runtime_error for an empty list, an empty or repeated name, a zero dimension, no
    /// dimension on a field that is not ragged, or a repeated id.
    explicit DatasetSchema(std::vector<DatasetField> fields);

    /// Throws std::runtime_error for an unknown name.
    const DatasetField &getField(std::string_view name) const;
    /// Looks the field up by id (not by position); throws std::runtime_error for an unknown id.
    const DatasetField &getField(uint64_t id) const;
    bool contains(std::string_view name) const;
    const std::vector<DatasetField> &getFields() const { return fields; }

   private:
    std::vector<DatasetField> fields;
    std::map<std::string, size_t, std::less<>> positionByName;
    std::map<uint64_t, size_t> positionById;
};

/// What a consumer requires of one field: for a ragged field, the ragged batch layout it expects.
struct DatasetFieldMaterializationRequirement {
    uint64_t fieldId = 0;
    std::optional<VexaImplementation::RaggedTensorDescriptor> raggedDescriptor;
};

}  // namespace Vexa

namespace VexaImplementation {

/// One requirement without a descriptor per field, keyed by field id; throws when a field is ragged
/// (a ragged field is materialised only on explicit request, with its descriptor).
std::map<uint64_t, Vexa::DatasetFieldMaterializationRequirement> allFieldRequirementsOrThrow(
    const Vexa::DatasetSchema &schema);

/// Checks every requirement against the schema and the batch size; throws std::runtime_error.
void validateFieldRequirements(const Vexa::DatasetSchema &schema,
                               const std::map<uint64_t, Vexa::DatasetFieldMaterializationRequirement> &requirements,
                               uint64_t batchSize);

}  // namespace VexaImplementation

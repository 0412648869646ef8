// The field requirements of the batch sessions; see SessionFieldRequirements.h.
#include "DeepLearning/Implementation/Data/Sessions/SessionFieldRequirements.h"

#include <optional>
#include <stdexcept>

namespace VexaImplementation {

// Fills in a session's missing field requirements and then checks each one against the schema,
// whether it came from the caller or was just added. The map is edited in place, so the caller
// keeps the completed set. Each violation goes through the fail lambda, which throws with the
// session's name in front, so the checks after it can rely on those before.
std::set<std::string> checkSessionFieldRequirements(
    std::map<uint64_t, Vexa::DatasetFieldMaterializationRequirement> &requirements, const Vexa::DatasetSchema &schema,
    uint64_t batchSize, const std::string &session,
    const std::function<void(const Vexa::DatasetField &)> &checkRagged) {
    const auto fail = [&](const std::string &message) { throw std::runtime_error(session + " " + message); };
    if (requirements.empty()) {
        for (const Vexa::DatasetField &field : schema.getFields()) {
            // A ragged field cannot be defaulted, because nothing here supplies its descriptor.
            // Dense entries added before the throw stay in the caller's map.
            if (field.kind == Vexa::DatasetFieldKind::RAGGED)
                fail("requires an explicit materialization descriptor for ragged field '" + field.name + "'.");
            requirements.emplace(field.id, Vexa::DatasetFieldMaterializationRequirement{field.id, std::nullopt});
        }
    }
    std::set<std::string> raggedFields;
    for (const auto &[id, requirement] : requirements) {
        if (id != requirement.fieldId)
            fail("field requirement key/id mismatch.");
        const Vexa::DatasetField &field = schema.getField(id);
        if (field.kind == Vexa::DatasetFieldKind::RAGGED) {
            if (!requirement.raggedDescriptor.has_value())
                fail("ragged field '" + field.name + "' requires a materialization descriptor.");
            const RaggedTensorDescriptor &descriptor = *requirement.raggedDescriptor;
            // For a field of dimensions {8} and a batchSize of 32, the descriptor must have
            // trailing dimensions {8}, a row partition of 32 and the field's own data type.
            if (descriptor.getValuesDescriptor().getDataType() != field.dataType ||
                descriptor.getTrailingDimensions() != field.dimensions ||
                descriptor.getRowPartition().getBatchSize() != batchSize)
                fail("ragged materialization contract does not match field '" + field.name + "'.");
            // An empty std::function tests false and would throw if called. The callback runs
            // last, so it sees only fields whose descriptor already matches.
            if (checkRagged)
                checkRagged(field);
            raggedFields.insert(field.name);
        } else if (requirement.raggedDescriptor.has_value()) {
            fail("non-ragged field '" + field.name + "' cannot carry a RaggedTensor materialization descriptor.");
        }
    }
    return raggedFields;
}

}  // namespace VexaImplementation

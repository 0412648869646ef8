// The field requirements a batch session serves: completed from the schema when the caller gave
// none, and checked against the schema.
#pragma once

#include "DeepLearning/Api/Data/DatasetSchema.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace VexaImplementation {

/// Completes and checks `requirements` of the session named `session` (the prefix of every
/// std::runtime_error): an empty set becomes one dense requirement per schema field (a ragged field
/// is refused); every requirement must be keyed by its own field id; a ragged field needs a
/// descriptor of its type and trailing dimensions at `batchSize` rows, then passes `checkRagged`
/// (the session's own checks, which throw) when given; a dense field carries no descriptor. Returns
/// the names of the ragged fields.
std::set<std::string> checkSessionFieldRequirements(
    std::map<uint64_t, Vexa::DatasetFieldMaterializationRequirement> &requirements, const Vexa::DatasetSchema &schema,
    uint64_t batchSize, const std::string &session,
    const std::function<void(const Vexa::DatasetField &)> &checkRagged = nullptr);

}  // namespace VexaImplementation

// The host snapshot a canonical device copy is uploaded from, read through the dataset's backend and
// checked field by field against the description the copy was planned from.
#pragma once

#include "DeepLearning/Api/Data/NamedDataset.h"
#include "DeepLearning/Implementation/Data/Materialization/NamedDatasetMaterializer.h"

#include <memory>

namespace VexaImplementation {

/// Throws std::runtime_error when the snapshot's identity, example count, schema, layout or any
/// field's storage differs from `description`.
MaterializedNamedDatasetSnapshot materializeCanonicalSnapshot(const std::shared_ptr<const Vexa::NamedDataset> &dataset,
                                                              const Vexa::DatasetMaterializationDescription &description);

}  // namespace VexaImplementation

// The base dataset's refusal of device materialisation; see NamedDataset.h.
#include "DeepLearning/Api/Data/NamedDataset.h"

#include "DeepLearning/Implementation/Data/Materialization/NamedDatasetMaterializer.h"

#include <stdexcept>

namespace Vexa {

VexaImplementation::MaterializedNamedDatasetSnapshot NamedDataset::materializeSnapshotForRuntime(uint64_t) const {
    throw std::runtime_error("NamedDataset backend does not support device materialization.");
}

}  // namespace Vexa

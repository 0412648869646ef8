// The lease's access to its copy; see DeviceDatasetResidency.h.
#include "DeepLearning/Api/Data/DeviceDatasetResidency.h"

#include <stdexcept>

namespace Vexa {

const VexaImplementation::DeviceResidentNamedDataset *DeviceDatasetLease::get() const {
    if (dataset == nullptr) throw std::runtime_error("DeviceDatasetLease is empty.");
    return dataset.get();
}

}  // namespace Vexa

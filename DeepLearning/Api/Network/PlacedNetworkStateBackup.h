// A copy, on the same device, of the training state of a placed network (parameter storage,
// optimizer state tensors and hyper-parameters, running statistics) that can be written back over
// it: what lets a run train on an existing placement and still leave it as it was when the run
// fails.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/Optimizer.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <memory>
#include <utility>
#include <vector>

namespace Vexa {

class PlacedNetwork;

class PlacedNetworkStateBackup {
   public:
    /// Whether a backup holds all of `placed`'s training state: a layer whose running state lives on
    /// the host (a batch normalization's count of examples seen) cannot be put back.
    static bool coversTrainingStateOf(PlacedNetwork &placed);

    /// Waits for `placed`'s work, then copies its training state aside; `placed` must be covered.
    explicit PlacedNetworkStateBackup(PlacedNetwork &placed);

    /// Waits for the placement's work, then writes the saved state back over it.
    void restore();

   private:
    struct SavedTensor {
        VexaImplementation::Tensor live;
        /// A view of the live tensor's shape into the buffer of its device.
        VexaImplementation::Tensor saved;
    };

    /// Gives every live tensor its saved copy, all copies of one device in one buffer.
    void placeSavedCopies(const std::vector<VexaImplementation::Tensor> &live);
    /// Copies every live tensor to its saved copy (or back), and waits for the copies.
    void copyAll(bool toSaved);

    PlacedNetwork *placed;
    /// One allocation per device holding all of that device's saved copies.
    std::vector<VexaImplementation::Tensor> buffers;
    std::vector<SavedTensor> tensors;
    std::vector<std::pair<std::shared_ptr<VexaImplementation::Optimizer>, VexaImplementation::Optimizer::ScalarMap>>
        hyperParameters;
};

}  // namespace Vexa

// What Network::cloneSubgraphInto takes and returns: the tensors of the source network to replace,
// the clone options and the cloned tensors.
#pragma once

#include "DeepLearning/Api/Tensor/Tensor.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace Vexa {

/// Source tensors (keyed by original id) replaced by tensors of the destination network.
class ApiTensorRemap {
   public:
    /// Both initialized, equal dimensions and data type; one source maps to one destination only.
    void map(const Tensor &sourceTensor, const Tensor &destinationTensor);
    bool contains(const Tensor &sourceTensor) const;
    /// The destination of a source original id, if mapped.
    std::optional<Tensor> find(uint64_t sourceOriginalId) const;

   private:
    std::map<uint64_t, Tensor> destinationBySourceOriginalId;
};

struct ApiSubgraphCloneOptions {
    /// Put before the name of every cloned layer that has one.
    std::string layerNamePrefix;
    /// Handed to both networks' graph-index rebuild (prunes loaded training layers for inference).
    bool pruneTrainingArtifactsForInference = false;
    /// Rebuild both networks' graph indexes before cloning.
    bool rebuildGraphIndexesFirst = true;
};

struct ApiSubgraphCloneResult {
    /// Requested output name -> the destination tensor that carries it.
    std::map<std::string, Tensor> namedTensors;
    /// Source tensor original id -> the cloned (or remapped) destination tensor.
    std::map<uint64_t, Tensor> clonedTensorsBySourceOriginalId;
};

}  // namespace Vexa

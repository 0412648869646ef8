// The scalar statistics of a training batch: reading them from host tensors, summing the reportable
// losses into the aggregate "loss", and assigning them to the batch's snapshot by name.
#pragma once

#include "DeepLearning/Api/Training/TrainingStatsSnapshot.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <map>
#include <set>
#include <string>
#include <vector>

class Batch;

namespace Vexa {

class Network;

/// One scalar statistic of a batch: whether the batch delivered it, and its value.
struct ScalarStatSlot {
    bool present = false;
    float value = 0.0f;
};

/// The first element of a host tensor holding statistic `statName`. Statistic tensors are single
/// precision: any other element type is a std::runtime_error naming the statistic and the type, so
/// that no statistic is read with the wrong width. A tensor not on the host, or smaller than a float,
/// is a failed check.
float copyCpuScalarTensor(const VexaImplementation::Tensor &copyFromTensor, const std::string &statName);

/// The scalar of the batch input `statName` (a dense host tensor), as copyCpuScalarTensor reads it.
float copyInputScalarStatTensor(const Batch &batch, const std::string &statName);

/// The aggregate "loss": the sum, in double, of the scalar outputs named by `reportableLossNames`.
float copyAggregateLossStatTensor(const std::map<std::string, VexaImplementation::Tensor> &outputs,
                                  const std::vector<std::string> &reportableLossNames);

/// Assigns the present slots to the snapshot: "loss", the learning rate ("learning_rate",
/// "learningRate", "lr") and "momentum" to their fields, every other name to `scalars` (and to
/// `losses` when it is a reportable loss). Without a "loss" slot, `loss` becomes the sum of the
/// reportable losses when all of them arrived.
void assignScalarStatsToSnapshot(TrainingStatsSnapshot &snapshot, const std::vector<std::string> &scalarTensorNames,
                                 const std::vector<ScalarStatSlot> &scalarStats,
                                 const std::vector<std::string> &reportableLossNames);

/// The reportable loss names that are also network output names, de-duplicated in ascending order.
std::vector<std::string> outputBackedReportableLossNames(const std::vector<std::string> &reportableLossNames,
                                                         const std::set<std::string> &networkOutputNames);

/// The names of every NetworkOutput layer of the network.
std::set<std::string> networkOutputNames(const Network &network);

/// The network's reportable losses (found by evaluating its training graph) that are backed by one
/// of its outputs, de-duplicated in ascending order.
std::vector<std::string> outputBackedReportableLossNames(Network &network);

}  // namespace Vexa

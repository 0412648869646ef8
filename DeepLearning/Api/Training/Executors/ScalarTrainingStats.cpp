// Scalar statistics of training batches.
#include "DeepLearning/Api/Training/Executors/ScalarTrainingStats.h"

#include "DeepLearning/Api/Data/Batch.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cstring>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::TensorDescriptor;
using VexaImplementation::TensorPlacement;

// Turns the scalar statistics of a training batch into plain numbers and into the fields of its
// snapshot. On the tensor side, a batch input or a set of outputs is read through
// copyCpuScalarTensor, and the outputs are summed into the aggregate loss. On the snapshot side,
// values already held in slots are assigned by name, and the loss is derived from its parts when
// no slot supplied it. The remaining helpers narrow the reportable losses to names that the
// network outputs.
float copyCpuScalarTensor(const VexaImplementation::Tensor &copyFromTensor, const std::string &statName) {
    const TensorPlacement cpuPlacement(TensorPlacement::MemDevices::CPU, 0);
    VEXA_CHECK(copyFromTensor.getPlacement() == cpuPlacement);
    const DataType dataType = copyFromTensor.getDescriptor().getDataType();
    if (dataType != DataType::FP32)
        throw std::runtime_error("Training stat tensor '" + statName + "' must have element type fp32, but it has " +
                                 TensorDescriptor::getElementTypeName(dataType) + ".");
    VEXA_CHECK(copyFromTensor.getDescriptor().getArraySizeInBytes() >= sizeof(float));
    float value;
    // Copying the bytes makes no assumption about the alignment or the typed access of the
    // tensor's memory.
    std::memcpy(&value, copyFromTensor.getMemPtr<void>(), sizeof(float));
    return value;
}

float copyInputScalarStatTensor(const Batch &batch, const std::string &statName) {
    if (!batch.contains(statName))
        throw std::runtime_error("Requested input training stat tensor '" + statName + "' was not present in batch inputs.");
    // A separate check from the one above, so that an input that exists in another form is not
    // reported as missing.
    if (!batch.isTensor(statName))
        throw std::runtime_error("Requested input training stat tensor '" + statName + "' is not a materialized dense tensor.");
    return copyCpuScalarTensor(batch.getTensor(statName), statName);
}

float copyAggregateLossStatTensor(const std::map<std::string, VexaImplementation::Tensor> &outputs,
                                  const std::vector<std::string> &reportableLossNames) {
    // An empty list would otherwise sum to 0 and look like a real loss.
    if (reportableLossNames.empty())
        throw std::runtime_error("Requested aggregate training stat tensor 'loss', but the graph has no output-backed reportable losses.");
    // Summing in double rounds to single precision only once, at the return.
    double sum = 0.0;
    for (const std::string &name : reportableLossNames) {
        const auto found = outputs.find(name);
        if (found == outputs.end())
            throw std::runtime_error("Requested aggregate training stat tensor 'loss', but reportable graph loss '" + name +
                                     "' was not present in batch outputs.");
        sum += static_cast<double>(copyCpuScalarTensor(found->second, name));
    }
    return static_cast<float>(sum);
}

void assignScalarStatsToSnapshot(TrainingStatsSnapshot &snapshot, const std::vector<std::string> &scalarTensorNames,
                                 const std::vector<ScalarStatSlot> &scalarStats,
                                 const std::vector<std::string> &reportableLossNames) {
    // The two lists are parallel: slot i belongs to name i.
    VEXA_CHECK(scalarTensorNames.size() == scalarStats.size());
    const std::set<std::string> reportableLosses(reportableLossNames.begin(), reportableLossNames.end());
    // Keeps each present value by name, including those that go to dedicated fields, for the sum
    // at the end.
    std::map<std::string, double> delivered;
    for (size_t i = 0; i < scalarTensorNames.size(); ++i) {
        if (!scalarStats[i].present)
            continue;
        const std::string &name = scalarTensorNames[i];
        const double value = static_cast<double>(scalarStats[i].value);
        delivered[name] = value;
        if (name == "loss") {
            snapshot.loss = value;
        } else if (name == "learning_rate" || name == "learningRate" || name == "lr") {
            snapshot.learningRate = value;
        } else if (name == "momentum") {
            snapshot.momentum = value;
        } else {
            // A reportable loss is stored twice, here and among the general scalars below.
            if (reportableLosses.count(name) != 0)
                snapshot.losses[name] = value;
            snapshot.scalars[name] = value;
        }
    }
    // A loss that is already set wins over the derived sum. With no reportable losses the field
    // stays unset instead of becoming 0.
    if (snapshot.loss.has_value() || reportableLossNames.empty())
        return;
    double sum = 0.0;
    for (const std::string &name : reportableLossNames) {
        const auto found = delivered.find(name);
        // One missing part leaves the loss unset, since a partial sum would be misleading. Parts
        // of 0.5 and 0.25 give 0.75, but 0.5 alone gives no loss.
        if (found == delivered.end())
            return;
        sum += found->second;
    }
    snapshot.loss = sum;
}

std::vector<std::string> outputBackedReportableLossNames(const std::vector<std::string> &reportableLossNames,
                                                         const std::set<std::string> &networkOutputNames) {
    // The set both sorts and removes duplicates: names b, a, b with outputs a and c give just a.
    std::set<std::string> kept;
    for (const std::string &name : reportableLossNames)
        if (networkOutputNames.count(name) != 0)
            kept.insert(name);
    return {kept.begin(), kept.end()};
}

std::set<std::string> networkOutputNames(const Network &network) {
    std::set<std::string> names;
    for (const std::shared_ptr<Layer> &layer : network.getLayers())
        if (const auto output = std::dynamic_pointer_cast<NetworkOutput>(layer))
            names.insert(output->getName());
    return names;
}

// Gathers the loss names from the network's references and leaves filtering and ordering to the
// overload above.
std::vector<std::string> outputBackedReportableLossNames(Network &network) {
    std::vector<std::string> lossNames;
    for (const NetworkLossReference &loss : network.getReportableLosses())
        lossNames.push_back(loss.lossName);
    return outputBackedReportableLossNames(lossNames, networkOutputNames(network));
}

}  // namespace Vexa

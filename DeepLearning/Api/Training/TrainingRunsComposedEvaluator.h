// One network built from the trained members of an ensemble: their shared inputs declared once, each
// member's layers cloned under a scope of its own, and each requested prediction output joined by a
// weighted mean in one expression layer. Saving an ensemble and evaluating it both start from it.
#pragma once

#include "DeepLearning/Api/Network/ApiSubgraphClone.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Api/Training/TrainingRunsReportResolution.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

class NetworkInput;
class NetworkOutput;

/// What a composed build made; the maps name tensors of `network`.
struct TrainingRunsComposedEnsembleEvaluator {
    std::shared_ptr<Network> network;
    /// The feature output of each shared dense input built in `network`.
    std::map<std::string, Tensor> sharedInputTensors;
    /// Each shared ragged input built in `network`.
    std::map<std::string, RaggedTensor> sharedRaggedInputTensors;
    /// One map per member, in member order: its cloned output tensors by output name.
    std::vector<std::map<std::string, Tensor>> memberOutputTensors;
    /// The weighted mean of each requested output.
    std::map<std::string, Tensor> composedOutputTensors;
    /// Filled by the evaluator build for reports.
    std::map<std::string, Tensor> lossTensors;
    std::map<std::string, Tensor> metricTensors;
    /// In the order the shared inputs were built.
    std::vector<std::string> sharedInputNames;
};

/// "member_" + index + "/" + name.
std::string trainingRunsMemberScopedName(size_t index, const std::string &name);

/// The network's NetworkInput (NetworkOutput) layers by name; a repeated output name throws.
std::map<std::string, std::shared_ptr<NetworkInput>> apiNetworkInputsByName(const Network &network);
std::map<std::string, std::shared_ptr<NetworkOutput>> apiNetworkOutputsByName(const Network &network);
/// The network's external ragged inputs by name; a repeated name throws.
std::map<std::string, RaggedNetworkInputReference> apiRaggedNetworkInputsByName(const Network &network);
/// A ragged input of `network` named `name` shaped like `source` (its partition source built first,
/// or shared when `network` already has it), or the existing one of that name when it matches.
RaggedTensor buildMatchingRaggedNetworkInput(Network &network, const RaggedNetworkInputReference &source,
                                             const std::string &name,
                                             const std::map<std::string, RaggedNetworkInputReference> &sourceInputs);
/// The named input, which must exist and have a feature output; messages start with `context`.
std::shared_ptr<NetworkInput> requiredApiNetworkInputByName(const Network &network,
                                                            const std::map<std::string, std::shared_ptr<NetworkInput>> &inputs,
                                                            const std::string &name, const std::string &context);
/// The named output, which must exist and have a feature input.
std::shared_ptr<NetworkOutput> requiredApiNetworkOutputByName(
    const Network &network, const std::map<std::string, std::shared_ptr<NetworkOutput>> &outputs,
    const std::string &name, const std::string &context);
/// The evaluator's shared input of that name, if it built one.
std::optional<Tensor> existingTrainingRunsEvaluatorInputTensorForGraphInput(
    const TrainingRunsComposedEnsembleEvaluator &evaluator, const std::string &name);

// Note [Weighted mean in single precision]
// Members may export half-precision predictions. The mean is computed in fp32 (each input read as
// fp32, the weights as fp32 constants, the sum of the weights in double) and only the result is
// cast to the output type, so neither the weighted sum overflows nor small weights lose their digits.

/// output = ((in_0*w_0 + in_1*w_1) + ...) * (1 / sum w), computed in fp32 and cast to `dataType`.
VexaImplementation::DynamicExpression makeWeightedMeanExpression(const std::vector<std::string> &inputNames,
                                                                 const std::vector<double> &weights,
                                                                 const std::string &outputName,
                                                                 VexaImplementation::DataType dataType);

/// Composes the members (member 0 is the reference) over shared inputs: `sharedInputNames`, or the
/// reference's inference inputs less its training-only inputs. Adds NetworkOutputs named after the
/// outputs when `addNetworkOutputs`.
TrainingRunsComposedEnsembleEvaluator buildTrainingRunsComposedEnsembleEvaluatorThroughAccumulator(
    const std::vector<std::shared_ptr<Network>> &members, const std::vector<double> &weights,
    const std::vector<std::string> &outputNames, bool addNetworkOutputs, const std::string &networkName,
    const std::optional<std::vector<std::string>> &sharedInputNames);

/// Remaps every required input of `graph` to the evaluator's shared input of that name (inputs
/// already remapped are left alone).
void mapTrainingRunsEvaluatorRequiredGraphInputs(const TrainingRunsComposedEnsembleEvaluator &evaluator,
                                                 const Network &graph,
                                                 const std::map<std::string, std::shared_ptr<NetworkInput>> &graphInputs,
                                                 const std::vector<std::string> &requiredInputNames,
                                                 ApiTensorRemap &remap, const std::string &context);

/// Clones the reference's metric onto the averaged predictions; returns its output in the evaluator.
Tensor cloneTrainingRunsEvaluatorMetricFromReference(
    TrainingRunsComposedEnsembleEvaluator &evaluator, Network &reference,
    const std::map<std::string, std::shared_ptr<NetworkInput>> &referenceInputs,
    const std::map<std::string, std::shared_ptr<NetworkOutput>> &referenceOutputs, const ResolvedEnsembleMetric &metric,
    const std::optional<Tensor> &targetTensor, const std::optional<Tensor> &inputSourceTensor);

/// A copy of one member's layers for the outputs, over inputs of the same names.
std::shared_ptr<Network> buildSingleMemberEnsembleNetworkArtifact(Network &member,
                                                                  const std::vector<std::string> &outputNames,
                                                                  const std::vector<std::string> &inputNames,
                                                                  const std::string &networkName);

/// The batch size an ensemble artifact is placed with: 1 without ragged inputs, else their common
/// fixed batch size.
uint32_t trainingRunsEnsembleArtifactPlacementBatchSize(const Network &network);

}  // namespace Vexa

// The four graph checks of Network and the texts that explain their failures.
#include "DeepLearning/Api/Network/Network.h"

#include "DeepLearning/Api/Network/NetworkLayerKinds.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <sstream>
#include <unordered_set>

namespace Vexa {
namespace {

// Looks for four faults in a network's graph: endpoint names declared twice, tensors nothing
// produces, tensors nothing reads, and feedback into a layer that needs all its inputs first. Each
// check reads the graph indexes as they stand, so these must be current beforehand. A failing
// check stores one issue through setGraphValidationIssue and returns its status code; the message
// methods later turn that issue into text. A passing check leaves an older issue in place. The
// constant caps how many tensors, or sibling outputs of one layer, a report spells out.
constexpr size_t kListedTensors = 20;

}  // namespace

// Has no default case, so compilers that warn about unhandled enumerators can point here when
// StatusCode grows. The texts are also the whole failure message when no matching issue is stored.
std::string Network::statusCodeToString(StatusCode status) const {
    switch (status) {
        case StatusCode::SUCCESS: return "SUCCESS";
        case StatusCode::FLOATING_INPUT: return "FLOATING INPUT";
        case StatusCode::DANGLING_OUTPUT: return "DANGLING OUTPUT";
        case StatusCode::GPU_OUT_OF_MEMORY: return "GPU OUT OF MEMORY";
        case StatusCode::DUPLICATE_NAMED_NETWORK_INPUT: return "DUPLICATE NAMED NETWORK INPUT";
        case StatusCode::DUPLICATE_NAMED_NETWORK_OUTPUT: return "DUPLICATE NAMED NETWORK OUTPUT";
        case StatusCode::DEADLOCK_CYCLE: return "DEADLOCK CYCLE";
    }
    // Reached only when status holds a value outside the cases above.
    VEXA_UNREACHABLE();
}

// Keeps one issue at a time: a later failure replaces the earlier one, summary and details
// together.
void Network::setGraphValidationIssue(StatusCode status, std::string summary, std::string details) {
    lastGraphValidationIssue = GraphValidationIssue{status, std::move(summary), std::move(details)};
}

// Returns an empty string while no issue is stored. The network name and graph mode are read when
// this is called, not when the issue was recorded, so a mode switch in between changes the text.
std::string Network::getLastGraphValidationError() const {
    if (!lastGraphValidationIssue.has_value())
        return "";
    const GraphValidationIssue &issue = *lastGraphValidationIssue;
    std::string text = "Vexa graph validation failed: " +
                       statusCodeToString(issue.statusCode) + "\nNetwork: \"" +
                       networkName + "\"\nGraph mode: " + (lastGraphModeInference ? "inference" : "training") + "\n" +
                       issue.summary;
    // Details are optional; the newline is added only with them, so a message with a summary alone
    // has no trailing blank line.
    if (!issue.details.empty())
        text += "\n" + issue.details;
    return text;
}

// The stored issue may stem from another check, so its details are used only if its code equals
// status. With a FLOATING_INPUT issue stored, asking for GPU_OUT_OF_MEMORY yields just "GPU OUT OF
// MEMORY".
std::string Network::graphValidationFailureMessage(StatusCode status) const {
    if (lastGraphValidationIssue.has_value() && lastGraphValidationIssue->statusCode == status)
        return getLastGraphValidationError();
    return statusCodeToString(status);
}

// Builds "type#id" and appends a name when one is found, so two layers of the same type stay
// distinguishable even without names. A null layer gives a placeholder instead of being
// dereferenced.
std::string Network::describeGraphLayer(const std::shared_ptr<Layer> &layer) const {
    if (layer == nullptr)
        return "<null layer>";
    std::string text = layer->getLayerType() + "#" + std::to_string(layer->getId());
    // An endpoint name wins; the architecture document is built only for layers without one.
    std::optional<std::string> name = endpointNameOf(*layer);
    if (!name.has_value()) {
        // This runs while a failure report is being assembled, so an exception from serialising
        // the layer must not replace the graph error being reported.
        try {
            const nlohmann::json architecture = layer->architectureJson();
            if (architecture.is_object()) {
                const auto it = architecture.find("layer_name");
                if (it != architecture.end() && it->is_string())
                    name = it->get<std::string>();
            }
        } catch (...) {
            // A layer that cannot describe itself is still named by its type and id.
        }
    }
    if (name.has_value())
        text += "(name=\"" + *name + "\")";
    return text;
}

namespace {

/// "<role>_port=<position> <role>_name=\"<name>\"", either part left out when unknown.
std::string describePort(const char *role, const std::vector<Tensor> *tensors, const Tensor &tensor,
                         const std::optional<std::string> &name) {
    // A null tensors pointer means the layer has no entry in the port index; the name alone may
    // then still identify the port.
    std::string text;
    if (tensors != nullptr)
        for (size_t i = 0; i < tensors->size(); ++i)
            if ((*tensors)[i].getId() == tensor.getId()) {
                // Stops at the first position with this id, so a layer that reads one tensor at
                // ports 0 and 2 is described by port 0. With a port named "mask" at position 1 the
                // input text is: input_port=1 input_name="mask".
                text = std::string(role) + "_port=" + std::to_string(i);
                break;
            }
    if (name.has_value())
        text += (text.empty() ? "" : " ") + std::string(role) + "_name=\"" + *name + "\"";
    return text.empty() ? std::string(role) + "_port=<unknown>" : text;
}

}  // namespace

std::string Network::describeGraphInputPort(const std::shared_ptr<Layer> &layer, const Tensor &tensor) const {
    if (layer == nullptr)
        return "input_port=<unknown>";
    // The lookup tolerates a layer absent from the index, passing null so that describePort falls
    // back to the port name or to <unknown>. The pointer into the map is used only during that
    // call.
    const auto it = apiLayerToApiInputTensors.find(layer);
    return describePort("input", it == apiLayerToApiInputTensors.end() ? nullptr : &it->second, tensor,
                        layer->getInputPortName(tensor));
}

std::string Network::describeGraphOutputPort(const std::shared_ptr<Layer> &layer, const Tensor &tensor) const {
    if (layer == nullptr)
        return "output_port=<unknown>";
    const auto it = apiLayerToApiOutputTensors.find(layer);
    return describePort("output", it == apiLayerToApiOutputTensors.end() ? nullptr : &it->second, tensor,
                        layer->getOutputPortName(tensor));
}

// Prints both ids because they can differ: ports are matched by id, while remapping between
// networks goes by original id.
std::string Network::describeGraphTensor(const Tensor &tensor) {
    return "tensor{id=" + std::to_string(tensor.getId()) + ", original_id=" + std::to_string(tensor.getOriginalId()) +
           ", descriptor=" + tensor.getDescriptorString() + "}";
}

// Gathers the declarers of each name first and judges afterwards, so a report can list all layers
// that share a name. Inputs and outputs use separate maps, so an input and an output may carry the
// same name.
Network::StatusCode Network::checkForDuplicateInOutPortNames() {
    std::map<std::string, std::vector<std::string>> inputs;
    std::map<std::string, std::vector<std::string>> outputs;
    for (const std::shared_ptr<Layer> &layer : graphLayers) {
        if (const auto *input = dynamic_cast<const NetworkInput *>(layer.get())) {
            if (!input->hasPassThroughSource())
                inputs[input->getName()].push_back(describeGraphLayer(layer));
        } else if (const std::optional<NetworkOutputView> output = networkOutputViewOf(*layer)) {
            outputs[output->name].push_back(describeGraphLayer(layer));
        }
    }
    // Ragged inputs join the same map as the plain ones, so a ragged and a plain input of equal
    // name count as a duplicate.
    for (const auto &[name, record] : raggedNetworkInputs)
        inputs[name].push_back("RaggedNetworkInput(name=\"" + name + "\")");
    for (const auto &[name, record] : raggedNetworkOutputs)
        outputs[name].push_back("RaggedNetworkOutput(name=\"" + name + "\")");

    // Stores an issue and returns true if a name has two or more declarers. The summary counts
    // names, not declarations: "x" declared three times and "y" twice gives 2. The map keeps names
    // sorted, so the report order does not depend on layer order.
    const auto report = [this](const std::map<std::string, std::vector<std::string>> &declarers, StatusCode status,
                               const char *hint, const char *what) {
        std::ostringstream details;
        size_t duplicates = 0;
        for (const auto &[name, described] : declarers) {
            if (described.size() < 2)
                continue;
            ++duplicates;
            details << "  name=\"" << name << "\" is declared by:\n";
            for (const std::string &declarer : described)
                details << "    - " << declarer << "\n";
        }
        if (duplicates == 0)
            return false;
        details << "How to fix:\n" << hint;
        setGraphValidationIssue(status, "Found " + std::to_string(duplicates) + " duplicate network " + what + " name(s).",
                                details.str());
        return true;
    };
    // Inputs are judged first and end the check on failure, so duplicate outputs surface only once
    // the input names are unique.
    if (report(inputs, StatusCode::DUPLICATE_NAMED_NETWORK_INPUT,
               "  Give every external NetworkInput and ragged NetworkInput a unique name. These names are runtime feed "
               "keys.",
               "input"))
        return StatusCode::DUPLICATE_NAMED_NETWORK_INPUT;
    if (report(outputs, StatusCode::DUPLICATE_NAMED_NETWORK_OUTPUT,
               "  Give every NetworkOutput a unique name. RaggedNetworkOutput names share the same runtime fetch-key "
               "namespace.",
               "output"))
        return StatusCode::DUPLICATE_NAMED_NETWORK_OUTPUT;
    return StatusCode::SUCCESS;
}

// A tensor floats when the driver index has no entry for it. All of them are collected before the
// text is written, so the summary carries the full count though the list is capped.
Network::StatusCode Network::checkForFloatingInputs() {
    std::vector<Tensor> floating;
    for (const Tensor &tensor : allApiTensors)
        if (apiTensorToApiDrivingLayer.count(tensor) == 0)
            floating.push_back(tensor);
    if (floating.empty())
        return StatusCode::SUCCESS;
    std::ostringstream details;
    for (size_t i = 0; i < floating.size() && i < kListedTensors; ++i) {
        const Tensor &tensor = floating[i];
        details << "[" << i + 1 << "] " << describeGraphTensor(tensor) << "\n    produced_by: <none>\n";
        // The consumers show where the missing connection is felt; a tensor with neither producer
        // nor consumer gets its own wording.
        const std::vector<std::shared_ptr<Layer>> &consumers = consumersOf(tensor);
        if (consumers.empty()) {
            details << "    consumed_by: <none; tensor is completely orphaned>\n";
            continue;
        }
        details << "    consumed_by:\n";
        for (const std::shared_ptr<Layer> &consumer : consumers)
            details << "      - " << describeGraphLayer(consumer) << " " << describeGraphInputPort(consumer, tensor) << "\n";
    }
    // With 23 floating tensors, 20 are described and this line reports the other 3.
    if (floating.size() > kListedTensors)
        details << "... " << floating.size() - kListedTensors << " additional floating tensor(s) omitted.\n";
    details << "Why this happens:\n"
            << "  A layer input references a tensor that no layer or NetworkInput produces in this graph.\n"
            << "How to fix:\n"
            << "  Connect the tensor to a NetworkInput or to the output of another layer. If this is a cloned/composed "
               "graph, make sure the source tensor was remapped into the destination graph.";
    setGraphValidationIssue(StatusCode::FLOATING_INPUT,
                            "Found " + std::to_string(floating.size()) + " tensor(s) with no driving layer.", details.str());
    return StatusCode::FLOATING_INPUT;
}

// Treats a tensor as dangling when no layer consumes it and it is not exempt. A tensor that also
// lacks a producer qualifies too, hence the null driver branch below.
Network::StatusCode Network::checkForDanglingOutputs() {
    // Row-partition tokens of ragged outputs are read through their ragged tensor, not by a layer.
    std::set<Tensor> exempt;
    for (const auto &[name, record] : raggedNetworkOutputs)
        exempt.insert(record.raggedTensor.getRowPartitionToken());
    std::vector<Tensor> dangling;
    for (const Tensor &tensor : allApiTensors)
        if (consumersOf(tensor).empty() && exempt.count(tensor) == 0)
            dangling.push_back(tensor);
    if (dangling.empty())
        return StatusCode::SUCCESS;
    std::ostringstream details;
    for (size_t i = 0; i < dangling.size() && i < kListedTensors; ++i) {
        const Tensor &tensor = dangling[i];
        details << "[" << i + 1 << "] " << describeGraphTensor(tensor) << "\n";
        const std::shared_ptr<Layer> driver = driverOf(tensor);
        if (driver == nullptr) {
            details << "    produced_by: <none>\n";
            continue;
        }
        details << "    produced_by: " << describeGraphLayer(driver) << " " << describeGraphOutputPort(driver, tensor)
                << "\n    consumed_by: <none>\n";
        // For a layer with several outputs, the list shows which ones are read and which are not.
        // It includes the dangling tensor itself, so a single entry would add nothing and is
        // skipped.
        const std::vector<Tensor> &siblings = outputsOf(driver);
        if (siblings.size() <= 1)
            continue;
        details << "    sibling_outputs:\n";
        for (size_t s = 0; s < siblings.size() && s < kListedTensors; ++s) {
            const size_t consumers = consumersOf(siblings[s]).size();
            details << "      - " << describeGraphOutputPort(driver, siblings[s]) << " " << describeGraphTensor(siblings[s])
                    << (consumers == 0 ? std::string(" unconsumed") : " consumers=" + std::to_string(consumers)) << "\n";
        }
        if (siblings.size() > kListedTensors)
            details << "      ... " << siblings.size() - kListedTensors << " additional sibling output(s) omitted.\n";
    }
    if (dangling.size() > kListedTensors)
        details << "... " << dangling.size() - kListedTensors << " additional dangling tensor(s) omitted.\n";
    details << "Why this happens:\n"
            << "  The tensor is produced during the forward graph but no downstream layer reads it. Backward use does "
               "not count as a forward consumer.\n"
            << "How to fix:\n"
            << "  - Connect an intentionally exposed value to a downstream layer or NetworkOutput.\n"
            << "  - Connect an intentionally discarded value to Stub.\n"
            << "  - For a loss used only as a training objective, configure LossShape::NONE (LossShape.none in Python) "
               "instead of requesting a report.\n";
    if (lastGraphModeInference)
        details << "  - For a loaded inference graph, verify that outputs used only by pruned training/loss branches "
                   "are also removed from the inference graph indexes.\n";
    setGraphValidationIssue(StatusCode::DANGLING_OUTPUT,
                            "Found " + std::to_string(dangling.size()) + " tensor output(s) with no forward consumer.",
                            details.str());
    return StatusCode::DANGLING_OUTPUT;
}

// Note [Deadlock search without recursion]
// The depth-first search from an anchor's outputs keeps its frames on an explicit stack, so a long
// chain of layers cannot exhaust the thread's stack. Each tensor is finished at most once per anchor.
Network::StatusCode Network::checkForDeadlockCycles() {
    // Only a layer that must have all its inputs can deadlock on its own output, so only such
    // layers serve as anchors. The question for each is whether any of its outputs leads back to
    // it; the first cycle found ends the check.
    for (const std::shared_ptr<Layer> &anchor : graphLayers) {
        if (anchor == nullptr || !anchor->mustConnectAllInputsToDriveOutput() ||
            apiLayerToApiOutputTensors.count(anchor) == 0)
            continue;
        // Holds tensors already explored for this anchor without reaching it, so its later outputs
        // need not walk them again. It is rebuilt per anchor because a tensor that cannot reach
        // one anchor may well reach another.
        std::unordered_set<uint64_t> finished;
        for (const Tensor &start : outputsOf(anchor)) {
            // The route from the start: one tensor and consumer pair for each frame whose consumer
            // is being explored. On success the last pair's consumer is the anchor.
            std::vector<std::pair<Tensor, std::shared_ptr<Layer>>> path;
            std::unordered_set<uint64_t> visiting;
            // One suspended step of the search. A null outputs pointer means the next consumer of
            // the tensor is to be chosen; otherwise output is the next position among that
            // consumer's outputs.
            struct Frame {
                Tensor tensor;
                size_t consumer = 0;
                const std::vector<Tensor> *outputs = nullptr;
                size_t output = 0;
            };
            std::vector<Frame> stack;
            const auto enter = [&](const Tensor &tensor) {
                if (finished.count(tensor.getId()) != 0)
                    return;
                // Meeting a tensor still being visited closes a loop that bypasses the anchor,
                // since reaching the anchor would have ended the search. Marking it finished stops
                // it being entered again; its own frame stays on the stack and still tries its
                // remaining consumers.
                if (!visiting.insert(tensor.getId()).second) {
                    visiting.erase(tensor.getId());
                    finished.insert(tensor.getId());
                    return;
                }
                stack.push_back(Frame{tensor});
            };
            bool found = false;
            enter(start);
            while (!stack.empty() && !found) {
                Frame &frame = stack.back();
                if (frame.outputs == nullptr) {
                    const std::vector<std::shared_ptr<Layer>> &consumers = consumersOf(frame.tensor);
                    // All consumers have been tried without reaching the anchor, so the tensor is
                    // a dead end for this anchor.
                    if (frame.consumer == consumers.size()) {
                        visiting.erase(frame.tensor.getId());
                        finished.insert(frame.tensor.getId());
                        stack.pop_back();
                        continue;
                    }
                    const std::shared_ptr<Layer> &consumer = consumers[frame.consumer];
                    // Recorded before the anchor test so that the closing step appears in the
                    // reported path.
                    path.emplace_back(frame.tensor, consumer);
                    if (consumer == anchor) {
                        found = true;
                        break;
                    }
                    // The pointer is kept across iterations, so the graph's output index must not
                    // change during the search.
                    frame.outputs = &outputsOf(consumer);
                    frame.output = 0;
                }
                if (frame.output < frame.outputs->size()) {
                    // The position advances before enter is called, because enter may grow the
                    // stack and invalidate the frame reference. The continue then fetches the top
                    // frame afresh.
                    const Tensor next = (*frame.outputs)[frame.output++];
                    enter(next);
                    continue;
                }
                // This consumer's outputs are exhausted, or it had none. Its pair leaves the path
                // and the null pointer sends the frame on to the tensor's next consumer.
                path.pop_back();
                frame.outputs = nullptr;
                ++frame.consumer;
            }
            if (!found)
                continue;
            std::ostringstream details;
            details << "Cycle anchor: " << describeGraphLayer(anchor)
                    << " requires all inputs before it can produce an output.\nCycle path:\n  starts at "
                    << describeGraphOutputPort(anchor, start) << " " << describeGraphTensor(start) << "\n";
            // If the anchor's output t1 feeds layer B, whose output t2 feeds the anchor, the path
            // is (t1, B), (t2, anchor). The text then reads: consumed by B, produces t2, consumed
            // by the anchor.
            for (size_t k = 0; k < path.size(); ++k) {
                const auto &[tensor, layer] = path[k];
                details << "    -> consumed by " << describeGraphLayer(layer) << " " << describeGraphInputPort(layer, tensor)
                        << "\n";
                if (layer == anchor || k + 1 == path.size())
                    continue;
                // Finds the port through which this layer feeds the next step, by matching the
                // next pair's tensor id.
                for (const Tensor &produced : outputsOf(layer))
                    if (produced.getId() == path[k + 1].first.getId())
                        details << "       produces " << describeGraphOutputPort(layer, produced) << " "
                                << describeGraphTensor(produced) << "\n";
            }
            details << "How to fix:\n"
                    << "  Break the feedback path, or use a layer whose connection semantics do not require every input "
                       "before driving its output.";
            setGraphValidationIssue(
                StatusCode::DEADLOCK_CYCLE,
                "A graph cycle feeds an output back into a layer that must receive all inputs before producing output.",
                details.str());
            return StatusCode::DEADLOCK_CYCLE;
        }
    }
    return StatusCode::SUCCESS;
}

}  // namespace Vexa

// The fused equation's construction, compile entries and graph queries.
#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include "Utilities/Expression/FusedEquation/NodeOperands.h"

#include <cuda_runtime_api.h>

#include <stdexcept>
#include <unordered_map>

namespace VexaImplementation {

// Builds a forward equation from named outputs or a bare expression, and answers questions about
// its graph. The compile overloads funnel into the PhysicalOutputs form of compileWithOptions,
// which validates the graph and the device, derives the signature and calls the constructor; no
// kernel is compiled on this path. The constructor creates three caches behind shared pointers, so
// copies of an equation reuse each other's compiled results. The queries only read the stored
// outputs and expression, and need neither a device nor bound tensors.
FusedEquation::FusedEquation(PhysicalOutputs physicalOutputs, int32_t deviceNum, bool compileOption,
                             EquationSignature signature, std::optional<BackwardEquationConfig> backwardConfig,
                             std::vector<uint32_t> retainedForwardNodes, std::vector<uint32_t> geluAuxMatmulNodes,
                             NodeListsByKey nodeListsByKeyA, NodeListsByKey nodeListsByKeyB)
    : physicalOutputs(std::move(physicalOutputs)),
      deviceNum(deviceNum),
      compileOption(compileOption),
      signature(signature),
      backwardConfig(std::move(backwardConfig)),
      retainedForwardNodes(std::move(retainedForwardNodes)),
      geluAuxMatmulNodes(std::move(geluAuxMatmulNodes)),
      nodeListsByKeyA(std::move(nodeListsByKeyA)),
      nodeListsByKeyB(std::move(nodeListsByKeyB)),
      compiledByDTypeCache(std::make_shared<CompiledByDTypeCache>(CACHE_CAPACITY)),
      compiledByShapeCache(std::make_shared<CompiledByShapeCache>(CACHE_CAPACITY)),
      runPlanCache(std::make_shared<RunPlanCache>(CACHE_CAPACITY)) {
    // The parameter has the member's name and was moved from in the initialiser list, so `this->`
    // is essential: the bare name would find an emptied expression pointer and leave rootInputs
    // empty without an error.
    if (this->physicalOutputs.expression != nullptr)
        rootInputs = this->physicalOutputs.expression->inputs;
}

FusedEquation FusedEquation::compileWithOptions(const PhysicalOutputs &outputs, int32_t deviceNum, bool option) {
    if (deviceNum < 0)
        throw std::runtime_error("FusedEquation::compile requires device_num >= 0.");
    // Must precede the signature step below, which dereferences the expression to count its
    // inputs.
    if (outputs.expression == nullptr)
        throw std::runtime_error("FusedEquation::compile requires non-null PhysicalOutputs.expr.");
    if (outputs.outputs.empty())
        throw std::runtime_error("FusedEquation::compile requires at least one named output.");
    int deviceCount = 0;
    // A failed query is reported with CUDA's own message; unchecked, deviceCount would stay 0 and
    // the failure would look like a bad device number.
    if (const cudaError_t status = cudaGetDeviceCount(&deviceCount); status != cudaSuccess)
        throw std::runtime_error(std::string("cudaGetDeviceCount failed: ") + cudaGetErrorString(status));
    // Device numbers start at 0, so with two devices 0 and 1 pass and 2 is refused.
    if (deviceNum >= deviceCount)
        throw std::runtime_error("FusedEquation::compile device_num is out of range.");
    const EquationSignature signature =
        buildSignature(static_cast<uint32_t>(outputs.expression->inputs.size()), deviceNum, option);
    // The empty arguments make this a plain forward equation: no backward configuration, no
    // retained nodes and no GELU auxiliaries.
    return FusedEquation(outputs, deviceNum, option, signature, std::nullopt, {}, {}, {}, {});
}

FusedEquation FusedEquation::compile(const PhysicalOutputs &outputs, int32_t deviceNum) {
    return compileWithOptions(outputs, deviceNum, false);
}

FusedEquation FusedEquation::compileWithOptions(const PhysicalExpression &expression, int32_t deviceNum, bool option) {
    // Also refuses an expression without nodes, since any index is then >= 0.
    if (expression.output_node >= expression.nodes.size())
        throw std::runtime_error("FusedEquation::compile PhysicalExpression output_node is out of range.");
    PhysicalOutputs outputs;
    // Copies the whole expression, so later changes to the caller's object don't reach the
    // equation; the PhysicalOutputs overload shares the caller's expression instead.
    outputs.expression = std::make_shared<PhysicalExpression>(expression);
    outputs.outputs.push_back(NamedOutput{"output", expression.output_node, {}});
    return compileWithOptions(outputs, deviceNum, option);
}

FusedEquation FusedEquation::compile(const PhysicalExpression &expression, int32_t deviceNum) {
    return compileWithOptions(expression, deviceNum, false);
}

// The device must already be known to exist for a clear message; otherwise the properties query
// itself fails and its CUDA error is thrown. inputCount covers scalar inputs as well as tensors.
EquationSignature FusedEquation::buildSignature(uint32_t inputCount, int32_t deviceNum, bool option) {
    cudaDeviceProp properties{};
    if (const cudaError_t status = cudaGetDeviceProperties(&properties, deviceNum); status != cudaSuccess)
        throw std::runtime_error(std::string("cudaGetDeviceProperties failed: ") + cudaGetErrorString(status));
    EquationSignature signature;
    signature.inputCount = inputCount;
    signature.computeCapabilityMajor = properties.major;
    signature.computeCapabilityMinor = properties.minor;
    signature.deviceNum = deviceNum;
    signature.useFastMath = option;
    return signature;
}

std::vector<std::string> FusedEquation::getOutputNames() const {
    std::vector<std::string> names;
    names.reserve(physicalOutputs.outputs.size());
    for (const NamedOutput &output : physicalOutputs.outputs)
        names.push_back(output.name);
    return names;
}

// The empty shape is tested before the output count, so an equation with several outputs is
// accepted as long as no shape is requested.
FusedEquation::ShapeMap FusedEquation::makeSingleOutputRequestedShapeMap(const std::vector<uint64_t> &shape) const {
    if (shape.empty())
        return {};
    if (physicalOutputs.outputs.size() != 1)
        throw std::runtime_error(
            "Single-output requested-shape stamp overload called on an equation that does not have exactly one output.");
    return {{physicalOutputs.outputs.front().name, shape}};
}

// Walks the graph from the requested outputs down through operands, collects the input slots it
// meets, then filters the given names by slot. With inputs a, b, c and an output computed from a
// and c, it returns a, c. An empty outputNames gives an empty result.
std::vector<std::string> FusedEquation::filterTensorInputNamesReachableFromOutputs(
    const std::vector<std::string> &inputNames, const std::unordered_set<std::string> &outputNames) const {
    std::unordered_set<std::string> seen;
    // A conditional equation isn't walked: every name comes back, which may include inputs the
    // outputs don't read. Only duplicates are refused here; unknown input or output names pass
    // unnoticed.
    if (physicalOutputs.conditional != nullptr) {
        for (const std::string &name : inputNames)
            if (!seen.insert(name).second)
                throw std::runtime_error("FusedEquation reachability query received duplicate input name: " + name);
        return inputNames;
    }
    const PhysicalExpression *expr = physicalOutputs.expression.get();
    if (expr == nullptr)
        throw std::runtime_error("FusedEquation reachability query requires non-null PhysicalOutputs.expr.");
    std::unordered_map<std::string, uint32_t> outputNodes;
    for (const NamedOutput &output : physicalOutputs.outputs) {
        // Checked for every output, requested or not, because the walk later indexes by these
        // nodes without a further test.
        if (output.node >= expr->nodes.size())
            throw std::runtime_error("FusedEquation reachability query found output node out of range: " + output.name);
        outputNodes.emplace(output.name, output.node);
    }
    for (const std::string &name : outputNames)
        if (!outputNodes.contains(name))
            throw std::runtime_error("FusedEquation reachability query requested unknown output: " + name);
    std::unordered_map<std::string, uint32_t> tensorSlots;
    // Scalar inputs are left out, so asking for one by name ends in the unknown tensor input error
    // below.
    for (const NamedInput &input : expr->inputs)
        if (input.kind == NamedInput::Kind::TENSOR)
            tensorSlots.emplace(input.name, input.slot);
    for (const std::string &name : inputNames) {
        if (!seen.insert(name).second)
            throw std::runtime_error("FusedEquation reachability query received duplicate input name: " + name);
        if (!tensorSlots.contains(name))
            throw std::runtime_error("FusedEquation reachability query requested unknown tensor input: " + name);
    }

    std::vector<bool> marked(expr->nodes.size(), false);
    std::vector<uint32_t> pending;
    for (const std::string &name : outputNames)
        pending.push_back(outputNodes.at(name));
    // Absent operands carry kNoExprNode and must be skipped before the range test. That test keeps
    // every index on the stack valid for `marked` and `nodes`.
    const auto visit = [&](uint32_t child) {
        if (child == kNoExprNode)
            return;
        if (child >= expr->nodes.size())
            throw std::runtime_error("FusedEquation reachability query found child node out of range.");
        pending.push_back(child);
    };
    std::unordered_set<uint32_t> readSlots;
    while (!pending.empty()) {
        const uint32_t node = pending.back();
        pending.pop_back();
        // A node can be stacked several times before it is first popped, as when x * x pushes x
        // twice; later pops are dropped, so shared subexpressions are expanded once.
        if (marked[node])
            continue;
        marked[node] = true;
        const ExprNode &n = expr->nodes[node];
        if (n.op == ExprOp::IN)
            readSlots.insert(n.input_slot);
        forEachOperandReference(n, visit);
    }
    std::vector<std::string> reachable;
    // Iterates over the caller's list rather than the unordered slot set, which keeps the result
    // in the given order.
    for (const std::string &name : inputNames)
        if (readSlots.contains(tensorSlots.at(name)))
            reachable.push_back(name);
    return reachable;
}

}  // namespace VexaImplementation

// Output shape and dtype queries of fused equations and the helpers they share with stamping.
#include "Utilities/Expression/FusedEquation/OutputQueries.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/FusedEquation/NodeShapeRules.h"
#include "Utilities/Expression/FusedEquation/RootInputBinding.h"
#include "Utilities/Expression/FusedEquation/StageOutputDTypes.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"
#include "Utilities/Expression/FusedEquation/WorkCountArithmetic.h"
#include "Utilities/Expression/Shapes/ShapeFunctions.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

// Works out the shape and element type of a fused equation's outputs from its inputs, and supplies
// the alias, requested-shape and parameter-fan helpers around that. The queries share one path:
// root inputs are bound to values, the equation is compiled for them, and a map keyed by value id
// is seeded from the input slots. The map is then extended stage by stage in compiled order, with
// aliases applied before the first stage and after each one, until the final outputs can be read
// from it by id. Backward equations skip that path and answer from the forward tensors, while
// conditional equations ask the same query of their predicate and both branches. The entry points
// taking one tensor or returning one shape check the counts first and then delegate to the map
// forms.
std::vector<uint64_t> resolveRuntimeStorageAliasDims(const std::vector<uint64_t> &sourceDims,
                                                     const CompiledValueAlias &alias) {
    // Empty strides mark an alias without explicit strides, and the resolver below is told so by a
    // flag. When strides are present there must be one for each alias dimension.
    if (!alias.strides.empty() && alias.strides.size() != alias.dims.size())
        throw std::runtime_error("Runtime strided alias dimensions and strides must have the same rank.");
    return resolveDynamicAliasDims(sourceDims, alias.dims, alias.strides.empty(), "Runtime storage alias");
}

namespace {

// Shared by the dtype and dims overloads, which differ only in how an alias value is derived from
// its source. Values already in the map are never replaced, so repeated calls are harmless and
// each call only adds what has become derivable since the last one.
template <typename Value, typename Derive>
void applyAliasesTo(const std::vector<CompiledValueAlias> &aliases, std::unordered_map<uint32_t, Value> &values,
                    Derive &&derive) {
    // An alias may name another alias as its source, in any list order, so passes repeat until one
    // adds nothing. With only A known and the list C from B, B from A, the first pass adds B, the
    // second adds C and the third ends the loop. Every repeated pass has added at least one entry,
    // so the loop terminates.
    bool applied = true;
    while (applied) {
        applied = false;
        for (const CompiledValueAlias &alias : aliases) {
            if (values.contains(alias.aliasValueId))
                continue;
            const auto source = values.find(alias.sourceValueId);
            // A source that is not known yet is no error here: a later stage may still produce it,
            // and the callers run this again after each stage. An alias that stays unresolved is
            // only noticed when something looks it up.
            if (source == values.end())
                continue;
            Value derived = derive(source->second, alias);
            values.emplace(alias.aliasValueId, std::move(derived));
            applied = true;
        }
    }
}

}  // namespace

// An alias reinterprets the dimensions of its source but keeps the element type, so the source's
// type is passed on unchanged.
void applyAvailableValueAliases(const std::vector<CompiledValueAlias> &aliases,
                                std::unordered_map<uint32_t, DataType> &dtypes) {
    applyAliasesTo(aliases, dtypes, [](DataType source, const CompiledValueAlias &) { return source; });
}

void applyAvailableValueAliases(const std::vector<CompiledValueAlias> &aliases,
                                std::unordered_map<uint32_t, std::vector<uint64_t>> &dims) {
    applyAliasesTo(aliases, dims, [](const std::vector<uint64_t> &source, const CompiledValueAlias &alias) {
        return resolveRuntimeStorageAliasDims(source, alias);
    });
}

// Dimensions of size one are dropped from both sides before comparing, while the order of the rest
// still counts: {1, 8, 4} matches {8, 4, 1} but not {4, 8}.
bool outputDimensionsMatchIgnoringSingletons(const std::vector<uint64_t> &requested,
                                             const std::vector<uint64_t> &actual) {
    return stripSingletonDimensions(requested) == stripSingletonDimensions(actual);
}

// An empty request means the caller asked for no particular shape and is accepted whatever the
// actual dims are.
void verifyRequestedOutputLayout(const std::vector<uint64_t> &requested, const std::vector<uint64_t> &actual) {
    if (requested.empty() || outputDimensionsMatchIgnoringSingletons(requested, actual))
        return;
    throw std::runtime_error("Requested output shape " + dimsToString(requested) +
                             " does not match the output shape the equation computes, " + dimsToString(actual) + ".");
}

// Starts from the requested shapes and lets the dims of each provided output tensor replace them,
// since that tensor fixes the layout that is written. A request of {1, 8} with a provided tensor
// of {8} passes the check and ends up as {8}. Outputs that were only requested keep their entry,
// and outputs that were only provided gain one.
DimsByName mergeRequestedOutputShapesWithProvidedOutputs(const std::unordered_map<std::string, Tensor> &provided,
                                                         const DimsByName &requested,
                                                         const std::optional<BackwardEquationConfig> &config) {
    DimsByName merged = requested;
    const std::unordered_set<std::string> gradNames = backwardGradOutputNames(config);
    for (const auto &[name, tensor] : provided) {
        const std::vector<uint64_t> dims = tensor.getDimensions();
        // Gradient outputs are exempt from the comparison, so their provided dims replace the
        // request even when the two differ by more than singletons.
        if (const auto found = requested.find(name);
            found != requested.end() && !found->second.empty() && !gradNames.contains(name))
            verifyRequestedOutputLayout(found->second, dims);
        merged[name] = dims;
    }
    return merged;
}

// Gives each gradient of a backward equation the shape of the input it belongs to, unless the
// request already has an entry for it. Forward equations get their request back unchanged.
DimsByName defaultBackwardRequestedOutputShapes(const std::optional<BackwardEquationConfig> &config,
                                                const std::vector<NamedInput> &rootInputs, const RootValues &rootValues,
                                                const DimsByName &requested) {
    if (!config.has_value())
        return requested;
    DimsByName result = requested;
    for (const std::string &name : config->wrtNames) {
        const std::string gradName = name + "_grad";
        // The test is for presence, so an entry that is present but empty is also left as it is.
        if (result.contains(gradName))
            continue;
        for (const NamedInput &input : rootInputs) {
            if (input.name != name)
                continue;
            // An input without a bound value adds no entry and raises no error, so callers must
            // allow for a gradient name that is absent from the result.
            if (const auto value = rootValues.find(input.slot); value != rootValues.end())
                result[gradName] = runtimeInputDims(value->second);
            break;
        }
    }
    return result;
}

// One parameter can feed several stages, each with its own fans. The result keeps the larger of
// each fan separately, so it does not depend on stage order: (64, 32) followed by (16, 128) gives
// (64, 128), a pair that neither stage reported.
void mergeParameterFanOverride(std::unordered_map<std::string, ParameterFanOverride> &overrides,
                               const ParameterFanOverride &fan) {
    // The emplace leaves an existing entry untouched and returns it, which is what the maxima
    // below are then written into.
    const auto [found, inserted] = overrides.emplace(fan.name, fan);
    if (inserted)
        return;
    found->second.fanIn = std::max(found->second.fanIn, fan.fanIn);
    found->second.fanOut = std::max(found->second.fanOut, fan.fanOut);
}

// Records fans for one stage operand, but only when that operand is directly a root input listed
// as a parameter. Operands that the stage lacks, intermediate results and ordinary inputs are
// skipped silently, so callers can offer every candidate operand without testing it first.
void recordParameterFanOverride(const CompiledExecutionStage &stage, size_t inputIndex, uint64_t fanIn,
                                uint64_t fanOut, const std::vector<NamedInput> &rootInputs,
                                const std::unordered_set<std::string> &parameterNames,
                                std::unordered_map<std::string, ParameterFanOverride> &overrides) {
    if (inputIndex >= stage.inputValueIds.size())
        return;
    const uint32_t valueId = stage.inputValueIds[inputIndex];
    // Value ids of root inputs double as indices into rootInputs, and ids at or beyond its size
    // belong to values that are not root inputs. The bound must be tested first because the name
    // lookup indexes with the same id.
    if (valueId >= rootInputs.size() || !parameterNames.contains(rootInputs[valueId].name))
        return;
    // A zero fan, as from an empty dimension, is raised to one so that a recorded fan is never
    // zero.
    mergeParameterFanOverride(overrides,
                              ParameterFanOverride{rootInputs[valueId].name, fanIn == 0 ? 1 : fanIn, fanOut == 0 ? 1 : fanOut});
}

// Derives fans from the effective matrix sizes m x k and k x n after the transpose flags; leading
// batch dimensions play no part. For a of {32, 8, 64} and b of {64, 16} without transposes, m is
// 8, k is 64 and n is 16, so a gets fans (64, 8) and b gets (64, 16).
void addMatmulParameterFanOverrides(const CompiledExecutionStage &stage,
                                    const std::vector<std::vector<uint64_t>> &inputDims,
                                    const std::vector<NamedInput> &rootInputs,
                                    const std::unordered_set<std::string> &parameterNames,
                                    std::unordered_map<std::string, ParameterFanOverride> &overrides) {
    if (stage.kind != CompiledExecutionStageKind::Matmul || stage.matmul == nullptr)
        throw std::runtime_error("Matmul parameter fans need a compiled matmul stage.");
    // Both operands need two axes because the code below indexes from the end; with a lower rank,
    // size() - 2 would wrap around to a huge unsigned index.
    if (inputDims.size() < 2 || inputDims[0].size() < 2 || inputDims[1].size() < 2)
        throw std::runtime_error("Matmul parameter fans need matrix operand dims.");
    const std::vector<uint64_t> &a = inputDims[0], &b = inputDims[1];
    const uint64_t m = stage.matmul->transposeA ? a[a.size() - 1] : a[a.size() - 2];
    const uint64_t k = stage.matmul->transposeA ? a[a.size() - 2] : a[a.size() - 1];
    // With transposeB set, b is stored as n x k, so {16, 64} yields the same n of 16 as {64, 16}
    // does without it.
    const uint64_t n = stage.matmul->transposeB ? b[b.size() - 2] : b[b.size() - 1];
    recordParameterFanOverride(stage, 0, k, m, rootInputs, parameterNames, overrides);
    recordParameterFanOverride(stage, 1, k, n, rootInputs, parameterNames, overrides);
    // A rank-one third operand of a GEMM takes the same fans as b. Third operands of higher rank
    // get no override.
    if (stage.matmul->op == ExprOp::GEMM && inputDims.size() > 2 && inputDims[2].size() == 1)
        recordParameterFanOverride(stage, 2, k, n, rootInputs, parameterNames, overrides);
}

// Computes the filter's fans from its own dims; the other operands of the convolution are not
// recorded.
void addConvolutionParameterFanOverrides(const CompiledExecutionStage &stage,
                                         const std::vector<std::vector<uint64_t>> &inputDims,
                                         const std::vector<NamedInput> &rootInputs,
                                         const std::unordered_set<std::string> &parameterNames,
                                         std::unordered_map<std::string, ParameterFanOverride> &overrides) {
    if (stage.kind != CompiledExecutionStageKind::Convolution || stage.convolution == nullptr)
        throw std::runtime_error("Convolution parameter fans need a compiled convolution stage.");
    if (inputDims.size() < 2 || inputDims[1].size() < 3)
        throw std::runtime_error("Convolution parameter fans need the filter dims.");
    const std::vector<uint64_t> &filter = inputDims[1];
    // The taps are the product of the filter dims after the first two. A filter of {128, 64, 3, 3}
    // has 9 taps, giving a fan-in of 64 * 9 = 576 and a fan-out of 128 * 9 = 1152.
    const uint64_t taps = multiplyDimsForFlops(1, filter, 2, "numelFromDims");
    recordParameterFanOverride(stage, 1, checkedMulU64(filter[1], taps, "numelFromDims"),
                               checkedMulU64(filter[0], taps, "numelFromDims"), rootInputs, parameterNames, overrides);
}

namespace {

using Kind = CompiledExecutionStageKind;

// Turns a missing payload into an error that names the stage kind, before the dims rules are asked
// to work from that stage.
template <typename Payload>
void requireRecord(const std::shared_ptr<Payload> &payload, const char *message) {
    if (payload == nullptr)
        throw std::runtime_error(message);
}

/// The dims of every output of one stage, by the checks of the shape query.
std::vector<std::vector<uint64_t>> stageOutputDims(const CompiledExecutionStage &stage,
                                                   const std::vector<std::vector<uint64_t>> &inputDims) {
    // The switch only validates; the dims of every accepted kind come from the common loop after
    // it. A new stage kind must be added here even if it needs no check, because the default case
    // rejects it.
    switch (stage.kind) {
        case Kind::FusedKernel:
        case Kind::Scan:
        case Kind::Softmax:
        case Kind::ReduceMinMaxBackward:
            break;
        case Kind::CudaKernel:
            if (stage.cudaKernelExpression == nullptr)
                throw std::runtime_error("Missing compiled CUDA kernel expression stage.");
            // The kernel expression declares its own inputs, so their number has to agree with the
            // operands the stage supplies.
            if (stage.cudaKernelExpression->inputs().size() != inputDims.size())
                throw std::runtime_error("CUDA kernel stage input shape count mismatch.");
            break;
        case Kind::Reduction:
            requireRecord(stage.reduction, "Missing compiled reduction stage.");
            break;
        case Kind::ArgMinMax:
            requireRecord(stage.argMinMax, "Missing compiled arg-min/max stage.");
            break;
        case Kind::SegmentedReduction:
            requireRecord(stage.segmentedReduction, "Missing compiled segmented-reduction stage.");
            break;
        case Kind::SegmentedBroadcast:
            requireRecord(stage.segmentedBroadcast, "Missing compiled segmented-broadcast stage.");
            break;
        case Kind::RmsNorm:
            requireRecord(stage.rmsNorm, "Missing compiled RMSNorm stage.");
            break;
        case Kind::LayerNorm:
            requireRecord(stage.layerNorm, "Missing compiled LayerNorm stage.");
            break;
        case Kind::Matmul:
            requireRecord(stage.matmul, "Missing compiled matmul stage.");
            break;
        case Kind::InPlaceRope:
            requireRecord(stage.inPlaceRope, "Missing compiled in-place RoPE stage.");
            break;
        case Kind::Attention:
            requireRecord(stage.attention, "Missing compiled attention stage.");
            break;
        case Kind::AttentionBackward:
            requireRecord(stage.attentionBackward, "Missing compiled attention-backward stage.");
            break;
        case Kind::Convolution:
            requireRecord(stage.convolution, "Missing compiled convolution stage.");
            break;
        case Kind::ConvolutionBackward:
            requireRecord(stage.convolutionBackward, "Missing compiled convolution-backward stage.");
            break;
        case Kind::RaggedConv1dCausal:
        case Kind::RaggedConv1dCausalBackwardData:
        case Kind::RaggedConv1dCausalBackwardFilter:
        case Kind::RmsNormBackward:
            break;
        default:
            throw std::runtime_error("Unknown execution stage kind in getOutputShapes.");
    }
    std::vector<std::vector<uint64_t>> outputs;
    outputs.reserve(stage.outputs.size());
    // Results are stored in the order of stage.outputs, which lets the caller pair dims and value
    // ids by index.
    for (size_t output = 0; output < stage.outputs.size(); ++output)
        outputs.push_back(resolveOutputDimsForStageOutput(stage, output, inputDims));
    return outputs;
}

// Looks up a value that must already be known and throws the caller's message otherwise. The
// returned reference points into the map and stays valid while that entry exists, even if later
// insertions rehash the map.
template <typename Value>
const Value &lookupValue(const std::unordered_map<uint32_t, Value> &values, uint32_t id, const char *message) {
    const auto found = values.find(id);
    if (found == values.end())
        throw std::runtime_error(message);
    return found->second;
}

}  // namespace

// Returns the dims of each output by name. The three cases are tried in order: backward equations,
// conditional equations, then a walk over the compiled stages.
FusedEquation::ShapeMap FusedEquation::getOutputShapes(const TensorMap &tensors,
                                                       const TensorScalarMap &tensorScalars) const {
    ShapeMap shapes;
    // A gradient has the dims of the tensor it is taken for, so nothing is bound or compiled here
    // and only the tensors named in wrtNames have to be supplied.
    if (backwardConfig.has_value()) {
        for (const std::string &name : backwardConfig->wrtNames) {
            const auto found = tensors.find(name);
            if (found == tensors.end())
                throw std::runtime_error("Missing forward tensor input required for backward output shape inference: " +
                                         name);
            shapes[name + "_grad"] = found->second.getDimensions();
        }
        return shapes;
    }
    const RootValues values = bindRootInputsForCompilation(tensors, {}, tensorScalars, {});
    if (values.empty())
        throw std::runtime_error("FusedEquation::getOutputShapes requires at least one bound root input.");

    if (physicalOutputs.conditional != nullptr) {
        // Each part of the conditional is queried as an equation of its own, compiled for the same
        // device and options. The inputs are filtered first so that a part receives just those
        // belonging to its outputs.
        const auto branchShapes = [&](const PhysicalOutputs &branch) {
            return compileWithOptions(branch, deviceNum, compileOption)
                .getOutputShapes(filterTensorInputsForOutputs(branch, tensors),
                                 filterTensorScalarInputsForOutputs(branch, tensorScalars));
        };
        const ShapeMap predicate = branchShapes(physicalOutputs.conditional->predicate);
        // The test is on the element count and not the rank, so a predicate of {1} or {1, 1} is
        // accepted.
        if (predicate.size() != 1 || numelFromDims(predicate.begin()->second) != 1)
            throw std::runtime_error("Conditional output shape inference requires a scalar predicate output.");
        const ShapeMap thenShapes = branchShapes(physicalOutputs.conditional->then_branch);
        const ShapeMap elseShapes = branchShapes(physicalOutputs.conditional->else_branch);
        for (const NamedOutput &output : physicalOutputs.outputs) {
            const auto inThen = thenShapes.find(output.name), inElse = elseShapes.find(output.name);
            if (inThen == thenShapes.end() || inElse == elseShapes.end())
                throw std::runtime_error("Conditional output shape inference did not produce named output '" +
                                         output.name + "' in both branches.");
            // The branches must agree exactly, singletons included: {1, 8} against {8} is a
            // mismatch here, unlike in the check of requested outputs. The result is therefore
            // independent of which branch runs.
            if (inThen->second != inElse->second)
                throw std::runtime_error("Conditional output shape mismatch for '" + output.name +
                                         "': then branch inferred " + dimsToString(inThen->second) +
                                         ", else branch inferred " + dimsToString(inElse->second) + ".");
            shapes[output.name] = inThen->second;
        }
        return shapes;
    }

    const std::shared_ptr<CompiledOutputs> compiled = compileForRootValues(values);
    std::unordered_map<uint32_t, std::vector<uint64_t>> dimsById;
    // Root inputs enter the map under their slot, which is the id that stages and aliases use to
    // refer to them.
    for (const auto &[slot, value] : values)
        dimsById.emplace(slot, runtimeInputDims(value));
    // This has to come before the first stage, since a stage may read an alias of a root input.
    applyAvailableValueAliases(compiled->valueAliases, dimsById);
    for (const CompiledExecutionStage &stage : compiled->stages) {
        std::vector<std::vector<uint64_t>> inputDims;
        // Stages are visited in compiled order, so an operand must be a root input, an output of
        // an earlier stage or an alias of one of these. A failed lookup means that this order was
        // broken.
        for (const uint32_t id : stage.inputValueIds)
            inputDims.push_back(lookupValue(dimsById, id, "Missing input shape for staged output-shape inference."));
        const std::vector<std::vector<uint64_t>> outputDims = stageOutputDims(stage, inputDims);
        for (size_t i = 0; i < stage.outputs.size(); ++i)
            dimsById[stage.outputs[i].valueId] = outputDims[i];
        // Aliases of the outputs just added become available here, in time for the next stage to
        // read them.
        applyAvailableValueAliases(compiled->valueAliases, dimsById);
    }
    applyAvailableValueAliases(compiled->valueAliases, dimsById);
    for (const CompiledStageOutput &output : compiled->outputs) {
        // A final output may be a stage result, a root input or an alias, and all of them are
        // found in the same map.
        const auto found = dimsById.find(output.valueId);
        if (found == dimsById.end())
            throw std::runtime_error("Missing final output shape for output: " + output.name);
        shapes[output.name] = found->second;
    }
    return shapes;
}

FusedEquation::ShapeMap FusedEquation::getOutputShapes(const TensorMap &tensors) const {
    return getOutputShapes(tensors, {});
}

namespace {

// Finds the name under which a lone tensor has to be passed on. Exactly one external tensor input
// is required, so an equation with none is refused as well as one with several. The query name
// only serves the error text.
const NamedInput &singleExternalTensorInput(const FusedEquation &equation, const char *query) {
    const std::vector<const NamedInput *> inputs =
        externalRootTensorInputs(equation.getRootInputs(), equation.getBackwardConfig());
    if (inputs.size() != 1)
        throw std::runtime_error(std::string("FusedEquation::") + query +
                                 " was passed a single tensor input, but this equation requires " +
                                 std::to_string(inputs.size()) + " tensor inputs. Pass a dict of name -> Tensor to " +
                                 query + "(...).");
    return *inputs.front();
}

// Counts the equation's declared outputs, so a wrong call fails before any shape is inferred.
void requireSingleFinalOutput(const FusedEquation &equation) {
    if (equation.getPhysicalOutputs().outputs.size() != 1)
        throw std::runtime_error(
            "FusedEquation::getOutputShape was called for an equation with multiple final outputs. Use "
            "getOutputShapes(...) instead.");
}

}  // namespace

FusedEquation::ShapeMap FusedEquation::getOutputShapes(const Tensor &input) const {
    const NamedInput &named = singleExternalTensorInput(*this, "getOutputShapes");
    return getOutputShapes(TensorMap{{named.name, input}});
}

std::vector<uint64_t> FusedEquation::getOutputShape(const TensorMap &tensors) const {
    requireSingleFinalOutput(*this);
    const size_t required = externalRootTensorInputs(rootInputs, backwardConfig).size();
    // The counts must be equal, so surplus tensors are refused as well as missing ones. Names are
    // not compared here.
    if (tensors.size() != required)
        throw std::runtime_error("FusedEquation::getOutputShape was passed " + std::to_string(tensors.size()) +
                                 " tensor inputs, but this equation requires " + std::to_string(required) +
                                 " tensor inputs. Pass a dict of name -> Tensor to getOutputShape(...).");
    const ShapeMap shapes = getOutputShapes(tensors);
    // The result map is filled per output name, or per wrtNames entry for a backward equation, so
    // the single entry is checked before begin() is dereferenced.
    VEXA_CHECK(shapes.size() == 1);
    return shapes.begin()->second;
}

// Both the output count and the input count are checked before the tensor gets its name, after
// which the map overload does the work.
std::vector<uint64_t> FusedEquation::getOutputShape(const Tensor &input) const {
    requireSingleFinalOutput(*this);
    const NamedInput &named = singleExternalTensorInput(*this, "getOutputShape");
    return getOutputShape(TensorMap{{named.name, input}});
}

// Follows the same three cases as getOutputShapes but carries element types instead of dims, so a
// change to the walk in one usually belongs in the other.
std::unordered_map<std::string, DataType> FusedEquation::getOutputDataTypes(const TensorMap &tensors,
                                                                            const TensorScalarMap &tensorScalars) const {
    std::unordered_map<std::string, DataType> dtypes;
    if (backwardConfig.has_value()) {
        for (const std::string &name : backwardConfig->wrtNames) {
            const auto found = tensors.find(name);
            if (found == tensors.end())
                throw std::runtime_error("Missing forward tensor input required for backward output dtype inference: " +
                                         name);
            // The backward configuration may prefer a buffer type for this gradient; without such
            // a preference the gradient takes the type of its forward tensor.
            dtypes[name + "_grad"] =
                preferredBackwardGradBufferDType(*backwardConfig, name).value_or(found->second.getDataType());
        }
        return dtypes;
    }
    const RootValues values = bindRootInputsForCompilation(tensors, {}, tensorScalars, {});
    if (values.empty())
        throw std::runtime_error("FusedEquation::getOutputDataTypes requires at least one bound root input.");

    if (physicalOutputs.conditional != nullptr) {
        const auto branchTypes = [&](const PhysicalOutputs &branch) {
            return compileWithOptions(branch, deviceNum, compileOption)
                .getOutputDataTypes(filterTensorInputsForOutputs(branch, tensors),
                                    filterTensorScalarInputsForOutputs(branch, tensorScalars));
        };
        const auto predicate = branchTypes(physicalOutputs.conditional->predicate);
        // The predicate is tested for its type here and for its element count in the shape query,
        // so neither query alone covers both conditions.
        if (predicate.size() != 1 || predicate.begin()->second != DataType::BOOLEAN)
            throw std::runtime_error("Conditional output dtype inference requires a BOOLEAN predicate output.");
        const auto thenTypes = branchTypes(physicalOutputs.conditional->then_branch);
        const auto elseTypes = branchTypes(physicalOutputs.conditional->else_branch);
        for (const NamedOutput &output : physicalOutputs.outputs) {
            const auto inThen = thenTypes.find(output.name), inElse = elseTypes.find(output.name);
            if (inThen == thenTypes.end() || inElse == elseTypes.end())
                throw std::runtime_error("Conditional output dtype inference did not produce named output '" +
                                         output.name + "' in both branches.");
            // Differing branch types are an error and are not promoted to a common type.
            if (inThen->second != inElse->second)
                throw std::runtime_error("Conditional output dtype mismatch for '" + output.name +
                                         "': then branch inferred " +
                                         TensorDescriptor::getElementTypeName(inThen->second) +
                                         ", else branch inferred " +
                                         TensorDescriptor::getElementTypeName(inElse->second) + ".");
            dtypes[output.name] = inThen->second;
        }
        return dtypes;
    }

    const std::shared_ptr<CompiledOutputs> compiled = compileForRootValues(values);
    std::unordered_map<uint32_t, DataType> dtypeById;
    for (const auto &[slot, value] : values)
        dtypeById.emplace(slot, runtimeInputDataType(value));
    applyAvailableValueAliases(compiled->valueAliases, dtypeById);
    for (const CompiledExecutionStage &stage : compiled->stages) {
        // The type is read from the stage and the output index alone, so unlike the shape walk
        // this one looks up no operands.
        for (size_t i = 0; i < stage.outputs.size(); ++i)
            dtypeById[stage.outputs[i].valueId] = stageOutputDType(stage, i);
        applyAvailableValueAliases(compiled->valueAliases, dtypeById);
    }
    for (const CompiledStageOutput &output : compiled->outputs) {
        const auto found = dtypeById.find(output.valueId);
        if (found == dtypeById.end())
            throw std::runtime_error("Missing final output dtype for output: " + output.name);
        dtypes[output.name] = found->second;
    }
    return dtypes;
}

std::unordered_map<std::string, DataType> FusedEquation::getOutputDataTypes(const TensorMap &tensors) const {
    return getOutputDataTypes(tensors, {});
}

// Finds the common broadcast shape of the tensors, aligning axes from the last one, and pads
// lower-rank tensors in place with leading ones. The return value tells whether any tensor still
// has to be expanded. Shapes {8, 1, 4} and {3, 4} give outDims {8, 3, 4}, reshape the second
// tensor to {1, 3, 4} and return true. An empty list returns false with outDims empty.
bool FusedEquation::resolveLayout(std::vector<Tensor> &tensors, std::vector<uint64_t> &outDims) {
    outDims.clear();
    if (tensors.empty())
        return false;
    size_t rank = 0;
    std::vector<std::vector<uint64_t>> given;
    for (const Tensor &tensor : tensors) {
        std::vector<uint64_t> dims = tensor.getDimensions();
        if (dims.empty())
            throw std::runtime_error("Input tensor has 0 dimensions, which is not supported.");
        rank = std::max(rank, dims.size());
        given.push_back(std::move(dims));
    }
    std::vector<std::vector<uint64_t>> padded;
    for (const std::vector<uint64_t> &dims : given) {
        // Ones go in front, so the last axes line up: at rank 3, {3, 4} becomes {1, 3, 4}.
        std::vector<uint64_t> full(rank - dims.size(), 1);
        full.insert(full.end(), dims.begin(), dims.end());
        padded.push_back(std::move(full));
    }
    outDims.assign(rank, 1);
    for (size_t axis = 0; axis < rank; ++axis) {
        std::optional<uint64_t> taken;
        for (const std::vector<uint64_t> &dims : padded) {
            // A size of one fits anything and never decides the axis; the first other size does.
            // Zero counts as such a size, so 0 with 1 gives 0, while 0 with 3 is an error.
            if (dims[axis] == 1)
                continue;
            if (!taken.has_value()) {
                taken = dims[axis];
                continue;
            }
            if (dims[axis] != *taken) {
                std::string shapes;
                for (size_t i = 0; i < given.size(); ++i)
                    shapes += (i == 0 ? "" : ", ") + dimsToString(given[i]);
                // The axes resolved so far are dropped before throwing, so the caller is not left
                // with a partial shape. No tensor has been reshaped at this point either.
                outDims.clear();
                throw std::runtime_error("Input tensors are not broadcast-compatible at axis " + std::to_string(axis) +
                                         ". Encountered dimension " + std::to_string(*taken) + " and dimension " +
                                         std::to_string(dims[axis]) + ". Input shapes: " + shapes);
            }
        }
        if (taken.has_value())
            outDims[axis] = *taken;
    }
    bool broadcasts = false;
    // Reshaping waits until every axis has been accepted, so an incompatible set leaves the
    // tensors as they were.
    for (size_t i = 0; i < tensors.size(); ++i) {
        if (given[i].size() < rank)
            tensors[i].reshape(padded[i]);
        // Padding alone is not broadcasting: {4} with {1, 4} reshapes the first tensor to {1, 4},
        // which equals outDims, so the result is false.
        broadcasts = broadcasts || padded[i] != outDims;
    }
    return broadcasts;
}

}  // namespace VexaImplementation

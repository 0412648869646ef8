// What a fused equation will produce for concrete inputs before anything runs: output dims and
// element types, value-alias propagation over those maps, requested output shapes and the
// recording of parameter fan overrides.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/ValueAliases.h"
#include "Utilities/Expression/FusedEquation/BackwardEquationConfig.h"
#include "Utilities/Expression/FusedEquation/RuntimeShapeKeys.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

using DimsByName = std::unordered_map<std::string, std::vector<uint64_t>>;

/// The dims of `alias` over its source's dims: 0 copies the source dim, all ones infers one dim of
/// a dense reshape.
std::vector<uint64_t> resolveRuntimeStorageAliasDims(const std::vector<uint64_t> &sourceDims,
                                                     const CompiledValueAlias &alias);
/// Adds every alias whose source is present and whose own id is not, repeating until nothing more
/// applies: the dtype form copies the source's type, the dims form resolves the alias's dims.
void applyAvailableValueAliases(const std::vector<CompiledValueAlias> &aliases,
                                std::unordered_map<uint32_t, DataType> &dtypes);
void applyAvailableValueAliases(const std::vector<CompiledValueAlias> &aliases,
                                std::unordered_map<uint32_t, std::vector<uint64_t>> &dims);

/// Whether the two dims are equal once every 1 is removed.
bool outputDimensionsMatchIgnoringSingletons(const std::vector<uint64_t> &requested,
                                             const std::vector<uint64_t> &actual);
/// Throws std::runtime_error when a non-empty requested shape does not match the actual dims
/// (singleton axes aside).
void verifyRequestedOutputLayout(const std::vector<uint64_t> &requested, const std::vector<uint64_t> &actual);

/// The requested shapes with every provided output's dims in place of its entry; a provided tensor
/// must match a non-empty requested shape unless it is a gradient output of `config`.
DimsByName mergeRequestedOutputShapesWithProvidedOutputs(const std::unordered_map<std::string, Tensor> &provided,
                                                         const DimsByName &requested,
                                                         const std::optional<BackwardEquationConfig> &config);
/// With a backward configuration, "<name>_grad" for each differentiated root input not requested
/// yet gets that input's runtime dims.
DimsByName defaultBackwardRequestedOutputShapes(const std::optional<BackwardEquationConfig> &config,
                                                const std::vector<NamedInput> &rootInputs, const RootValues &rootValues,
                                                const DimsByName &requested);

/// Inserts `fan`, or for a known name keeps the larger fan-in and the larger fan-out.
void mergeParameterFanOverride(std::unordered_map<std::string, ParameterFanOverride> &overrides,
                               const ParameterFanOverride &fan);
/// Records the fans of input `inputIndex` of `stage` when that input is the root input of one of
/// `parameterNames` (root input value ids are their slots); zero fans become 1. Other inputs record
/// nothing.
void recordParameterFanOverride(const CompiledExecutionStage &stage, size_t inputIndex, uint64_t fanIn,
                                uint64_t fanOut, const std::vector<NamedInput> &rootInputs,
                                const std::unordered_set<std::string> &parameterNames,
                                std::unordered_map<std::string, ParameterFanOverride> &overrides);

/// The fans of the parameters a matmul stage reads: a matrix operand [K, N] (or its transpose) has
/// fan-in K and fan-out N, the A operand fan-in K and fan-out M, a GEMM bias fan-in K and fan-out N.
void addMatmulParameterFanOverrides(const CompiledExecutionStage &stage,
                                    const std::vector<std::vector<uint64_t>> &inputDims,
                                    const std::vector<NamedInput> &rootInputs,
                                    const std::unordered_set<std::string> &parameterNames,
                                    std::unordered_map<std::string, ParameterFanOverride> &overrides);
/// The fans of a convolution's filter [K, C / groups, taps...]: fan-in C / groups times the taps,
/// fan-out K times the taps.
void addConvolutionParameterFanOverrides(const CompiledExecutionStage &stage,
                                         const std::vector<std::vector<uint64_t>> &inputDims,
                                         const std::vector<NamedInput> &rootInputs,
                                         const std::unordered_set<std::string> &parameterNames,
                                         std::unordered_map<std::string, ParameterFanOverride> &overrides);

}  // namespace VexaImplementation

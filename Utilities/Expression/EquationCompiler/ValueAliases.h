// Values that are another value's storage seen under other dimensions or strides, the layout kind
// of such aliases, the emitter's forwarding nodes, compute types of materialized outputs and the
// outside values of a fusion region.
#pragma once

#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

/// One alias of a compiled equation: `aliasValueId` is the storage of `sourceValueId` under `dims`
/// (0 copies the source's dimension there, all ones infers one dimension of a dense reshape) and,
/// when `strides` is not empty, under those element strides from `elementOffset`.
struct CompiledValueAlias {
    uint32_t aliasValueId = 0;
    uint32_t sourceValueId = 0;
    std::vector<uint64_t> dims;
    std::vector<uint64_t> strides;
    uint64_t elementOffset = 0;
};

/// The dimensions `requested` resolved against `source`: 0 copies the source dimension of its
/// position, one all-ones entry (only when `allowInfer`) takes the remaining element count. Errors
/// are std::runtime_error beginning with `context`.
std::vector<uint64_t> resolveDynamicAliasDims(const std::vector<uint64_t> &source, const std::vector<uint64_t> &requested,
                                              bool allowInfer, const std::string &context);

/// Adds every alias whose source tensor is in `values` and whose own value is not, repeating until
/// nothing more applies (so aliases of aliases resolve in any list order). Aliases applied before a
/// failure stay. `valueIds`, when given, receives each applied alias's value id mapped to its source.
void applyAvailableValueAliases(const std::vector<CompiledValueAlias> &aliases,
                                std::unordered_map<uint32_t, RuntimeInput> &values,
                                std::unordered_map<uint32_t, uint32_t> *valueIds = nullptr);

/// 0 not an alias chain, 1 dense, 2 strided: what the value of `node` is at run time, through
/// RESHAPE, UNSQ and SQZ down to an input or a VIEW.
uint32_t runtimeAliasLayoutKindForNode(const PhysicalExpression &expr, const std::vector<std::vector<uint64_t>> &nodeDims,
                                       uint32_t node, const std::vector<RuntimeInput> &inputsBySlot);

/// Whether `node` merely forwards one operand (x + 0, 0 + x, x - 0, x * 1, 1 * x, x / 1, and the
/// layout-only RESHAPE, UNSQ, SQZ and RAGGED_VALUEWISE_EXTENT); that operand goes to `source`.
bool tryGetEmitterAliasSource(const PhysicalExpression &expr, uint32_t node, uint32_t &source);

/// Records `computeDType` for `parent` (fp16, fp32, fp8, bf16 only; promoted with what was
/// recorded) and returns the recorded type, or `computeDType` unchanged for other types.
DataType propagateMaterializedOutputComputeDType(uint32_t parent, DataType computeDType,
                                                 std::vector<std::optional<DataType>> &recordedComputeDTypes);

/// Adds to `out` the value id of every outside value the region reads: its input leaves' slots and
/// the values of the stage boundaries it depends on.
void collectExternalValueIds(const PhysicalExpression &expr, const std::unordered_set<uint32_t> &region,
                             const std::unordered_map<uint32_t, uint32_t> &valueIdByNode,
                             std::unordered_set<uint32_t> &out);

}  // namespace VexaImplementation

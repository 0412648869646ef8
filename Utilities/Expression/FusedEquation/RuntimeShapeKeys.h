// The keys under which a fused equation caches its compiled forms: the element types of its root
// values, and (when its code depends on shapes) their dims and strides as well.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/NamedInput.h"
#include "Utilities/Expression/EquationCompiler/FusedStageRuntimeKeys.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

/// The values bound to an equation's root inputs, by input slot.
using RootValues = std::unordered_map<uint32_t, RuntimeInput>;

/// Element i: the element type of the value bound to slot i.
struct RuntimeDTypeKey {
    std::vector<DataType> dtypes;
    bool operator==(const RuntimeDTypeKey &) const = default;
};

/// h = combine(0, length), then combine(h, code) for each element type.
struct RuntimeDTypeKeyHash {
    size_t operator()(const RuntimeDTypeKey &key) const;
};

/// A tensor's element type, fp32 for a float, a tensor scalar's source type.
DataType runtimeInputDataType(const RuntimeInput &value);

/// Throws std::runtime_error "Missing bound runtime input for root input slot <n>." for a slot
/// without a value.
RuntimeDTypeKey makeRuntimeDTypeKey(const std::vector<NamedInput> &rootInputs, const RootValues &values);
/// The shape key of run plans: per slot the value's element type code (`integers`), its dims ([1]
/// for scalars) and its strides in elements (`secondDims`: [1] for a tensor scalar, none for a float).
RuntimeShapeKey makeRuntimeShapeKey(const std::vector<NamedInput> &rootInputs, const RootValues &values);

}  // namespace VexaImplementation

// Runtime dtype and shape keys and their hashes.
#include "Utilities/Expression/FusedEquation/RuntimeShapeKeys.h"

#include "Utilities/Expression/EquationCompiler/EquationSignature.h"
#include "Utilities/Expression/FusedEquation/StageOutputDims.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

// Derives the cache keys of a fused equation from the values bound to its root slots, and hashes
// the element type part. Both key builders fetch values through boundValue, which throws on an
// unbound slot, and store what they find by slot number, so the order in which the inputs are
// listed does not affect a key. The shape key starts from the dtype key, whose slot range check
// therefore also protects the shape builder's own indexed writes.
uint64_t combineDTypes(uint64_t h, const std::vector<DataType> &dtypes) {
    h = hashCombine(h, dtypes.size());
    for (const DataType dtype : dtypes)
        h = hashCombine(h, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(dtype))));
    return h;
}

// The returned reference points into the caller's map, so the map must outlive it and stay
// unmodified meanwhile.
const RuntimeInput &boundValue(const NamedInput &input, const RootValues &values) {
    const auto found = values.find(input.slot);
    if (found == values.end())
        throw std::runtime_error("Missing bound runtime input for root input slot " + std::to_string(input.slot) + ".");
    return found->second;
}

}  // namespace

size_t RuntimeDTypeKeyHash::operator()(const RuntimeDTypeKey &key) const {
    return static_cast<size_t>(combineDTypes(0, key.dtypes));
}

DataType runtimeInputDataType(const RuntimeInput &value) {
    if (const Tensor *tensor = std::get_if<Tensor>(&value))
        return tensor->getDataType();
    if (std::holds_alternative<float>(value))
        return DataType::FP32;
    return std::get<TensorScalarBinding>(value).dtype;
}

RuntimeDTypeKey makeRuntimeDTypeKey(const std::vector<NamedInput> &rootInputs, const RootValues &values) {
    RuntimeDTypeKey key;
    // Sizing by input count requires slots to run from 0 to count minus one: with three inputs,
    // slot 3 throws below.
    key.dtypes.assign(rootInputs.size(), DataType::FP32);
    for (const NamedInput &input : rootInputs) {
        const RuntimeInput &value = boundValue(input, values);
        if (input.slot >= key.dtypes.size())
            throw std::runtime_error("Root input slot " + std::to_string(input.slot) + " is out of range.");
        key.dtypes[input.slot] = runtimeInputDataType(value);
    }
    return key;
}

RuntimeShapeKey makeRuntimeShapeKey(const std::vector<NamedInput> &rootInputs, const RootValues &values) {
    RuntimeShapeKey key;
    for (const DataType dtype : makeRuntimeDTypeKey(rootInputs, values).dtypes)
        key.integers.push_back(static_cast<int32_t>(dtype));
    key.dims.resize(rootInputs.size());
    key.secondDims.resize(rootInputs.size());
    for (const NamedInput &input : rootInputs) {
        const RuntimeInput &value = boundValue(input, values);
        key.dims[input.slot] = runtimeInputDims(value);
        // A float leaves its entry empty while a tensor scalar gets {1}, so an FP32 tensor scalar
        // and a plain float produce different keys.
        if (const Tensor *tensor = std::get_if<Tensor>(&value))
            key.secondDims[input.slot] = tensor->getStridesElements();
        else if (std::holds_alternative<TensorScalarBinding>(value))
            key.secondDims[input.slot] = {1};
    }
    return key;
}

}  // namespace VexaImplementation

/*
 * Builds the dynamic expression of a gated linear unit, which halves the last axis and multiplies
 * the first half by a gate computed from the second. buildGatedLinearUnitExpression returns a
 * builder that runs later, once real tensors are bound: it checks them, forms the symbolic product
 * through gatedLinearUnitOf, and passes the result to the supplied compiler. Both halves are
 * strided views of one input, so the strides must come from the undivided dimensions. The tensor
 * checks come before the compile call, so a refused binding costs no compilation.
 */
#include "DeepLearning/Api/Layers/Activations/GatedLinearUnitExpression.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Outputs.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Vexa {
namespace {

using VexaImplementation::DataType;
using VexaImplementation::Expression;
using VexaImplementation::Tensor;
using VexaImplementation::TensorPlacement;

// Row-major strides counted in elements, filled from the last axis backwards: dims {2, 3, 4} give
// {12, 4, 1}. The check for empty dims must come first, because dims.size() - 1 would wrap around
// on an empty vector.
std::vector<uint64_t> contiguousStrides(const std::vector<uint64_t> &dims) {
    VEXA_CHECK(!dims.empty());
    std::vector<uint64_t> strides(dims.size(), 1);
    for (size_t i = dims.size() - 1; i > 0; --i)
        strides[i - 1] = strides[i] * dims[i];
    return strides;
}

}  // namespace

// A new kind needs a case here and a higher kGatedLinearUnitKindCount, since the builder refuses
// kinds at or above that count before it reaches this switch.
Expression gatedLinearUnitGate(uint32_t kind, const Expression &g) {
    switch (kind) {
        case 0:
            return g.sigmoid();
        case 1:
            return Expression::binaryOp(g, Expression(0.0), VexaImplementation::ExprOp::MAX);
        case 2:
            return g * g.normcdf();
        case 3:
            return g.swish();
        case 4:
            return g;
        default:
            throw std::runtime_error("Unsupported gated linear unit activation kind.");
    }
}

Expression gatedLinearUnitOf(uint32_t kind, const Expression &x, const std::vector<uint64_t> &dims) {
    VEXA_CHECK(!dims.empty());
    const uint64_t features = dims.back();
    // Zero is even, so the parity test alone would let an empty last axis through; the lower bound
    // refuses it.
    VEXA_CHECK(features >= 2 && features % 2 == 0);
    std::vector<uint64_t> halfDims = dims;
    halfDims.back() = features / 2;
    const std::vector<uint64_t> strides = contiguousStrides(dims);
    // With dims {2, 6} both views have shape {2, 3} and strides {6, 1}. The value view starts at 0
    // and reads elements 0-2 and 6-8; the gate view starts at 3 and reads 3-5 and 9-11. Strides
    // taken from halfDims would step rows by 3 and mix the halves.
    return x.stridedView(halfDims, strides, 0) * gatedLinearUnitGate(kind, x.stridedView(halfDims, strides, features / 2));
}

VexaImplementation::DynamicExpression buildGatedLinearUnitExpression(uint32_t kind, TensorPlacement placement,
                                                                     LayerEquationCompiler compile) {
    // Captures by value because the builder outlives this call.
    auto builder = [kind, placement, compile = std::move(compile)](
                       const std::unordered_map<std::string, Tensor> &inputs,
                       const std::unordered_map<std::string, Tensor> &outputs, VexaImplementation::Stream &) {
        const Tensor &input = inputs.at("feature_input");
        if (input.getPlacement() != placement)
            throw std::runtime_error("GatedLinearUnitActivation feature input placement does not match the layer placement.");
        const std::vector<uint64_t> dims = input.getDimensions();
        if (dims.size() < 2)
            throw std::runtime_error(
                "GatedLinearUnitActivation requires a physical feature input with batch plus at least one feature "
                "dimension.");
        // The same condition that gatedLinearUnitOf checks, tested here first so that the user
        // gets a message naming the layer.
        const uint64_t features = dims.back();
        if (features < 2 || features % 2 != 0)
            throw std::runtime_error("GatedLinearUnitActivation physical final feature dimension must be non-zero and even.");
        std::vector<uint64_t> halfDims = dims;
        halfDims.back() = features / 2;
        const DataType dataType = input.getDataType();
        if (kind >= kGatedLinearUnitKindCount)
            throw std::runtime_error("Unsupported gated linear unit activation kind.");

        const Expression x = Expression::input("feature_input", dataType, dataType);
        const Expression result = gatedLinearUnitOf(kind, x, dims).withOutputDType(dataType);

        // A preallocated output is optional: without one these checks are skipped, and with one it
        // must match the halved shape, so input {8, 6} needs output {8, 3}.
        if (const auto it = outputs.find("feature_output"); it != outputs.end()) {
            if (it->second.getDimensions() != halfDims)
                throw std::runtime_error(
                    "GatedLinearUnitActivation feature output dimensions do not match the physical input split.");
            if (it->second.getDataType() != dataType)
                throw std::runtime_error("GatedLinearUnitActivation feature output dtype does not match the feature input dtype.");
            if (it->second.getPlacement() != placement)
                throw std::runtime_error(
                    "GatedLinearUnitActivation feature output placement does not match the layer placement.");
        }

        const VexaImplementation::Outputs named = Expression::outputs({{"feature_output", result}});
        VexaImplementation::DynamicExpressionBuild build;
        build.equation = std::make_shared<VexaImplementation::FusedEquation>(
            compile(named.physicalOutputs(), placement.getDeviceNum(), false));
        build.stampInputs = inputs;
        build.preallocatedOutputs = outputs;
        return build;
    };
    return VexaImplementation::DynamicExpression({"feature_input"}, {"feature_output"}, std::move(builder));
}

}  // namespace Vexa

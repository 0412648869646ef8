// Deriving the backward equation of a forward fused equation. The backward expression built here
// is shape-agnostic; every compilation and stamp rebuilds it for the bound shapes from the forward
// outputs the equation records.
#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include "Utilities/Expression/Autodiff/BackwardConstruction.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

constexpr const char *kGradSuffix = "_grad";

/// The gradient target of every backward output, read back from its "<w>_grad" name.
std::vector<std::string> wrtNamesOfGradientOutputs(const PhysicalOutputs &backward) {
    std::vector<std::string> names;
    const std::string suffix = kGradSuffix;
    for (const NamedOutput &output : backward.outputs) {
        // The size test also refuses a name that is just "_grad", which would otherwise give an
        // empty gradient target.
        if (output.name.size() <= suffix.size() || !output.name.ends_with(suffix))
            throw std::runtime_error("compileBackward produced a gradient output not named <input>_grad: " + output.name);
        // Only the last suffix is cut, so "w_grad" gives "w" and "a_grad_grad" gives "a_grad".
        names.push_back(output.name.substr(0, output.name.size() - suffix.size()));
    }
    return names;
}

// Scans the whole node list of an expression, reachable from an output or not, and recurses into
// conditionals. The range test relies on the enum: the attention backward operations must stay
// contiguous from ATTN_BW_Q to ATTN_BW_BIAS, and an unrelated operation placed between them would
// make its equation require a linked forward.
bool readsForwardBackendState(const PhysicalOutputs &outputs) {
    if (outputs.expression != nullptr)
        for (const ExprNode &node : outputs.expression->nodes) {
            const auto op = static_cast<uint16_t>(node.op);
            if (node.op == ExprOp::RMSNORM_BW_X || node.op == ExprOp::RMSNORM_BW_SCALE ||
                (op >= static_cast<uint16_t>(ExprOp::ATTN_BW_Q) && op <= static_cast<uint16_t>(ExprOp::ATTN_BW_BIAS)))
                return true;
        }
    if (outputs.conditional == nullptr)
        return false;
    // The predicate counts as well as both branches, because which branch runs is not known here.
    return readsForwardBackendState(outputs.conditional->predicate) ||
           readsForwardBackendState(outputs.conditional->then_branch) ||
           readsForwardBackendState(outputs.conditional->else_branch);
}

// A recorded backward config is what marks an equation as a backward one, so this refuses to
// differentiate a gradient equation again.
void requireForwardEquation(const FusedEquation &equation) {
    if (equation.getBackwardConfig().has_value())
        throw std::runtime_error("compileBackward is only valid on a forward equation.");
}

// Shared end of both compileBackward overloads. It fills the config and derives the signature
// while `backward` is still intact, because the constructor call at the end moves it away.
// `backward.expression` must not be null, since its inputs are counted here.
FusedEquation backwardEquationFrom(const FusedEquation &forward, PhysicalOutputs backward,
                                   std::optional<std::unordered_map<std::string, std::string>> upstreamNames,
                                   bool accumulate) {
    BackwardEquationConfig config;
    config.forwardOutputs = forward.getPhysicalOutputs();
    config.wrtNames = wrtNamesOfGradientOutputs(backward);
    config.upstreamGradientNames = std::move(upstreamNames);
    config.accumulates = accumulate;
    // Values only the real forward run computes arrive as reserved-prefix inputs; RMS-norm and
    // attention backward stages read state their forward stages keep.
    config.needsLinkedForward = hasSyntheticSavedForwardInput(backward) || readsForwardBackendState(backward);
    const uint32_t inputCount = static_cast<uint32_t>(backward.expression->inputs.size());
    const EquationSignature signature =
        FusedEquation::buildSignature(inputCount, forward.getDeviceNum(), forward.getCompileOption());
    return FusedEquation(std::move(backward), forward.getDeviceNum(), forward.getCompileOption(), signature,
                         std::move(config), {}, {}, {}, {});
}

}  // namespace

FusedEquation FusedEquation::compileBackward(const std::vector<std::string> &wrtNames,
                                             const std::optional<std::string> &upstreamInputName,
                                             bool accumulate) const {
    requireForwardEquation(*this);
    // The template builder works from the forward's physical outputs; the result stays independent
    // of bound shapes.
    PhysicalOutputs backward =
        buildDeferredShapeBackwardOutputsTemplate(physicalOutputs, wrtNames, upstreamInputName, accumulate);
    std::optional<std::unordered_map<std::string, std::string>> names;
    // A single upstream name belongs to the first forward output: with outputs starting at "loss"
    // and upstream "dl", the map is {"loss": "dl"}. The forward must therefore have at least one
    // output. Without a name the config keeps an empty optional, which differs from an empty map.
    if (upstreamInputName.has_value())
        names = std::unordered_map<std::string, std::string>{{physicalOutputs.outputs.front().name, *upstreamInputName}};
    return backwardEquationFrom(*this, std::move(backward), std::move(names), accumulate);
}

FusedEquation FusedEquation::compileBackward(const std::vector<std::string> &wrtNames,
                                             const std::unordered_map<std::string, std::string> &upstreamInputNames,
                                             bool accumulate) const {
    requireForwardEquation(*this);
    // The builder takes its own map type, so the names are copied for it, while the config records
    // the caller's map unchanged.
    const UpstreamInputNameMap ordered(upstreamInputNames.begin(), upstreamInputNames.end());
    PhysicalOutputs backward =
        buildDeferredShapeBackwardOutputsTemplate(physicalOutputs, wrtNames, ordered, accumulate);
    return backwardEquationFrom(*this, std::move(backward), upstreamInputNames, accumulate);
}

}  // namespace VexaImplementation

// The default behaviour of the optional optimizer operations: refusals for the update shapes an
// optimizer does not offer.
#include "DeepLearning/Implementation/Layers/Optimizers/Optimizer.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdatePlan.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <stdexcept>

namespace VexaImplementation {

Optimizer::Optimizer(uint64_t id) : id(id) {}

// Defined here, where the plan headers are included, because destroying the unique_ptr members
// needs the complete plan types.
Optimizer::~Optimizer() = default;

SparseRowGradient Optimizer::compileSparseRows(const Tensor &, uint64_t, Stream &) {
    throw std::runtime_error("Optimizer does not support sparse row gradients.");
}

void Optimizer::compile() { VEXA_UNREACHABLE(); }

// False matches the throwing sparse-row defaults in this class. A subclass that returns true must
// also override compileSparseRows and updateSparseRows, or its caller meets their exceptions.
bool Optimizer::supportsSparseRowGradients() const { return false; }

SparseRowOptimizerExpression Optimizer::toSparseRowUpdateExpression(const Tensor &, SparseRowGradient &) {
    throw std::runtime_error("Optimizer does not support sparse-row update expressions.");
}

bool Optimizer::supportsSparseRowUpdateFusion() const { return false; }

// Goes together with toDenseUpdateExpression and denseUpdateRuntimeScalars, which both throw until
// a subclass overrides them.
bool Optimizer::supportsDenseUpdateFusion() const { return false; }

DenseOptimizerExpression Optimizer::toDenseUpdateExpression(const Tensor &, const Expression &, const std::string &) {
    throw std::runtime_error("Optimizer does not support dense update expressions.");
}

// Throws instead of returning an empty map, so an owner cannot go on to run a fused update with
// its scalars unset.
Optimizer::ScalarMap Optimizer::denseUpdateRuntimeScalars(uint32_t, const std::string &) {
    throw std::runtime_error("Optimizer does not expose dense update runtime scalars.");
}

Optimizer::ScalarMap Optimizer::sparseRowUpdateRuntimeScalars(uint32_t) {
    throw std::runtime_error("Optimizer does not expose sparse-row update runtime scalars.");
}

void Optimizer::updateSparseRows(uint32_t) { throw std::runtime_error("Optimizer does not support sparse row gradients."); }

void Optimizer::restoreHyperParameters(const ScalarMap &) {}

Stream Optimizer::getGradientUpdateStream() const { return gradientUpdateStream; }

std::string Optimizer::listOfStrings(const std::vector<std::string> &strings) {
    std::string joined;
    for (size_t i = 0; i < strings.size(); ++i) {
        // The separator goes before each string but the first, so "m" and "v" give "m, v" with
        // nothing trailing.
        if (i > 0) joined += ", ";
        joined += strings[i];
    }
    return joined.empty() ? "<none>" : joined;
}

}  // namespace VexaImplementation

// What every built-in optimizer on the custom optimizer shares: a runtime-state record held by the
// optimizer and by each of its builder functions, and the helpers its update expressions and host
// scalars are written with.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/CustomOptimizer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace VexaImplementation {

// Note [Built-in optimizer scheme]
// A built-in optimizer is a CustomOptimizer configured by code: a plain RuntimeState record of
// hyper-parameters and progress counters, a list of state specs and five functions over a shared
// pointer to that record. The optimizer's accessors and the functions the custom optimizer calls
// therefore see one record: a setter reaches the next update through the runtime scalars, while a
// value the expression takes as a constant changes only when the expression is built again.
// clone() copies the record (the copy shares nothing) through the traits' cloneState.

/// The five functions of a built-in optimizer; empty ones are allowed where the custom optimizer allows them.
struct BuiltInOptimizerFunctions {
    CustomOptimizerUpdateExpressionBuilder updateExpression;
    CustomOptimizerRuntimeScalarBuilder runtimeScalars;
    CustomOptimizerHyperParameterUpdateBuilder hyperParameterUpdate;
    CustomOptimizerHyperParameterSnapshotBuilder hyperParameterSnapshot;
    CustomOptimizerHyperParameterRestoreBuilder hyperParameterRestore;
};

/// `Traits` gives `State`, `static bool sparseRowGradients`, `static std::vector<CustomOptimizerStateSpec>
/// stateSpecs(const State&)`, `static BuiltInOptimizerFunctions functions(std::shared_ptr<State>)` and
/// `static std::shared_ptr<State> cloneState(const State&)`.
template <typename Derived, typename Traits>
class BuiltInOptimizer : public CustomOptimizer {
   public:
    using RuntimeState = typename Traits::State;

    std::shared_ptr<Optimizer> clone() const override {
        return std::make_shared<Derived>(getId(), Traits::cloneState(*runtimeState));
    }
    /// The record shared with the builder functions.
    const std::shared_ptr<RuntimeState> &getRuntimeState() const { return runtimeState; }

   protected:
    BuiltInOptimizer(uint64_t id, std::shared_ptr<RuntimeState> state) : BuiltInOptimizer(id, assemble(std::move(state))) {}

    std::shared_ptr<RuntimeState> runtimeState;

   private:
    struct Parts {
        std::shared_ptr<RuntimeState> state;
        std::vector<CustomOptimizerStateSpec> specs;
        BuiltInOptimizerFunctions functions;
    };
    static Parts assemble(std::shared_ptr<RuntimeState> state) {
        VEXA_CHECK(state != nullptr);
        std::vector<CustomOptimizerStateSpec> specs = Traits::stateSpecs(*state);
        BuiltInOptimizerFunctions functions = Traits::functions(state);
        return Parts{std::move(state), std::move(specs), std::move(functions)};
    }
    BuiltInOptimizer(uint64_t id, Parts parts)
        : CustomOptimizer(id, std::move(parts.specs), std::move(parts.functions.updateExpression),
                          std::move(parts.functions.runtimeScalars), Traits::sparseRowGradients,
                          std::move(parts.functions.hyperParameterUpdate),
                          std::move(parts.functions.hyperParameterSnapshot),
                          std::move(parts.functions.hyperParameterRestore)),
          runtimeState(std::move(parts.state)) {}
};

/// The hyper-parameter update of optimizers with a step counter: {"t": t}, nothing changes.
template <typename State>
CustomOptimizerHyperParameterUpdateBuilder makeStepCounterUpdateBuilder(std::shared_ptr<State> state) {
    return [state](uint64_t, uint64_t, uint64_t) -> Optimizer::ScalarMap { return {{"t", state->t}}; };
}

/// The restore of optimizers with a step counter: t from "t" when present, other keys ignored.
template <typename State>
CustomOptimizerHyperParameterRestoreBuilder makeStepCounterRestoreBuilder(std::shared_ptr<State> state) {
    return [state](const Optimizer::ScalarMap &values) {
        if (const auto t = values.find("t"); t != values.end()) state->t = t->second;
    };
}

/// The record of an Adam-family optimizer whose bias correction divides by 1 - beta1^t: beta1 must
/// be below 1 (a NaN fails too).
template <typename State>
std::shared_ptr<State> requireBeta1BelowOne(std::shared_ptr<State> state) {
    VEXA_CHECK(state != nullptr);
    VEXA_CHECK(state->beta1 < 1.0f);
    return state;
}

}  // namespace VexaImplementation

// The process-wide budget of block runners (a fiber stack each), which keeps the memory mappings
// they take well within the process's limit (Note [Runner budget]).
#pragma once

#include <cstddef>

namespace VexaEmulation::RunnerBudget {

/// Takes `count` runners from the budget: false, and nothing taken, when they do not fit, unless
/// `always`.
bool take(size_t count, bool always);
/// Gives back `count` runners taken before.
void give(size_t count);
/// The runners the budget holds: half of the process's mappings (vm.max_map_count) over those of one
/// runner.
size_t capacity();

}  // namespace VexaEmulation::RunnerBudget

// The engines of the emulated graph library: ids, knobs, numerical notes, the heuristic lists and
// the workspace each configuration needs. Every engine computes the same numbers; they differ in
// what a plan records, so that selection, deselection and replay have something to tell apart.
#pragma once

#include "Libraries/Frontend/FrontendGraphState.h"

#include <VexaEmulation/TestHooks.h>

#include <vector>

namespace VexaEmulation {

struct FrontendEngine {
    int64_t id;
    const char *name;
    std::vector<fe::Knob> knobs;
    FrontendKnobChoices defaults;  // sorted by type
    std::vector<fe::NumericalNote_t> notes;
};

/// Every engine, ordered by id.
const std::vector<FrontendEngine> &frontendEngines();
/// The engine with `id`, or null.
const FrontendEngine *frontendEngine(int64_t id);
/// The engine ids a heuristic mode proposes, best first.
std::vector<int64_t> frontendHeuristicEngines(fe::HeurMode_t mode);
/// Workspace bytes of `engine` with `knobs` (deterministic: a function of the configuration only).
int64_t frontendWorkspaceBytes(const FrontendEngine &engine, const FrontendKnobChoices &knobs);
/// Checks `knobs` against what `engine` offers and fills the unnamed ones with its defaults.
fe::error_t completeFrontendKnobs(const FrontendEngine &engine, FrontendKnobChoices &knobs);

/// The fault a test gave `engineId`.
FrontendEngineFault frontendEngineFault(int64_t engineId);

}  // namespace VexaEmulation

// The lifecycle of an emulated graph after its nodes: validation, the operation graph, candidate
// plans from heuristics or an explicit engine, deselection, support, building and the plan reads.
#include "Libraries/Frontend/FrontendEngines.h"
#include "Libraries/Frontend/FrontendGraphState.h"
#include "Libraries/LibraryHandles.h"

#include <algorithm>

namespace cudnn_frontend::graph {

using VexaEmulation::FrontendEngine;
using VexaEmulation::FrontendEngineFault;
using VexaEmulation::FrontendGraphState;
using VexaEmulation::FrontendPlan;

namespace {

// Carries an emulated graph from validation to a chosen plan and answers queries about its plans.
// Control runs through flags in the shared state: a validated graph gets its operation graph, that
// permits candidate plans from heuristics or an explicit engine, and building one records its
// index in `executedPlan`. The index is -1 while no plan is built, and the workspace query without
// an index depends on it. Building the operation graph again discards the candidates and that
// index, so the later steps must be repeated. Failures come back as an error_t.
bool knownHandle(cudnnHandle_t handle) { return handle != nullptr && VexaEmulation::cudnnHandles().find(handle) != nullptr; }

error_t badHandle() { return {error_code_t::HANDLE_ERROR, "The cuDNN handle is null or destroyed."}; }

error_t indexError(int64_t index) {
    return {error_code_t::INVALID_VALUE, "Plan index " + std::to_string(index) + " is invalid."};
}

// The workspace size is computed from `plan.knobs`, not from the parameter, which has been moved
// from by then.
FrontendPlan makePlan(const FrontendEngine &engine, VexaEmulation::FrontendKnobChoices knobs) {
    FrontendPlan plan;
    plan.engineId = engine.id;
    plan.knobs = std::move(knobs);
    plan.workspaceBytes = VexaEmulation::frontendWorkspaceBytes(engine, plan.knobs);
    return plan;
}

// Building only consults the engine's fault setting and raises a flag. A failing engine leaves the
// plan in the list with its flag untouched.
error_t buildPlan(FrontendPlan &plan) {
    if (VexaEmulation::frontendEngineFault(plan.engineId) == FrontendEngineFault::FailsToBuild)
        return {error_code_t::GRAPH_EXECUTION_PLAN_CREATION_FAILED,
                "Engine " + std::to_string(plan.engineId) + " failed to build its plan."};
    plan.built = true;
    return {};
}

}  // namespace

error_t Graph::validate() { return VexaEmulation::validateFrontendGraph(*state); }

error_t Graph::build_operation_graph(cudnnHandle_t handle) {
    if (!state->validated) return {error_code_t::GRAPH_NOT_SUPPORTED, "The graph must be validated before it is built."};
    if (!knownHandle(handle)) return badHandle();
    // The four assignments belong together: `executedPlan` indexes `plans`, so clearing the list
    // without resetting the index would leave get_workspace_size reading past its end.
    state->operationGraphBuilt = true;
    state->plans.clear();
    state->plansCreated = false;
    state->executedPlan = -1;
    return {};
}

// Candidates keep the order in which modes and their engines first name them. If one mode gave
// engines 5 and 7 and the next 7 and 9, the list would be 5, 7, 9.
error_t Graph::create_execution_plans(const std::vector<HeurMode_t> &modes) {
    if (!state->operationGraphBuilt)
        return {error_code_t::HEURISTIC_QUERY_FAILED, "The operation graph must be built before plans are created."};
    if (modes.empty()) return {error_code_t::HEURISTIC_QUERY_FAILED, "No heuristic mode was given."};
    for (HeurMode_t mode : modes)
        for (int64_t id : VexaEmulation::frontendHeuristicEngines(mode)) {
            // The search covers the whole list, so an engine added by an earlier call, even with
            // other knobs, is not added again with its defaults.
            if (std::any_of(state->plans.begin(), state->plans.end(), [&](const FrontendPlan &p) { return p.engineId == id; }))
                continue;
            // The lookup is dereferenced at once, so each id the heuristics return must belong to
            // a known engine.
            const FrontendEngine &engine = *VexaEmulation::frontendEngine(id);
            state->plans.push_back(makePlan(engine, engine.defaults));
        }
    // Set even when no engine was added; check_support then reports an empty candidate list rather
    // than a missing creation step.
    state->plansCreated = true;
    return {};
}

// Unlike the heuristic path, this appends without looking for duplicates, so one engine can appear
// several times with different knobs. Any error returns before the list is touched.
error_t Graph::create_execution_plan(int64_t engine_id, const std::unordered_map<KnobType_t, int64_t> &knobs) {
    if (!state->operationGraphBuilt)
        return {error_code_t::GRAPH_EXECUTION_PLAN_CREATION_FAILED, "The operation graph must be built before plans are created."};
    const FrontendEngine *engine = VexaEmulation::frontendEngine(engine_id);
    if (engine == nullptr)
        return {error_code_t::GRAPH_EXECUTION_PLAN_CREATION_FAILED, "No engine has id " + std::to_string(engine_id) + "."};
    VexaEmulation::FrontendKnobChoices choices;
    for (const auto &[type, value] : knobs) {
        const int64_t number = static_cast<int64_t>(type);
        // Types 1 and 32 pass, 0 and 33 do not; a single type outside the range refuses the whole
        // request.
        if (number < 1 || number > 32)
            return {error_code_t::GRAPH_EXECUTION_PLAN_CREATION_FAILED,
                    "Knob type " + std::to_string(number) + " cannot be set from a knob map; deserialize the plan instead."};
        choices.emplace_back(number, value);
    }
    // Must run before makePlan, because the workspace size is derived from the knobs as they stand
    // after this call.
    if (auto e = VexaEmulation::completeFrontendKnobs(*engine, choices); e.is_bad()) return e;
    state->plans.push_back(makePlan(*engine, std::move(choices)));
    state->plansCreated = true;
    return {};
}

// Refused once a plan is built because erasing shifts later entries: with `executedPlan` at 2,
// removing plan 0 would make the index name a different plan.
error_t Graph::deselect_numeric_notes(const std::vector<NumericalNote_t> &notes) {
    if (state->executedPlan >= 0)
        return {error_code_t::INVALID_VALUE, "Plans cannot be deselected after one was built."};
    // One shared note is enough to drop a plan. An empty `notes` drops nothing, and the survivors
    // keep their order.
    std::erase_if(state->plans, [&](const FrontendPlan &plan) {
        const auto &carried = VexaEmulation::frontendEngine(plan.engineId)->notes;
        return std::any_of(notes.begin(), notes.end(),
                           [&](NumericalNote_t n) { return std::find(carried.begin(), carried.end(), n) != carried.end(); });
    });
    return {};
}

error_t Graph::deselect_behavior_notes(const std::vector<BehaviorNote_t> &) {
    // No emulated engine carries a behaviour note.
    return {};
}

error_t Graph::check_support(cudnnHandle_t handle) {
    if (!knownHandle(handle)) return badHandle();
    if (!state->plansCreated) return {error_code_t::GRAPH_NOT_SUPPORTED, "No execution plans were created."};
    if (state->plans.empty()) return {error_code_t::GRAPH_NOT_SUPPORTED, "No candidate plan supports this graph."};
    return {};
}

// The first plan that builds becomes the executed one, whatever the policy. With three candidates
// of which only the first fails, HEURISTICS_CHOICE builds plan 1 and stops, while another policy
// also builds plan 2 but still executes plan 1.
error_t Graph::build_plans(cudnnHandle_t handle, BuildPlanPolicy_t policy) {
    if (!knownHandle(handle)) return badHandle();
    // Returned unchanged when the list is empty; otherwise the latest failure replaces it, and it
    // is dropped if any plan builds.
    error_t last{error_code_t::GRAPH_EXECUTION_PLAN_CREATION_FAILED, "No candidate plan to build."};
    bool any = false;
    for (size_t i = 0; i < state->plans.size(); ++i) {
        error_t built = buildPlan(state->plans[i]);
        if (built.is_good()) {
            if (!any) state->executedPlan = static_cast<int64_t>(i);
            any = true;
            if (policy == BuildPlanPolicy_t::HEURISTICS_CHOICE) break;
        } else {
            last = built;
        }
    }
    return any ? error_t{} : last;
}

// A success replaces whichever plan was executed before; a failure leaves the earlier choice in
// force.
error_t Graph::build_plan_at_index(cudnnHandle_t handle, int64_t index) {
    if (!knownHandle(handle)) return badHandle();
    if (index < 0 || index >= static_cast<int64_t>(state->plans.size())) return indexError(index);
    error_t built = buildPlan(state->plans[index]);
    if (built.is_good()) state->executedPlan = index;
    return built;
}

int64_t Graph::get_execution_plan_count() const { return static_cast<int64_t>(state->plans.size()); }

// Counts the engines on offer, not this graph's candidates, which get_execution_plan_count gives.
error_t Graph::get_engine_count(int64_t &count) const {
    count = static_cast<int64_t>(VexaEmulation::frontendEngines().size());
    return {};
}

error_t Graph::get_knobs_for_engine(int64_t engine, std::vector<Knob> &knobs) const {
    const FrontendEngine *found = VexaEmulation::frontendEngine(engine);
    if (found == nullptr) return {error_code_t::INVALID_VALUE, "No engine has id " + std::to_string(engine) + "."};
    knobs = found->knobs;
    return {};
}

error_t Graph::get_engine_id_at_index(int64_t index, int64_t &engine_id) const {
    if (index < 0 || index >= static_cast<int64_t>(state->plans.size())) return indexError(index);
    engine_id = state->plans[index].engineId;
    return {};
}

error_t Graph::get_knob_choices_at_index(int64_t index, std::unordered_map<KnobType_t, int64_t> &choices) const {
    if (index < 0 || index >= static_cast<int64_t>(state->plans.size())) return indexError(index);
    choices.clear();
    for (const auto &[type, value] : state->plans[index].knobs) choices[static_cast<KnobType_t>(type)] = value;
    return {};
}

// Appends each knob in stored order, so knob type 3 with value 1 adds "_k3=1" and plans of one
// engine with different knobs get different names.
error_t Graph::get_plan_name_at_index(int64_t index, std::string &name) const {
    if (index < 0 || index >= static_cast<int64_t>(state->plans.size())) return indexError(index);
    const auto &plan = state->plans[index];
    name = VexaEmulation::frontendEngine(plan.engineId)->name;
    for (const auto &[type, value] : plan.knobs) name += "_k" + std::to_string(type) + "=" + std::to_string(value);
    return {};
}

error_t Graph::get_numeric_notes_at_index(int64_t index, std::vector<NumericalNote_t> &notes) const {
    if (index < 0 || index >= static_cast<int64_t>(state->plans.size())) return indexError(index);
    notes = VexaEmulation::frontendEngine(state->plans[index].engineId)->notes;
    return {};
}

// Works before the plan is built, since the size was fixed when the plan was created.
error_t Graph::get_workspace_size_plan_at_index(int64_t index, int64_t &bytes) const {
    if (index < 0 || index >= static_cast<int64_t>(state->plans.size())) return indexError(index);
    bytes = state->plans[index].workspaceBytes;
    return {};
}

error_t Graph::get_workspace_size(int64_t &bytes) const {
    if (state->executedPlan < 0) return {error_code_t::GRAPH_EXECUTION_PLAN_CREATION_FAILED, "No plan of the graph is built."};
    bytes = state->plans[state->executedPlan].workspaceBytes;
    return {};
}

// Returns 0 both when no plan is built and when the built plan needs no workspace; the overload
// with an error tells them apart.
int64_t Graph::get_workspace_size() const {
    int64_t bytes = 0;
    return get_workspace_size(bytes).is_good() ? bytes : 0;
}

}  // namespace cudnn_frontend::graph

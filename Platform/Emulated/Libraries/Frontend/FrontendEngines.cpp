// The emulated graph library's engine table and its test faults.
#include "Libraries/Frontend/FrontendEngines.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace VexaEmulation {

namespace {

using fe::KnobType_t;

int64_t type(KnobType_t knob) { return static_cast<int64_t>(knob); }

// Returns the first entry of that type, or `fallback` when the list names none, so a size can be
// worked out from a list that has not been completed yet.
int64_t choice(const FrontendKnobChoices &knobs, KnobType_t knob, int64_t fallback) {
    for (const auto &[t, v] : knobs)
        if (t == type(knob)) return v;
    return fallback;
}

// Never freed, so a fault can still be looked up while static destructors run. It guards every
// access to `faults()`.
std::mutex &faultMutex() {
    static auto *mutex = new std::mutex;
    return *mutex;
}

// Callers hold `faultMutex()` for as long as they use the table or an iterator into it.
std::unordered_map<int64_t, FrontendEngineFault> &faults() {
    static auto *table = new std::unordered_map<int64_t, FrontendEngineFault>;
    return *table;
}

}  // namespace

// The table is built on first use and neither changed nor freed afterwards, so the pointers
// `frontendEngine` hands out stay valid.
const std::vector<FrontendEngine> &frontendEngines() {
    // Engine 9's warp-specialisation knob has a type beyond the recreatable range: its plans can
    // only be replayed by deserializing them.
    static const auto *engines = new std::vector<FrontendEngine>{
        {0, "eng0", {{KnobType_t::TILE_SIZE, 3, 0, 1}}, {{type(KnobType_t::TILE_SIZE), 0}}, {}},
        {4,
         "eng4",
         {{KnobType_t::SPLIT_K, 8, 1, 1}, {KnobType_t::STAGES, 4, 2, 1}},
         {{type(KnobType_t::SPLIT_K), 1}, {type(KnobType_t::STAGES), 3}},
         {fe::NumericalNote_t::TENSOR_CORE}},
        {9,
         "eng9",
         {{KnobType_t::WARP_SPEC_CFG, 1, 0, 1}},
         {{type(KnobType_t::WARP_SPEC_CFG), 1}},
         {fe::NumericalNote_t::NONDETERMINISTIC}},
    };
    return *engines;
}

const FrontendEngine *frontendEngine(int64_t id) {
    for (const auto &engine : frontendEngines())
        if (engine.id == id) return &engine;
    return nullptr;
}

// A mode outside the three cases yields an empty list.
std::vector<int64_t> frontendHeuristicEngines(fe::HeurMode_t mode) {
    switch (mode) {
    case fe::HeurMode_t::A: return {4, 9, 0};
    case fe::HeurMode_t::B: return {9, 0};
    case fe::HeurMode_t::FALLBACK: return {0};
    }
    return {};
}

// Engine 4 with STAGES 3 and SPLIT_K 1 needs 1024 * 3 * 1 = 3072 bytes; engine 9 with
// WARP_SPEC_CFG 1 needs 4352. The fallbacks repeat the defaults in the engine table, so the two
// must change together.
int64_t frontendWorkspaceBytes(const FrontendEngine &engine, const FrontendKnobChoices &knobs) {
    switch (engine.id) {
    case 4: return 1024 * choice(knobs, KnobType_t::STAGES, 3) * choice(knobs, KnobType_t::SPLIT_K, 1);
    case 9: return 4096 + 256 * choice(knobs, KnobType_t::WARP_SPEC_CFG, 1);
    default: return 0;
    }
}

// On an error `knobs` is left sorted but without the defaults.
fe::error_t completeFrontendKnobs(const FrontendEngine &engine, FrontendKnobChoices &knobs) {
    // Sorting puts equal types next to each other, so the loop finds a duplicate by looking at the
    // previous entry only.
    std::sort(knobs.begin(), knobs.end());
    for (size_t i = 0; i < knobs.size(); ++i) {
        if (i > 0 && knobs[i].first == knobs[i - 1].first)
            return {fe::error_code_t::INVALID_VALUE, "Knob type " + std::to_string(knobs[i].first) + " is given twice."};
        auto offered = std::find_if(engine.knobs.begin(), engine.knobs.end(),
                                    [&](const fe::Knob &k) { return type(k.type) == knobs[i].first; });
        if (offered == engine.knobs.end())
            return {fe::error_code_t::GRAPH_EXECUTION_PLAN_CREATION_FAILED,
                    std::string("Engine ") + engine.name + " has no knob of type " + std::to_string(knobs[i].first) + "."};
        const int64_t value = knobs[i].second;
        // Steps are counted from the minimum, not from zero: with minimum 1 and stride 2, the
        // value 3 passes and 4 does not.
        if (value < offered->minValue || value > offered->maxValue || (value - offered->minValue) % offered->stride != 0)
            return {fe::error_code_t::GRAPH_EXECUTION_PLAN_CREATION_FAILED,
                    std::string("Engine ") + engine.name + " knob " + std::to_string(knobs[i].first) + " cannot take value " +
                        std::to_string(value) + "."};
    }
    for (const auto &[t, v] : engine.defaults)
        if (std::none_of(knobs.begin(), knobs.end(), [&](const auto &k) { return k.first == t; })) knobs.emplace_back(t, v);
    // The defaults were appended at the end; sorting again gives one configuration the same list
    // whatever order the caller named its knobs in.
    std::sort(knobs.begin(), knobs.end());
    return {};
}

FrontendEngineFault frontendEngineFault(int64_t engineId) {
    std::lock_guard lock(faultMutex());
    auto it = faults().find(engineId);
    return it == faults().end() ? FrontendEngineFault::None : it->second;
}

// `None` erases the entry, so the table holds real faults only and a missing entry means none.
void setFrontendEngineFault(int64_t engineId, FrontendEngineFault fault) {
    std::lock_guard lock(faultMutex());
    if (fault == FrontendEngineFault::None)
        faults().erase(engineId);
    else
        faults()[engineId] = fault;
}

void clearFrontendEngineFaults() {
    std::lock_guard lock(faultMutex());
    faults().clear();
}

}  // namespace VexaEmulation

// See Muon.h.
#include "DeepLearning/Api/Optimizers/Muon.h"

#include "DeepLearning/Api/Optimizers/AdamW.h"
#include "Utilities/Common/CheckedJsonInteger.h"

namespace Vexa {

namespace {
// Joins the settings object Muon to its stamped implementation, which updates a weight either by
// the matrix path or through a fallback optimizer. The fallback is stamped together with Muon, and
// a compiled stamp knows which of the two it selected. Initialization and saving ask the stamp for
// that choice: the matrix path goes to StandardOptimizer, the other path to the fallback with the
// stamp's selected optimizer. Loading rebuilds the options and the fallback from the saved
// document. Registration runs as a side effect of initializing this constant, which makes "muon"
// known to Optimizer::deserialize.
const bool muonRegistered = (Optimizer::registerLayer("muon", &Muon::deserialize), true);

// Returns a reference, not a pointer that shares ownership, so it is valid only while the caller's
// shared_ptr keeps the object alive. A null argument also ends in the first check, because casting
// a null pointer gives null.
const VexaImplementation::Muon &muonOf(const std::shared_ptr<VexaImplementation::Optimizer> &physicalOptimizer) {
    const auto physical = std::dynamic_pointer_cast<VexaImplementation::Muon>(physicalOptimizer);
    if (physical == nullptr)
        OptimizerScheme::failCheck("physicalMuon != nullptr");
    if (physical->getSelectedOptimizer() == nullptr)
        OptimizerScheme::failCheck("selected != nullptr");
    return *physical;
}
}  // namespace

// The order of the float rows must match Muon::FloatIndex, and that of the flags FlagIndex,
// because accessors address a setting by position: BETA is 1 and must meet the second row. The
// table is static, so the returned reference stays valid after the call.
const OptimizerRow<MuonTraits::Implementation::RuntimeState> &MuonTraits::row() {
    using State = Implementation::RuntimeState;
    static const OptimizerRow<State> table{
        "muon",
        "Muon",
        "Optimizer type mismatch in ",
        {{"alpha", "alpha", 0.02f, {Bounds::positive}, &State::alpha},
         {"beta", "beta", 0.95f, {Bounds::decayRate}, &State::beta},
         {"epsilon", "epsilon", 1e-7f, {Bounds::positive}, &State::epsilon},
         {"weightDecay", "weight_decay", 0.0f, {Bounds::nonNegative}, &State::weightDecay}},
        {{"nesterov", "nesterov", true, false, &State::nesterov}},
        {{"momentum", -1, "muon"}},
        /*settersValidate=*/true,
        /*placedSetterRefused=*/true};
    return table;
}

// Muon::initialize compares the saved kind with the literal "fallback" and Muon::serialize writes
// the same literal, so the three places must change together.
const char *MuonTraits::selectedKind(const Implementation &physical) {
    if (physical.getSelectedOptimizer() == nullptr)
        OptimizerScheme::failCheck("selected != nullptr");
    return physical.isMatrixPathSelected() ? "muon" : "fallback";
}

// May be called once per builder: the optional records that options were given, so a second call
// is refused even when it passes equal values.
Muon::Builder &Muon::Builder::orthogonalizationOptions(
    const VexaImplementation::NewtonSchulzOrthogonalizationOptions &options) {
    if (_orthogonalizationOptions.has_value())
        OptimizerScheme::failCheck("!this->_orthogonalizationOptions.has_value()");
    _orthogonalizationOptions = options;
    return *this;
}

// Also a one-time setting. The clone cuts the tie to the caller's object, so later changes to that
// object do not reach the builder.
Muon::Builder &Muon::Builder::fallbackOptimizer(const std::shared_ptr<Optimizer> &fallback) {
    if (_fallbackOptimizer != nullptr)
        OptimizerScheme::failCheck("this->_fallbackOptimizer == nullptr");
    if (fallback == nullptr)
        OptimizerScheme::failCheck("fallback != nullptr");
    _fallbackOptimizer = fallback->clone();
    return *this;
}

// Settings that were not given keep what Muon's constructor put there, including the default
// fallback. The stored fallback is cloned again, so two optimizers configured by one builder do
// not share it.
void Muon::Builder::configure(Muon &muon) const {
    if (_orthogonalizationOptions.has_value())
        muon.options = *_orthogonalizationOptions;
    if (_fallbackOptimizer != nullptr)
        muon.fallbackOptimizer = _fallbackOptimizer->clone();
}

Muon::Muon() : fallbackOptimizer(makeDefaultFallbackOptimizer()) {}

// The default fallback is made even for an optimizer being loaded, so a document that names no
// fallback still leaves a usable one.
Muon::Muon(uint64_t originalId) : StandardOptimizer(originalId), fallbackOptimizer(makeDefaultFallbackOptimizer()) {}

Muon::Muon(const Muon &other)
    : StandardOptimizer(other),
      options(other.options),
      fallbackOptimizer(other.fallbackOptimizer == nullptr ? nullptr : other.fallbackOptimizer->clone()) {}

std::shared_ptr<Optimizer> Muon::makeDefaultFallbackOptimizer() { return AdamW::Builder().build(); }

// The fallback is nested as its own architecture document, without state. The serialize paths
// below that return or extend this result depend on its null check.
nlohmann::json Muon::architectureJson() const {
    if (fallbackOptimizer == nullptr)
        OptimizerScheme::failCheck("fallbackOptimizer != nullptr");
    nlohmann::json j = StandardOptimizer::architectureJson();
    j["num_iterations"] = options.iterations;
    j["coefficient_a"] = options.coefficientA;
    j["coefficient_b"] = options.coefficientB;
    j["coefficient_c"] = options.coefficientC;
    j["transpose_tall_matrices"] = options.transposeTallMatrices;
    j["fallback_optimizer"] = fallbackOptimizer->architectureJson();
    return j;
}

// The base call comes first because it makes the object that the remaining lines fill in. The
// unchecked static cast relies on that object being a Muon.
std::shared_ptr<Optimizer> Muon::deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j,
                                             Network *network) {
    const std::shared_ptr<Muon> muon =
        std::static_pointer_cast<Muon>(StandardOptimizer::deserialize(archiveReader, j, network));
    muon->options.iterations =
        VexaImplementation::checkedJsonMember<uint32_t>(j, "num_iterations", "Saved Muon optimizer document");
    muon->options.coefficientA = VexaImplementation::checkedJsonMember<double>(j, "coefficient_a", "Saved Muon optimizer document");
    muon->options.coefficientB = VexaImplementation::checkedJsonMember<double>(j, "coefficient_b", "Saved Muon optimizer document");
    muon->options.coefficientC = VexaImplementation::checkedJsonMember<double>(j, "coefficient_c", "Saved Muon optimizer document");
    // The one option here that may be absent; it then counts as true.
    muon->options.transposeTallMatrices = j.value("transpose_tall_matrices", true);
    // A document saved on the fallback path holds both keys, since serialize adds the state to the
    // output of architectureJson. The state key must be tested first, or the saved state would be
    // passed over for the bare settings.
    if (j.contains("fallback_optimizer_state"))
        muon->fallbackOptimizer = Optimizer::deserialize(archiveReader, j.at("fallback_optimizer_state"), network);
    else if (j.contains("fallback_optimizer"))
        muon->fallbackOptimizer = Optimizer::deserialize(archiveReader, j.at("fallback_optimizer"), network);
    return muon;
}

// The fallback is stamped on every call, whichever path the stamp later selects. It is stamped
// with a null layer, as for a per-parameter override.
std::shared_ptr<Muon::Implementation> Muon::makeImplementation(std::shared_ptr<Implementation::RuntimeState> state) {
    if (fallbackOptimizer == nullptr)
        OptimizerScheme::failCheck("fallbackOptimizer != nullptr");
    return std::make_shared<Implementation>(getId(), std::move(state), options, fallbackOptimizer->stamp(nullptr));
}

// A null optimizer passes the first test and is then refused by muonOf. The compiled test must
// come before muonOf, which demands a selected optimizer that an uncompiled stamp does not have.
std::vector<VexaImplementation::Event> Muon::initialize(std::shared_ptr<VexaImplementation::Optimizer> physicalOptimizer,
                                                        bool isFirstStamp,
                                                        std::shared_ptr<VexaImplementation::Optimizer> sisterPhysicalOptimizer,
                                                        std::optional<VexaImplementation::Event> sisterOptimizerLoadedEvent) {
    // Note [A frozen parameter's optimizer holds no state]: nothing was selected or made.
    if (physicalOptimizer != nullptr && !physicalOptimizer->isCompiled())
        return {};
    const VexaImplementation::Muon &physical = muonOf(physicalOptimizer);
    if (physical.isMatrixPathSelected())
        return StandardOptimizer::initialize(physicalOptimizer, isFirstStamp, sisterPhysicalOptimizer,
                                             sisterOptimizerLoadedEvent);
    // A saved matrix-path momentum has nowhere to go on a stamp that chose the fallback.
    if (!isStateInitializedAsNew()) {
        // A kind that was never saved is accepted here. The momentum test below is separate, so a
        // momentum file without a recorded kind is still refused. Both are skipped when the state
        // is to start afresh, since the saved state is then not wanted.
        if (getSavedStateKind().has_value() && *getSavedStateKind() != "fallback")
            OptimizerScheme::failCheck("selectedOptimizerStateKind.value() == \"fallback\"");
        if (getStateFiles().count("momentum") != 0)
            OptimizerScheme::failCheck("!momentumFile.has_value()");
    }
    if (fallbackOptimizer == nullptr)
        OptimizerScheme::failCheck("fallbackOptimizer != nullptr");
    // The fallback works on the inner optimizer, so the sister must be unwrapped in the same way.
    // It stays null when there is no sister or the sister is not a Muon.
    std::shared_ptr<VexaImplementation::Optimizer> sisterSelected;
    if (const auto sister = std::dynamic_pointer_cast<VexaImplementation::Muon>(sisterPhysicalOptimizer))
        sisterSelected = sister->getSelectedOptimizer();
    return fallbackOptimizer->initialize(physical.getSelectedOptimizer(), isFirstStamp, sisterSelected,
                                         sisterOptimizerLoadedEvent);
}

// Without state only the settings are written, and this is decided before the other arguments are
// checked, so such a call may pass a null optimizer and an empty prefix.
nlohmann::json Muon::serialize(vexa_file::TarWriter &archiveWriter, VexaImplementation::Stream stream,
                               std::shared_ptr<VexaImplementation::Optimizer> physicalOptimizer, std::string filenamePrefix,
                               bool saveOptimizerState) const {
    if (!saveOptimizerState)
        return architectureJson();
    if (physicalOptimizer == nullptr)
        OptimizerScheme::failCheck("physicalOptimizer != nullptr");
    if (filenamePrefix.empty())
        OptimizerScheme::failCheck("!filenamePrefix.empty()");
    // Note [A frozen parameter's optimizer holds no state]
    if (!physicalOptimizer->isCompiled())
        return architectureJson();
    const VexaImplementation::Muon &physical = muonOf(physicalOptimizer);
    if (physical.isMatrixPathSelected())
        return StandardOptimizer::serialize(archiveWriter, stream, physicalOptimizer, filenamePrefix, saveOptimizerState);
    nlohmann::json j = architectureJson();
    j["selected_optimizer"] = "fallback";
    // The suffix keeps the fallback's files apart from names built on the bare prefix: "w" becomes
    // "w_muon_fallback". The fallback is known to be non-null here because architectureJson has
    // checked it.
    j["fallback_optimizer_state"] = fallbackOptimizer->serialize(archiveWriter, stream, physical.getSelectedOptimizer(),
                                                                 filenamePrefix + "_muon_fallback", true);
    return j;
}

// Both flags must be set. Which one counts depends on the path a stamp selected, and the fallback
// is a separate optimizer with a flag of its own.
void Muon::initializeStateAsNew() {
    StandardOptimizer::initializeStateAsNew();
    if (fallbackOptimizer != nullptr)
        fallbackOptimizer->initializeStateAsNew();
}

// Clears both flags again; one left set on the fallback would keep restarting its state in later
// initializations.
void Muon::clearInitializeStateAsNew() {
    StandardOptimizer::clearInitializeStateAsNew();
    if (fallbackOptimizer != nullptr)
        fallbackOptimizer->clearInitializeStateAsNew();
}

}  // namespace Vexa

// See Glorot.h.
#include "DeepLearning/Api/Initializers/Glorot.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace Vexa {

namespace {
// The comma expression runs registerLayer while static objects are initialized and then yields
// true; the constant exists only to trigger that call. The name must equal the "initializer_type"
// written by architectureJson, or saved documents would not be found.
const bool glorotRegistered = (Initializer::registerLayer("glorot", Glorot::deserialize), true);

std::string modeName(Glorot::Mode mode) { return mode == Glorot::Mode::NORMAL ? "normal" : "uniform"; }
}  // namespace

std::shared_ptr<VexaImplementation::Initializer> Glorot::stamp() const {
    return std::make_shared<VexaImplementation::Glorot>(mode);
}

nlohmann::json Glorot::architectureJson() const {
    return {{"initializer_type", "glorot"}, {"version", getVersion()}, {"mode", modeName(mode)}};
}

// Accepts only what architectureJson writes: the type and version must match exactly, and at()
// throws when a field is missing.
std::shared_ptr<Initializer> Glorot::deserialize(const nlohmann::json &j) {
    const std::string type = j.at("initializer_type").get<std::string>();
    if (type != "glorot")
        throw std::runtime_error("Layer type mismatch in Glorot::deserialize: " + type);
    const std::string version = j.at("version").get<std::string>();
    if (version != "1.0.0")
        throw std::runtime_error("Unsupported version in Glorot::deserialize: " + version);
    const nlohmann::json &mode = j.at("mode");
    if (mode == "uniform")
        return std::make_shared<Glorot>(Mode::UNIFORM);
    if (mode == "normal")
        return std::make_shared<Glorot>(Mode::NORMAL);
    // A mode that is not a string also ends here, since it equals neither name; dump() can print
    // any JSON value.
    throw std::runtime_error("Unknown Glorot mode " + mode.dump() + " in Glorot::deserialize: expected \"uniform\" or \"normal\".");
}

Glorot::Builder &Glorot::Builder::mode(Mode _mode) {
    // A mode can be set once. Because build() stores the default, calling mode() after build()
    // fails this check too.
    VEXA_CHECK(!this->_mode.has_value());
    this->_mode = _mode;
    return *this;
}

std::shared_ptr<Initializer> Glorot::Builder::build() {
    if (!_mode.has_value())
        _mode = Mode::UNIFORM;
    return std::make_shared<Glorot>(*_mode);
}

}  // namespace Vexa

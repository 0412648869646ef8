// See UniformRandom.h.
#include "DeepLearning/Api/Initializers/UniformRandom.h"

#include "DeepLearning/Implementation/Initializers/UniformRandom.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

namespace {
// Turns a pair of float bounds into an initializer that can be saved, reloaded and stamped into
// its implementation twin. The builder takes each bound once and checks their order,
// architectureJson writes them under a type tag and a version, and deserialize checks both tags
// before it reads the bounds back. The constant below registers deserialize under the same tag
// during static initialization, through a comma expression that yields true.
const bool uniformRandomRegistered = (Initializer::registerLayer("uniform_random", UniformRandom::deserialize), true);
}  // namespace

std::shared_ptr<VexaImplementation::Initializer> UniformRandom::stamp() const {
    // The maximum goes first here, the reverse of this class's own constructor; both are floats,
    // so swapped arguments would still compile.
    return std::make_shared<VexaImplementation::UniformRandom>(maxValue, minValue);
}

nlohmann::json UniformRandom::architectureJson() const {
    return {{"initializer_type", "uniform_random"}, {"version", getVersion()}, {"min_value", minValue}, {"max_value", maxValue}};
}

std::shared_ptr<Initializer> UniformRandom::deserialize(const nlohmann::json &j) {
    const std::string type = j.at("initializer_type").get<std::string>();
    if (type != "uniform_random")
        throw std::runtime_error("Layer type mismatch in UniformRandom::deserialize: " + type);
    const std::string version = j.at("version").get<std::string>();
    if (version != "1.0.0")
        throw std::runtime_error("Unsupported version in UniformRandom::deserialize: " + version);
    return std::make_shared<UniformRandom>(
        VexaImplementation::checkedJsonMember<float>(j, "min_value", "Saved UniformRandom initializer document"),
        VexaImplementation::checkedJsonMember<float>(j, "max_value", "Saved UniformRandom initializer document"));
}

UniformRandom::Builder &UniformRandom::Builder::minValue(float _minValue) {
    VEXA_CHECK(!this->_minValue.has_value());
    this->_minValue = _minValue;
    return *this;
}

UniformRandom::Builder &UniformRandom::Builder::maxValue(float _maxValue) {
    VEXA_CHECK(!this->_maxValue.has_value());
    this->_maxValue = _maxValue;
    return *this;
}

std::shared_ptr<Initializer> UniformRandom::Builder::build() {
    VEXA_CHECK(this->_minValue.has_value());
    VEXA_CHECK(this->_maxValue.has_value());
    // Equal bounds pass, while a NaN bound fails because every ordered comparison with NaN is
    // false.
    VEXA_CHECK(_minValue.value() <= _maxValue.value());
    return std::make_shared<UniformRandom>(*_minValue, *_maxValue);
}

}  // namespace Vexa

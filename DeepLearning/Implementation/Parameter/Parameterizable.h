// The ordered, named registry of an object's physical parameters.
#pragma once

#include "DeepLearning/Implementation/Parameter/PhysicalParameter.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

/// Base of every implementation object that owns physical parameters (trainable layers,
/// optimizers). Passes over all parameters follow the registration order, which dropping changes
/// (the last parameter takes the dropped one's place). Built while the owner is constructed; no locks.
class Parameterizable {
   public:
    Parameterizable() = default;
    virtual ~Parameterizable() = default;

    /// Registers at the end; a null parameter or a registered name is refused and changes nothing.
    void addParameter(const std::shared_ptr<PhysicalParameter> &parameter);
    std::shared_ptr<PhysicalParameter> getParameter(const std::string &name) const;
    bool hasParameter(const std::string &name) const { return parameterIndexByName.count(name) == 1; }
    /// Removes the named parameter; an unknown name is ignored.
    void dropParameter(const std::string &name);
    /// The names in registration order.
    std::vector<std::string> listParameters() const;
    std::unordered_map<std::string, std::shared_ptr<PhysicalParameter>> getParameters() const;
    /// The named parameter's storage handle (sharing its memory); std::bad_optional_access before
    /// the storage exists.
    Tensor getParameterStorage(const std::string &name) const;

   protected:
    std::vector<std::shared_ptr<PhysicalParameter>> parameters;
    std::unordered_map<std::string, uint64_t> parameterIndexByName;

   private:
    uint64_t indexOf(const std::string &name) const;
};

}  // namespace VexaImplementation

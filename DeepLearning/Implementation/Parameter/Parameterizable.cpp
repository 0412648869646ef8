// The parameter registry.
#include "DeepLearning/Implementation/Parameter/Parameterizable.h"

#include <stdexcept>

namespace VexaImplementation {

// Keeps the vector and the name index in step: parameterIndexByName[name] is the position of that
// parameter in the vector. Both refusals come before the first write.
void Parameterizable::addParameter(const std::shared_ptr<PhysicalParameter> &parameter) {
    if (parameter == nullptr)
        throw std::runtime_error("Null parameter encountered.");
    const std::string name = parameter->getName();
    if (hasParameter(name))
        throw std::runtime_error("Parameter " + name + " listed more than once in parameterizable layer.");
    // The size before the push is the position the parameter is about to take: with two
    // registered, the third gets index 2.
    parameterIndexByName[name] = parameters.size();
    parameters.push_back(parameter);
}

// Throws instead of returning a marker value, so callers can use the result as a subscript without
// a check.
uint64_t Parameterizable::indexOf(const std::string &name) const {
    const auto found = parameterIndexByName.find(name);
    if (found == parameterIndexByName.end())
        throw std::runtime_error("Parameter " + name + " is not a parameter of the parameterizable layer.");
    return found->second;
}

std::shared_ptr<PhysicalParameter> Parameterizable::getParameter(const std::string &name) const {
    return parameters[indexOf(name)];
}

Tensor Parameterizable::getParameterStorage(const std::string &name) const {
    return parameters[indexOf(name)]->getStorage().value();
}

void Parameterizable::dropParameter(const std::string &name) {
    const auto found = parameterIndexByName.find(name);
    // Returning here also protects the subtraction below, which would wrap around on an empty
    // registry; a found name means at least one parameter.
    if (found == parameterIndexByName.end())
        return;
    const uint64_t index = found->second;
    const uint64_t last = parameters.size() - 1;
    // Filling the gap with the last parameter means only one index has to be rewritten. Dropping a
    // from [a, b, c] gives [c, b], with c now at index 0; dropping c only pops.
    if (index != last) {
        parameters[index] = parameters[last];
        parameterIndexByName[parameters[index]->getName()] = index;
    }
    parameters.pop_back();
    parameterIndexByName.erase(name);
}

std::vector<std::string> Parameterizable::listParameters() const {
    std::vector<std::string> names;
    names.reserve(parameters.size());
    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters)
        names.push_back(parameter->getName());
    return names;
}

// The map is a fresh copy but shares the parameter objects. It has no defined order, so use
// listParameters() where order matters.
std::unordered_map<std::string, std::shared_ptr<PhysicalParameter>> Parameterizable::getParameters() const {
    std::unordered_map<std::string, std::shared_ptr<PhysicalParameter>> byName;
    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters)
        byName[parameter->getName()] = parameter;
    return byName;
}

}  // namespace VexaImplementation

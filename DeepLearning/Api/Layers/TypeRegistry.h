// The kind-name registries through which saved architecture JSON is turned back into live objects.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace Vexa {

/// Kind name to deserialiser. Each registry is a function-local static of its owner's accessor, so
/// a registration from any file's load-time initialiser finds it ready whatever the order in which
/// files are initialised. Registering a name that is present keeps the first entry.
template <typename Signature>
using TypeRegistry = std::unordered_map<std::string, std::function<Signature>>;

/// A copy of the deserialiser registered under `name`; an unknown name throws std::runtime_error
/// `unknownPrefix` + name. The copy stays valid if the registry changes while it runs.
template <typename Signature>
std::function<Signature> findRegistered(const TypeRegistry<Signature> &registry, const std::string &name,
                                        const std::string &unknownPrefix) {
    const auto found = registry.find(name);
    if (found == registry.end())
        throw std::runtime_error(unknownPrefix + name);
    return found->second;
}

}  // namespace Vexa

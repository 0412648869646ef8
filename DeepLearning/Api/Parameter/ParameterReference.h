// The name of one parameter across placement and saving: (parameterizable id, parameter name).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace Vexa {

/// A default-constructed reference is uninitialized (id 0, empty name): it sorts before every
/// initialized one and cannot be serialized.
class ParameterReference {
   public:
    ParameterReference() = default;
    /// A zero id or an empty name throws std::runtime_error.
    ParameterReference(uint64_t parameterizableId, std::string parameterName);

    uint64_t getParameterizableId() const { return parameterizableId; }
    const std::string &getParameterName() const { return parameterName; }
    bool isInitialized() const { return initialized; }

    bool operator==(const ParameterReference &other) const;
    /// Lexicographic over (initialized, id, name).
    bool operator<(const ParameterReference &other) const;

    nlohmann::json architectureJson() const;
    static ParameterReference deserialize(const nlohmann::json &j);

   private:
    uint64_t parameterizableId = 0;
    std::string parameterName;
    bool initialized = false;
};

}  // namespace Vexa

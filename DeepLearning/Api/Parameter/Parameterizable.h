// A named, ordered set of parameter definitions owned by an interface object (a trainable layer),
// and how placement and saving reach them.
#pragma once

#include "DeepLearning/Api/Parameter/BoundParameter.h"
#include "DeepLearning/Api/Parameter/ParameterReference.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Vexa {

/// The parameter definitions are shared, not copied: a change made through getParameters() (freezing, an
/// optimizer) changes the object's own parameter, and copies of the object share them too.
class Parameterizable {
   public:
    Parameterizable() = default;
    explicit Parameterizable(uint64_t parameterizableId) : parameterizableId(parameterizableId) {}
    virtual ~Parameterizable() = default;

    virtual bool hasParameter(const std::string &name) const { return parameterIndexByName.count(name) == 1; }
    virtual uint64_t getParameterizableId() const { return parameterizableId; }
    /// In order of addition.
    virtual std::vector<std::shared_ptr<ParameterSpecification>> getParameters() const;

    /// Appends the shared parameter definition; a null one or a present name throws std::runtime_error.
    void addParameter(const std::shared_ptr<ParameterSpecification> &parameter);
    std::shared_ptr<ParameterSpecification> getParameterSpecification(const std::string &name) const;
    std::vector<std::string> listParameters() const;
    /// The names joined by ", ", "<none>" without parameters.
    std::string listParametersString() const;

    void freezeTraining();
    void unfreezeTraining();
    /// At least one trainable parameter, and none of them with training initially enabled.
    bool isTrainingFrozen() const;

    ParameterReference getParameterReference(const std::string &name) const;
    std::vector<ParameterReference> getParameterReferences(bool trainableOnly, bool trainingEnabledOnly) const;
    BoundParameter getBoundParameter(PlacedNetwork *placedNetwork, const std::string &name) const;
    std::vector<BoundParameter> getBoundParameters(PlacedNetwork *placedNetwork) const;

    /// {"parameters": {name: parameter definition JSON, ...}}.
    nlohmann::json getParametersArchitectureJson(bool includeStorageFile) const;
    /// Completes `parametersJson` (keyed by name) with each parameter's saved form from
    /// `stampedNetwork` and writes the storage files, named from `filePrefix` ("layer12").
    void serializeParameters(nlohmann::json &parametersJson, vexa_file::TarWriter &archiveWriter,
                             VexaImplementation::Stream stream, bool saveOptimizerState,
                             VexaImplementation::StampedNetwork &stampedNetwork, const std::string &filePrefix) const;

   protected:
    void setParameterizableId(uint64_t id) { parameterizableId = id; }

   private:
    std::vector<std::shared_ptr<ParameterSpecification>> parameters;
    std::unordered_map<std::string, uint64_t> parameterIndexByName;
    uint64_t parameterizableId = 0;
};

}  // namespace Vexa

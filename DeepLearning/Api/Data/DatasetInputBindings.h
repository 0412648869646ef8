// Which dataset field feeds which logical network input, compiled for one dataset and batch size
// into training bindings and the field requirements a batch session needs.
#pragma once

#include "DeepLearning/Api/Data/DatasetSchema.h"
#include "DeepLearning/Api/Data/NamedDataset.h"
#include "DeepLearning/Api/Data/TrainingInputBinding.h"
#include "DeepLearning/Api/Network/Network.h"

#include <map>
#include <optional>
#include <vector>

namespace Vexa {

struct CompiledDatasetInputBindings {
    std::vector<TrainingInputBinding> trainingBindings;
    std::map<uint64_t, DatasetFieldMaterializationRequirement> fieldRequirements;
};

/// Bindings record both endpoints as they were when bound, so compile() refuses a network or a
/// dataset that changed since. A logical input is an external dense NetworkInput or a logical
/// ragged input; the physical values port of a ragged input is never a dataset endpoint.
class DatasetInputBindings {
   public:
    struct Entry {
        uint32_t kind = 0;  // 0 dense network input, 1 logical ragged input
        uint64_t networkInputId = 0;
        uint64_t raggedTensorId = 0;
        std::string networkInputName;
        VexaImplementation::DataType dataType = VexaImplementation::DataType::UINT8;
        std::vector<uint64_t> dimensions;
        bool dimensionsIncludeBatch = false;
        std::optional<VexaImplementation::RaggedTensorDescriptor> raggedDescriptor;
        DatasetField field;
    };

    DatasetInputBindings &bind(const NetworkInput &input, const DatasetField &field);
    DatasetInputBindings &bind(const Network &network, const RaggedTensor &raggedTensor, const DatasetField &field);
    static DatasetInputBindings byExactName(const Network &network, const NamedDataset &dataset);
    CompiledDatasetInputBindings compile(const Network &network, const NamedDataset &dataset, uint64_t batchSize) const;
    static CompiledDatasetInputBindings compileByName(const Network &network, const NamedDataset &dataset,
                                                      uint64_t batchSize,
                                                      const std::vector<TrainingInputBinding> &bindings);
    const std::vector<Entry> &getEntries() const { return entries; }

   private:
    void checkFieldUnbound(const DatasetField &field) const;
    std::vector<Entry> entries;
};

}  // namespace Vexa

// One batch handed out by a session: named dense, ragged or device batch values, the source
// resources that back them, and the valid example count of a short batch.
#pragma once

#include "DeepLearning/Api/Data/BatchPolicy.h"
#include "DeepLearning/Api/Data/BatchSource.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace Vexa {

/// The persisting-L2 access-policy window a consumer's stream should carry while it materialises a
/// device batch value: [base, base + bytes) on GPU deviceNum with hitRatio; tensorId and generation
/// identify the source and the version of its ratio.
struct DeviceAccessPolicyWindow {
    int32_t deviceNum = 0;
    uint64_t tensorId = 0;
    const void *base = nullptr;
    uint64_t bytes = 0;
    float hitRatio = 0.0f;
    uint64_t generation = 0;
};

/// Produces a batch's values on the GPU on demand (device-resident datasets implement it).
class DeviceBatchMaterializer {
   public:
    virtual ~DeviceBatchMaterializer() = default;
    virtual VexaImplementation::TensorDescriptor getOutputDescriptor() const = 0;
    virtual VexaImplementation::TensorPlacement getOutputPlacement() const = 0;
    /// No value when the consumer's stream should carry no window.
    virtual std::optional<DeviceAccessPolicyWindow> getAccessPolicy() const = 0;
    virtual void enqueueMaterialization(VexaImplementation::Tensor &destination, Stream &stream) const = 0;
};

/// A batch value that is materialised on the GPU by its consumer.
class DeviceBatchReference {
   public:
    DeviceBatchReference() = default;
    DeviceBatchReference(std::shared_ptr<const DeviceBatchMaterializer> materializer, uint32_t batchCapacity)
        : materializer(std::move(materializer)), batchCapacity(batchCapacity) {}

    bool isInitialized() const { return materializer != nullptr; }
    uint32_t getBatchCapacity() const { return batchCapacity; }
    VexaImplementation::TensorDescriptor getOutputDescriptor() const;
    VexaImplementation::TensorPlacement getOutputPlacement() const;
    std::optional<DeviceAccessPolicyWindow> getAccessPolicy() const;
    void enqueueMaterialization(VexaImplementation::Tensor &destination, Stream &stream) const;

   private:
    std::shared_ptr<const DeviceBatchMaterializer> materializer;
    uint32_t batchCapacity = 0;
};

}  // namespace Vexa

/// Alternative 0 dense tensor, 1 ragged tensor, 2 device batch reference.
using BatchValue = std::variant<VexaImplementation::Tensor, VexaImplementation::RaggedTensor, Vexa::DeviceBatchReference>;

/// "dense tensor", "ragged tensor", "device batch reference", "unknown".
const char *batchValueKindName(const BatchValue &value);

/// Values by name plus the owners of the buffers behind them. Move-only; destroying a batch
/// releases every owner it still holds (their exceptions swallowed).
class Batch {
   public:
    struct SourceResourceEntry {
        std::set<std::string> fieldNames;
        Vexa::BatchSourceOwner owner;
    };

    Batch() = default;
    explicit Batch(std::map<std::string, VexaImplementation::Tensor> tensors);
    Batch(Batch &&other) noexcept;
    Batch &operator=(Batch &&other) noexcept;
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;
    ~Batch();

    void insert(std::string name, VexaImplementation::Tensor tensor);
    void insert(std::string name, VexaImplementation::RaggedTensor raggedTensor);
    void insert(std::string name, Vexa::DeviceBatchReference deviceBatchReference);

    bool contains(const std::string &name) const { return values.count(name) != 0; }
    bool isTensor(const std::string &name) const;
    bool isRaggedTensor(const std::string &name) const;
    bool isDeviceBatchReference(const std::string &name) const;
    bool isDenseOnly() const;
    const BatchValue &at(const std::string &name) const;
    BatchValue &at(const std::string &name);
    const VexaImplementation::Tensor &getTensor(const std::string &name) const;
    VexaImplementation::Tensor &getTensor(const std::string &name);
    const VexaImplementation::RaggedTensor &getRaggedTensor(const std::string &name) const;
    VexaImplementation::RaggedTensor &getRaggedTensor(const std::string &name);
    const Vexa::DeviceBatchReference &getDeviceBatchReference(const std::string &name) const;
    Vexa::DeviceBatchReference &getDeviceBatchReference(const std::string &name);
    const std::map<std::string, BatchValue> &getValues() const { return values; }

    void setValidExampleCount(uint32_t validExampleCount);
    std::optional<uint32_t> getValidExampleCount() const { return validExampleCount; }

    /// `owner` backs exactly `fieldNames` (each a value of the batch without a reference yet).
    void addSourceResource(std::set<std::string> fieldNames, Vexa::BatchSourceOwner owner);
    void setSourceReference(const std::string &name, Vexa::BatchSourceReference sourceReference);
    /// The reference recorded for that field, or null.
    const Vexa::BatchSourceReference *findSourceReference(const std::string &name) const;
    bool allFieldsHaveSourceReferences() const;
    /// Releases every owner none of whose fields is in `keep`; a callback's exception propagates.
    void releaseSourceResourcesExcept(const std::set<std::string> &keep);
    bool hasSourceResources() const { return sourceResourcesAdded; }
    /// What a session does to a returned batch: drops values, references, owners (released) and
    /// the valid example count.
    void strip();

   private:
    template <typename T>
    const T &typed(const std::string &name, const char *wanted) const;

    std::map<std::string, BatchValue> values;
    std::map<std::string, Vexa::BatchSourceReference> sourceReferences_;
    std::optional<uint32_t> validExampleCount;
    std::vector<SourceResourceEntry> sourceResources;
    bool sourceResourcesAdded = false;
};

inline Batch batchFromTensorMap(std::map<std::string, VexaImplementation::Tensor> tensors) {
    return Batch(std::move(tensors));
}

/// Every value of the batch as a dense tensor (handles share memory); the first other value throws.
std::map<std::string, VexaImplementation::Tensor> denseTensorMapFromBatchOrThrow(const Batch &batch,
                                                                               const std::string &context);

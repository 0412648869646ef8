// The interface layer base: what a host program places in a network. A description, not a
// computation: it names its tensors, sizes its outputs, writes its architecture JSON and, when the
// network is placed, stamps the implementation layer that does the work.
#pragma once

#include "DeepLearning/Api/Layers/TypeRegistry.h"
#include "DeepLearning/Api/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"
#include "Utilities/Common/Event.h"
#include "Utilities/Common/Stream.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {
class Layer;
class StampedNetwork;
}  // namespace VexaImplementation

namespace vexa_file {
class TarReader;
class TarWriter;
}  // namespace vexa_file

namespace Vexa {

class Network;

/// Layers are default-constructed by their builders (a new id from 2 up, nothing set), configured,
/// marked initialized and added to a network, which keeps its own clone. Copies and clones keep the
/// id. Single-connection layers use featureInput and featureOutput; multi-connection ones override
/// the tensor queries.
class Layer {
   public:
    /// The family a layer-like architecture JSON object belongs to, written under "factory".
    class Factory {
       public:
        explicit Factory(std::string value) : factoryValue(std::move(value)) {}
        const std::string &value() const { return factoryValue; }
        operator const std::string &() const { return factoryValue; }
        bool operator==(const std::string &other) const { return factoryValue == other; }
        bool operator==(const Factory &other) const { return factoryValue == other.factoryValue; }

        static const Factory Activation;
        static const Factory Layer;
        static const Factory Learning;
        static const Factory Loss;
        static const Factory Metric;

       private:
        std::string factoryValue;
    };

    using Deserializer = void(const nlohmann::json &, Network *);

    Layer();
    Layer(const Layer &) = default;
    Layer &operator=(const Layer &) = default;
    virtual ~Layer() = default;

    virtual std::string getLayerVersion() const { return "1.0.0"; }
    virtual std::optional<Tensor> getFeatureOutput() const { return featureOutput; }
    virtual std::optional<Tensor> getFeatureInput() const { return featureInput; }
    /// The outputs that `inputTensor` drives; a single-connection layer has just its feature output.
    virtual std::vector<Tensor> getOutputsFromInput(Tensor inputTensor);
    virtual bool mustConnectAllInputsToDriveOutput() const { return false; }
    virtual void informThatInputConnectionMade(Tensor) {}
    virtual void resetGraphTraversalState() {}
    virtual void preOptimize(Tensor, uint64_t, VexaImplementation::Stream) {}
    /// Bytes of the feature output for `batchSize` examples (0 without one).
    virtual uint64_t getOutputTensorBytes(uint32_t batchSize) const;
    virtual uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                           VexaImplementation::TensorPlacement) const {
        return getOutputTensorBytes(batchSize);
    }
    virtual uint64_t getNonFirstInstanceMemRequirementInBytes(uint32_t batchSize,
                                                              VexaImplementation::TensorPlacement placement) const {
        return getFirstInstanceMemRequirementInBytes(batchSize, placement);
    }
    /// Which port of the implementation layer `connectingTensor` feeds: 0 for the single input or
    /// output of the base layer.
    virtual int getConnectionType(Tensor connectingTensor) const;
    virtual std::optional<std::string> getInputPortName(const Tensor &) const { return std::nullopt; }
    virtual std::optional<std::string> getOutputPortName(const Tensor &) const { return std::nullopt; }
    /// 0: no requirement. Non-zero codes belong to the ragged layers and the placement code.
    virtual int getRaggedPartitionRequirementForInput(const Tensor &) const { return 0; }
    virtual int getRaggedPartitionRequirementForPlacement(const Tensor &tensor, bool) const {
        return getRaggedPartitionRequirementForInput(tensor);
    }
    /// Whether the interface dimensions of this output already count the batch.
    virtual bool outputTensorDimensionsIncludeBatch(const Tensor &) const { return false; }
    virtual std::vector<Tensor> getAllInputTensors() const;
    /// Throws std::bad_optional_access for a layer without output unless overridden.
    virtual std::vector<Tensor> getAllOutputTensors() const;
    virtual std::shared_ptr<Layer> clone() const = 0;
    /// The class's type name in UpperCamelCase ("Stub", "Reshape").
    virtual std::string getLayerType() const = 0;
    virtual nlohmann::json serialize(vexa_file::TarWriter &, VexaImplementation::Stream) const {
        return architectureJson();
    }
    virtual nlohmann::json serialize(vexa_file::TarWriter &archiveWriter, VexaImplementation::Stream stream, bool,
                                     VexaImplementation::StampedNetwork &) const {
        return serialize(archiveWriter, stream);
    }
    virtual nlohmann::json architectureJson() const { return nlohmann::json(); }
    /// Makes the implementation layer for `placement`, driven by `drivingLayer` (interface twin
    /// `drivingApiLayer`) through `connectingApiTensor`.
    virtual std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                             std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                                             std::shared_ptr<Layer> drivingApiLayer,
                                                             Tensor connectingApiTensor, bool inferenceOnly) const = 0;
    /// Runs the implementation layer's three compile steps.
    virtual void compile(std::shared_ptr<VexaImplementation::Layer> layer);
    /// Initializes the implementation layer (when given); returns the events of work it enqueued.
    virtual std::vector<VexaImplementation::Event> initialize(std::shared_ptr<VexaImplementation::Layer> layer);
    /// Stores a clone of this (initialized) layer in `network`, which becomes unfrozen.
    virtual void addToNetwork(Network *network);

    uint64_t getId() const { return id; }
    bool isInitialized() const { return initialized; }

    /// Rebuilds any layer-like object of an architecture JSON through its family's registry and
    /// adds it to `network`.
    static void deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader, const nlohmann::json &j,
                            Network *network);
    static TypeRegistry<Deserializer> &get_registry();
    static void register_layer(std::string name, std::function<Deserializer> deserializer);

    /// Joins two implementation layers through one interface tensor; each side's port is its
    /// interface layer's connection type for the tensor (0 when that layer is null).
    static void connectTwoLayers(std::shared_ptr<VexaImplementation::Layer> drivingLayer,
                                 std::shared_ptr<VexaImplementation::Layer> loadingLayer,
                                 std::shared_ptr<Layer> drivingApiLayer, std::shared_ptr<Layer> loadingApiLayer,
                                 Tensor connectingApiTensor);

    /// Refuses a "version" other than "1.0.0" ("Unsupported version in <className>::deserialize: ")
    /// and then a "layer_type" other than `layerType` ("Layer type mismatch in <className>::deserialize: ").
    static void checkSerializedVersionAndType(const nlohmann::json &j, const std::string &className,
                                              const std::string &layerType);

    /// Connects the input a layer is stamped through: the network connects a stamped layer's later
    /// inputs itself, the first one is the stamp's to connect, with the loading layer's own port.
    static void connectStampingInput(const std::shared_ptr<VexaImplementation::Layer> &drivingLayer,
                                     VexaImplementation::Layer *loadingLayer,
                                     const std::shared_ptr<Layer> &drivingApiLayer, const Tensor &connectingApiTensor,
                                     int loadingConnectionType);

    /// "TypeConverter" -> "type_converter": every capital but a leading one gets an underscore of
    /// its own ("RMSNorm" -> "r_m_s_norm"), in the C library's default locale.
    static std::string to_snake_case(const std::string &name);

    /// For the family bases (activation, learning, loss, metric): the entry point that rebuilds
    /// objects of `factory`, consulted by deserialize(), and whether the family has a given layer
    /// type, so that a document saying the wrong factory is refused naming that field.
    using FamilyDeserializer =
        std::function<void(std::shared_ptr<vexa_file::TarReader> &, const nlohmann::json &, Network *)>;
    using FamilyMembership = std::function<bool(const std::string &layerType)>;
    static void registerFamily(const std::string &factory, FamilyDeserializer deserializer,
                               FamilyMembership hasLayerType);

   protected:
    /// Gives this object a new id, for a copy that is to be a node of its own (an activation template
    /// added to a network for one more input).
    void takeFreshId() { id = nextId.fetch_add(1, std::memory_order_seq_cst); }
    /// Joins `drivingLayer` (when given) to `stampedLayer`, which this layer just stamped for
    /// `connectingApiTensor`: the port on each side is its interface layer's connection type.
    void connectStampedLayer(const std::shared_ptr<VexaImplementation::Layer> &drivingLayer,
                             const std::shared_ptr<VexaImplementation::Layer> &stampedLayer,
                             const std::shared_ptr<Layer> &drivingApiLayer, const Tensor &connectingApiTensor) const;

    std::optional<Tensor> featureInput;
    std::optional<Tensor> featureOutput;
    bool initialized = false;

   private:
    static std::atomic<uint64_t> nextId;

    uint64_t id;
};

// Inline, so that each is constructed and destroyed once in a process that links a second copy of
// the library's sources beside it (the fuzz harnesses, Note [Instrumented readers]).
inline const Layer::Factory Layer::Factory::Activation("activation");
inline const Layer::Factory Layer::Factory::Layer("layer");
inline const Layer::Factory Layer::Factory::Learning("learning");
inline const Layer::Factory Layer::Factory::Loss("loss");
inline const Layer::Factory Layer::Factory::Metric("metric");

}  // namespace Vexa

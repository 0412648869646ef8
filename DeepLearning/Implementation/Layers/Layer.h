// The executable layer: one node of a stamped network's graph on one GPU, with its feature and error
// tensors, its stream, and the connect / compile / initialize / forward / backward / cleanup protocol.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/Event.h"
#include "Utilities/Common/Stream.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

typedef struct cudnnTensorStruct *cudnnTensorDescriptor_t;

namespace VexaImplementation {

class Initializer;

/// The root of every implementation layer. Layers are owned by the stamped network through
/// std::shared_ptr and point at their neighbours without owning them. Tensors are shared handles:
/// connecting passes tensors by identity and never copies data.
///
/// Life cycle: configuration and connection while not compiled, then compile, initialize, any number
/// of forward/backward passes, cleanup (after which compile may run again; connections survive).
/// One host thread drives a layer at a time; the only state layers share is the id counter.
///
/// Note [Error-input withdrawal]: a layer whose next layer hands back no error input will receive no
/// gradient, so it cannot send one upwards either: it drops its error output and tells its previous
/// layer through replaceErrorInput(old, absent), which repeats the same step further up. A layer that
/// writes its gradient in place into its error input hands a new error input upwards the same way.
class Layer {
   public:
    Layer();
    Layer(const Layer &) = delete;
    Layer &operator=(const Layer &) = delete;

    /// preCompile, compileImpl, postCompile.
    virtual void compile();
    virtual ~Layer();

    /// Whether a batch with fewer valid examples than the stamped capacity can run.
    virtual bool supportsPartialBatches() const { return true; }
    /// Sets the name once.
    virtual void setName(std::string name);
    virtual std::string getName() const { return name; }

    /// Enters the running state; requires compile.
    virtual void initialize();
    /// Leaves the running and compiled states; connections, tensors and stream stay.
    virtual void cleanup();

    /// A new tensor shaped like the feature input (absent for layers that own no output).
    virtual std::optional<Tensor> createFeatureOutputTensor();

    /// Enqueues this layer's forward work on its stream, then calls the next layer's forward.
    virtual void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize);
    /// Enqueues this layer's backward work on its stream, then calls the previous layer's backward.
    /// An absent error input ends the walk.
    virtual void backward(std::optional<Tensor> errorInput, uint32_t batchSize);

    /// Connects `nextLayer` below this one; the next layer adopts this layer's stream and returns
    /// the error tensor it will write this layer's gradient into.
    virtual void connectToNextLayer(Layer *nextLayer, int driverConnectionType = 0, int nextLayerConnectionType = 0);
    /// Whether the layer reads a feature input (asked before a feature output is made for it).
    virtual bool hasFeatureInput() { return true; }
    /// A clone of the feature input when a gradient must go back and the layer trains.
    virtual std::optional<Tensor> createErrorOutputTensor(bool backPropagateError);
    /// Called by the previous layer; answers the error output it should use as its error input.
    virtual std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                         Stream stream, bool backPropagateError,
                                                         int connectionType = 0);
    /// Called by the next layer when the tensor it writes this layer's gradient into changes, or with
    /// an absent tensor when it will write none (Note [Error-input withdrawal]).
    virtual void replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput);
    /// All present tensors must lie on one placement.
    virtual void ensureNoDeviceCrossing();
    /// The placement of the first present tensor (error input, error output, feature input, feature
    /// output); the host placement without tensors.
    virtual TensorPlacement getPlacement();

    virtual bool isInferenceOnly() const { return inferenceOnly; }
    virtual void setConstructForInferenceOnly(bool inferenceOnly);
    virtual void setConnectToBackPropErrorIn(bool connectToBackPropErrorIn);
    virtual bool shouldConnectToBackPropErrorIn() { return connectToBackPropErrorIn; }
    /// True when no gradient leaves this layer towards its previous layer.
    virtual bool isBackPropStub() { return !errorOutput.has_value(); }

    virtual std::optional<Tensor> getFeatureInput() { return featureInput; }
    virtual std::optional<Tensor> getFeatureOutput() { return featureOutput; }
    virtual std::optional<Tensor> getErrorInput() { return errorInput; }
    virtual std::optional<Tensor> getErrorOutput() { return errorOutput; }
    virtual std::optional<Layer *> getNextLayer() { return nextLayer; }

    virtual Stream getStream() { return stream; }
    /// Every stream this layer enqueues work on.
    virtual std::vector<Stream> getProcessingStreams();
    /// Every stream a batch of this layer may still have work on (uninitialised ones are skipped);
    /// the base holds the layer's own stream. Stamped networks wait for these at the end of a batch.
    virtual std::vector<Stream> getSynchronizeStreams();
    /// The streams the end of a batch waits for (Note [The completion stream's waits]): the synchronize
    /// streams, less those whose work of every batch the layer joins into another of them before its
    /// forward call returns.
    virtual std::vector<Stream> getBatchEndStreams() { return getSynchronizeStreams(); }
    /// Fresh host-waitable events, one per distinct initialised synchronize stream, recorded now.
    std::vector<Event> getSynchronizeEvents();
    /// Elements per example of the feature input.
    virtual uint64_t getFanIn();
    /// Elements per example of the feature output, times the downstream fan-out multiplier.
    virtual uint64_t getFanOut();
    virtual uint32_t getDownStreamFanoutMultiplier() { return 1; }
    virtual uint64_t floatingPointOperationsPerExampleForward() { return 0; }
    virtual uint64_t floatingPointOperationsPerExampleBackward() { return 0; }
    /// Bytes of the feature tensors that belong to `validExampleCount` examples (0: all).
    virtual uint64_t logicalByteCountForward(uint64_t validExampleCount);
    /// Bytes of the error tensors that belong to `validExampleCount` examples (0: all).
    virtual uint64_t logicalByteCountBackward(uint64_t validExampleCount);

    virtual std::string getType() { return "Layer"; }
    virtual bool isKerasCompatible(std::string &reason) {
        reason.clear();
        return true;
    }
    virtual bool isCompiled() { return compiled; }

    /// No layer holds initializers of tensors by this route: all three fail as unreachable.
    virtual void setInitializer(Tensor tensor, std::shared_ptr<Initializer> initializer);
    virtual bool hasInitializer(Tensor tensor);
    virtual void initializeTensor(Tensor tensor);

    /// Hook after infer, before the next layer's forward.
    virtual void prepareFeatureOutputForDownstream() {}
    /// A consumer has enqueued on `consumerStream` its last read of this layer's feature output for
    /// the current batch; the next batch's write of that output must wait for it. Nothing to do for
    /// a consumer on the producer's own stream, which is the base's case.
    virtual void releaseFeatureOutputAfter(Stream consumerStream) { (void)consumerStream; }
    /// Called when a batch has been sent that left out an input this layer also reads: the inputs
    /// of that batch which did arrive are forgotten, so the next batch starts afresh. A layer that
    /// joins several inputs before it runs overrides it; the base holds none.
    virtual void dropPartialForwardInputs() {}

    /// Records one host-waitable event on `stream` unless its id is already in `streamIds`.
    static void appendSynchronizeEvent(std::vector<Event> &events, std::set<uint64_t> &streamIds, Stream stream);
    /// The initialised streams among `candidates`, in order (a layer's processing streams).
    static std::vector<Stream> initializedStreams(std::initializer_list<const Stream *> candidates);
    /// Every tensor present among `others` lives where `reference` does (nothing without a reference).
    static void checkSamePlacement(const std::optional<Tensor> &reference,
                                   std::initializer_list<const std::optional<Tensor> *> others);
    /// The first dimension of the tensor, 0 without dimensions.
    static uint64_t logicalBatchCapacityFromTensor(const Tensor &tensor);
    /// The bytes of a batch-major tensor that belong to the valid examples; the whole tensor when it
    /// is not batch-major for `batchCapacity` or the capacity is 0.
    static uint64_t logicalTensorBytesForBatch(const Tensor &tensor, uint64_t validExampleCount, uint64_t batchCapacity);
    /// sum + addend; std::runtime_error "<label> logical byte count overflow." on overflow.
    static uint64_t checkedLogicalByteAdd(uint64_t sum, uint64_t addend, const std::string &label);
    /// The forward bytes of the feature input and output plus those of `secondInput` (labels, say)
    /// when it and the feature input are present; `secondInputLabel` names an overflow.
    uint64_t logicalByteCountForwardWith(uint64_t validExampleCount, const std::optional<Tensor> &secondInput,
                                         const std::string &secondInputLabel);
    /// A dense row-major cuDNN descriptor of at least four dimensions; the caller destroys it.
    static cudnnTensorDescriptor_t createCudnnTensorDescriptor(std::vector<uint64_t> featureInputDimensions,
                                                               DataType dataType);

    uint64_t getId() const { return id; }

   protected:
    virtual void infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) = 0;
    virtual void backProp(std::optional<Tensor> dataIn, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                          Stream stream) = 0;

    virtual void preCompile() { VEXA_CHECK(!compiled); }
    virtual void compileImpl() {}
    virtual void postCompile() { compiled = true; }

    /// The id of a new layer: one atomic step of the process-wide counter, which starts at 2.
    static uint64_t takeNextId() { return nextId.fetch_add(1); }

    std::optional<Tensor> featureInput;
    std::optional<Tensor> featureOutput;
    std::optional<Tensor> errorInput;
    std::optional<Tensor> errorOutput;
    Stream stream;
    std::optional<Layer *> nextLayer;
    std::optional<Layer *> previousLayer;
    bool running = false;
    bool compiled = false;
    std::string name;
    bool inferenceOnly = false;
    bool connectToBackPropErrorIn = true;
    uint64_t id;

    static std::atomic<uint64_t> nextId;
};

}  // namespace VexaImplementation

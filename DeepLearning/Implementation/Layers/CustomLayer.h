// The expression-defined layer: a dynamic expression as its forward pass, the derived backward pass
// and (for one application) its parameters' optimizer updates fused into the backward plan.
#pragma once

#include "DeepLearning/Implementation/Layers/FusedCustomLossGradient.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Optimizer.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"
#include "Utilities/Common/Event.h"
#include "Utilities/Expression/Autodiff/BackwardOptions.h"
#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/PreparedDynamicExpression.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace VexaImplementation {

class StampedExecutionPlan;

// Note [Applications and ports]
// A layer with I input ports and O output ports may be applied several times with the same
// parameters. Application a binds input port p to input connection type a*I + p and output port q
// to output connection type a*O + q; the multi-connection base vectors are indexed by these flat
// numbers. Applications come into existence by being connected. Parameters, compiled expressions
// and updates are shared; each application has its own plans, tensors and bookkeeping.
//
// Note [Shared backward plans]
// A training application derives one backward expression that writes its input gradients and its
// parameter gradients. The first application whose backward runs in a pass runs the clear plan
// (it overwrites the gradient buffers); later ones run the accumulate plan (it adds into them). With
// a single application whose optimizers can express their update densely, the clear plan also
// writes the new weights and optimizer state: the parameter gradient then never leaves the plan.
// Parameters whose update did not run in a plan are updated once per step, after the last
// contribution, with the summed valid example counts.
class CustomLayer : public TrainableLayer, public FusedCustomLossGradientDriver {
   public:
    /// How an output port's tensor is shaped when it is not inferred from the expression.
    struct DeclaredOutputDescriptor {
        DataType dataType = DataType::FP32;
        std::vector<uint64_t> dimensions;
        /// When clear, the physical batch size is put in front of `dimensions`.
        bool dimensionsIncludeBatch = false;
    };

    /// A parameter whose optimizer update is fused into a clear plan.
    struct FusedOptimizerEntry {
        std::string parameterName;
        std::shared_ptr<Optimizer> optimizer;
        std::string prefix;
    };

    /// The plans of one execution variant of one application (Note [Shared backward plans]).
    struct StampedExecutionVariant {
        std::shared_ptr<StampedExecutionPlan> forwardPlan;
        std::shared_ptr<StampedExecutionPlan> backwardPlan;
        std::shared_ptr<StampedExecutionPlan> nativeSharedBackwardPlan;
        std::shared_ptr<StampedExecutionPlan> genericSharedBackwardClear;
        std::shared_ptr<StampedExecutionPlan> genericSharedBackwardAccumulate;
        std::optional<BackwardBuildResult> genericSharedClearBuild;
        std::optional<BackwardBuildResult> genericSharedAccumulateBuild;
        std::set<std::string> accumulatedParameterNames;
        std::set<std::string> fusedParameterNames;
        uint64_t fusedOptimizerLogicalFlops = 0;
        uint64_t fusedOptimizerLogicalBytes = 0;
        std::set<std::string> parameterGradientNames;
        std::vector<FusedOptimizerEntry> fusedOptimizerEntries;
        std::unordered_map<std::string, float> fusedOptimizerRuntimeScalars;
        std::function<void(Stream &)> preForwardHook;
        bool supportsBackward = false;
    };

    /// A loss's gradient computed inside this layer's backward plan (Note [Fused custom-loss
    /// gradients]): the loss's gradient expression over these predictions, labels and mask.
    struct FusedCustomLossGradient {
        Tensor predictions;
        Tensor labels;
        DynamicExpression gradientExpression;
        std::string predictionsInputName;
        std::string labelsInputName;
        std::string gradientOutputName;
        /// FP32, the loss's batch-validity mask.
        Tensor batchValidityMask;
        std::string batchValidityMaskInputName;
        /// The names the backward plan reads the labels and the mask under.
        std::string fusedLabelsInputName;
        std::string fusedBatchValidityMaskInputName;
        /// The loss to notify; not owned.
        FusedCustomLossGradientConsumer *loss = nullptr;
    };

    /// The tensors, plans and pass bookkeeping of one application (Note [Applications and ports]).
    struct ApplicationState {
        std::set<uint64_t> expectedForwardInputIds;
        std::set<uint64_t> pendingForwardInputIds;
        std::set<uint64_t> expectedBackwardErrorInputIds;
        std::set<uint64_t> pendingBackwardErrorInputIds;
        bool forwardFired = false;
        bool backwardFired = false;
        bool usesCompiledBackwardPattern = false;
        std::set<uint64_t> compiledBackwardErrorInputIds;
        std::map<std::string, std::string> incomingGradientInputNames;
        std::set<std::string> outputsWithIncomingGradient;
        std::unordered_map<std::string, Tensor> forwardInputs;
        std::unordered_map<std::string, Tensor> forwardOutputs;
        std::unordered_map<std::string, Tensor> backwardAdditionalInputs;
        std::unordered_map<std::string, Tensor> backwardInputGradOutputs;
        std::shared_ptr<PreparedDynamicExpression> prepared;
        std::map<uint32_t, StampedExecutionVariant> stampedVariants;
        std::optional<uint32_t> evaluationExecutionVariant;
        std::optional<uint32_t> passForwardVariant;
        std::optional<uint32_t> lastCompletedForwardVariant;
        Tensor batchValidityMask;
        /// The valid example count `batchValidityMask` holds once its stream has run the last write
        /// (none before the first): a batch of the same count leaves the mask as it is.
        std::optional<uint32_t> batchValidityMaskCount;
        uint32_t currentValidExampleCount = 0;
        bool hasCurrentValidExampleCount = false;
        std::vector<Event> forwardInputReadyEvents;
        Event applicationCompletionEvent;
        /// Set when an error input of the application was replaced after compile: its backward
        /// inputs and plans are rebuilt before its next pass.
        bool backwardStale = false;
        /// The fused loss gradients this application's backward computes, by output name.
        std::map<std::string, FusedCustomLossGradient> fusedLossGradients;
    };

    /// Every check of construction throws std::runtime_error and registers nothing.
    CustomLayer(DynamicExpression expression, std::vector<std::string> inputNames, std::vector<std::string> outputNames,
                const TensorPlacement &placement, const std::vector<std::shared_ptr<PhysicalParameter>> &parameters,
                bool inferenceOnly, int64_t id, std::vector<DeclaredOutputDescriptor> declaredOutputs,
                bool usesBatchValidity, bool requiresFullBatch, std::vector<bool> batchIncludedInputs,
                std::optional<uint32_t> fixedBatchCapacity, std::set<std::string> trustedInternalInputNames);
    CustomLayer(DynamicExpression expression, std::vector<std::string> inputNames, std::vector<std::string> outputNames,
                const TensorPlacement &placement, const std::vector<std::shared_ptr<PhysicalParameter>> &parameters,
                bool inferenceOnly, int64_t id, std::vector<DeclaredOutputDescriptor> declaredOutputs,
                bool usesBatchValidity, bool requiresFullBatch, std::vector<bool> batchIncludedInputs,
                std::optional<uint32_t> fixedBatchCapacity);
    CustomLayer(DynamicExpression expression, std::vector<std::string> inputNames, std::vector<std::string> outputNames,
                const TensorPlacement &placement, const std::vector<std::shared_ptr<PhysicalParameter>> &parameters,
                bool inferenceOnly, int64_t id);
    /// One input port "feature_input" and one output port "feature_output".
    CustomLayer(DynamicExpression expression, const TensorPlacement &placement,
                const std::vector<std::shared_ptr<PhysicalParameter>> &parameters, bool inferenceOnly, int64_t id);

    // ---- Ports and applications (CustomLayer.cpp) ----
    uint32_t inputFlatIndex(uint32_t application, uint32_t inputPortIndex) const;
    uint32_t outputFlatIndex(uint32_t application, uint32_t outputPortIndex) const;
    /// (application, port); std::runtime_error for a negative type.
    std::pair<uint32_t, uint32_t> decodeInputConnectionType(int connectionType) const;
    std::pair<uint32_t, uint32_t> decodeOutputConnectionType(int connectionType) const;
    /// The flat index of the application's first connected input port.
    uint32_t primaryInputFlatIndex(uint32_t application) const;
    bool applicationHasAllInputPortsConnected(uint32_t application) const;
    /// Grows every per-application and per-connection container to hold `application`.
    void ensureApplicationStorageAllocated(uint32_t application);
    void ensurePortStorageAllocated() { ensureApplicationStorageAllocated(0); }
    static void validatePortNames(const std::vector<std::string> &names, const std::string &kind,
                                  const std::set<std::string> &trustedNames);
    uint32_t numApplications() const { return static_cast<uint32_t>(applications.size()); }
    const ApplicationState &application(uint32_t index) const { return applications.at(index); }
    const std::vector<std::string> &getInputNames() const { return inputNames; }
    const std::vector<std::string> &getOutputNames() const { return outputNames; }

    std::string getType() override { return "CustomLayer"; }
    std::string getLayerType() override { return "CustomLayer<" + layerTypeName + ">"; }
    void setLayerTypeName(std::string typeName) { layerTypeName = std::move(typeName); }
    /// Layer type, "#", the unique id, and "(name)" for a named layer; labels the layer in messages.
    std::string diagnosticLabel() const;
    bool supportsPartialBatches() const override { return !requiresFullBatch; }
    bool hasTrainableParameterRequiringDownstreamError() const;
    bool hasConnectedUpstreamErrorOutput() const;
    bool isBackPropStub() override;
    void initialize() override;
    void cleanup() override;

    // ---- Connections (CustomLayerConnections.cpp) ----
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput, Stream stream,
                                                 bool backPropagateError, int connectionType = 0) override;
    void connectToNextLayer(Layer *nextLayer, int driverConnectionType = 0, int loaderConnectionType = 0) override;
    std::optional<Tensor> inferFeatureOutputTensor(uint32_t application, uint32_t outputPort);
    std::optional<Tensor> createFeatureOutputTensor() override;
    std::optional<Tensor> createErrorOutputTensor(bool backPropagateError, uint32_t connectionType) override;
    using MultiConnectionLayer::createErrorOutputTensor;
    Stream &computeStream(uint32_t application);
    const Stream &computeStream(uint32_t application) const;
    Stream &computeStream();
    /// A downstream layer swaps or withdraws the gradient it feeds back.
    void replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) override;
    /// Withdraws the application's error outputs from its producers.
    void pruneUpstreamErrorOutputsForApplication(uint32_t application);
    void requireApplicationInputInterfaceConnected(uint32_t application) const;
    virtual std::vector<uint64_t> batchValidityMaskDimensionsForPrimaryInput(const Tensor &primaryInput) const;
    std::string errorInputNameForOutput(uint32_t outputPortIndex) const;
    std::string errorOutputNameForInput(uint32_t inputPortIndex) const;

    // ---- Expression inputs and outputs (CustomLayerExpressionInputs.cpp) ----
    /// The expression inputs of one application: its feature inputs, the parameters' storage
    /// (created here when needed) and, with batch validity, a new mask tensor.
    std::unordered_map<std::string, Tensor> buildForwardInputs(uint32_t application);
    std::unordered_map<std::string, Tensor> buildForwardOutputs(uint32_t application) const;
    void validatePreparedExpressionInputs(const PreparedDynamicExpression &prepared) const;
    static void validateStampedOutputNames(const StampedExecutionPlan &plan,
                                           const std::vector<std::string> &expectedOutputNames, const char *role);
    PhysicalParameter::StorageContext buildParameterStorageContext() const override;

    // ---- Execution variants (CustomLayerExecutionVariants.cpp) ----
    StampedExecutionVariant &stampedVariant(uint32_t application, uint32_t variant);
    const StampedExecutionVariant &stampedVariant(uint32_t application, uint32_t variant) const;
    StampedExecutionVariant &backwardVariantForApplication(uint32_t application);
    const StampedExecutionVariant &backwardVariantForApplication(uint32_t application) const;
    void setActiveTrainingExecutionVariant(uint32_t variant);
    uint32_t getActiveTrainingExecutionVariant() const { return activeTrainingExecutionVariant; }

    // ---- Backward construction (CustomLayerBackwardConstruction.cpp) ----
    bool applicationHasAnyDownstreamBackprop(uint32_t application) const;
    bool applicationHasConditionalBackwardVariant(uint32_t application) const;
    std::unordered_map<std::string, Tensor> buildBackwardAdditionalInputs(uint32_t application) const;
    std::unordered_map<std::string, Tensor> buildBackwardInputGradOutputs(uint32_t application) const;
    BackwardBuildResult buildBackwardOutputsForApplication(uint32_t application, uint32_t variant,
                                                           const std::vector<std::string> &gradientNames,
                                                           const std::set<std::string> &accumulatedGradientNames);
    /// An empty pointer when the build has no expression or no outputs.
    std::shared_ptr<StampedExecutionPlan> stampBackwardForApplication(
        uint32_t application, uint32_t variant, const BackwardBuildResult &build, bool bindOutputsAsInputs,
        const std::unordered_map<std::string, Tensor> &preallocatedOutputs, Stream &stream);

    // ---- Fused custom-loss gradients (CustomLayerFusedLossGradient.cpp) ----
    /// Takes over the gradient of the loss reading `predictions`, one of this layer's outputs; false
    /// (nothing stored) for an inference-only layer, a tensor that is not exactly one output, or an
    /// output that already has one. A mask of the wrong type, placement or shape is a failed check.
    bool registerFusedCustomLossGradient(const Tensor &predictions, const Tensor &labels, DynamicExpression gradientExpression,
                                         std::string predictionsInputName, std::string labelsInputName,
                                         std::string gradientOutputName, const Tensor &batchValidityMask,
                                         std::string batchValidityMaskInputName, FusedCustomLossGradientConsumer *loss);
    /// Drops the registration for `predictions` (the loss is not told); false once compiled or when
    /// there is none.
    bool unregisterFusedCustomLossGradient(const Tensor &predictions) override;
    bool applicationHasFusedCustomLossGradient(uint32_t application) const;
    uint32_t getNumFusedCustomLossGradients() const { return static_cast<uint32_t>(fusedCustomLossGradients.size()); }

    // ---- Fused optimizer updates (CustomLayerFusedOptimizer.cpp) ----
    bool canFuseOptimizerUpdatesForApplication(uint32_t application) const;
    std::shared_ptr<StampedExecutionPlan> buildGenericSharedBackwardWithFusedOptimizerPlan(
        uint32_t application, uint32_t variant, const BackwardBuildResult &build,
        const std::vector<std::string> &fusedParameters,
        const std::unordered_map<std::string, Tensor> &retainedOutputDestinations,
        const std::unordered_map<std::string, Tensor> &parameterStorage, Stream &stream);
    /// The merged runtime scalars of the variant's fused updates for this step (advances each
    /// optimizer's step state: call once per run of the clear plan).
    const std::unordered_map<std::string, float> &updateFusedOptimizerRuntimeScalars(uint32_t application,
                                                                                     uint32_t variant,
                                                                                     uint32_t batchSize);
    /// Adds `exampleCount` to the step's batch size of every parameter whose gradient (not its fused
    /// update) the application's backward of this pass produces.
    void recordEffectiveParameterBatchSizeForApplication(uint32_t application, uint32_t exampleCount);

    // ---- Passes (CustomLayerPasses.cpp) ----
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t validExampleCount) override;
    void dropPartialForwardInputs() override;
    void backward(std::optional<Tensor> errorInput, uint32_t validExampleCount) override;
    void clearForwardArrivalBookkeeping(uint32_t application);
    void clearForwardArrivalBookkeeping();
    void clearBackwardArrivalBookkeeping(uint32_t application);
    void clearBackwardArrivalBookkeeping();

    // ---- Work accounting (CustomLayerAccounting.cpp) ----
    uint64_t flopCountForward() override;
    uint64_t flopCountBackward() override;
    uint64_t flopCountForward(uint64_t validExampleCount) override;
    uint64_t flopCountBackward(uint64_t validExampleCount) override;
    uint64_t logicalByteCountForward(uint64_t validExampleCount) override;
    uint64_t logicalByteCountBackward(uint64_t validExampleCount) override;
    uint64_t logicalByteCountForward() override { return logicalByteCountForward(0); }
    uint64_t logicalByteCountBackward() override { return logicalByteCountBackward(0); }
    /// The forward (backward) FLOPs over batchSizeForFlopEstimate() examples, per example.
    uint64_t floatingPointOperationsPerExampleForward() override;
    uint64_t floatingPointOperationsPerExampleBackward() override;
    /// The fixed batch capacity, else the first dimension of the first bound output or input of the
    /// first application that has one, else 1.
    uint64_t batchSizeForFlopEstimate() const;

   protected:
    void compileImpl() override;
    void computeFeatureOut(uint32_t connectionType) override { computeFeatureOutForPass(connectionType, false); }
    void computeFeatureOutForPass(uint32_t connectionType, bool validationPass);
    std::optional<ProducerCompletion> computeErrorOut(uint32_t connectionType) override;
    void synchronizeComputeStreamForForwardInputs(uint32_t application);

    // Hooks of the layers built on this one.
    virtual void prepareApplicationOutputsForDownstream(uint32_t application) { (void)application; }
    /// Copies the published host row-partition state of the application's input on `sourceInputPort`
    /// to each of its outputs, so the next layer sees them with that input's row partition.
    void propagateApplicationRowPartitionHostState(uint32_t applicationIndex, uint32_t sourceInputPort);
    virtual void onForwardExecutionVariantStamped(uint32_t, uint32_t, const std::shared_ptr<StampedExecutionPlan> &,
                                                  bool) {}
    /// Whether compilation stamps the subclass's own shared backward plan (Note [Native shared
    /// backward]) in place of the generic clear and accumulate plans.
    virtual bool wantsNativeSharedBackwardPlan() const { return false; }
    /// Whether backward runs that plan.
    virtual bool executesNativeSharedBackwardPlan() const { return false; }
    virtual void onNativeSharedBackwardExecutionVariantStamped(uint32_t, uint32_t,
                                                               const std::shared_ptr<StampedExecutionPlan> &) {}
    virtual void onGenericSharedBackwardBuildCreated(uint32_t, uint32_t, const BackwardBuildResult &,
                                                     const std::set<std::string> &) {}
    virtual void onGenericSharedBackwardExecutionVariantStamped(uint32_t, uint32_t,
                                                                const std::shared_ptr<StampedExecutionPlan> &,
                                                                const std::set<std::string> &) {}

    DynamicExpression expression;
    bool usesBatchValidity;
    bool requiresFullBatch;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::vector<DeclaredOutputDescriptor> declaredOutputs;
    std::vector<bool> batchIncludedInputs;
    std::optional<uint32_t> fixedBatchCapacity;
    std::string layerTypeName = "UnnamedType";
    uint32_t activeTrainingExecutionVariant = 0;
    bool firstBackwardContributionOfPass = false;
    uint32_t previousGenericSharedApplication = 0;
    bool hasPreviousGenericSharedApplication = false;
    int32_t expectedBackwardContributions = 0;
    int32_t backwardContributionCount = 0;
    std::map<std::string, uint64_t> effectiveParameterBatchSizes;
    Event fusedLossGradientEvent;
    /// Registered fused loss gradients by output flat index, at most one per output.
    std::map<uint32_t, FusedCustomLossGradient> fusedCustomLossGradients;
    std::map<std::string, uint32_t> inputIndexByName;
    std::map<std::string, uint32_t> outputIndexByName;
    std::vector<ApplicationState> applications;
    /// A forward started the current pass; the first backward call resets the backward bookkeeping.
    bool forwardPassStarted = false;

   private:
    void compileApplication(uint32_t application, bool &standaloneOptimizersDone);
    void compileApplicationBackward(uint32_t application, const std::set<std::string> &fusedSet);
    void compileNativeSharedBackward(uint32_t application, uint32_t variant,
                                     const std::vector<std::string> &gradientNames);
    /// Copies the registrations of the application's outputs whose gradients its backward consumes
    /// into its record; drops (and tells the loss of) those it cannot consume.
    void takeFusedLossGradientsForApplication(uint32_t application, bool backwardRuns);
    /// The backward derivation with each fused loss's gradient spliced in as its output's seed.
    BackwardBuildResult buildBackwardOutputsWithFusedLossGradients(uint32_t application, const PhysicalOutputs &forward,
                                                                   const std::vector<std::string> &gradientNames,
                                                                   const UpstreamInputNameMap &upstreamNames,
                                                                   const UpstreamInputDTypeMap &upstreamTypes,
                                                                   const InputDimsMap &inputDimensions,
                                                                   const std::set<std::string> &accumulatedGradientNames);
    /// Tells the losses whose gradients the fired applications computed that the step's work that
    /// read their labels and masks is enqueued.
    void notifyFusedLossGradientConsumers();
    void stampForwardExecutionVariant(uint32_t application, uint32_t variant,
                                      const std::map<std::vector<uint8_t>, std::vector<uint32_t>> &retainedForwardNodes,
                                      const std::map<std::vector<uint8_t>, std::vector<uint32_t>> &retainedEpilogueAuxNodes);
    void compileOptimizersForApplication(uint32_t application, bool willFuse);
    void rebuildStaleBackward();
    void finishTrainingStep();
    uint32_t resolveValidExampleCount(uint32_t application, const Tensor &arriving, uint32_t validExampleCount) const;
    void runApplicationForward(uint32_t application, bool validationPass);
    /// Whether every row of the application's current batch is valid, so that a variant's full-batch
    /// form may run in its place.
    bool batchIsFull(uint32_t application) const;
    void runApplicationBackward(uint32_t application, uint32_t validExampleCount);
    std::vector<uint32_t> forwardCandidates(const Tensor &arriving, bool &fastPath) const;
    std::vector<uint32_t> backwardCandidates(const Tensor &arriving, bool &fastPath) const;
    const StampedExecutionVariant *accountingVariant(uint32_t application, bool forwardCounts) const;
    uint64_t physicalBatchCapacity(uint32_t application) const;
};

}  // namespace VexaImplementation

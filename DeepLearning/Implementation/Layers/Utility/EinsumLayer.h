// The einsum layer: one einsum equation over N operands, each arriving on its own port, with one
// gradient per operand that asks for one.
#pragma once

#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"
#include "Utilities/Expression/Einsum/EinsumBackwardPlanner.h"
#include "Utilities/Expression/Einsum/StampedEinsum.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace VexaImplementation {

/// One operand's stamped gradient: the contraction of the output gradient with the other operands,
/// and, when its result is not yet the operand's shape, the equation that fits it (null otherwise).
struct EinsumOperandBackwardExecution {
    std::shared_ptr<StampedEinsum> contraction;
    std::shared_ptr<StampedExecutionPlan> postprocess;
};

// Note [Einsum layer batch axis]
// The equation speaks of the operands' logical axes; every physical tensor also carries the batch
// first. The planner resolves the equation on the logical shapes, and the layer adds the batch as one
// more label (the next free label id) to every operand and to the output before stamping, so the
// contraction never mixes examples. The backward plans mark the batch axis with the planner's
// implicit batch label, replaced the same way.
//
// Operand i arrives through connection type i, possibly on its own stream; the last arrival of a
// pass joins the other streams into stream 0 and runs the forward contraction there. Each operand's
// gradient runs on its own stream after one completion event of stream 0.
class EinsumLayer : public MultiConnectionLayer {
   public:
    /// std::invalid_argument for an empty equation; parse errors pass through.
    explicit EinsumLayer(std::string equation);
    ~EinsumLayer() override = default;

    void initialize() override;
    void cleanup() override;
    /// [batch capacity] followed by the equation's output dimensions.
    std::optional<Tensor> createFeatureOutputTensor() override;
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) override;
    void dropPartialForwardInputs() override;
    void backward(std::optional<Tensor> errorInput, uint32_t batchSize) override;
    void connectToNextLayer(Layer *nextLayer, int driverConnectionType = 0, int nextLayerConnectionType = 0) override;
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput, Stream stream,
                                                 bool backPropagateError, int connectionType = 0) override;
    Stream getStream() override;
    std::string getType() override { return "Einsum"; }

    /// The first dimension of `tensor`; std::logic_error when it has none or it is 0 or above 2^32 - 1.
    static uint32_t checkedBatchCapacity(const Tensor &tensor);
    uint32_t batchCapacity() const;
    const std::string &getEquation() const { return equation; }
    uint32_t getExpectedNumInputs() const { return expectedNumInputs; }
    const std::vector<std::optional<EinsumOperandBackwardExecution>> &getStampedBackward() const { return stampedBackward; }

   protected:
    void compileImpl() override;
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream, uint32_t) override { VEXA_UNREACHABLE(); }
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream, uint32_t) override {
        VEXA_UNREACHABLE();
    }

   private:
    void requireAllInputsConnected() const;
    void resolveForwardMetadata();
    ResolvedEinsumEquation makePhysicalForwardEquation() const;

    // The backward compilation (EinsumLayerBackward.cpp).
    void stampBackwardExecutions();
    std::vector<Tensor> backwardContractionInputs(const EinsumOperandBackwardPlan &gradient) const;
    ResolvedEinsumEquation makePhysicalBackwardContractionEquation(const EinsumOperandBackwardPlan &gradient,
                                                                   const std::vector<Tensor> &contractionInputs) const;
    std::shared_ptr<StampedExecutionPlan> stampBackwardPostprocess(const EinsumOperandBackwardPlan &gradient,
                                                                   const Tensor &rawGradient, const Tensor &finalGradient,
                                                                   const Stream &stream) const;
    std::vector<uint64_t> diagonalViewStrides(const EinsumOperandBackwardPlan &gradient) const;

    std::string equation;
    uint32_t expectedNumInputs = 0;
    std::optional<EinsumLayerBackwardPlan> backwardPlan;
    std::shared_ptr<StampedEinsum> stampedForward;
    std::vector<std::optional<EinsumOperandBackwardExecution>> stampedBackward;
    std::set<uint64_t> featureInputTensorIds;
    std::set<uint64_t> stillWaitingForFeatureInputTensorIds;
    std::optional<uint32_t> currentValidExampleCount;
    std::vector<Event> producerJoinEvents;
    Event producerCompletionEvent;
};

}  // namespace VexaImplementation

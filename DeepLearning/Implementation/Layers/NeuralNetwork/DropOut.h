// The executable dropout layer over dense tensors and over the packed values of ragged ones.
#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/NeuralNetwork/TrainingDropoutControllable.h"

#include <optional>

namespace VexaImplementation {

/// A training forward zeroes each element with the drop probability and scales the survivors; the
/// backward applies the same mask to the gradient. The mask is never stored: the forward records a
/// Philox (seed, sequence) pair and the backward regenerates the mask from it.
///
/// Outside training (an inference-only layer, a validation pass, dropout switched off, probability
/// 0) the layer passes its input through. With probability 0 on a training layer nothing is ever
/// dropped, so the output is the input tensor and the error output is the error input tensor.
///
/// The ragged variant takes the packed values on port 0 and the row partition's host-state carrier
/// on port 1, and touches only the values of the batch's active rows.
class DropOut : public Layer, public TrainingDropoutControllable {
   public:
    /// The element types the dropout kernels run on: fp16, bf16, fp32 and fp64.
    static bool nativeKernelSupportsDataType(DataType dataType);
    /// The packed values of a ragged input: their capacity and the elements of one value.
    struct RaggedConfiguration {
        uint64_t fullCapacityRows = 0;
        uint64_t elementsPerValue = 0;
    };

    /// `training`: the layer belongs to a training graph. The probability lies in [0, 1]; a ragged
    /// configuration has no zero field.
    DropOut(float probabilityOfDroppingOut, bool training, bool trainingDropoutEnabled = true,
            std::optional<RaggedConfiguration> raggedConfiguration = std::nullopt);
    ~DropOut() override = default;

    void cleanup() override;
    std::optional<Tensor> createFeatureOutputTensor() override;
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) override;
    void connectToNextLayer(Layer *nextLayer, int driverConnectionType = 0, int nextLayerConnectionType = 0) override;
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                 Stream stream, bool backPropagateError,
                                                 int connectionType = 0) override;
    /// 0 when the last forward passed its input through in place of dropping.
    uint64_t logicalByteCountForward(uint64_t validExampleCount) override;
    uint64_t logicalByteCountBackward(uint64_t validExampleCount) override;
    /// Records whether this forward applied dropout before the next layer runs (see Note [Dropout
    /// decision before downstream]).
    void prepareFeatureOutputForDownstream() override;

    void setTrainingDropoutEnabled(bool enabled) override { trainingDropoutEnabled = enabled; }
    bool isTrainingDropoutEnabled() const override { return trainingDropoutEnabled; }

    float getProbabilityOfDroppingOut() const { return probabilityOfDroppingOut; }
    std::string getType() override { return "DropOut"; }

   protected:
    void infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) override;
    void backProp(std::optional<Tensor> dataIn, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                  Stream stream) override;
    void compileImpl() override;

   private:
    bool dropsInTraining() const { return training && probabilityOfDroppingOut != 0.0f; }
    /// Makes the error output the error input itself, telling the previous layer.
    void fuseBackwardIdentityAlias();
    /// Copies the first `activeElements` elements of `source` into `destination` on `stream`.
    static void copyActivePrefix(const Tensor &source, Tensor &destination, uint64_t activeElements, Stream stream);
    void validateRaggedTensorShape(const Tensor &tensor) const;
    /// The published active value count of the row partition, recorded for the backward.
    uint64_t requireRaggedActiveValueCount();
    /// The active bytes of `input` and `output` for the batch's first `batchSize` rows (0: all).
    uint64_t raggedLogicalBytes(const std::optional<Tensor> &input, const std::optional<Tensor> &output,
                                uint64_t batchSize) const;

    float probabilityOfDroppingOut;
    bool training;
    bool trainingDropoutEnabled;
    bool applyDropoutThisForward = false;
    bool forwardIsTrainingPass = false;
    bool trainingForwardAppliedDropout = false;
    bool lastForwardAppliedDropout = false;
    bool lastBackwardAppliedDropout = false;
    uint64_t philoxSeed;
    uint64_t nextPhiloxSequence = 0;
    uint64_t forwardPhiloxSequence = 0;
    bool forwardPhiloxSequenceValid = false;
    std::optional<RaggedConfiguration> raggedConfiguration;
    std::optional<uint64_t> lastActiveRows;
    std::optional<Tensor> rowPartitionInput;
    bool valuesArrived = false;
    bool partitionArrived = false;
    std::optional<bool> pendingRaggedValidationPass;
    std::optional<uint32_t> pendingRaggedBatchSize;
};

}  // namespace VexaImplementation

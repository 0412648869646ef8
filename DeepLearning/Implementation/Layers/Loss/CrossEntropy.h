// Cross entropy of probabilities against labels: one kernel launch per batch writes the raw loss and,
// when the layer trains, the gradient with respect to the predictions.
#pragma once

#include "DeepLearning/Implementation/Layers/Loss.h"
#include "Utilities/TensorOperations/Loss/CrossEntropyLoss.h"

#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

/// Predictions (fp16 or fp32) are probabilities, e.g. a softmax's output. BINARY takes one
/// probability per example ([B] or [B, 1]); CATEGORICAL takes a trailing class dimension, with labels
/// either one-hot in the predictions' dimensions or class indices ([.., C] -> [..] or [.., 1]). The
/// raw loss has the predictions' dimensions; the gradient (p - y, times the loss weight) is written
/// during the forward launch, so backProp only checks its argument.
class CrossEntropy : public Loss {
   public:
    /// A type code that is neither BINARY nor CATEGORICAL; a layer holding it fails at launch.
    static constexpr int32_t unsetLossTypeCode = 106;

    /// Loss fp32, no weight, the unset type.
    CrossEntropy();
    /// The weight must be finite (std::invalid_argument); exactly 1 is stored as no weight. BINARY
    /// refuses index labels.
    CrossEntropy(CrossEntropyLossType crossEntropyLossType, DataType lossDataType, bool indexLabels,
                 std::optional<float> lossWeight);

    void cleanup() override {}
    std::string getType() override;

    CrossEntropyLossType getCrossEntropyLossType() const { return crossEntropyLossType; }
    bool hasIndexLabels() const { return indexLabels; }
    std::optional<float> getLossWeight() const { return lossWeight; }
    /// Rows the kernel iterates over and classes per row, fixed by compile.
    uint32_t getBatchSize() const { return batchSize; }
    uint32_t getNumClasses() const { return numClasses; }

    /// For predictions [d0, .., dn-1, C]: labels [d0, .., dn-1] or [d0, .., dn-1, 1].
    /// The kernels index the rows x classes elements in 32 bits: a larger count would wrap and leave
    /// rows unwritten, so it fails a check.
    static void checkKernelElementCount(uint64_t rows, uint64_t classes);
    static bool sparseLabelDimensionsMatchFeaturePrefix(const std::vector<uint64_t> &labelDimensions,
                                                        const std::vector<uint64_t> &featureInputDimensions);

   protected:
    void compileImpl() override;
    void infer(std::optional<Tensor> predictions, std::optional<Tensor> elementLoss, Stream stream) override;
    void backProp(std::optional<Tensor> labels, std::optional<Tensor> predictions, std::optional<Tensor> lossGradient,
                  Stream stream) override;

   private:
    void validateLabels(const std::vector<uint64_t> &featureInputDimensions) const;
    template <typename PREDICTION_TYPE>
    void launchWithPredictions();
    template <typename PREDICTION_TYPE, typename LOSS_TYPE>
    void launchWithPredictionsAndLoss();

    uint32_t batchSize = 0;
    bool indexLabels = false;
    CrossEntropyLossType crossEntropyLossType;
    uint32_t numClasses = 0;
    std::optional<float> lossWeight;
};

}  // namespace VexaImplementation
